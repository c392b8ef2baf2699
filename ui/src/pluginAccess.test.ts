import { describe, expect, it } from 'vitest';
import { accessHeaders } from './pluginAccess';

describe('accessHeaders', () => {
  it.each([
    ['tok', '', { Authorization: 'Bearer tok' }],
    ['Bearer tok', '', { Authorization: 'Bearer tok' }],
    ['', 'X-Api-Key: k1\n\n  X-Team :  blue  ', { 'X-Api-Key': 'k1', 'X-Team': 'blue' }],
    // the token field wins over an Authorization line, in any case
    ['tok', 'authorization: Basic abc\nX-A: 1', { 'X-A': '1', Authorization: 'Bearer tok' }],
    ['', 'X-Url: https://a:b@c', { 'X-Url': 'https://a:b@c' }],
    ['', '', {}],
  ])('token %j and lines %j', (token, lines, headers) => {
    expect(accessHeaders(token, lines)).toEqual({ headers });
  });

  it.each(['no colon here', ': value', 'Two Words: x'])('refuses the line %j', (line) => {
    expect(accessHeaders('', `X-A: 1\n${line}`)).toEqual({ badLine: line.trim() });
  });
});
