import { describe, expect, it } from 'vitest';
import { settingsFieldFor, setupProblem } from './setup-errors';

describe('setupProblem', () => {
  it.each([
    ['Your model has no API key. Add its key in Settings, then try again.', 'credential'],
    ['The Medium tier has no gateway credential configured. Connect your own model in Settings.', 'credential'],
    ["Your model's API key was refused (401 Unauthorized: invalid api key). Check the key in Settings, then try again.", 'key'],
    ['The gateway refused the credential of the Low tier (403 Forbidden: no).', 'key'],
    ['The model "gpt-9" was not found (404 Not Found: no such model). Check the model name and try again.', 'model'],
    ['The model "x" is not available on this provider right now — pick another one', 'model'],
    ["Couldn't reach the Tarvik Ai API center after 10 reconnection attempts.", 'endpoint'],
    ['Could not reach the model (network error). Check your connection and try again.', 'endpoint'],
    ["Your model's endpoint at http://127.0.0.1:9/v1 did not answer: it took the request but sent nothing back within 120 s. Check that the server is running and can serve \"m\", or check the base URL in Settings.", 'endpoint'],
    ['The gateway of the Low tier did not answer: it took the request but sent nothing back within 120 s. Try again later, or connect your own model in Settings.', 'endpoint'],
  ])('%s', (text, kind) => expect(setupProblem(text)).toBe(kind));

  it('leaves other failures alone', () => {
    for (const text of ['This model is rate-limited.', 'The model returned an empty response. Try again.', 'provider returned 500 Internal Server Error'])
      expect(setupProblem(text)).toBeNull();
  });

  it('points each problem at its field', () => {
    expect(settingsFieldFor('key')).toBe('apiKey');
    expect(settingsFieldFor('endpoint')).toBe('baseUrl');
    expect(settingsFieldFor('model')).toBe('customModel');
  });
});
