// Turns the session events of a chat turn into the state of the answer
// message. Pure: every function returns new objects and never mutates.
import { parseTodos, recordAnswer } from './agent';
import type { AgentStep, ChatMessage, FileCard, FlowPart, Pending, SessionEvent, StepEventData, Usage, WireEvent } from './types';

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

function upsertStep(steps: AgentStep[] | undefined, d: StepEventData): AgentStep[] {
  const id = d.id;
  const step: AgentStep = {
    id,
    title: d.title,
    detail: shownDetail(d.detail),
    status: d.status || 'active',
  };
  if (d.tool) step.tool = d.tool;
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

function usageOf(d: Usage, prev: Usage | undefined): Usage {
  const u: Usage = { prompt: d.prompt, completion: d.completion, total: d.total };
  // The turn's closing total carries no context figures; keep the last ones.
  if (d.window) {
    u.context = d.context ?? 0;
    u.window = d.window;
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

/**
 * Reads one polled event into its typed form. The server's payloads are
 * taken as they come: a missing or mistyped field reads as empty, and an
 * event the page does not show answers null.
 */
export function readEvent(w: WireEvent): SessionEvent | null {
  const d = obj(w.data);
  switch (w.event) {
    case 'content':
    case 'thinking':
      return { event: w.event, data: { delta: str(d.delta) } };
    case 'step':
      return {
        event: 'step',
        data: { id: str(d.id), title: str(d.title), detail: str(d.detail), status: str(d.status), tool: typeof d.tool === 'string' ? d.tool : '' },
      };
    case 'tool_result':
      return { event: 'tool_result', data: { name: str(d.name), ok: d.ok === true, summary: str(d.summary) } };
    case 'todos':
      return { event: 'todos', data: { items: parseTodos(d.items) } };
    case 'search_results': {
      const results = Array.isArray(d.results)
        ? d.results.map((r) => {
            const o = obj(r);
            const url = str(o.url);
            return { title: str(o.title), url, snippet: str(o.snippet), host: str(o.host) || hostOf(url) };
          })
        : [];
      return { event: 'search_results', data: { query: str(d.query), results } };
    }
    case 'file_written':
      return { event: 'file_written', data: { path: str(d.path), ok: d.ok === true } };
    case 'file_generated': {
      const card: FileCard = { kind: str(d.kind), name: str(d.name), size: num(d.size), url: str(d.url), path: str(d.path) };
      if (str(d.fileId)) card.fileId = str(d.fileId);
      return { event: 'file_generated', data: card };
    }
    case 'image_generated':
      return { event: 'image_generated', data: { prompt: str(d.prompt), url: str(d.url) } };
    case 'audio_generated':
      return { event: 'audio_generated', data: { text: str(d.text), url: str(d.url), voice: str(d.voice) } };
    case 'memory':
      return { event: 'memory', data: { text: str(d.text) } };
    case 'activity': {
      const signIn = str(d.signIn);
      return { event: 'activity', data: signIn ? { text: str(d.text), signIn, workspace: str(d.workspace) } : { text: str(d.text) } };
    }
    case 'retry':
      return { event: 'retry', data: { attempt: num(d.attempt), max: num(d.max), reason: str(d.reason) } };
    case 'usage': {
      const u: Usage = { prompt: num(d.prompt), completion: num(d.completion), total: num(d.total) };
      if (num(d.window) > 0) {
        u.context = num(d.context);
        u.window = num(d.window);
      }
      return { event: 'usage', data: u };
    }
    case 'error':
      return { event: 'error', data: { message: str(d.message) } };
    case 'tool_permission_request':
      return { event: 'tool_permission_request', data: { id: str(d.id), tool: str(d.tool), args: d.args ?? null } };
    case 'workspace_request':
      return { event: 'workspace_request', data: { id: str(d.id) } };
    case 'ask_user':
      return {
        event: 'ask_user',
        data: { id: str(d.id), question: str(d.question), options: options(d.options), ...(d.form && typeof d.form === 'object' ? { form: d.form } : {}) },
      };
    case 'ask_answer':
      return { event: 'ask_answer', data: { id: str(d.id), answer: str(d.answer) } };
    case 'done':
      return { event: 'done', data: {} };
    default:
      return null; // engine side effects the page does not show
  }
}

/** The events of a poll answer that the page shows, in order. */
export function readEvents(list: WireEvent[] | null | undefined): SessionEvent[] {
  const out: SessionEvent[] = [];
  for (const w of list ?? []) {
    const e = readEvent(w);
    if (e) out.push(e);
  }
  return out;
}

/** Applies one session event to the turn. */
export function applyEvent(view: TurnView, ev: SessionEvent): TurnView {
  const m = view.message;
  switch (ev.event) {
    case 'content': {
      const { delta } = ev.data;
      if (!delta) return view;
      // Text of the next round of an agent turn is a new paragraph, not a
      // continuation of the sentence before the tool call.
      const sep = view.textBreak && m.content.trim() && !/\n\s*$/.test(m.content) && !/^\s*\n/.test(delta) ? '\n\n' : '';
      return { ...view, textBreak: false, message: { ...m, content: m.content + sep + delta, flow: flowText(m.flow, delta) } };
    }
    case 'thinking':
      return { ...view, message: { ...m, thinking: (m.thinking ?? '') + ev.data.delta } };
    case 'step': {
      const steps = upsertStep(m.steps, ev.data);
      const added = steps.length > (m.steps?.length ?? 0);
      const flow = added ? flowStep(m.flow, steps.length - 1) : m.flow;
      return { ...view, textBreak: view.textBreak || !!m.content.trim(), message: { ...m, steps, flow } };
    }
    case 'tool_result': {
      const { name, ok, summary } = ev.data;
      const steps = attachSummary(m.steps, name, summary);
      if (steps) return { ...view, message: { ...m, steps } };
      return { ...view, message: { ...m, toolResults: push(m.toolResults, { name, ok, summary }) } };
    }
    case 'todos':
      // the whole list each time: it replaces the one shown
      return { ...view, message: { ...m, todos: ev.data.items } };
    case 'search_results':
      return { ...view, message: { ...m, searches: push(m.searches, ev.data) } };
    case 'file_written':
      return { ...view, message: { ...m, filesWritten: push(m.filesWritten, ev.data) } };
    case 'file_generated':
      return { ...view, message: { ...m, files: push(m.files, ev.data) } };
    case 'image_generated': {
      const { url, prompt } = ev.data;
      if (!url) return view;
      return { ...view, message: { ...m, images: push(m.images, url), imageCards: push(m.imageCards, { prompt, url }) } };
    }
    case 'audio_generated': {
      const { url, text, voice } = ev.data;
      if (!url) return view;
      const item: { url: string; text?: string; voice?: string } = { url };
      if (text) item.text = text;
      if (voice) item.voice = voice;
      return { ...view, message: { ...m, audio: push(m.audio, item) } };
    }
    case 'memory': {
      const text = ev.data.text.trim();
      if (!text) return view;
      return { ...view, message: { ...m, memories: push(m.memories, text) } };
    }
    case 'activity': {
      const text = ev.data.text.trim();
      // The engine says "thinking" before each model request: a state the
      // streaming answer already shows, not a note worth keeping.
      if (!text || text.toLowerCase() === 'thinking') return view;
      const server = ev.data.signIn ?? '';
      const signIns = server && !m.signIns?.some((s) => s.server === server) ? push(m.signIns, { server, workspace: ev.data.workspace ?? '' }) : m.signIns;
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
        message: { ...m, content: '', thinking: '', flow: m.flow?.filter((p) => 'steps' in p), retry: ev.data },
      };
    case 'usage':
      return { ...view, message: { ...m, usage: usageOf(ev.data, m.usage) } };
    case 'error': {
      const text = ev.data.message || 'Error';
      // A stopped turn ends with the server's stop notice as an "error"; the
      // page shows it as the stop note instead of a failure.
      if (m.canceled || text === STOPPED_NOTICE || text === AGENT_STOPPED_NOTICE) {
        return { ...view, message: { ...withoutEcho(m, text), canceled: true } };
      }
      // The final failure text also arrives as answer text; show it once.
      return { ...view, message: { ...withoutEcho(m, text), error: text } };
    }
    case 'tool_permission_request':
      return { ...view, pending: { kind: 'permission', ...ev.data } };
    case 'workspace_request':
      return { ...view, pending: { kind: 'workspace', id: ev.data.id } };
    case 'ask_user': {
      const { id, question, options, form } = ev.data;
      // A server's form: the page draws the fields of its schema.
      return { ...view, pending: { kind: 'ask', id, question, options, ...(form ? { form } : {}) }, message: { ...m, questions: push(m.questions, { question, options }) } };
    }
    case 'ask_answer': {
      // The user's answer, kept by the program: read again after a reload,
      // the question shows it instead of an empty reply.
      const { id, answer } = ev.data;
      const pending = view.pending?.kind === 'ask' && (view.pending.id === id || !id || !view.pending.id) ? null : view.pending;
      return { ...view, pending, message: recordAnswer(m, answer) };
    }
    case 'done':
      return { ...view, done: true, pending: null, message: finishMessage(m) };
    default: {
      // every event the page reads is handled above
      const unhandled: never = ev;
      void unhandled;
      return view;
    }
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
