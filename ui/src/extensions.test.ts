import { describe, expect, it } from 'vitest';
import { draftOf, parseArgs, pluginDraftProblem, pluginTarget, skillTemplate, slugProblem } from './extensions';

describe('skills', () => {
  it('refuses slugs the server would refuse', () => {
    const cases: [string, string][] = [
      ['my-skill', ''],
      ['  spaced  ', ''],
      ['', 'empty'],
      ['   ', 'empty'],
      ['.', 'invalid'],
      ['..', 'invalid'],
      ['../x', 'invalid'],
      ['a/b', 'invalid'],
      ['a\\b', 'invalid'],
    ];
    for (const [slug, want] of cases) expect(slugProblem(slug), slug).toBe(want);
  });

  it('starts a new skill with the front matter the list reads', () => {
    const t = skillTemplate('release-notes');
    expect(t.startsWith('---\nname: Release Notes\ndescription: ')).toBe(true);
    expect(t).toContain('\n---\n\n# Release Notes\n');
    expect(skillTemplate('')).toContain('name: My Skill');
  });
});

describe('plugins', () => {
  it('reads arguments one per line', () => {
    expect(parseArgs('-y\n\n  @scope/server  \r\n/path with space\n')).toEqual(['-y', '@scope/server', '/path with space']);
    expect(parseArgs('')).toEqual([]);
  });

  it('round-trips a plugin through the edit form', () => {
    const p = { name: 'fs', command: 'npx', args: ['-y', 'server', '/tmp/my dir'], source: 'app', origin: '/x/mcp.json' };
    const d = draftOf(p);
    expect(d).toEqual({ name: 'fs', command: 'npx', args: '-y\nserver\n/tmp/my dir', url: '' });
    expect(parseArgs(d.args)).toEqual(p.args);
    expect(draftOf()).toEqual({ name: '', command: '', args: '', url: '' });
  });

  it('checks drafts like the server does', () => {
    expect(pluginDraftProblem({ name: ' ', command: 'x', args: '', url: '' }, true)).toBe('name');
    expect(pluginDraftProblem({ name: 'a', command: ' ', args: '', url: ' ' }, true)).toBe('target');
    // An existing entry may be saved with both blank.
    expect(pluginDraftProblem({ name: 'a', command: '', args: '', url: '' }, false)).toBe('');
    expect(pluginDraftProblem({ name: 'a', command: '', args: '', url: 'https://mcp.example/' }, true)).toBe('');
  });

  it('shows the command line or the URL', () => {
    expect(pluginTarget({ command: 'npx', args: ['-y', 'a b', ''] })).toBe('npx -y "a b" ""');
    expect(pluginTarget({ command: '', url: 'https://mcp.example/mcp' })).toBe('https://mcp.example/mcp');
    expect(pluginTarget({ command: 'server' })).toBe('server');
  });
});
