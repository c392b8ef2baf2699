// The program keeps the settings: ordinary ones in settings.json, the page's
// own preferences beside them, and the custom model's key in its credential
// store (never sent back in full). The browser's storage only holds a copy
// for a first paint without flicker.
import { api, ApiError } from './api';
import { loadSettings, normaliseSettings, saveSettings, STORAGE_KEY, type PageSettings } from './settings';

/** What the page learns about the stored key. */
export interface KeyInfo {
  set: boolean;
  tail: string;
  // the address the key was saved for; the program sends it nowhere else
  baseUrl?: string;
}

/** True when the stored key belongs to this base URL. */
export function keyFits(key: KeyInfo, baseUrl: string): boolean {
  const clean = (u: string) => u.trim().replace(/\/+$/, '');
  return key.set && clean(key.baseUrl ?? '') === clean(baseUrl);
}

export interface StoredSettings {
  settings: Record<string, unknown>;
  page: Record<string, unknown> | null;
  customKey: KeyInfo;
}

export interface StoredSettingsChange {
  settings?: Record<string, unknown>;
  page?: Record<string, unknown>;
  customKey?: string;
}

/** Marks a browser whose stored settings have been handed to the program. */
export const HANDED_OVER_MARK = 'tarvik.settings.kept';

/** The settings record's part and the page's own part of the settings. */
export function toStored(s: PageSettings): { settings: Record<string, unknown>; page: Record<string, unknown> } {
  const { apiKey: _key, ...customModel } = s.customModel;
  return {
    settings: {
      theme: s.theme,
      language: s.language,
      mode: s.mode,
      activeTier: s.activeTier,
      permission: s.permission,
      folderName: s.folderName,
      memorize: s.memorize,
      agentEngine: s.useAgentEngine,
    },
    page: { customModel, memories: s.memories, installId: s.installId },
  };
}

/** The page's settings from what the program keeps; the key stays with the program. */
export function fromStored(a: StoredSettings, fallback: PageSettings): PageSettings {
  const rec = a.settings ?? {};
  const page = a.page ?? {};
  const raw: Record<string, unknown> = { ...page, ...rec, useAgentEngine: rec.agentEngine };
  if (page.installId === undefined) raw.installId = fallback.installId;
  const s = normaliseSettings(raw);
  s.customModel.apiKey = '';
  return s;
}

export const storedSettingsApi = {
  load: () => api.settings(),
  save: (body: StoredSettingsChange) => api.saveSettings(body),
};
export type StoredSettingsApi = typeof storedSettingsApi;

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

/**
 * Loads the kept settings. Settings this browser held before the program
 * kept them are handed over once, key included, so nobody loses them.
 */
export async function loadStoredSettings(client: StoredSettingsApi = storedSettingsApi, store: Storage | null = storage()): Promise<{ settings: PageSettings; key: KeyInfo }> {
  let held: PageSettings | null = null;
  try {
    if (store?.getItem(STORAGE_KEY) && !store.getItem(HANDED_OVER_MARK)) held = loadSettings(store);
  } catch {
    held = null;
  }
  let answer: StoredSettings;
  if (held) {
    const body: StoredSettingsChange = toStored(held);
    if (held.customModel.apiKey.trim()) body.customKey = held.customModel.apiKey.trim();
    answer = await saveStoredSettings(client, body);
    try {
      store?.setItem(HANDED_OVER_MARK, '1');
    } catch {
      /* storage disabled: handed over again next time, which is harmless */
    }
  } else {
    answer = await client.load();
  }
  const settings = fromStored(answer, held ?? loadSettings(null));
  saveBrowserCopy(settings, store);
  return { settings, key: answer.customKey ?? { set: false, tail: '' } };
}

/** The browser's copy, for the next first paint; it never holds the key. */
export function saveBrowserCopy(s: PageSettings, store: Storage | null = storage()): void {
  saveSettings({ ...s, customModel: { ...s.customModel, apiKey: '' } }, store);
}

/**
 * Saves; when the program refuses the workspace folder (it no longer
 * exists), the rest is saved without it rather than lost with it.
 */
export async function saveStoredSettings(client: StoredSettingsApi, body: StoredSettingsChange): Promise<StoredSettings> {
  try {
    return await client.save(body);
  } catch (e) {
    if (!(e instanceof ApiError) || e.status !== 400 || body.settings?.folderName === undefined) throw e;
    const { folderName: _dropped, ...rest } = body.settings;
    const retry: StoredSettingsChange = { ...body, settings: rest };
    if (!Object.keys(rest).length) delete retry.settings;
    return client.save(retry);
  }
}

/** The body that saves the change from `prev` to `next`; null when nothing kept changed. */
export function storedSettingsChange(prev: PageSettings, next: PageSettings): StoredSettingsChange | null {
  const a = toStored(prev);
  const b = toStored(next);
  const body: StoredSettingsChange = {};
  const changed: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(b.settings)) if (JSON.stringify(a.settings[k]) !== JSON.stringify(v)) changed[k] = v;
  if (Object.keys(changed).length) body.settings = changed;
  if (JSON.stringify(a.page) !== JSON.stringify(b.page)) body.page = b.page;
  // A key typed before its base URL is sent again with it: the program binds
  // the key to the address it was saved with.
  const key = next.customModel.apiKey.trim();
  const moved = next.customModel.baseUrl.trim() !== prev.customModel.baseUrl.trim();
  if (key && (key !== prev.customModel.apiKey.trim() || moved)) body.customKey = key;
  return Object.keys(body).length ? body : null;
}
