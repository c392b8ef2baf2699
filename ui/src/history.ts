// The page's conversations as one text stored through /api/history.
import type { ChatMessage, Conversation } from './types';

export interface HistoryState {
  conversations: Conversation[];
  activeId: string | null;
}

const VERSION = 1;
// The server reads request bodies up to 8 MiB; stay clear of it with the
// JSON envelope and escapes around the text.
export const HISTORY_LIMIT = 6 * 1024 * 1024;

function isObj(v: unknown): v is Record<string, unknown> {
  return !!v && typeof v === 'object' && !Array.isArray(v);
}

/** An answer whose turn can no longer be followed, as it was left. */
export function settleInterrupted(message: ChatMessage): ChatMessage {
  const m = { ...message };
  delete m.streaming;
  delete m.reqId;
  if (m.steps) m.steps = m.steps.map((s) => (s.status === 'active' ? { ...s, status: 'error' } : s));
  // The program stopped, not the user: the words shown so far stay.
  if (!m.error && !m.canceled) m.interrupted = true;
  return m;
}

function restoreMessage(raw: unknown): ChatMessage | null {
  if (!isObj(raw) || typeof raw.id !== 'string') return null;
  const role: ChatMessage['role'] = raw.role === 'assistant' || raw.role === 'system' ? raw.role : 'user';
  const m = { ...(raw as unknown as ChatMessage), role, content: typeof raw.content === 'string' ? raw.content : '' };
  // An answer that streamed when the page closed is followed again when its
  // turn is known; otherwise it will not continue.
  if (m.streaming && !(typeof m.reqId === 'string' && m.reqId)) return settleInterrupted(m);
  return m;
}

/** The answers whose turns were running when the page closed. */
export function interruptedTurns(conversations: Conversation[]): { convId: string; message: ChatMessage }[] {
  const out: { convId: string; message: ChatMessage }[] = [];
  for (const c of conversations)
    for (const m of c.messages) if (m.streaming && m.reqId) out.push({ convId: c.id, message: m });
  return out;
}

export function parseHistory(text: string | null | undefined): HistoryState {
  const empty: HistoryState = { conversations: [], activeId: null };
  if (!text) return empty;
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return empty;
  }
  if (!isObj(raw) || !Array.isArray(raw.conversations)) return empty;
  const conversations = restoreConversations(raw.conversations);
  const activeId =
    typeof raw.activeId === 'string' && conversations.some((c) => c.id === raw.activeId) ? raw.activeId : null;
  return { conversations, activeId };
}

/** Conversations out of stored or imported JSON; malformed entries are skipped. */
export function restoreConversations(list: unknown[]): Conversation[] {
  const conversations: Conversation[] = [];
  for (const c of list) {
    if (!isObj(c) || typeof c.id !== 'string') continue;
    const messages = Array.isArray(c.messages)
      ? c.messages.map(restoreMessage).filter((m): m is ChatMessage => m !== null)
      : [];
    conversations.push({
      id: c.id,
      title: typeof c.title === 'string' ? c.title : '',
      ...(c.titled === true ? { titled: true } : {}),
      createdAt: typeof c.createdAt === 'number' ? c.createdAt : 0,
      updatedAt: typeof c.updatedAt === 'number' ? c.updatedAt : 0,
      messages,
    });
  }
  return conversations;
}

function stripMedia(c: Conversation): Conversation {
  const isData = (u: string | undefined) => !!u && u.startsWith('data:');
  return {
    ...c,
    messages: c.messages.map((m) => ({
      ...m,
      images: m.images?.filter((u) => !isData(u)),
      imageCards: m.imageCards?.map((i) => (isData(i.url) ? { ...i, url: '' } : i)),
      audio: m.audio?.map((a) => (isData(a.url) ? { ...a, url: '' } : a)),
      files: m.files?.map((f) => (isData(f.url) ? { ...f, url: '' } : f)),
      attachments: m.attachments?.map((a) => ({ ...a, content: '' })),
    })),
  };
}

/**
 * Serialises the history. When the text would pass the size limit, embedded
 * media of the oldest conversations is dropped first (the conversation text
 * is kept), so a few generated images never stop the history from saving.
 */
export function serializeHistory(state: HistoryState, limit = HISTORY_LIMIT): string {
  const encode = (conversations: Conversation[]) => JSON.stringify({ version: VERSION, activeId: state.activeId, conversations });
  let conversations = state.conversations;
  let text = encode(conversations);
  if (text.length <= limit) return text;
  const order = conversations
    .map((c, i) => ({ i, t: c.updatedAt }))
    .sort((a, b) => a.t - b.t)
    .map((x) => x.i);
  conversations = conversations.slice();
  for (const i of order) {
    conversations[i] = stripMedia(conversations[i]);
    text = encode(conversations);
    if (text.length <= limit) return text;
  }
  // Still too large: keep the newest conversations that fit.
  const newestFirst = order.slice().reverse();
  const kept: number[] = [];
  for (const i of newestFirst) {
    const attempt = encode([...kept, i].sort((a, b) => a - b).map((k) => conversations[k]));
    if (attempt.length > limit) break;
    kept.push(i);
  }
  return encode(kept.sort((a, b) => a - b).map((k) => conversations[k]));
}
