// Settings the page keeps in localStorage and sends with every chat request.

// "system" follows the desktop's light or dark preference.
export const THEMES = ['tarvik', 'dark', 'light', 'purple', 'pink', 'black', 'claude', 'ocean', 'forest', 'system'] as const;
export const LANGUAGES = ['en', 'fa'] as const;
export const MODES = ['normal', 'advanced', 'special', 'custom'] as const;
export const PERMISSIONS = ['ask', 'auto'] as const;

export type Theme = (typeof THEMES)[number];
export type Language = (typeof LANGUAGES)[number];
export type Mode = (typeof MODES)[number];
export type PermissionPolicy = (typeof PERMISSIONS)[number];

export interface CustomModelSettings {
  enabled: boolean;
  baseUrl: string;
  apiKey: string;
  model: string;
  label: string;
  supportsTools: boolean;
  // run this model's turns on the agent engine ("customAgent" in the request)
  useAgentEngine: boolean;
  // The user flipped that switch. Earlier versions stored "useAgentEngine":
  // false for every model without asking, so only a choice made here counts.
  agentEngineChosen: boolean;
}

export interface PageSettings {
  theme: Theme;
  language: Language;
  mode: Mode;
  activeTier: string;
  customModel: CustomModelSettings;
  permission: PermissionPolicy;
  folderName: string;
  memorize: boolean;
  memories: string[];
  // The agent-engine switch. Earlier versions stored "agentEngine": false for
  // everyone without offering a choice, so that key says nothing about the
  // user; the switch lives under its own key and the old one is ignored.
  useAgentEngine: boolean;
  installId: string;
}

export const STORAGE_KEY = 'tarvik.settings.v1';

export function randomId(prefix = ''): string {
  const bytes = new Uint8Array(12);
  crypto.getRandomValues(bytes);
  return prefix + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export function defaultSettings(): PageSettings {
  return {
    theme: 'tarvik',
    language: 'en',
    mode: 'normal',
    activeTier: 'low',
    customModel: { enabled: false, baseUrl: '', apiKey: '', model: '', label: '', supportsTools: true, useAgentEngine: true, agentEngineChosen: false },
    permission: 'ask',
    folderName: '',
    memorize: false,
    memories: [],
    useAgentEngine: true,
    installId: randomId(),
  };
}

function pick<T extends string>(allowed: readonly T[], v: unknown, fallback: T): T {
  const s = typeof v === 'string' ? v.trim().toLowerCase() : '';
  return (allowed as readonly string[]).includes(s) ? (s as T) : fallback;
}
function text(v: unknown, fallback = ''): string {
  return typeof v === 'string' ? v : fallback;
}
function flag(v: unknown, fallback: boolean): boolean {
  return typeof v === 'boolean' ? v : fallback;
}

/** Reads any stored value into a complete, valid settings record. */
export function normaliseSettings(raw: unknown): PageSettings {
  const d = defaultSettings();
  const r = raw && typeof raw === 'object' ? (raw as Record<string, unknown>) : {};
  const cm = r.customModel && typeof r.customModel === 'object' ? (r.customModel as Record<string, unknown>) : {};
  const memories = Array.isArray(r.memories)
    ? r.memories.filter((m): m is string => typeof m === 'string' && m.trim() !== '')
    : [];
  const tier = text(r.activeTier).trim();
  const install = text(r.installId).trim();
  return {
    theme: pick(THEMES, r.theme, d.theme),
    language: pick(LANGUAGES, r.language, d.language),
    mode: pick(MODES, r.mode, d.mode),
    activeTier: tier || d.activeTier,
    customModel: {
      enabled: flag(cm.enabled, false),
      baseUrl: text(cm.baseUrl),
      apiKey: text(cm.apiKey),
      model: text(cm.model),
      label: text(cm.label),
      supportsTools: flag(cm.supportsTools, true),
      // The user's own model works on files unless the user said otherwise.
      useAgentEngine: cm.agentEngineChosen === true ? flag(cm.useAgentEngine, true) : true,
      agentEngineChosen: cm.agentEngineChosen === true,
    },
    permission: pick(PERMISSIONS, r.permission, d.permission),
    folderName: text(r.folderName),
    memorize: flag(r.memorize, false),
    memories,
    useAgentEngine: flag(r.useAgentEngine, d.useAgentEngine),
    installId: install || d.installId,
  };
}

/**
 * The stored settings, or the defaults. `keepNew` stores new defaults, so the
 * generated install id stays the same from the first start on; the page,
 * whose settings the program keeps, reads without writing, or a fresh
 * browser would seem to hold settings of its own.
 */
export function loadSettings(storage: Storage | null = safeStorage(), keepNew = true): PageSettings {
  let raw: unknown = null;
  try {
    const s = storage?.getItem(STORAGE_KEY);
    if (s) raw = JSON.parse(s);
  } catch {
    raw = null;
  }
  const settings = normaliseSettings(raw);
  if (!raw && keepNew) saveSettings(settings, storage);
  return settings;
}

export function saveSettings(settings: PageSettings, storage: Storage | null = safeStorage()): void {
  try {
    storage?.setItem(STORAGE_KEY, JSON.stringify(settings));
  } catch {
    // storage full or disabled: settings last for this page only
  }
}

function safeStorage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

/** True when the custom model is switched on and complete enough to use. */
export function customModelActive(s: PageSettings): boolean {
  const c = s.customModel;
  return c.enabled && c.baseUrl.trim() !== '' && c.model.trim() !== '';
}

/** True unless the program listed its tiers and none of them has a credential; an unknown list counts as usable. */
export function anyTierUsable(tiers: readonly { usable?: boolean }[] | null): boolean {
  return tiers === null || tiers.length === 0 || tiers.some((x) => x.usable !== false);
}

/**
 * The name of the model a turn would use, for the top bar and the model
 * switcher; null when no model is connected at all (no usable tier and no
 * model of the user's own).
 */
export function connectedModelLabel(s: PageSettings, tiers: readonly { id: string; tier: string; label: string; usable?: boolean }[] | null): string | null {
  if (customModelActive(s)) return s.customModel.label.trim() || s.customModel.model.trim();
  if (!anyTierUsable(tiers)) return null;
  const tier = tiers?.find((x) => x.id === s.activeTier || x.tier === s.activeTier);
  return tier?.label || s.activeTier;
}

/**
 * True when the custom model's turns run on the agent engine: its own switch
 * opts it in, and the main switch still turns the engine off for everything.
 */
export function customAgentActive(s: PageSettings): boolean {
  return customModelActive(s) && s.customModel.useAgentEngine && s.useAgentEngine;
}

/** Applies theme and writing direction to the document. */
export function applyDocumentSettings(s: Pick<PageSettings, 'theme' | 'language'>, doc: Document = document): void {
  const root = doc.documentElement;
  root.dataset.theme = resolveTheme(s.theme, prefersDark(doc));
  root.lang = s.language;
  root.dir = s.language === 'fa' ? 'rtl' : 'ltr';
}

/** The theme to paint: "system" becomes dark or light by the desktop's preference. */
export function resolveTheme(theme: Theme, dark: boolean): Exclude<Theme, 'system'> {
  if (theme !== 'system') return theme;
  return dark ? 'dark' : 'light';
}

export const DARK_QUERY = '(prefers-color-scheme: dark)';

function prefersDark(doc: Document): boolean {
  const view = doc.defaultView;
  return !!view?.matchMedia?.(DARK_QUERY).matches;
}
