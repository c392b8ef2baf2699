// The answers of the diagnostics endpoints, read defensively: the page shows
// whatever arrives and never fails on a missing or odd field.

export interface ProbeRow {
  id: string;
  model: string;
  label: string;
  plainMs: number;
  plainOk: boolean;
  toolsMs: number;
  toolsOk: boolean;
  toolCall: boolean;
  echoedModel: string;
  demotedToChat: boolean;
  error: string;
  verdict: string;
}

export interface CapRow {
  model: string;
  noTools: boolean;
  failures: number;
  lastSeenMs: number;
  lastReason: string;
}

export interface DiagModels {
  probedAtMs?: number;
  truncated?: boolean;
  results?: unknown;
  caps?: unknown;
}

export interface DiagSessions {
  liveSessions?: number;
  cachedAgents?: number;
  heapMB?: number;
  totalAllocMB?: number;
  modelCaps?: unknown;
  pid?: number;
  threads?: number;
  cpus?: number;
  [key: string]: unknown;
}

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : {});
const text = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function probeRows(results: unknown): ProbeRow[] {
  if (!Array.isArray(results)) return [];
  return results.map((r) => {
    const o = obj(r);
    return {
      id: text(o.id),
      model: text(o.model),
      label: text(o.label),
      plainMs: num(o.plainMs),
      plainOk: o.plainOk === true,
      toolsMs: num(o.toolsMs),
      toolsOk: o.toolsOk === true,
      toolCall: o.toolCall === true,
      echoedModel: text(o.echoedModel),
      demotedToChat: o.demotedToChat === true,
      error: text(o.error),
      verdict: text(o.verdict),
    };
  });
}

/** The capability memory as rows, sorted by model key. */
export function capRows(caps: unknown): CapRow[] {
  return Object.entries(obj(caps))
    .map(([model, v]) => {
      const o = obj(v);
      return { model, noTools: o.noTools === true, failures: num(o.failures), lastSeenMs: num(o.lastSeenMs), lastReason: text(o.lastReason) };
    })
    .sort((a, b) => (a.model < b.model ? -1 : a.model > b.model ? 1 : 0));
}
