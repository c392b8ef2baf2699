// What a conversation becomes when the user regenerates an answer, edits one
// of their messages or continues a stopped answer: the messages to keep, the
// history to send and the answer message that the new turn fills.
import type { ChatMessage, Conversation } from './types';

export interface ResendPlan {
  messages: ChatMessage[];
  history: ChatMessage[];
  answer: ChatMessage;
}

/** Sent as the last user turn of a continuation; never shown. */
export const CONTINUE_PROMPT =
  'Continue your previous answer exactly where it stopped. Do not repeat anything you already wrote.';

function emptyAnswer(id: string, now: number): ChatMessage {
  return { id, role: 'assistant', content: '', streaming: true, createdAt: now };
}

/** A new answer in place of `msgId` and of everything after it. */
export function regeneratePlan(conv: Conversation, msgId: string, answerId: string, now: number): ResendPlan | null {
  const at = conv.messages.findIndex((m) => m.id === msgId);
  if (at < 1 || conv.messages[at].role !== 'assistant') return null;
  const history = conv.messages.slice(0, at);
  if (history[history.length - 1].role !== 'user') return null;
  const answer = emptyAnswer(answerId, now);
  return { messages: [...history, answer], history, answer };
}

/** The user message `msgId` with new text; the later messages are replaced by the new answer. */
export function editPlan(conv: Conversation, msgId: string, text: string, answerId: string, now: number): ResendPlan | null {
  const at = conv.messages.findIndex((m) => m.id === msgId);
  if (at < 0 || conv.messages[at].role !== 'user') return null;
  const edited = conv.messages[at];
  if (!text.trim() && !edited.attachments?.length) return null;
  const history = [...conv.messages.slice(0, at), { ...edited, content: text, createdAt: now }];
  const answer = emptyAnswer(answerId, now);
  return { messages: [...history, answer], history, answer };
}

/** True when the answer was stopped with some text and nothing came after it. */
export function canContinue(conv: Conversation, m: ChatMessage): boolean {
  const last = conv.messages[conv.messages.length - 1];
  return m.role === 'assistant' && (!!m.canceled || !!m.interrupted) && !m.error && m.content.trim() !== '' && last?.id === m.id;
}

/** The stopped answer `msgId` goes on: its text stays and the new text is appended to it. */
export function continuePlan(conv: Conversation, msgId: string, promptId: string): ResendPlan | null {
  const m = conv.messages.find((x) => x.id === msgId);
  if (!m || !canContinue(conv, m)) return null;
  const answer: ChatMessage = { ...m, streaming: true };
  delete answer.canceled;
  delete answer.interrupted;
  const history = [...conv.messages, { id: promptId, role: 'user' as const, content: CONTINUE_PROMPT }];
  return { messages: [...conv.messages.slice(0, -1), answer], history, answer };
}

/**
 * The messages without a trailing exchange that never started: its text went
 * back to the composer, and sending it again replaces it.
 */
export function withoutUnsent(messages: ChatMessage[]): ChatMessage[] {
  const n = messages.length;
  if (n >= 2 && messages[n - 1].unsent && messages[n - 2].role === 'user') return messages.slice(0, n - 2);
  return messages;
}
