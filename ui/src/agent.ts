// Pure helpers for showing agent turns: change previews as diffs, token
// counts, what an approval is about, and the verdicts of the model check.
import type { AgentStep, ChatMessage, TodoItem, TodoStatus } from './types';

/** Tools whose steps carry a change preview before they are approved. */
export const CHANGE_TOOLS = ['write_file', 'edit_file', 'delete_file'] as const;

export function isChangeTool(tool: string | undefined): boolean {
  return !!tool && (CHANGE_TOOLS as readonly string[]).includes(tool);
}

export type DiffLineKind = 'header' | 'del' | 'add' | 'more' | 'context' | 'note';

export interface DiffLine {
  kind: DiffLineKind;
  text: string; // without the "- " / "+ " sign
}

export interface Diff {
  path: string;
  lines: DiffLine[];
  added: number;
  removed: number;
  // a write that made the file: there was no earlier version
  created?: boolean;
}

const NO_CHANGES = /^no changes detected for (.+)$/;
// "- … 12 more changed line(s)": the preview left lines out
const MORE = /^[-+] (…|\.\.\.) ?\d+ more\b/;

/**
 * Reads a change preview ("--- path", "+++ path", then "- " removed and
 * "+ " added lines), or null when the text is not one. With the tool, the
 * empty text of a deleted or a new file is not shown as a changed line.
 */
export function parseDiff(detail: string, tool?: string): Diff | null {
  const text = detail.replace(/\r\n/g, '\n').replace(/\n+$/, '');
  const first = text.trimStart().split('\n', 1)[0] ?? '';
  const none = NO_CHANGES.exec(first.trim());
  if (none) return { path: none[1].trim(), lines: [{ kind: 'note', text: first.trim() }], added: 0, removed: 0 };
  if (!first.startsWith('--- ') && !first.startsWith('+++ ')) return null;
  const diff: Diff = { path: '', lines: [], added: 0, removed: 0 };
  let inHeader = true;
  for (const line of text.trimStart().split('\n')) {
    if (inHeader && (line.startsWith('--- ') || line.startsWith('+++ '))) {
      const p = line.slice(4).trim();
      if (p && p !== '/dev/null' && (!diff.path || line.startsWith('+++ '))) diff.path = p;
      diff.lines.push({ kind: 'header', text: line });
      continue;
    }
    inHeader = false;
    if (MORE.test(line)) diff.lines.push({ kind: 'more', text: line.slice(2) });
    else if (line === '-' || line.startsWith('- ')) {
      diff.lines.push({ kind: 'del', text: line.slice(2) });
      diff.removed++;
    } else if (line === '+' || line.startsWith('+ ')) {
      diff.lines.push({ kind: 'add', text: line.slice(2) });
      diff.added++;
    } else diff.lines.push({ kind: 'context', text: line.startsWith('  ') ? line.slice(2) : line });
  }
  const drop = tool === 'delete_file' ? 'add' : tool === 'write_file' ? 'del' : null;
  const side = diff.lines.filter((l) => l.kind === drop);
  if (drop && side.length === 1 && side[0].text === '') {
    diff.lines = diff.lines.filter((l) => l !== side[0]);
    if (drop === 'add') diff.added = 0;
    else {
      diff.removed = 0;
      if (!diff.lines.some((l) => l.kind === 'del')) diff.created = true;
    }
  }
  return diff;
}

/** Where "restore the previous version" of a change step goes back to. */
export interface RestoreTarget {
  path: string;
  // how many earlier steps of the same answer kept a copy of this file
  nth: number;
  created: boolean;
}

/** The restore target of `steps[index]`, or null when the step changed no file. */
export function restoreTarget(steps: AgentStep[], index: number): RestoreTarget | null {
  const s = steps[index];
  if (!s || s.status !== 'done' || !isChangeTool(s.tool) || !s.detail) return null;
  const diff = parseDiff(s.detail, s.tool);
  if (!diff?.path || diff.lines.some((l) => l.kind === 'note')) return null;
  let nth = 0;
  for (let i = 0; i < index; i++) {
    const p = steps[i];
    if (p.status !== 'done' || !isChangeTool(p.tool) || !p.detail) continue;
    const d = parseDiff(p.detail, p.tool);
    if (d?.path === diff.path && !d.created) nth++;
  }
  return { path: diff.path, nth, created: !!diff.created };
}

/** 999 → "999", 12345 → "12.3k", 128000 → "128k", 1500000 → "1.5M". */
export function formatTokens(n: number): string {
  if (!Number.isFinite(n) || n < 0) return '0';
  const short = (v: number, unit: string) => {
    const s = v >= 100 ? Math.round(v).toString() : (Math.round(v * 10) / 10).toString();
    return s + unit;
  };
  if (n < 1000) return String(Math.round(n));
  if (n < 999_500) return short(n / 1000, 'k');
  return short(n / 1_000_000, 'M');
}

export interface ContextFill {
  used: number;
  window: number;
  ratio: number; // 0..1, capped
}

/** The agent's context fill from a usage record, or null for chat turns. */
export function contextFill(u: { context?: number; window?: number } | undefined): ContextFill | null {
  const window = u?.window ?? 0;
  if (!(window > 0)) return null;
  const used = Math.max(0, u?.context ?? 0);
  return { used, window, ratio: Math.min(1, used / window) };
}

const TODO_STATUSES: readonly TodoStatus[] = ['pending', 'in_progress', 'done'];

/** The to-do list of a "todos" event; unknown states read as pending. */
export function parseTodos(items: unknown): TodoItem[] {
  if (!Array.isArray(items)) return [];
  const out: TodoItem[] = [];
  for (const it of items) {
    if (!it || typeof it !== 'object') continue;
    const o = it as Record<string, unknown>;
    const content = typeof o.content === 'string' ? o.content.trim() : '';
    if (!content) continue;
    let status = typeof o.status === 'string' ? o.status.trim().toLowerCase().replace('-', '_') : '';
    if (status === 'completed') status = 'done';
    out.push({ content, status: (TODO_STATUSES as readonly string[]).includes(status) ? (status as TodoStatus) : 'pending' });
  }
  return out;
}

/** Marks the latest unanswered question of a message with the user's answer. */
export function recordAnswer(m: ChatMessage, answer: string): ChatMessage {
  const qs = m.questions ?? [];
  for (let i = qs.length - 1; i >= 0; i--) {
    if (qs[i].answer === undefined) {
      const next = qs.slice();
      next[i] = { ...qs[i], answer };
      return { ...m, questions: next };
    }
  }
  return m;
}

export type ApprovalPreview =
  | { kind: 'diff'; diff: Diff }
  | { kind: 'command'; command: string; cwd?: string; name?: string }
  | { kind: 'args'; text: string };

function obj(v: unknown): Record<string, unknown> {
  if (typeof v === 'string') {
    try {
      return obj(JSON.parse(v));
    } catch {
      return {};
    }
  }
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

function prettyArgs(args: unknown): string {
  if (typeof args === 'string') {
    try {
      return JSON.stringify(JSON.parse(args), null, 2);
    } catch {
      return args;
    }
  }
  try {
    return JSON.stringify(args ?? {}, null, 2);
  } catch {
    return String(args);
  }
}

/** Quotes a word for a shell line only when it needs it. */
function shellWord(w: string): string {
  return /^[\w@%+=:,./-]+$/.test(w) ? w : `'${w.replace(/'/g, `'\\''`)}'`;
}

/**
 * What an approval request is about: the change preview of the latest active
 * step of the same tool, the command line, or else the raw arguments.
 */
export function approvalPreview(tool: string, args: unknown, steps: AgentStep[] | undefined): ApprovalPreview {
  const a = obj(args);
  if (isChangeTool(tool)) {
    const list = steps ?? [];
    for (let i = list.length - 1; i >= 0; i--) {
      const s = list[i];
      if (s.tool !== tool || s.status !== 'active' || !s.detail) continue;
      const diff = parseDiff(s.detail, tool);
      if (diff) return { kind: 'diff', diff };
    }
  }
  if (tool === 'mcp_server') {
    const cmd = typeof a.command === 'string' ? a.command.trim() : '';
    const rest = Array.isArray(a.args) ? a.args.filter((x): x is string => typeof x === 'string') : [];
    const url = typeof a.url === 'string' ? a.url.trim() : '';
    const line = cmd ? [cmd, ...rest].map(shellWord).join(' ') : url;
    if (line) {
      const p: ApprovalPreview = { kind: 'command', command: line };
      const ws = typeof a.workspace === 'string' ? a.workspace.trim() : '';
      const name = typeof a.name === 'string' ? a.name.trim() : '';
      if (ws) p.cwd = ws;
      if (name) p.name = name;
      return p;
    }
  }
  if (typeof a.command === 'string' && a.command.trim()) return { kind: 'command', command: a.command };
  return { kind: 'args', text: prettyArgs(args) };
}

export type VerdictKind = 'healthy' | 'degraded' | 'chat-only' | 'tools-only' | 'unreachable' | 'not-configured' | 'unknown';

/** The class of a model-check verdict ("healthy", "chat-only — …", …). */
export function verdictKind(verdict: string): VerdictKind {
  const head = verdict.trim().toLowerCase();
  if (head.startsWith('not configured')) return 'not-configured';
  for (const k of ['healthy', 'degraded', 'chat-only', 'tools-only', 'unreachable'] as const) {
    if (head === k || head.startsWith(k + ' ') || head.startsWith(k + '—')) return k;
  }
  return 'unknown';
}
