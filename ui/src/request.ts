// Builds the body of POST /api/chat from the conversation and the settings.
import { customAgentActive, customModelActive, type PageSettings } from './settings';
import type { Attachment, ChatMessage } from './types';

export interface WireMessage {
  id: string;
  role: string;
  content: string;
  thinking?: string;
  attachments?: Attachment[];
}

export interface CustomModelWire {
  model: string;
  baseUrl: string;
  apiKey: string;
  label?: string;
  supportsTools: boolean;
}

export interface ChatRequestBody {
  tier: string;
  mode: string;
  agentMode: boolean;
  messages: WireMessage[];
  conversationId: string;
  messageId: string;
  installId: string;
  memories: string[];
  memorize: boolean;
  permission: string;
  folderName: string;
  customModel: CustomModelWire | null;
  agentEngine: boolean;
  // the custom model runs on the agent engine (its own switch, on unless the user turned it off)
  customAgent: boolean;
}

/** Only what the server reads travels; images, audio and cards stay in the page. */
export function toWireMessage(m: ChatMessage): WireMessage {
  const w: WireMessage = { id: m.id, role: m.role, content: m.content };
  if (m.thinking) w.thinking = m.thinking;
  if (m.attachments?.length) w.attachments = m.attachments;
  return w;
}

function tierSlug(model: string): string {
  const slug = model
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9._-]+/g, '-')
    .replace(/^-+|-+$/g, '');
  return 'custom-' + (slug || 'model');
}

export function buildChatRequest(
  settings: PageSettings,
  conversationId: string,
  history: ChatMessage[],
  messageId: string,
): ChatRequestBody {
  // Messages that failed or were stopped before saying anything would only
  // confuse the model; an empty assistant turn carries nothing.
  const messages = history
    .filter((m) => !(m.role === 'assistant' && m.content.trim() === ''))
    .map(toWireMessage);
  const custom = customModelActive(settings);
  let customModel: CustomModelWire | null = null;
  if (custom) {
    const c = settings.customModel;
    customModel = { model: c.model.trim(), baseUrl: c.baseUrl.trim(), apiKey: c.apiKey.trim(), supportsTools: c.supportsTools };
    if (c.label.trim()) customModel.label = c.label.trim();
  }
  return {
    tier: custom ? tierSlug(settings.customModel.model) : settings.activeTier,
    mode: custom ? 'custom' : settings.mode,
    agentMode: false,
    messages,
    conversationId,
    messageId,
    installId: settings.installId,
    memories: settings.memories.slice(),
    memorize: settings.memorize,
    permission: settings.permission,
    folderName: settings.folderName.trim(),
    customModel,
    agentEngine: settings.useAgentEngine,
    customAgent: customAgentActive(settings),
  };
}
