// Records shared with the server (ChatMessage and friends) plus the extra
// fields the page keeps on a message for display. The server ignores the
// extra keys; the request builder strips them anyway.

export type Role = 'user' | 'assistant' | 'system';

export interface AgentStep {
  id: string;
  title: string;
  detail: string;
  status: string; // "active" | "done" | "error"
  tool?: string;
  summary?: string; // page-only: the first line of the tool's result
  restored?: boolean; // page-only: the file was put back as it was before this step
}

export type TodoStatus = 'pending' | 'in_progress' | 'done';

export interface TodoItem {
  content: string;
  status: TodoStatus;
}

/** A question the agent asked during the answer, and what the user said. */
export interface AskedQuestion {
  question: string;
  options: string[];
  answer?: string;
}

export interface Attachment {
  name: string;
  type: string;
  size: number;
  content: string;
}

export interface AudioItem {
  url?: string;
  text?: string;
  voice?: string;
}

export interface ToolResultNote {
  name: string;
  ok: boolean;
  summary: string;
}

export interface SearchHit {
  title: string;
  url: string;
  snippet: string;
  host: string;
}

export interface SearchCard {
  query: string;
  results: SearchHit[];
}

export interface FileWritten {
  path: string;
  ok: boolean;
}

export interface FileCard {
  kind: string;
  name: string;
  size: number;
  url: string; // data URI; empty when the document was too large to carry
  path: string;
  // Saves the file on the server side by reference (no bytes through the page).
  fileId?: string;
}

export interface GeneratedImage {
  prompt: string;
  url: string;
}

export interface Usage {
  prompt: number;
  completion: number;
  total: number;
  // agent turns: tokens now in the agent's context and the model's window
  context?: number;
  window?: number;
}

export interface RetryNote {
  attempt: number;
  max: number;
  reason: string;
}

/**
 * The order in which an answer's text and steps came: a text run, then the
 * steps of a tool round (indexes into `steps`), then the next text run.
 */
export type FlowPart = { text: string } | { steps: number[] };

export interface ChatMessage {
  id: string;
  role: Role;
  content: string;
  thinking?: string;
  streaming?: boolean;
  steps?: AgentStep[];
  attachments?: Attachment[];
  images?: string[];
  audio?: AudioItem[];
  canceled?: boolean;
  // the program stopped (or restarted) before the answer was finished
  interrupted?: boolean;
  // page-only
  createdAt?: number;
  // the turn still answering into this message: a reload follows it again
  reqId?: string;
  toolResults?: ToolResultNote[];
  searches?: SearchCard[];
  filesWritten?: FileWritten[];
  files?: FileCard[];
  imageCards?: GeneratedImage[];
  memories?: string[];
  activities?: string[];
  // remote plugins that wait for the user's sign-in, offered as buttons
  signIns?: { server: string; workspace: string }[];
  retry?: RetryNote;
  usage?: Usage;
  todos?: TodoItem[];
  questions?: AskedQuestion[];
  error?: string;
  flow?: FlowPart[];
  // the turn never started (the server refused it); the composer got the text back
  unsent?: boolean;
}

export interface Conversation {
  id: string;
  title: string;
  titled?: boolean; // the title came from /api/title or the user
  createdAt: number;
  updatedAt: number;
  messages: ChatMessage[];
}

/** A session event as a poll answer carries it, before the page reads it. */
export interface WireEvent {
  event: string;
  data: unknown;
}

/** A step as its events describe it; "tool" is '' when the producer gave none. */
export interface StepEventData {
  id: string;
  title: string;
  detail: string;
  status: string;
  tool: string;
}

/**
 * The events a turn sends that the page shows, read from the wire by
 * `readEvent` (events.ts); others (engine side effects the page does not
 * show) are left out there.
 */
export type SessionEvent =
  | { event: 'content'; data: { delta: string } }
  | { event: 'thinking'; data: { delta: string } }
  | { event: 'step'; data: StepEventData }
  | { event: 'tool_result'; data: ToolResultNote }
  | { event: 'todos'; data: { items: TodoItem[] } }
  | { event: 'search_results'; data: SearchCard }
  | { event: 'file_written'; data: FileWritten }
  | { event: 'file_generated'; data: FileCard }
  | { event: 'image_generated'; data: GeneratedImage }
  | { event: 'audio_generated'; data: { text: string; url: string; voice: string } }
  | { event: 'memory'; data: { text: string } }
  // signIn: a remote MCP server that needs the user to sign in, in workspace
  | { event: 'activity'; data: { text: string; signIn?: string; workspace?: string } }
  | { event: 'retry'; data: RetryNote }
  | { event: 'usage'; data: Usage }
  | { event: 'error'; data: { message: string } }
  | { event: 'tool_permission_request'; data: { id: string; tool: string; args: unknown } }
  | { event: 'workspace_request'; data: { id: string } }
  // form: a server's requested schema, drawn as fields
  | { event: 'ask_user'; data: { id: string; question: string; options: string[]; form?: object } }
  | { event: 'ask_answer'; data: { id: string; answer: string } }
  | { event: 'done'; data: Record<string, never> };


/** A question the turn waits on; `id` names it in the answer ('' when the server gave none). */
export type Pending =
  | { kind: 'permission'; id: string; tool: string; args: unknown }
  | { kind: 'workspace'; id: string }
  | { kind: 'ask'; id: string; question: string; options: string[]; form?: unknown };

export interface ModelTier {
  id: string;
  tier: string;
  brand: string;
  label: string;
  model: string;
  blurb: string;
  features: string[] | null;
  supportsThinking?: boolean;
  canWriteFiles?: boolean;
  canReadImages?: boolean;
  // the gateway credential is there (absent from older programs: assume so)
  usable?: boolean;
}

export interface DetectedModel {
  id: string;
  label: string;
  description?: string;
}

/** The update check's answer. */
export interface UpdateInfo {
  currentVersion: string;
  latestVersion: string;
  updateNeeded: boolean;
  url: string;
  error?: string;
}
