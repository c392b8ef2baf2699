import { describe, expect, it } from 'vitest';
import { canContinue, CONTINUE_PROMPT, continuePlan, editPlan, regeneratePlan, withoutUnsent } from './resend';
import type { ChatMessage, Conversation } from './types';

const msg = (id: string, role: ChatMessage['role'], content: string, extra: Partial<ChatMessage> = {}): ChatMessage => ({ id, role, content, ...extra });
const conv = (...messages: ChatMessage[]): Conversation => ({ id: 'c', title: 't', createdAt: 0, updatedAt: 0, messages });
const ids = (ms: ChatMessage[]) => ms.map((m) => m.id);

const chat = conv(msg('u1', 'user', 'one'), msg('a1', 'assistant', 'first'), msg('u2', 'user', 'two'), msg('a2', 'assistant', '', { error: 'boom' }));

describe('resend plans', () => {
  it('regenerates an answer from the history before it and drops what followed', () => {
    const p = regeneratePlan(chat, 'a1', 'n', 5)!;
    expect(ids(p.history)).toEqual(['u1']);
    expect(ids(p.messages)).toEqual(['u1', 'n']);
    expect(p.answer).toMatchObject({ id: 'n', role: 'assistant', content: '', streaming: true });
    // a failed answer retries the same way
    expect(ids(regeneratePlan(chat, 'a2', 'n', 5)!.history)).toEqual(['u1', 'a1', 'u2']);
    expect(regeneratePlan(chat, 'u1', 'n', 5)).toBeNull();
  });

  it('edits a user message, keeps its attachments and replaces everything after it', () => {
    const withFile = conv(msg('u1', 'user', 'old', { attachments: [{ name: 'a.txt', type: 'text/plain', size: 1, content: 'x' }] }), ...chat.messages.slice(1));
    const p = editPlan(withFile, 'u1', 'new text', 'n', 9)!;
    expect(ids(p.messages)).toEqual(['u1', 'n']);
    expect(p.history[0]).toMatchObject({ content: 'new text', createdAt: 9 });
    expect(p.history[0].attachments?.[0].name).toBe('a.txt');
    expect(editPlan(chat, 'u1', '   ', 'n', 9)).toBeNull();
    expect(editPlan(chat, 'a1', 'x', 'n', 9)).toBeNull();
  });

  it('continues only the last stopped answer that has text, keeping that text', () => {
    const stopped = conv(msg('u1', 'user', 'q'), msg('a1', 'assistant', 'Half of it', { canceled: true }));
    expect(canContinue(stopped, stopped.messages[1])).toBe(true);
    const p = continuePlan(stopped, 'a1', 'p')!;
    expect(p.answer).toMatchObject({ id: 'a1', content: 'Half of it', streaming: true });
    expect(p.answer.canceled).toBeUndefined();
    expect(ids(p.messages)).toEqual(['u1', 'a1']);
    expect(p.history.map((m) => m.content)).toEqual(['q', 'Half of it', CONTINUE_PROMPT]);
    const empty = conv(msg('u1', 'user', 'q'), msg('a1', 'assistant', '', { canceled: true }));
    expect(continuePlan(empty, 'a1', 'p')).toBeNull();
    expect(canContinue(chat, chat.messages[1])).toBe(false);
  });

  it('drops a trailing exchange that never started', () => {
    const failed = [...chat.messages, msg('u3', 'user', 'again'), msg('a3', 'assistant', '', { error: 'x', unsent: true })];
    expect(ids(withoutUnsent(failed))).toEqual(ids(chat.messages));
    expect(withoutUnsent(chat.messages)).toBe(chat.messages);
  });
});
