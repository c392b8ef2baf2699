// Calls to the local API. Everything is same-origin; the serve-mode token
// travels in its header (see token.ts).
import type { PluginList, ProbeResult, SkillList } from './extensions';
import type { ChatRequestBody } from './request';
import type { StoredSettings, StoredSettingsChange } from './storedSettings';
import { tokenHeaders } from './token';
import type { DiagModels, DiagSessions } from './diagnostics';
import type { DetectedModel, ModelTier, UpdateInfo, WireEvent } from './types';
import type { VoiceTurn } from './voice';

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
    readonly body: Record<string, unknown> = {},
  ) {
    super(message);
  }
}

type RequestOptions = RequestInit & { json?: unknown };

function errorMessage(body: Record<string, unknown>, status: number): string {
  if (typeof body.reason === 'string') return body.reason;
  if (typeof body.error === 'string') return body.error;
  return `HTTP ${status}`;
}

function parseBody(text: string): Record<string, unknown> {
  try {
    const v: unknown = text ? JSON.parse(text) : {};
    return v && typeof v === 'object' ? (v as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

/**
 * The one way to the API: the token header, a JSON body when `json` is
 * given, and a refusal turned into an ApiError. Answers the response for
 * callers that read it as a stream or as bytes.
 */
async function request(path: string, init?: RequestOptions): Promise<Response> {
  const { json, ...rest } = init ?? {};
  const opts: RequestInit = { credentials: 'omit', ...rest };
  const headers: Record<string, string> = { ...tokenHeaders(), ...((rest.headers as Record<string, string>) ?? {}) };
  if (json !== undefined) {
    opts.method = opts.method ?? 'POST';
    headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(json);
  }
  opts.headers = headers;
  const res = await fetch(path, opts);
  if (!res.ok) {
    const body = parseBody(await res.text());
    throw new ApiError(errorMessage(body, res.status), res.status, body);
  }
  return res;
}

/** A request whose answer is JSON. */
async function call<T>(path: string, init?: RequestOptions): Promise<T> {
  const res = await request(path, init);
  return parseBody(await res.text()) as T;
}

/** The body of an answer to a waiting request; without an id it answers whichever waits. */
export function answerBody<T extends object>(reqId: string, id: string, value: T): { reqId: string; id?: string } & T {
  return id ? { reqId, id, ...value } : { reqId, ...value };
}

export interface PollAnswer {
  events: WireEvent[] | null;
  offset: number;
  done: boolean;
  // ids of the requests the turn waits on now
  pending?: string[];
}

export const LONG_POLL_MS = 20000;

export const api = {
  startChat: (body: ChatRequestBody) => call<{ reqId: string }>('/api/chat', { json: body }),
  poll: (reqId: string, offset: number, signal?: AbortSignal) =>
    call<PollAnswer>(
      `/api/chat/poll?reqId=${encodeURIComponent(reqId)}&offset=${offset}&wait=${LONG_POLL_MS}`,
      { signal },
    ),
  // Each answer names the request it answers (the id its event carried), so
  // a late or repeated answer can never settle a different request.
  approve: (reqId: string, id: string, approve: boolean) =>
    call<{ ok: boolean }>('/api/chat/approve', { json: answerBody(reqId, id, { approve }) }),
  workspace: (reqId: string, id: string, folderName: string) =>
    call<{ ok: boolean }>('/api/chat/workspace', { json: answerBody(reqId, id, { folderName }) }),
  answer: (reqId: string, id: string, answer: string) =>
    call<{ ok: boolean }>('/api/chat/answer', { json: answerBody(reqId, id, { answer }) }),
  cancel: (reqId: string) => call<{ ok: boolean; reason?: string }>('/api/chat/cancel', { json: { reqId } }),
  title: (userText: string, aiText: string) => call<{ title: string }>('/api/title', { json: { userText, aiText } }),
  loadHistory: () => call<{ data: string | null }>('/api/history'),
  saveHistory: (data: string) => call<{ ok: boolean }>('/api/history', { json: { data } }),
  download: (filename: string, content: string, mime: string, isDataUri: boolean) =>
    call<{ ok: boolean; path: string }>('/api/download', { json: { filename, content, mime, isDataUri } }),
  // A delivered file copied into Downloads on the server side.
  downloadFile: (fileId: string, filename: string) =>
    call<{ ok: boolean; path: string }>('/api/download', { json: { fileId, filename } }),
  models: () => call<{ models: ModelTier[] | null; catalogLive: boolean }>('/api/models'),
  detect: (baseUrl: string, apiKey: string) =>
    // The key goes in the body: addresses end up in logs and histories.
    call<{ provider: string; models: DetectedModel[] | null; unreachable?: string }>('/api/connections/detect', { json: { baseUrl, apiKey } }),
  restoreVersion: (body: { workspace: string; path: string; since: number; nth: number; created: boolean; force?: boolean }) =>
    call<{ ok: boolean; restored?: string; removed?: boolean }>('/api/snapshots/restore', { json: body }),
  makeFolder: (path: string, name: string) => call<{ path: string }>('/api/folders', { json: { path, name } }),
  folders: (path: string) =>
    call<{ path: string; parent: string; home: string; folders: string[] }>(`/api/folders?path=${encodeURIComponent(path)}`),
  skills: (workspace: string) =>
    call<SkillList>(`/api/skills?body=1&workspace=${encodeURIComponent(workspace)}`),
  saveSkill: (slug: string, body: string) => call<{ ok: boolean }>('/api/skills/save', { json: { slug, body } }),
  deleteSkill: (slug: string) => call<{ ok: boolean }>('/api/skills/delete', { json: { slug } }),
  plugins: (workspace: string) => call<PluginList>(`/api/plugins?workspace=${encodeURIComponent(workspace)}`),
  probePlugin: (name: string, workspace: string) =>
    call<ProbeResult>(`/api/plugins/probe?workspace=${encodeURIComponent(workspace)}`, { json: { name } }),
  savePlugin: (p: { name: string; command: string; args: string[]; url: string; remove: boolean }) =>
    call<{ ok: boolean; removed: boolean; path: string }>('/api/plugins/save', { json: p }),
  // Starts a remote plugin's sign-in: the address to open, or signedIn when no browser is needed.
  pluginSignIn: (name: string, workspace: string) =>
    call<{ ok: boolean; url?: string; signedIn?: boolean; error?: string }>(`/api/plugins/signin?workspace=${encodeURIComponent(workspace)}`, { json: { name } }),
  pluginSignInStatus: (name: string) =>
    call<{ state: 'none' | 'waiting' | 'done' | 'failed'; error?: string }>(`/api/plugins/signin/status?name=${encodeURIComponent(name)}`),
  // Replaces the headers kept for a remote plugin (an empty object forgets them); only their names come back.
  savePluginHeaders: (name: string, workspace: string, headers: Record<string, string>) =>
    call<{ ok: boolean; headers: string[] }>(`/api/plugins/headers?workspace=${encodeURIComponent(workspace)}`, { json: { name, headers } }),
  // The model check probes every tier twice and can take about 25 s.
  // With the user's own model it is checked too (first); its stored key fills an empty one.
  diagModels: (signal?: AbortSignal, customModel?: { model: string; baseUrl: string; apiKey: string; label?: string; supportsTools: boolean } | null) =>
    call<DiagModels>('/api/diag/models', customModel ? { signal, json: { customModel } } : { signal }),
  openaiLogin: () => call<{ ok: boolean; url: string }>('/api/openai/login', { json: {} }),
  openaiStatus: () => call<{ loggedIn: boolean; available?: boolean; missing?: string }>('/api/openai/status'),
  voiceStatus: () => call<{ available: boolean; missing?: string }>('/api/voice'),
  openaiLogout: () => call<{ ok: boolean }>('/api/openai/logout', { json: {} }),
  checkUpdate: () => call<UpdateInfo>('/api/update'),
  diagSessions: (resetCaps = false) => call<DiagSessions>(`/api/diag/sessions${resetCaps ? '?resetCaps=1' : ''}`),
  tts: (text: string, voice = '') => request('/api/tts', { json: { text, voice } }).then((r) => r.blob()),
  settings: () => call<StoredSettings>('/api/settings'),
  saveSettings: (body: StoredSettingsChange) => call<StoredSettings>('/api/settings', { json: body }),
  // The spoken exchange answers server-sent events (see voice.ts).
  voice: async (turn: VoiceTurn, signal?: AbortSignal): Promise<ReadableStream<Uint8Array>> => {
    const res = await request('/api/voice', { json: turn, signal });
    if (!res.body) throw new ApiError(`HTTP ${res.status}`, res.status);
    return res.body;
  },
};

export type Api = typeof api;
