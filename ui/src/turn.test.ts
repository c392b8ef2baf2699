import { describe, expect, it, vi } from 'vitest';
import { ApiError, type PollAnswer } from './api';
import type { ChatRequestBody } from './request';
import { Turn } from './turn';
import type { SessionEvent } from './types';

const body = {} as ChatRequestBody;

function client(answers: Array<PollAnswer | Error>) {
  const polls: Array<[string, number]> = [];
  return {
    polls,
    startChat: vi.fn(async () => ({ reqId: 'chat_1_1' })),
    poll: vi.fn(async (reqId: string, offset: number) => {
      polls.push([reqId, offset]);
      const a = answers.shift();
      if (!a) throw new Error('no more answers');
      if (a instanceof Error) throw a;
      return a;
    }),
    cancel: vi.fn(async () => ({ ok: true })),
  };
}

describe('Turn', () => {
  it('polls from the last offset until done', async () => {
    const c = client([
      { events: [{ event: 'content', data: { delta: 'a' } }], offset: 1, done: false },
      { events: null, offset: 1, done: false },
      { events: [{ event: 'content', data: { delta: 'b' } }, { event: 'done', data: {} }], offset: 3, done: true },
    ]);
    const seen: SessionEvent[] = [];
    const onEnd = vi.fn();
    await new Turn(c, { onEvents: (e) => seen.push(...e), onEnd }, 0).run(body);
    expect(c.polls).toEqual([['chat_1_1', 0], ['chat_1_1', 1], ['chat_1_1', 1]]);
    expect(seen.map((e) => e.event)).toEqual(['content', 'content', 'done']);
    expect(onEnd).toHaveBeenCalledTimes(1);
  });

  it('reports a refused start as an error and ends', async () => {
    const c = client([]);
    c.startChat.mockRejectedValueOnce(new ApiError('These models allow 5 requests per minute. Try again in 9s.', 429));
    const seen: SessionEvent[] = [];
    const onEnd = vi.fn();
    await new Turn(c, { onEvents: (e) => seen.push(...e), onEnd }, 0).run(body);
    expect(seen).toEqual([
      { event: 'error', data: { message: 'These models allow 5 requests per minute. Try again in 9s.' } },
      { event: 'done', data: {} },
    ]);
    expect(c.poll).not.toHaveBeenCalled();
    expect(onEnd).toHaveBeenCalledTimes(1);
  });

  it('ends quietly when the session is gone', async () => {
    const c = client([new ApiError('session not found', 404)]);
    const seen: SessionEvent[] = [];
    await new Turn(c, { onEvents: (e) => seen.push(...e), onEnd: () => undefined }, 0).run(body);
    expect(seen).toEqual([{ event: 'done', data: {} }]);
  });

  it('retries a failed poll at the same offset', async () => {
    vi.useFakeTimers();
    try {
      const c = client([
        { events: [{ event: 'content', data: { delta: 'a' } }], offset: 1, done: false },
        new TypeError('network down'),
        { events: [{ event: 'done', data: {} }], offset: 2, done: true },
      ]);
      const run = new Turn(c, { onEvents: () => undefined, onEnd: () => undefined }, 0).run(body);
      await vi.runAllTimersAsync();
      await run;
      expect(c.polls).toEqual([['chat_1_1', 0], ['chat_1_1', 1], ['chat_1_1', 1]]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('says at once when the program stops answering, and waits for it however long', async () => {
    vi.useFakeTimers();
    try {
      const down = Array.from({ length: 30 }, () => new TypeError('Failed to fetch'));
      const c = client([
        { events: [{ event: 'content', data: { delta: 'partial' } }], offset: 1, done: false },
        ...down,
        new ApiError('session not found', 404),
      ]);
      const reachable: boolean[] = [];
      const seen: SessionEvent[] = [];
      const gone = vi.fn();
      const run = new Turn(c, { onEvents: (e) => seen.push(...e), onGone: gone, onReachable: (r) => reachable.push(r), onEnd: () => undefined }, 0).run(body);
      await vi.advanceTimersByTimeAsync(10);
      expect(reachable).toEqual([false]);
      await vi.runAllTimersAsync();
      await run;
      // no error made up after some tries: the restarted program said the turn is gone
      expect(seen.map((e) => e.event)).toEqual(['content']);
      expect(gone).toHaveBeenCalledTimes(1);

      const back = client([new TypeError('Failed to fetch'), { events: [{ event: 'done', data: {} }], offset: 1, done: true }]);
      const again: boolean[] = [];
      const run2 = new Turn(back, { onEvents: () => undefined, onReachable: (r) => again.push(r), onEnd: () => undefined }, 0).run(body);
      await vi.runAllTimersAsync();
      await run2;
      expect(again).toEqual([false, true]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('stop asks the server to cancel this request', async () => {
    let release!: () => void;
    const c = client([]);
    c.poll.mockImplementationOnce(
      () => new Promise<PollAnswer>((r) => (release = () => r({ events: [{ event: 'done', data: {} }], offset: 1, done: true }))),
    );
    const turn = new Turn(c, { onEvents: () => undefined, onEnd: () => undefined }, 0);
    const run = turn.run(body);
    await vi.waitFor(() => expect(c.poll).toHaveBeenCalled());
    await turn.stop();
    expect(c.cancel).toHaveBeenCalledWith('chat_1_1');
    release();
    await run;
    expect(turn.finished).toBe(true);
  });

  it('follows an earlier turn from its first event and passes on what still waits', async () => {
    const c = client([
      { events: [{ event: 'tool_permission_request', data: { id: 'permission-1' } }], offset: 1, done: false, pending: ['permission-1'] },
      { events: [{ event: 'done', data: {} }], offset: 2, done: true, pending: [] },
    ]);
    const pendings: Array<string[] | undefined> = [];
    await new Turn(c, { onEvents: (_e, p) => pendings.push(p), onEnd: vi.fn() }, 0).resume('chat_9_9');
    expect(c.startChat).not.toHaveBeenCalled();
    expect(c.polls).toEqual([['chat_9_9', 0], ['chat_9_9', 1]]);
    expect(pendings).toEqual([['permission-1'], []]);
  });

  it('hands on the events it reads, typed, and the waiting requests of a poll that had only others', async () => {
    const c = client([
      {
        events: [
          { event: 'step', data: { id: 'call_1', title: 'Reading a.txt', status: 'active', tool: 'read_file', extra: 1 } },
          { event: 'usage', data: { prompt: '12', completion: 3, total: 15 } },
        ],
        offset: 2,
        done: false,
        pending: ['question-1'],
      },
      // engine side effects the page does not show: the pending list still counts
      { events: [{ event: 'engine_note', data: { x: 1 } }], offset: 3, done: false, pending: [] },
      { events: [{ event: 'done', data: {} }], offset: 4, done: true },
    ]);
    const batches: Array<[SessionEvent[], string[] | undefined]> = [];
    await new Turn(c, { onEvents: (e, p) => batches.push([e, p]), onEnd: vi.fn() }, 0).resume('chat_1_1');
    expect(batches).toEqual([
      [
        [
          { event: 'step', data: { id: 'call_1', title: 'Reading a.txt', detail: '', status: 'active', tool: 'read_file' } },
          { event: 'usage', data: { prompt: 0, completion: 3, total: 15 } },
        ],
        ['question-1'],
      ],
      [[], []],
      [[{ event: 'done', data: {} }], undefined],
    ]);
  });

  it('tells a vanished session apart when asked to', async () => {
    const gone = vi.fn();
    const seen: SessionEvent[] = [];
    const onEnd = vi.fn();
    await new Turn(client([new ApiError('session not found', 404)]), { onEvents: (e) => seen.push(...e), onGone: gone, onEnd }, 0).resume('chat_1_1');
    expect(gone).toHaveBeenCalledTimes(1);
    expect(seen).toEqual([]);
    expect(onEnd).toHaveBeenCalledTimes(1);
  });
});
