import { describe, expect, it } from 'vitest';
import { applyEvents as applyRead, hostOf, newTurnView, readEvents, type TurnView } from './events';
import type { WireEvent } from './types';

const start = (): TurnView => newTurnView({ id: 'a1', role: 'assistant', content: '' });
const ev = (event: string, data: unknown = {}): WireEvent => ({ event, data });
// Events as a poll answer carries them, read the way the page reads them.
const applyEvents = (view: TurnView, events: WireEvent[]): TurnView => applyRead(view, readEvents(events));
const applyEvent = (view: TurnView, event: WireEvent): TurnView => applyEvents(view, [event]);

describe('applyEvents', () => {
  it('streams content and thinking and finishes on done', () => {
    const v = applyEvents(start(), [
      ev('thinking', { delta: 'Let me ' }),
      ev('thinking', { delta: 'think.' }),
      ev('content', { delta: 'Hello' }),
      ev('content', { delta: ', world' }),
    ]);
    expect(v.message.thinking).toBe('Let me think.');
    expect(v.message.content).toBe('Hello, world');
    expect(v.message.streaming).toBe(true);
    expect(v.done).toBe(false);
    const end = applyEvent(v, ev('done'));
    expect(end.done).toBe(true);
    expect(end.message.streaming).toBeUndefined();
    expect(end.message.content).toBe('Hello, world');
  });

  it('updates a step in place by id and keeps its earlier detail', () => {
    const v = applyEvents(start(), [
      ev('step', { id: 'call_1', title: 'Writing a.txt…', detail: '', status: 'active', tool: 'write_file' }),
      ev('step', { id: 'call_2', title: 'Searching: x…', detail: '', status: 'active' }),
      ev('step', { id: 'call_1', title: 'Saved a.txt', detail: '', status: 'done' }),
      ev('step', { id: 'call_2', title: 'Searched: x', detail: 'Found 3 results', status: 'error' }),
    ]);
    expect(v.message.steps).toEqual([
      { id: 'call_1', title: 'Saved a.txt', detail: '', status: 'done', tool: 'write_file' },
      { id: 'call_2', title: 'Searched: x', detail: 'Found 3 results', status: 'error' },
    ]);
  });

  it('drops a step detail that carries a data URI and keeps ordinary ones', () => {
    const v = applyEvents(start(), [
      ev('step', { id: 'c', title: 'Creating CSV…', detail: '', status: 'active' }),
      ev('step', { id: 'c', title: 'CSV spreadsheet ready', status: 'done',
        detail: '{"kind":"csv","name":"people.csv","size":27,"dataUri":"data:text/csv; charset=utf-8;base64,bmFtZSxh…' }),
      ev('step', { id: 'w', title: 'Saved a.txt', detail: '26 bytes → /tmp/ws/a.txt', status: 'done' }),
    ]);
    expect(v.message.steps?.map((s) => s.detail)).toEqual(['', '26 bytes → /tmp/ws/a.txt']);
  });

  it('marks steps still active when the turn ends', () => {
    const running = applyEvent(start(), ev('step', { id: 's', title: 'Running', detail: '', status: 'active' }));
    expect(applyEvent(running, ev('done')).message.steps?.[0].status).toBe('done');
    const stopped: TurnView = { ...running, message: { ...running.message, canceled: true } };
    expect(applyEvent(stopped, ev('done')).message.steps?.[0].status).toBe('error');
  });

  it('shows a stopped turn as stopped, not as a failure, and keeps the partial answer', () => {
    const streaming = applyEvent(start(), ev('content', { delta: 'Line 1' }));
    const stopped: TurnView = { ...streaming, message: { ...streaming.message, canceled: true } };
    const end = applyEvents(stopped, [ev('error', { message: 'You stopped this request.' }), ev('done')]);
    expect(end.message.error).toBeUndefined();
    expect(end.message.canceled).toBe(true);
    expect(end.message.content).toBe('Line 1');
    // stopped from elsewhere (another tab): the notice alone marks it
    const other = applyEvents(streaming, [ev('error', { message: 'You stopped this request.' }), ev('done')]);
    expect(other.message.error).toBeUndefined();
    expect(other.message.canceled).toBe(true);
    // any other failure is still an error
    expect(applyEvent(streaming, ev('error', { message: 'Gateway down' })).message.error).toBe('Gateway down');
  });

  it('discards the partial answer of a failed attempt on retry', () => {
    const v = applyEvents(start(), [
      ev('thinking', { delta: 'half a thought' }),
      ev('content', { delta: 'half an answer' }),
      ev('retry', { attempt: 2, max: 10, reason: 'Reconnecting 2/10…' }),
      ev('content', { delta: 'Full answer.' }),
    ]);
    expect(v.message.content).toBe('Full answer.');
    expect(v.message.thinking).toBe('');
    expect(v.message.retry).toEqual({ attempt: 2, max: 10, reason: 'Reconnecting 2/10…' });
    expect(applyEvent(v, ev('done')).message.retry).toBeUndefined();
  });

  it('shows the final failure once, as an error, not also as answer text', () => {
    const msg = "Couldn't reach the Tarvik Ai API center after 10 reconnection attempts.";
    const v = applyEvents(start(), [ev('content', { delta: msg }), ev('error', { message: msg }), ev('done')]);
    expect(v.message.content).toBe('');
    expect(v.message.error).toBe(msg);
    // a different error keeps the text the user already has
    const w = applyEvents(start(), [ev('content', { delta: 'Partial' }), ev('error', { message: 'boom' })]);
    expect(w.message.content).toBe('Partial');
    expect(w.message.error).toBe('boom');
  });

  it('keeps the file id that saves a card by reference', () => {
    const v = applyEvents(start(), [
      ev('file_generated', { kind: 'file', name: 'big.bin', size: 12582912, url: '', path: '/w/big.bin', fileId: 'f_ab12' }),
    ]);
    expect(v.message.files).toEqual([{ kind: 'file', name: 'big.bin', size: 12582912, url: '', path: '/w/big.bin', fileId: 'f_ab12' }]);
  });

  it('collects side-effect cards', () => {
    const v = applyEvents(start(), [
      ev('tool_result', { name: 'write_file', ok: true, summary: 'write_file done' }),
      ev('file_written', { path: 'notes/a.txt', ok: true }),
      ev('search_results', { query: '', results: [{ title: 'T', url: 'https://ex.org/p?q=1', snippet: 's' }] }),
      ev('file_generated', { kind: 'pdf', name: 'r.pdf', size: 1234, url: 'data:application/pdf;base64,AA==', path: '/w/generated/r.pdf' }),
      ev('image_generated', { prompt: 'a cat', url: 'data:image/png;base64,AA==' }),
      ev('image_generated', { prompt: 'no url', url: '' }),
      ev('audio_generated', { text: 'music', url: 'https://x/y.mp3', voice: 'music' }),
      ev('memory', { text: '  Likes tea ' }),
      ev('usage', { prompt: 10, completion: 5, total: 15 }),
      ev('activity', { text: 'Working' }),
      ev('activity', { text: 'Working' }),
      ev('some_engine_event', { x: 1 }),
    ]);
    const m = v.message;
    expect(m.toolResults).toEqual([{ name: 'write_file', ok: true, summary: 'write_file done' }]);
    expect(m.filesWritten).toEqual([{ path: 'notes/a.txt', ok: true }]);
    expect(m.searches?.[0].results[0]).toEqual({ title: 'T', url: 'https://ex.org/p?q=1', snippet: 's', host: 'ex.org' });
    expect(m.files).toEqual([{ kind: 'pdf', name: 'r.pdf', size: 1234, url: 'data:application/pdf;base64,AA==', path: '/w/generated/r.pdf' }]);
    expect(m.images).toEqual(['data:image/png;base64,AA==']);
    expect(m.imageCards).toEqual([{ prompt: 'a cat', url: 'data:image/png;base64,AA==' }]);
    expect(m.audio).toEqual([{ url: 'https://x/y.mp3', text: 'music', voice: 'music' }]);
    expect(m.memories).toEqual(['Likes tea']);
    expect(m.usage).toEqual({ prompt: 10, completion: 5, total: 15 });
    expect(m.activities).toEqual(['Working']);
  });

  it('raises and clears the questions a turn asks', () => {
    const cases: Array<[WireEvent, unknown]> = [
      [ev('tool_permission_request', { tool: 'write_file', args: { path: 'a' }, id: 'permission-1' }), { kind: 'permission', id: 'permission-1', tool: 'write_file', args: { path: 'a' } }],
      [ev('tool_permission_request', { tool: 'bash', args: {} }), { kind: 'permission', id: '', tool: 'bash', args: {} }],
      [ev('workspace_request', { id: 'workspace-2' }), { kind: 'workspace', id: 'workspace-2' }],
      [ev('workspace_request', {}), { kind: 'workspace', id: '' }],
      [ev('ask_user', { question: 'Which?', options: ['A', ' B ', 3, ''], id: 'question-3' }), { kind: 'ask', id: 'question-3', question: 'Which?', options: ['A', 'B', '3'] }],
      [ev('ask_user', { question: 'Free?', options: null }), { kind: 'ask', id: '', question: 'Free?', options: [] }],
    ];
    for (const [e, want] of cases) {
      const v = applyEvent(start(), e);
      expect(v.pending).toEqual(want);
      expect(applyEvent(v, ev('done')).pending).toBeNull();
    }
  });

  it('ignores malformed data instead of failing', () => {
    const v = applyEvents(start(), [ev('content', null), ev('content', { delta: 5 }), ev('step', 'x'), ev('usage', { total: 'many' })]);
    expect(v.message.content).toBe('5');
    expect(v.message.steps?.[0].status).toBe('active');
    expect(v.message.usage).toEqual({ prompt: 0, completion: 0, total: 0 });
  });
});

describe('agent turn events', () => {
  it('replaces the to-do list in place with each update', () => {
    const v = applyEvents(start(), [
      ev('todos', { items: [{ content: 'Read', status: 'in_progress' }, { content: 'Edit', status: 'pending' }] }),
      ev('content', { delta: 'Working.' }),
      ev('todos', { items: [{ content: 'Read', status: 'done' }, { content: 'Edit', status: 'in_progress' }] }),
    ]);
    expect(v.message.todos).toEqual([
      { content: 'Read', status: 'done' },
      { content: 'Edit', status: 'in_progress' },
    ]);
    // an emptied list clears it
    expect(applyEvent(v, ev('todos', { items: [] })).message.todos).toEqual([]);
  });

  it('keeps the context fill when the closing total carries none', () => {
    const v = applyEvents(start(), [
      ev('usage', { prompt: 900, completion: 50, total: 950, context: 950, window: 128000 }),
      ev('usage', { prompt: 2000, completion: 80, total: 2080, context: 12300, window: 128000 }),
    ]);
    expect(v.message.usage).toEqual({ prompt: 2000, completion: 80, total: 2080, context: 12300, window: 128000 });
    const end = applyEvent(v, ev('usage', { prompt: 2900, completion: 130, total: 3030 }));
    expect(end.message.usage).toEqual({ prompt: 2900, completion: 130, total: 3030, context: 12300, window: 128000 });
    // a chat turn has no window and shows none
    expect(applyEvent(start(), ev('usage', { prompt: 1, completion: 2, total: 3 })).message.usage).toEqual({ prompt: 1, completion: 2, total: 3 });
  });

  it('keeps each question with its options in the answer', () => {
    const v = applyEvents(start(), [
      ev('step', { id: 'q', title: 'Asked you a question.', status: 'active', tool: 'ask_user', detail: 'Which one?' }),
      ev('ask_user', { question: 'Which one?', options: ['Small', 'Large'], id: 'q-7' }),
    ]);
    expect(v.pending).toEqual({ kind: 'ask', id: 'q-7', question: 'Which one?', options: ['Small', 'Large'] });
    expect(v.message.questions).toEqual([{ question: 'Which one?', options: ['Small', 'Large'] }]);
    const w = applyEvent(v, ev('ask_user', { question: 'And the colour?', options: null }));
    expect(w.message.questions?.map((q) => q.question)).toEqual(['Which one?', 'And the colour?']);
  });

  it("shows the user's answer when the events are read again from the start", () => {
    const asked = [
      ev('step', { id: 'q', title: 'Asked you a question.', status: 'active', tool: 'ask_user', detail: 'Which one?' }),
      ev('ask_user', { question: 'Which one?', options: ['Small', 'Large'], id: 'question-1' }),
    ];
    const v = applyEvents(start(), [...asked, ev('ask_answer', { id: 'question-1', answer: 'Large' })]);
    expect(v.pending).toBeNull();
    expect(v.message.questions).toEqual([{ question: 'Which one?', options: ['Small', 'Large'], answer: 'Large' }]);
    // a second question waits on its own; the first keeps its answer
    const w = applyEvents(v, [ev('ask_user', { question: 'Colour?', options: null, id: 'question-2' })]);
    expect(w.pending).toEqual({ kind: 'ask', id: 'question-2', question: 'Colour?', options: [] });
    expect(w.message.questions?.map((q) => q.answer)).toEqual(['Large', undefined]);
    // an answer the page recorded itself is not recorded twice
    const own = applyEvent({ ...v, message: { ...v.message } }, ev('ask_answer', { id: 'question-1', answer: 'Large' }));
    expect(own.message.questions).toEqual(v.message.questions);
  });

  it('folds the steps of a question that come without an id into the step of its call', () => {
    const v = applyEvents(start(), [
      ev('step', { id: 'call_1', title: 'Asked you a question.', status: 'active', tool: 'ask_user' }),
      ev('step', { id: '', title: 'Asked you a question.', status: 'active', tool: 'ask_user', detail: 'Which?' }),
      ev('ask_user', { question: 'Which?', options: ['A'] }),
      ev('step', { id: '', title: 'You answered the question.', status: 'done', tool: 'ask_user' }),
      // a later question of the same turn gets its own step
      ev('step', { id: '', title: 'Asked you a question.', status: 'active', tool: 'ask_user', detail: 'And?' }),
      // an id-less step of a tool with no active step is a step of its own
      ev('step', { id: '', title: 'Read a', status: 'done', tool: 'read_file' }),
    ]);
    expect(v.message.steps).toEqual([
      { id: 'call_1', title: 'You answered the question.', detail: 'Which?', status: 'done', tool: 'ask_user' },
      { id: '', title: 'Asked you a question.', detail: 'And?', status: 'active', tool: 'ask_user' },
      { id: '', title: 'Read a', detail: '', status: 'done', tool: 'read_file' },
    ]);
  });

  it('keeps the change preview on the finished step and hangs the result on it', () => {
    const preview = '--- /w/a.txt\n+++ /w/a.txt\n- old\n+ new';
    const v = applyEvents(start(), [
      ev('step', { id: 'e', title: 'Editing a.txt.', status: 'active', tool: 'edit_file' }),
      ev('step', { id: 'e', title: 'Editing a.txt.', status: 'active', tool: 'edit_file', detail: preview }),
      ev('step', { id: 'e', title: 'Edited a.txt', status: 'done', tool: 'edit_file' }),
      ev('tool_result', { name: 'edit_file', ok: true, summary: 'OK: edited a.txt' }),
      ev('step', { id: 'c', title: 'Running: make.', status: 'active', tool: 'run_command' }),
      ev('step', { id: 'c', title: 'Ran: make', status: 'error', tool: 'run_command' }),
      ev('tool_result', { name: 'run_command', ok: false, summary: 'ERROR: exit status 2' }),
    ]);
    expect(v.message.steps).toEqual([
      { id: 'e', title: 'Edited a.txt', detail: preview, status: 'done', tool: 'edit_file', summary: 'OK: edited a.txt' },
      { id: 'c', title: 'Ran: make', detail: '', status: 'error', tool: 'run_command', summary: 'ERROR: exit status 2' },
    ]);
    // shown on their steps, not listed twice
    expect(v.message.toolResults).toBeUndefined();
    // a result no step claims is still listed
    const w = applyEvent(v, ev('tool_result', { name: 'edit_file', ok: true, summary: 'again' }));
    expect(w.message.toolResults).toEqual([{ name: 'edit_file', ok: true, summary: 'again' }]);
  });

  it('starts a new paragraph for the text after a tool step', () => {
    const v = applyEvents(start(), [
      ev('content', { delta: 'I will change it.' }),
      ev('step', { id: 's', title: 'Editing a.', status: 'active', tool: 'edit_file' }),
      ev('step', { id: 's', title: 'Edited a', status: 'done', tool: 'edit_file' }),
      ev('content', { delta: 'Done' }),
      ev('content', { delta: ', all of it.' }),
    ]);
    expect(v.message.content).toBe('I will change it.\n\nDone, all of it.');
    // text that already ends its line, or a step before any text, adds nothing
    const w = applyEvents(start(), [
      ev('step', { id: 's', title: 'Read a', status: 'done', tool: 'read_file' }),
      ev('content', { delta: 'First.\n' }),
      ev('step', { id: 't', title: 'Read b', status: 'done', tool: 'read_file' }),
      ev('content', { delta: 'Second.' }),
    ]);
    expect(w.message.content).toBe('First.\nSecond.');
  });

  it('keeps the text before a tool round, its steps and the text after it in the order they came', () => {
    const v = applyEvents(start(), [
      ev('content', { delta: 'I will check ' }),
      ev('content', { delta: 'now.' }),
      ev('step', { id: 'c1', title: 'Reading a.txt', status: 'active', tool: 'read_file' }),
      ev('step', { id: 'c2', title: 'Reading b.txt', status: 'active', tool: 'read_file' }),
      ev('step', { id: 'c1', status: 'done' }),
      ev('content', { delta: 'Done' }),
      ev('step', { id: 'c3', title: 'Writing c.txt', status: 'active', tool: 'write_file' }),
      ev('content', { delta: 'Saved.' }),
    ]);
    expect(v.message.flow).toEqual([{ text: 'I will check now.' }, { steps: [0, 1] }, { text: 'Done' }, { steps: [2] }, { text: 'Saved.' }]);
    expect(v.message.content).toBe('I will check now.\n\nDone\n\nSaved.');
    // a retried attempt loses its text, not the steps already shown
    const again = applyEvent(v, ev('retry', { attempt: 2, max: 3, reason: '' }));
    expect(again.message.flow).toEqual([{ steps: [0, 1] }, { steps: [2] }]);
    // the closing failure repeated as text is not kept as a text run either
    const failed = applyEvents(start(), [ev('step', { id: 'c1', title: 'x', status: 'active' }), ev('content', { delta: 'Boom' }), ev('error', { message: 'Boom' })]);
    expect(failed.message.flow).toEqual([{ steps: [0] }]);
  });

  it('offers a sign-in once per server that waits for one', () => {
    const note = 'MCP server "notes" needs you to sign in';
    const v = applyEvents(start(), [
      ev('activity', { text: note, iteration: 0, signIn: 'notes', workspace: '/w' }),
      ev('activity', { text: 'connecting MCP docs', iteration: 0 }),
      ev('activity', { text: note, iteration: 0, signIn: 'notes', workspace: '/w' }),
    ]);
    expect(v.message.signIns).toEqual([{ server: 'notes', workspace: '/w' }]);
    expect(v.message.activities).toEqual([note, 'connecting MCP docs', note]);
    expect(applyEvents(start(), [ev('activity', { text: 'connecting MCP docs' })]).message.signIns).toBeUndefined();
  });

  it('keeps activity notes but not the engine\'s "thinking" state', () => {
    const v = applyEvents(start(), [
      ev('activity', { text: 'thinking', iteration: 1 }),
      ev('activity', { text: 'connecting MCP docs', iteration: 0 }),
      ev('activity', { text: 'Thinking', iteration: 2 }),
      ev('activity', { text: 'm does not handle tool calls reliably, so this turn drives tools through the prompt protocol instead.' }),
    ]);
    expect(v.message.activities).toEqual([
      'connecting MCP docs',
      'm does not handle tool calls reliably, so this turn drives tools through the prompt protocol instead.',
    ]);
  });

  it('shows a stopped agent turn as stopped', () => {
    const v = applyEvents(applyEvent(start(), ev('content', { delta: 'Half' })), [ev('error', { message: 'Stopped.' }), ev('done')]);
    expect(v.message.error).toBeUndefined();
    expect(v.message.canceled).toBe(true);
    expect(v.message.content).toBe('Half');
  });

  it('passes the media and file events of an agent turn to their cards', () => {
    const v = applyEvents(start(), [
      ev('step', { id: 'p', title: 'create_pdf', status: 'active', tool: 'create_pdf' }),
      ev('step', { id: 'p', title: 'create_pdf', status: 'done', tool: 'create_pdf' }),
      ev('tool_result', { name: 'create_pdf', ok: true, summary: '{"kind":"pdf"' }),
      ev('file_generated', { kind: 'pdf', name: 'r.pdf', size: 10, url: 'data:application/pdf;base64,AA==', path: '/w/generated/r.pdf' }),
      ev('audio_generated', { text: 'hello', url: 'data:audio/mpeg;base64,AA==', voice: 'alloy' }),
      ev('image_generated', { prompt: 'a fox', url: 'data:image/png;base64,AA==' }),
    ]);
    expect(v.message.files?.map((f) => f.name)).toEqual(['r.pdf']);
    expect(v.message.audio).toEqual([{ url: 'data:audio/mpeg;base64,AA==', text: 'hello', voice: 'alloy' }]);
    expect(v.message.imageCards).toEqual([{ prompt: 'a fox', url: 'data:image/png;base64,AA==' }]);
  });
});

describe('hostOf', () => {
  it.each([
    ['https://example.com/a/b', 'example.com'],
    ['http://h:8080?q', 'h:8080'],
    ['example.org#x', 'example.org'],
    ['', ''],
  ])('%s → %s', (url, host) => expect(hostOf(url)).toBe(host));
});
