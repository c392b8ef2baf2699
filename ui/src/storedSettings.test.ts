import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from './api';
import { fromStored, HANDED_OVER_MARK, storedSettingsChange, keyFits, loadStoredSettings, saveStoredSettings, toStored, type StoredSettings, type StoredSettingsApi, type StoredSettingsChange } from './storedSettings';
import { defaultSettings, loadSettings, STORAGE_KEY, type PageSettings } from './settings';

function mine(): PageSettings {
  return {
    ...defaultSettings(),
    theme: 'ocean',
    language: 'fa',
    activeTier: 'high',
    customModel: { enabled: true, baseUrl: 'http://127.0.0.1:9/v1', apiKey: 'sk-secret-123456', model: 'm', label: 'Mine', supportsTools: false, useAgentEngine: true, agentEngineChosen: true },
    permission: 'auto',
    folderName: '/tmp/w',
    memorize: true,
    memories: ['Likes tea'],
    useAgentEngine: false,
    installId: 'abc',
  };
}

/** A program that keeps what it is given, as the settings endpoint does. */
function program(start: Partial<StoredSettings> = {}) {
  let kept: StoredSettings = { settings: { theme: 'tarvik', language: 'en' }, page: null, customKey: { set: false, tail: '' }, ...start };
  const sent: StoredSettingsChange[] = [];
  const client: StoredSettingsApi = {
    load: vi.fn(async () => kept),
    save: vi.fn(async (b: StoredSettingsChange) => {
      sent.push(b);
      kept = {
        settings: { ...kept.settings, ...(b.settings ?? {}) },
        page: b.page ?? kept.page,
        customKey: b.customKey === undefined ? kept.customKey : { set: b.customKey !== '', tail: b.customKey.slice(-4) },
      };
      return kept;
    }),
  };
  return { client, sent, kept: () => kept };
}

describe('kept settings', () => {
  beforeEach(() => localStorage.clear());

  it('splits into the record and the page part, and back, without the key', () => {
    const s = mine();
    const k = toStored(s);
    expect(k.settings).toEqual({ theme: 'ocean', language: 'fa', mode: 'normal', activeTier: 'high', permission: 'auto', folderName: '/tmp/w', memorize: true, agentEngine: false });
    expect(JSON.stringify(k)).not.toContain('sk-secret');
    const back = fromStored({ settings: k.settings, page: k.page, customKey: { set: true, tail: '' } }, defaultSettings());
    expect(back).toEqual({ ...s, customModel: { ...s.customModel, apiKey: '' } });
  });

  it('hands what the browser held to the program once, key included', async () => {
    localStorage.setItem(STORAGE_KEY, JSON.stringify(mine()));
    const p = program();
    const first = await loadStoredSettings(p.client, localStorage);
    expect(p.sent).toHaveLength(1);
    expect(p.sent[0].customKey).toBe('sk-secret-123456');
    expect(first.settings.theme).toBe('ocean');
    expect(first.settings.customModel.apiKey).toBe('');
    expect(first.key.set).toBe(true);
    expect(localStorage.getItem(STORAGE_KEY)).not.toContain('sk-secret');
    expect(localStorage.getItem(HANDED_OVER_MARK)).toBe('1');

    // Later loads read the program, which wins over the browser's copy.
    await p.client.save({ settings: { theme: 'forest' } });
    const again = await loadStoredSettings(p.client, localStorage);
    expect(p.sent).toHaveLength(2);
    expect(again.settings.theme).toBe('forest');
    expect(again.settings.memories).toEqual(['Likes tea']);
  });

  it('a fresh browser takes the program settings', async () => {
    const p = program({ settings: { theme: 'dark', folderName: '/w', agentEngine: false }, page: { memories: ['x'], installId: 'keep-me' } });
    // The page's first paint reads the storage without writing defaults into it.
    loadSettings(localStorage, false);
    expect(localStorage.getItem(STORAGE_KEY)).toBeNull();
    const r = await loadStoredSettings(p.client, localStorage);
    expect(p.sent).toHaveLength(0);
    expect(r.settings).toMatchObject({ theme: 'dark', folderName: '/w', useAgentEngine: false, memories: ['x'], installId: 'keep-me' });
    expect(loadSettings(localStorage).theme).toBe('dark');
  });

  it('sends only what changed, and a key only when it changed', () => {
    const a = mine();
    expect(storedSettingsChange(a, { ...a })).toBeNull();
    expect(storedSettingsChange(a, { ...a, theme: 'dark' })).toEqual({ settings: { theme: 'dark' } });
    const b = { ...a, memories: ['Likes tea', 'Lives in Shiraz'] };
    expect(storedSettingsChange(a, b)?.page).toMatchObject({ memories: ['Likes tea', 'Lives in Shiraz'] });
    expect(storedSettingsChange(a, b)?.customKey).toBeUndefined();
    const c = { ...a, customModel: { ...a.customModel, apiKey: 'sk-new' } };
    expect(storedSettingsChange(a, c)).toMatchObject({ customKey: 'sk-new' });
    // A cleared field is no request to forget the key.
    expect(storedSettingsChange(a, { ...a, customModel: { ...a.customModel, apiKey: '' } })?.customKey).toBeUndefined();
    // A new address takes the key typed for it along.
    const moved = { ...a, customModel: { ...a.customModel, baseUrl: 'http://127.0.0.1:11434/v1' } };
    expect(storedSettingsChange(a, moved)?.customKey).toBe('sk-secret-123456');
    expect(keyFits({ set: true, tail: '', baseUrl: 'http://127.0.0.1:9/v1' }, 'http://127.0.0.1:9/v1/')).toBe(true);
    expect(keyFits({ set: true, tail: '', baseUrl: 'http://127.0.0.1:9/v1' }, 'http://127.0.0.1:11434/v1')).toBe(false);
  });

  it('keeps the rest of a save when the program refuses the folder', async () => {
    const save = vi.fn(async (b: StoredSettingsChange) => {
      if (b.settings?.folderName !== undefined) throw new ApiError('workspace folder does not exist: /gone', 400);
      return { settings: b.settings ?? {}, page: null, customKey: { set: false, tail: '' } } as StoredSettings;
    });
    const r = await saveStoredSettings({ load: vi.fn(), save }, { settings: { folderName: '/gone', theme: 'dark' } });
    expect(save).toHaveBeenCalledTimes(2);
    expect(r.settings).toEqual({ theme: 'dark' });
    const other = vi.fn(async () => {
      throw new ApiError('boom', 500);
    });
    await expect(saveStoredSettings({ load: vi.fn(), save: other }, { settings: { folderName: '/x' } })).rejects.toThrow('boom');
  });
});
