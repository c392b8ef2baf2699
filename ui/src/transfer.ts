// Export and import of conversations: one as Markdown or JSON, or the whole
// history as JSON. Imports accept either JSON form.
import { restoreConversations } from './history';
import type { ChatMessage, Conversation } from './types';

export const CONVERSATION_FORMAT = 'tarvik-conversation';
export const HISTORY_FORMAT = 'tarvik-history';
const VERSION = 1;

export function conversationJson(c: Conversation): string {
  return JSON.stringify({ format: CONVERSATION_FORMAT, version: VERSION, conversation: c }, null, 2);
}

export function historyJson(conversations: Conversation[]): string {
  return JSON.stringify({ format: HISTORY_FORMAT, version: VERSION, conversations }, null, 2);
}

function when(ms: number | undefined): string {
  if (!ms) return '';
  return new Date(ms).toISOString().slice(0, 16).replace('T', ' ') + ' UTC';
}

function answerBody(m: ChatMessage): string[] {
  const steps = m.steps ?? [];
  const stepLine = (i: number) => `- ${steps[i].status === 'error' ? '✗' : '✓'} ${steps[i].title}`;
  // In the order things happened, where the answer kept it.
  if (m.flow?.length) {
    return m.flow.map((p) => ('text' in p ? p.text.trim() : p.steps.filter((i) => steps[i]).map(stepLine).join('\n'))).filter(Boolean);
  }
  const out: string[] = [];
  if (steps.length) out.push(steps.map((_, i) => stepLine(i)).join('\n'));
  if (m.content.trim()) out.push(m.content.trim());
  return out;
}

export function conversationMarkdown(c: Conversation, names = { user: 'You', assistant: 'Tarvik Ai' }): string {
  const out = [`# ${c.title || 'Chat'}`];
  for (const m of c.messages) {
    if (m.role === 'system') continue;
    const stamp = when(m.createdAt);
    out.push(`## ${m.role === 'user' ? names.user : names.assistant}${stamp ? ` · ${stamp}` : ''}`);
    if (m.role === 'user') {
      if (m.content.trim()) out.push(m.content.trim());
      if (m.attachments?.length) out.push(m.attachments.map((a) => `- 📎 ${a.name}`).join('\n'));
    } else {
      out.push(...answerBody(m));
      if (m.error) out.push(`> **Error:** ${m.error}`);
      else if (m.canceled) out.push('> *Stopped*');
    }
  }
  return out.join('\n\n') + '\n';
}

export class ImportError extends Error {}

/** The conversations in an exported file (either form, or a stored history). */
export function parseImport(text: string): Conversation[] {
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    throw new ImportError('The file is not JSON.');
  }
  const o = raw && typeof raw === 'object' && !Array.isArray(raw) ? (raw as Record<string, unknown>) : null;
  let list: unknown[] | null = null;
  if (o?.format === CONVERSATION_FORMAT && o.conversation) list = [o.conversation];
  else if (o && Array.isArray(o.conversations)) list = o.conversations;
  if (!list) throw new ImportError('The file holds no conversations.');
  const conversations = restoreConversations(list);
  if (!conversations.length) throw new ImportError('The file holds no conversations.');
  return conversations;
}

/**
 * Adds imported conversations to the list. One already there unchanged is
 * skipped; one whose id is taken by a different conversation gets a new id,
 * so nothing stored is overwritten.
 */
export function mergeImported(
  existing: Conversation[],
  imported: Conversation[],
  newId: () => string,
): { conversations: Conversation[]; added: Conversation[] } {
  const byId = new Map(existing.map((c) => [c.id, c]));
  const added: Conversation[] = [];
  for (const c of imported) {
    const same = byId.get(c.id);
    if (same && same.updatedAt === c.updatedAt && same.messages.length === c.messages.length) continue;
    const next = same ? { ...c, id: newId() } : c;
    byId.set(next.id, next);
    added.push(next);
  }
  return { conversations: [...added, ...existing], added };
}

/** A file name out of a title: letters, digits and dashes. */
export function exportName(title: string, ext: string): string {
  const base = title
    .normalize('NFKC')
    .replace(/[^\p{L}\p{N}]+/gu, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 60);
  return `${base || 'chat'}.${ext}`;
}
