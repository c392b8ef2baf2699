import { describe, expect, it } from 'vitest';
import { approvalPreview, contextFill, formatTokens, parseDiff, parseTodos, recordAnswer, restoreTarget, verdictKind } from './agent';
import { strings } from './i18n';
import { stepTitle } from './components/AgentView';
import { destroys } from './components/Prompts';
import { capRows, probeRows } from './diagnostics';
import type { AgentStep, ChatMessage } from './types';

const PREVIEW = [
  '--- /w/src/a.txt',
  '+++ /w/src/a.txt',
  '- old line',
  '- … 12 more changed line(s)',
  '+ new line',
  '+ ',
  '-',
].join('\n');

describe('parseDiff', () => {
  it('reads a change preview into coloured lines and counts', () => {
    const d = parseDiff(PREVIEW);
    expect(d).not.toBeNull();
    expect(d!.path).toBe('/w/src/a.txt');
    expect(d!.lines).toEqual([
      { kind: 'header', text: '--- /w/src/a.txt' },
      { kind: 'header', text: '+++ /w/src/a.txt' },
      { kind: 'del', text: 'old line' },
      { kind: 'more', text: '… 12 more changed line(s)' },
      { kind: 'add', text: 'new line' },
      { kind: 'add', text: '' },
      { kind: 'del', text: '' },
    ]);
    // the "more" note is not a removed line
    expect([d!.added, d!.removed]).toEqual([2, 2]);
  });

  it('takes the new path when the old side is /dev/null, and reads CRLF', () => {
    const d = parseDiff('--- /dev/null\r\n+++ /w/new.txt\r\n+ hello\r\n');
    expect(d?.path).toBe('/w/new.txt');
    expect(d?.lines.map((l) => l.kind)).toEqual(['header', 'header', 'add']);
  });

  it('keeps a line that only looks like a header once the body started', () => {
    const d = parseDiff('--- /w/a\n+++ /w/a\n- x\n--- y');
    expect(d?.lines[3]).toEqual({ kind: 'context', text: '--- y' });
  });

  it('reads the no-change note', () => {
    expect(parseDiff('no changes detected for /w/a.txt')).toEqual({
      path: '/w/a.txt',
      lines: [{ kind: 'note', text: 'no changes detected for /w/a.txt' }],
      added: 0,
      removed: 0,
    });
  });

  it.each([
    ['a byte count', '26 bytes → /tmp/ws/a.txt'],
    ['a denial', 'User denied permission'],
    ['empty', ''],
    ['a list that starts with a dash', '- item one\n- item two'],
  ])('is null for %s', (_, text) => expect(parseDiff(text)).toBeNull());
});

// Previews as the engine writes them: a deleted file's new text and a new
// file's old text are one empty line.
const DELETE_PREVIEW = '--- /w/notes.txt\n+++ /w/notes.txt\n- keep\n- old line\n+ ';
const NEW_FILE_PREVIEW = '--- /w/fresh.txt\n+++ /w/fresh.txt\n- \n+ hello\n+ world';
const OVERWRITE_PREVIEW = '--- /w/notes.txt\n+++ /w/notes.txt\n- old line\n+ new line';

describe('changes that delete, make or overwrite a file', () => {
  it('counts only real lines of a delete or a new file', () => {
    expect(parseDiff(DELETE_PREVIEW, 'delete_file')).toMatchObject({ added: 0, removed: 2 });
    expect(parseDiff(NEW_FILE_PREVIEW, 'write_file')).toMatchObject({ added: 2, removed: 0, created: true });
    expect(parseDiff(OVERWRITE_PREVIEW, 'write_file')).toMatchObject({ added: 1, removed: 1 });
    expect(parseDiff(OVERWRITE_PREVIEW, 'write_file')?.created).toBeUndefined();
  });

  it('starts the approval of a delete or an overwrite on Deny', () => {
    const step = (tool: string, detail: string): AgentStep[] => [{ id: 's', title: 't', detail, status: 'active', tool }];
    const cases: Array<[string, string, boolean]> = [
      ['delete_file', DELETE_PREVIEW, true],
      ['write_file', OVERWRITE_PREVIEW, true],
      ['write_file', NEW_FILE_PREVIEW, false],
      ['edit_file', OVERWRITE_PREVIEW, false],
      ['run_command', '', false],
    ];
    for (const [tool, detail, want] of cases) {
      expect(destroys(tool, approvalPreview(tool, { path: 'x' }, step(tool, detail))), tool + detail).toBe(want);
    }
  });

  it('does not title a declined or failed change as done', () => {
    const t = strings('en');
    const s = (tool: string, title: string, status: string): AgentStep => ({ id: 'x', title, detail: '', status, tool });
    expect(stepTitle(s('delete_file', 'Deleted notes.txt', 'error'), t)).toBe('Not deleted: notes.txt');
    expect(stepTitle(s('write_file', 'Saved a.txt', 'error'), t)).toBe('Not saved: a.txt');
    expect(stepTitle(s('edit_file', 'Edited a.txt', 'error'), t)).toBe('Not changed: a.txt');
    expect(stepTitle(s('delete_file', 'Deleted notes.txt', 'done'), t)).toBe('Deleted notes.txt');
    expect(stepTitle(s('run_command', 'Ran: ls', 'error'), t)).toBe('Ran: ls');
  });

  it('finds which kept copy each step of an answer goes back to', () => {
    const done = (id: string, tool: string, detail: string): AgentStep => ({ id, title: id, detail, status: 'done', tool });
    const steps = [
      done('make', 'write_file', NEW_FILE_PREVIEW),
      done('w1', 'write_file', OVERWRITE_PREVIEW),
      done('other', 'edit_file', '--- /w/b.txt\n+++ /w/b.txt\n- x\n+ y'),
      { ...done('declined', 'edit_file', OVERWRITE_PREVIEW), status: 'error' },
      done('del', 'delete_file', DELETE_PREVIEW),
      done('cmd', 'run_command', ''),
    ];
    expect(restoreTarget(steps, 0)).toEqual({ path: '/w/fresh.txt', nth: 0, created: true });
    expect(restoreTarget(steps, 1)).toEqual({ path: '/w/notes.txt', nth: 0, created: false });
    expect(restoreTarget(steps, 3)).toBeNull();
    expect(restoreTarget(steps, 4)).toEqual({ path: '/w/notes.txt', nth: 1, created: false });
    expect(restoreTarget(steps, 5)).toBeNull();
  });
});

describe('formatTokens and contextFill', () => {
  it.each([
    [0, '0'],
    [999, '999'],
    [1000, '1k'],
    [12345, '12.3k'],
    [128000, '128k'],
    [99_960, '100k'],
    [999_400, '999k'],
    [999_600, '1M'],
    [1_500_000, '1.5M'],
    [-5, '0'],
    [Number.NaN, '0'],
  ])('%d → %s', (n, s) => expect(formatTokens(n)).toBe(s));

  it('measures the fill against the window, capped, and only for agent usage', () => {
    expect(contextFill({ context: 12300, window: 128000 })).toEqual({ used: 12300, window: 128000, ratio: 12300 / 128000 });
    expect(contextFill({ context: 200000, window: 128000 })?.ratio).toBe(1);
    expect(contextFill({ context: 10 })).toBeNull();
    expect(contextFill({ context: 10, window: 0 })).toBeNull();
    expect(contextFill(undefined)).toBeNull();
  });
});

describe('parseTodos', () => {
  it('keeps items with text, normalises states and reads unknown ones as pending', () => {
    expect(
      parseTodos([
        { content: ' Read the code ', status: 'done' },
        { content: 'Edit', status: 'in_progress' },
        { content: 'Test', status: 'in-progress' },
        { content: 'Ship', status: 'completed' },
        { content: 'Later', status: 'someday' },
        { content: '  ', status: 'done' },
        'junk',
        null,
        { status: 'done' },
      ]),
    ).toEqual([
      { content: 'Read the code', status: 'done' },
      { content: 'Edit', status: 'in_progress' },
      { content: 'Test', status: 'in_progress' },
      { content: 'Ship', status: 'done' },
      { content: 'Later', status: 'pending' },
    ]);
    expect(parseTodos(null)).toEqual([]);
  });
});

describe('recordAnswer', () => {
  it('answers the latest open question only', () => {
    const m: ChatMessage = {
      id: 'a',
      role: 'assistant',
      content: '',
      questions: [{ question: 'First?', options: [], answer: 'yes' }, { question: 'Second?', options: ['A', 'B'] }],
    };
    const r = recordAnswer(m, 'B');
    expect(r.questions).toEqual([{ question: 'First?', options: [], answer: 'yes' }, { question: 'Second?', options: ['A', 'B'], answer: 'B' }]);
    expect(m.questions?.[1].answer).toBeUndefined();
    // nothing open: unchanged
    expect(recordAnswer(r, 'C')).toBe(r);
  });
});

describe('approvalPreview', () => {
  const step = (over: Partial<AgentStep>): AgentStep => ({ id: 's', title: 't', detail: '', status: 'active', ...over });

  it('shows the preview of the latest active step of the same tool', () => {
    const older = '--- /w/a\n+++ /w/a\n- a\n+ b';
    const newer = '--- /w/b\n+++ /w/b\n+ c';
    const steps = [
      step({ id: '1', tool: 'edit_file', detail: older }),
      step({ id: '2', tool: 'edit_file', detail: newer }),
      step({ id: '3', tool: 'write_file', detail: '--- /w/c\n+++ /w/c\n+ d' }),
      step({ id: '4', tool: 'edit_file', detail: '--- /w/d\n+++ /w/d\n+ e', status: 'done' }),
    ];
    const p = approvalPreview('edit_file', { path: 'b' }, steps);
    expect(p.kind).toBe('diff');
    expect(p.kind === 'diff' && p.diff.path).toBe('/w/b');
  });

  it('falls back to the arguments when no step has a preview', () => {
    const p = approvalPreview('write_file', { path: 'hello.txt', content: 'hi' }, [step({ tool: 'read_file', detail: '--- x\n+ y' })]);
    expect(p).toEqual({ kind: 'args', text: JSON.stringify({ path: 'hello.txt', content: 'hi' }, null, 2) });
    expect(approvalPreview('write_file', '{"path":"a"}', undefined)).toEqual({ kind: 'args', text: '{\n  "path": "a"\n}' });
  });

  it('shows the command of a command or an MCP server', () => {
    expect(approvalPreview('run_command', { command: 'make test', timeout: 30 }, [])).toEqual({ kind: 'command', command: 'make test' });
    expect(approvalPreview('run_command', '{"command":"ls -la"}', [])).toEqual({ kind: 'command', command: 'ls -la' });
    expect(
      approvalPreview('mcp_server', { name: 'docs', command: 'node', args: ['server.js', '--root', "/my docs/it's"], url: '', workspace: '/w' }, []),
    ).toEqual({ kind: 'command', command: "node server.js --root '/my docs/it'\\''s'", cwd: '/w', name: 'docs' });
    expect(approvalPreview('mcp_server', { name: 'remote', command: '', args: null, url: 'https://mcp.example/sse' }, [])).toEqual({
      kind: 'command',
      command: 'https://mcp.example/sse',
      name: 'remote',
    });
    expect(approvalPreview('run_command', { command: '  ' }, []).kind).toBe('args');
  });
});

describe('verdictKind', () => {
  it.each([
    ['healthy', 'healthy'],
    ['degraded — accepts tools but ignored them; demoting', 'degraded'],
    ['chat-only — cannot run the agent', 'chat-only'],
    ['tools-only — usable by the agent, not for plain chat', 'tools-only'],
    ['unreachable — remove this model or fix the endpoint', 'unreachable'],
    ['healthyish', 'unknown'],
    ['', 'unknown'],
  ])('%s → %s', (v, k) => expect(verdictKind(v)).toBe(k));
});

describe('diagnostics answers', () => {
  it('reads probe rows and fills what is missing', () => {
    expect(
      probeRows([
        { id: 'low', model: 'm', label: 'Low', plainMs: 12, plainOk: true, toolsMs: 30, toolsOk: true, toolCall: true, demotedToChat: false, verdict: 'healthy' },
        { id: 'x', plainOk: 'yes', error: 'no API key for this model' },
      ]),
    ).toEqual([
      { id: 'low', model: 'm', label: 'Low', plainMs: 12, plainOk: true, toolsMs: 30, toolsOk: true, toolCall: true, echoedModel: '', demotedToChat: false, error: '', verdict: 'healthy' },
      { id: 'x', model: '', label: '', plainMs: 0, plainOk: false, toolsMs: 0, toolsOk: false, toolCall: false, echoedModel: '', demotedToChat: false, error: 'no API key for this model', verdict: '' },
    ]);
    expect(probeRows(null)).toEqual([]);
  });

  it('lists the capability memory sorted by model', () => {
    expect(
      capRows({
        'zeta-1': { noTools: false, failures: 1, lastSeenMs: 5, lastReason: 'timed out with tools present' },
        'alpha-2': { noTools: true, failures: 2, lastSeenMs: 9, lastReason: 'endpoint rejected the tools array' },
      }),
    ).toEqual([
      { model: 'alpha-2', noTools: true, failures: 2, lastSeenMs: 9, lastReason: 'endpoint rejected the tools array' },
      { model: 'zeta-1', noTools: false, failures: 1, lastSeenMs: 5, lastReason: 'timed out with tools present' },
    ]);
    expect(capRows(undefined)).toEqual([]);
    expect(capRows([1, 2])).toEqual([]);
  });
});
