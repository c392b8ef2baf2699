// Turns the session events of a chat turn into the state of the answer
// message. Pure: every function returns new objects and never mutates.
import { parseTodos, recordAnswer } from './agent';
import type { AgentStep, ChatMessage, FileCard, FlowPart, Pending, SearchHit, SessionEvent, Usage } from './types';

export interface TurnView {
  message: ChatMessage;
  pending: Pending | null;
  done: boolean;
  // a step came after the last answer text: the next text starts a paragraph
  textBreak?: boolean;
}

type Obj = Record<string, unknown>;

/** What the server says when the user stopped the turn. */
export const STOPPED_NOTICE = 'You stopped this request.';
/** The same notice from an agent turn. */
export const AGENT_STOPPED_NOTICE = 'Stopped.';

function obj(v: unknown): Obj {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : {};
}
function str(v: unknown): string {
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  return '';
}
function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}
function push<T>(list: T[] | undefined, item: T): T[] {
  return [...(list ?? []), item];
}

export function hostOf(url: string): string {
  let rest = url;
  const i = rest.indexOf('://');
  if (i >= 0) rest = rest.slice(i + 3);
  const cut = rest.search(/[/?#]/);
  return cut >= 0 ? rest.slice(0, cut) : rest;
}

/**
 * A step's detail as shown. A document tool's detail is the start of its file
 * record, Base64 and all; the file card below says it better.
 */
export function shownDetail(detail: string): string {
  return /;base64,/.test(detail) ? '' : detail;
}

function upsertStep(steps: AgentStep[] | undefined, d: Obj): AgentStep[] {
  const id = str(d.id);
  const step: AgentStep = {
    id,
    title: str(d.title),
    detail: shownDetail(str(d.detail)),
    status: str(d.status) || 'active',
  };
  if (typeof d.tool === 'string' && d.tool) step.tool = d.tool;
  const list = steps ?? [];
  let at = id ? list.findIndex((s) => s.id === id) : -1;
  // A step without an id (the agent's question comes that way) belongs to the
  // latest active step of the same tool, not to a new line.
  if (!id && step.tool) {
    for (let i = list.length - 1; i >= 0 && at < 0; i--) if (list[i].tool === step.tool && list[i].status === 'active') at = i;
  }
  if (at < 0) return [...list, step];
  const prev = list[at];
  const merged: AgentStep = {
    ...prev,
    ...step,
    // a finishing step often carries no detail or tool; keep the earlier ones
    detail: step.detail || prev.detail,
    title: step.title || prev.title,
    id: prev.id,
  };
  if (!step.tool && prev.tool) merged.tool = prev.tool;
  const next = list.slice();
  next[at] = merged;
  return next;
}

/**
 * Hangs a tool's result summary on its step: the latest finished step of the
 * same tool that has none yet. False when no step fits (chat-service steps
 * carry no tool name), and the summary is listed on its own.
 */
function attachSummary(steps: AgentStep[] | undefined, name: string, summary: string): AgentStep[] | null {
  const list = steps ?? [];
  for (let i = list.length - 1; i >= 0; i--) {
    const s = list[i];
    if (s.tool !== name || s.status === 'active' || s.summary !== undefined) continue;
    const next = list.slice();
    next[i] = { ...s, summary };
    return next;
  }
  return null;
}

function usageOf(d: Obj, prev: Usage | undefined): Usage {
  const u: Usage = { prompt: num(d.prompt), completion: num(d.completion), total: num(d.total) };
  // The turn's closing total carries no context figures; keep the last ones.
  if (num(d.window) > 0) {
    u.context = num(d.context);
    u.window = num(d.window);
  } else if (prev?.window) {
    u.context = prev.context ?? 0;
    u.window = prev.window;
  }
  return u;
}

function options(v: unknown): string[] {
  if (!Array.isArray(v)) return [];
  return v.map(str).map((s) => s.trim()).filter(Boolean);
}

function flowText(flow: FlowPart[] | undefined, delta: string): FlowPart[] {
  const list = flow ?? [];
  const last = list[list.length - 1];
  if (last && 'text' in last) return [...list.slice(0, -1), { text: last.text + delta }];
  return [...list, { text: delta }];
}

function flowStep(flow: FlowPart[] | undefined, index: number): FlowPart[] {
  const list = flow ?? [];
  const last = list[list.length - 1];
  if (last && 'steps' in last) return [...list.slice(0, -1), { steps: [...last.steps, index] }];
  return [...list, { steps: [index] }];
}

/** The message without answer text that only repeats the closing notice. */
function withoutEcho(m: ChatMessage, notice: string): ChatMessage {
  if (m.content.trim() !== notice.trim()) return m;
  return { ...m, content: '', flow: m.flow?.filter((p) => 'steps' in p) };
}

/** Applies one session event to the turn. */
export function applyEvent(view: TurnView, ev: SessionEvent): TurnView {
  const d = obj(ev.data);
  const m = view.message;
  switch (ev.event) {
    case 'content': {
      const delta = str(d.delta);
      if (!delta) return view;
      // Text of the next round of an agent turn is a new paragraph, not a
      // continuation of the sentence before the tool call.
      const sep = view.textBreak && m.content.trim() && !/\n\s*$/.test(m.content) && !/^\s*\n/.test(delta) ? '\n\n' : '';
      return { ...view, textBreak: false, message: { ...m, content: m.content + sep + delta, flow: flowText(m.flow, delta) } };
    }
    case 'thinking':
      return { ...view, message: { ...m, thinking: (m.thinking ?? '') + str(d.delta) } };
    case 'step': {
      const steps = upsertStep(m.steps, d);
      const added = steps.length > (m.steps?.length ?? 0);
      const flow = added ? flowStep(m.flow, steps.length - 1) : m.flow;
      return { ...view, textBreak: view.textBreak || !!m.content.trim(), message: { ...m, steps, flow } };
    }
    case 'tool_result': {
      const steps = attachSummary(m.steps, str(d.name), str(d.summary));
      if (steps) return { ...view, message: { ...m, steps } };
      return {
        ...view,
        message: {
          ...m,
          toolResults: push(m.toolResults, { name: str(d.name), ok: d.ok === true, summary: str(d.summary) }),
        },
      };
    }
    case 'todos':
      // the whole list each time: it replaces the one shown
      return { ...view, message: { ...m, todos: parseTodos(d.items) } };
    case 'search_results': {
      const results: SearchHit[] = Array.isArray(d.results)
        ? d.results.map((r) => {
            const o = obj(r);
            const url = str(o.url);
            return { title: str(o.title), url, snippet: str(o.snippet), host: str(o.host) || hostOf(url) };
          })
        : [];
      return { ...view, message: { ...m, searches: push(m.searches, { query: str(d.query), results }) } };
    }
    case 'file_written':
      return { ...view, message: { ...m, filesWritten: push(m.filesWritten, { path: str(d.path), ok: d.ok === true }) } };
    case 'file_generated': {
      const card: FileCard = { kind: str(d.kind), name: str(d.name), size: num(d.size), url: str(d.url), path: str(d.path) };
      if (str(d.fileId)) card.fileId = str(d.fileId);
      return { ...view, message: { ...m, files: push(m.files, card) } };
    }
    case 'image_generated': {
      const url = str(d.url);
      if (!url) return view;
      return {
        ...view,
        message: { ...m, images: push(m.images, url), imageCards: push(m.imageCards, { prompt: str(d.prompt), url }) },
      };
    }
    case 'audio_generated': {
      const url = str(d.url);
      if (!url) return view;
      const item: { url: string; text?: string; voice?: string } = { url };
      if (str(d.text)) item.text = str(d.text);
      if (str(d.voice)) item.voice = str(d.voice);
      return { ...view, message: { ...m, audio: push(m.audio, item) } };
    }
    case 'memory': {
      const text = str(d.text).trim();
      if (!text) return view;
      return { ...view, message: { ...m, memories: push(m.memories, text) } };
    }
    case 'activity': {
      const text = str(d.text).trim();
      // The engine says "thinking" before each model request: a state the
      // streaming answer already shows, not a note worth keeping.
      if (!text || text.toLowerCase() === 'thinking') return view;
      const server = str(d.signIn);
      const signIns = server && !m.signIns?.some((s) => s.server === server) ? push(m.signIns, { server, workspace: str(d.workspace) }) : m.signIns;
      const next = signIns === m.signIns ? m : { ...m, signIns };
      const list = m.activities ?? [];
      if (list[list.length - 1] === text) return next === m ? view : { ...view, message: next };
      return { ...view, message: { ...next, activities: [...list, text] } };
    }
    case 'retry':
      // The round loop starts the turn again from scratch: what streamed so
      // far belongs to a failed attempt and would otherwise be shown twice.
      return {
        ...view,
        message: {
          ...m,
          content: '',
          thinking: '',
          flow: m.flow?.filter((p) => 'steps' in p),
          retry: { attempt: num(d.attempt), max: num(d.max), reason: str(d.reason) },
        },
      };
    case 'usage':
      return { ...view, message: { ...m, usage: usageOf(d, m.usage) } };
    case 'error': {
      const text = str(d.message) || 'Error';
      // A stopped turn ends with the server's stop notice as an "error"; the
      // page shows it as the stop note instead of a failure.
      if (m.canceled || text === STOPPED_NOTICE || text === AGENT_STOPPED_NOTICE) {
        return { ...view, message: { ...withoutEcho(m, text), canceled: true } };
      }
      // The final failure text also arrives as answer text; show it once.
      return { ...view, message: { ...withoutEcho(m, text), error: text } };
    }
    case 'tool_permission_request':
      return { ...view, pending: { kind: 'permission', id: str(d.id), tool: str(d.tool), args: d.args ?? null } };
    case 'workspace_request':
      return { ...view, pending: { kind: 'workspace', id: str(d.id) } };
    case 'ask_user': {
      const q = { question: str(d.question), options: options(d.options) };
      // A server's form: the page draws the fields of its schema.
      const form = d.form && typeof d.form === 'object' ? { form: d.form } : {};
      return { ...view, pending: { kind: 'ask', id: str(d.id), ...q, ...form }, message: { ...m, questions: push(m.questions, q) } };
    }
    case 'ask_answer': {
      // The user's answer, kept by the program: read again after a reload,
      // the question shows it instead of an empty reply.
      const id = str(d.id);
      const pending = view.pending?.kind === 'ask' && (view.pending.id === id || !id || !view.pending.id) ? null : view.pending;
      return { ...view, pending, message: recordAnswer(m, str(d.answer)) };
    }
    case 'done':
      return { ...view, done: true, pending: null, message: finishMessage(m) };
    default:
      return view; // engine side effects the page does not show
  }
}

export function applyEvents(view: TurnView, events: SessionEvent[] | null | undefined): TurnView {
  let v = view;
  for (const ev of events ?? []) v = applyEvent(v, ev);
  return v;
}

/** Ends a message's streaming state; steps still active can no longer finish. */
export function finishMessage(m: ChatMessage): ChatMessage {
  const next: ChatMessage = { ...m };
  delete next.streaming;
  if (next.retry && (next.content || next.error)) delete next.retry;
  if (next.steps?.some((s) => s.status === 'active')) {
    next.steps = next.steps.map((s) => (s.status === 'active' ? { ...s, status: m.canceled || m.error ? 'error' : 'done' } : s));
  }
  return next;
}

export function newTurnView(message: ChatMessage): TurnView {
  return { message: { ...message, streaming: true }, pending: null, done: false };
}
