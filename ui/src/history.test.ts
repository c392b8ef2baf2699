import { describe, expect, it } from 'vitest';
import { interruptedTurns, parseHistory, serializeHistory, settleInterrupted } from './history';
import type { Conversation } from './types';

const conv = (id: string, updatedAt: number, extra: Partial<Conversation> = {}): Conversation => ({
  id, title: id, createdAt: 1, updatedAt,
  messages: [{ id: id + 'u', role: 'user', content: 'q' }, { id: id + 'a', role: 'assistant', content: 'a' }],
  ...extra,
});

describe('history', () => {
  it('round-trips conversations and the active one', () => {
    const state = { conversations: [conv('c1', 5, { titled: true }), conv('c2', 6)], activeId: 'c2' };
    expect(parseHistory(serializeHistory(state))).toEqual(state);
  });

  it('tolerates missing, broken or foreign data', () => {
    for (const text of [null, '', '{', '[]', '{"conversations":3}']) {
      expect(parseHistory(text)).toEqual({ conversations: [], activeId: null });
    }
    const h = parseHistory(JSON.stringify({ conversations: [{ id: 'x', messages: [{ role: 'bot' }, { id: 'm', role: 'bot', content: 1 }] }, 'junk'], activeId: 'gone' }));
    expect(h.conversations).toHaveLength(1);
    expect(h.conversations[0].messages).toEqual([{ id: 'm', role: 'user', content: '' }]);
    expect(h.activeId).toBeNull();
  });

  it('marks an answer that was still streaming at close as interrupted', () => {
    const c = conv('c', 1);
    c.messages[1] = { id: 'a', role: 'assistant', content: 'Words already shown', streaming: true, steps: [{ id: 's', title: 't', detail: '', status: 'active' }] };
    const m = parseHistory(serializeHistory({ conversations: [c], activeId: null })).conversations[0].messages[1];
    expect(m.streaming).toBeUndefined();
    // by the program, not the user, and the words stay
    expect(m.interrupted).toBe(true);
    expect(m.canceled).toBeUndefined();
    expect(m.content).toBe('Words already shown');
    expect(m.steps?.[0].status).toBe('error');
    // an answer the user stopped stays stopped
    const stopped = settleInterrupted({ id: 'b', role: 'assistant', content: 'x', streaming: true, canceled: true });
    expect(stopped.canceled).toBe(true);
    expect(stopped.interrupted).toBeUndefined();
  });

  it('keeps an answer whose turn is known streaming, to be followed again', () => {
    const text = JSON.stringify({
      conversations: [
        { id: 'c1', messages: [{ id: 'a', role: 'assistant', content: 'Half an ans', streaming: true, reqId: 'chat_1_2' }] },
        { id: 'c2', messages: [{ id: 'b', role: 'assistant', content: '', streaming: true }] },
      ],
    });
    const h = parseHistory(text);
    expect(h.conversations[0].messages[0]).toMatchObject({ streaming: true, reqId: 'chat_1_2', content: 'Half an ans' });
    expect(h.conversations[1].messages[0]).toMatchObject({ interrupted: true });
    expect(h.conversations[1].messages[0].streaming).toBeUndefined();
    expect(interruptedTurns(h.conversations)).toEqual([{ convId: 'c1', message: h.conversations[0].messages[0] }]);
  });

  it('drops embedded media of the oldest conversations first when too large', () => {
    const big = 'data:image/png;base64,' + 'A'.repeat(4000);
    const withMedia = (id: string, t: number) => {
      const c = conv(id, t);
      c.messages[1] = { ...c.messages[1], images: [big], imageCards: [{ prompt: 'p', url: big }] };
      return c;
    };
    const state = { conversations: [withMedia('old', 1), withMedia('new', 2)], activeId: 'new' };
    const full = serializeHistory(state, 1e9);
    const text = serializeHistory(state, full.length - 1000);
    expect(text.length).toBeLessThan(full.length - 1000);
    const h = parseHistory(text);
    const byId = Object.fromEntries(h.conversations.map((c) => [c.id, c]));
    expect(byId.old.messages[1].images).toEqual([]);
    expect(byId.old.messages[1].content).toBe('a');
    expect(byId.new.messages[1].images).toEqual([big]);
  });

  it('keeps the newest conversations when text alone is over the limit', () => {
    const long = (id: string, t: number) => conv(id, t, { messages: [{ id: id + 'm', role: 'user', content: 'x'.repeat(3000) }] });
    const state = { conversations: [long('a', 1), long('b', 3), long('c', 2)], activeId: null };
    const text = serializeHistory(state, 6500);
    expect(text.length).toBeLessThanOrEqual(6500);
    expect(parseHistory(text).conversations.map((c) => c.id)).toEqual(['b', 'c']);
  });
});
