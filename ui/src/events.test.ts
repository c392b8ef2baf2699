import { describe, expect, it } from 'vitest';
import { applyEvent, applyEvents, hostOf, newTurnView, type TurnView } from './events';
import type { SessionEvent } from './types';

const start = (): TurnView => newTurnView({ id: 'a1', role: 'assistant', content: '' });
const ev = (event: string, data: unknown = {}): SessionEvent => ({ event, data });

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
    const cases: Array<[SessionEvent, unknown]> = [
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

describe('hostOf', () => {
  it.each([
    ['https://example.com/a/b', 'example.com'],
    ['http://h:8080?q', 'h:8080'],
    ['example.org#x', 'example.org'],
    ['', ''],
  ])('%s → %s', (url, host) => expect(hostOf(url)).toBe(host));
});
