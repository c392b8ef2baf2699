import { beforeEach, describe, expect, it } from 'vitest';
import { applyDocumentSettings, connectedModelLabel, defaultSettings, loadSettings, normaliseSettings, resolveTheme, saveSettings, STORAGE_KEY, THEMES } from './settings';

describe('settings persistence', () => {
  beforeEach(() => localStorage.clear());

  it('starts with defaults and keeps the generated install id', () => {
    const a = loadSettings();
    expect(a).toMatchObject({ theme: 'tarvik', language: 'en', mode: 'normal', activeTier: 'low', permission: 'ask', useAgentEngine: true });
    expect(a.customModel.useAgentEngine).toBe(true);
    expect(a.installId).toMatch(/^[0-9a-f]{24}$/);
    expect(loadSettings().installId).toBe(a.installId);
  });

  it('round-trips every field through storage', () => {
    const s = {
      ...defaultSettings(),
      theme: 'ocean' as const,
      language: 'fa' as const,
      mode: 'advanced' as const,
      activeTier: 'qwen3.8-27b',
      customModel: { enabled: true, baseUrl: 'http://127.0.0.1:9/v1', apiKey: 'k', model: 'm', label: 'Mine', supportsTools: false, useAgentEngine: false, agentEngineChosen: true },
      permission: 'auto' as const,
      folderName: '/tmp/w',
      memorize: true,
      memories: ['Likes tea'],
      useAgentEngine: false,
    };
    saveSettings(s);
    expect(loadSettings()).toEqual(s);
  });

  it('repairs bad stored values', () => {
    localStorage.setItem(
      STORAGE_KEY,
      JSON.stringify({ theme: ' Dark ', language: 'de', mode: 7, permission: 'maybe', memories: ['ok', '', 3], useAgentEngine: 'yes', customModel: 'x' }),
    );
    const s = loadSettings();
    expect(s.theme).toBe('dark');
    expect(s.language).toBe('en');
    expect(s.mode).toBe('normal');
    expect(s.permission).toBe('ask');
    expect(s.memories).toEqual(['ok']);
    expect(s.useAgentEngine).toBe(true);
    expect(s.customModel.enabled).toBe(false);
    expect(s.customModel.useAgentEngine).toBe(true);
  });

  it("runs the user's own model on the agent engine unless the user switched it off", () => {
    const cm = { enabled: true, baseUrl: 'http://127.0.0.1:9/v1', apiKey: '', model: 'm', label: '', supportsTools: true };
    const cases: Array<[string, Record<string, unknown>, boolean]> = [
      // earlier versions stored false for every model without asking
      ['saved by an earlier version', { ...cm, useAgentEngine: false }, true],
      ['saved without the switch', cm, true],
      ['switched off here', { ...cm, useAgentEngine: false, agentEngineChosen: true }, false],
      ['switched on here', { ...cm, useAgentEngine: true, agentEngineChosen: true }, true],
    ];
    for (const [name, stored, want] of cases) {
      const s = normaliseSettings({ customModel: stored });
      expect(s.customModel.useAgentEngine, name).toBe(want);
      // and what is saved reads back the same
      expect(normaliseSettings(JSON.parse(JSON.stringify(s))).customModel.useAgentEngine, name).toBe(want);
    }
  });

  it('turns the agent engine on for settings stored before it was offered', () => {
    // those versions wrote "agentEngine": false for everyone, never the user's choice
    const old = { ...defaultSettings(), installId: 'old-install' } as Record<string, unknown>;
    delete old.useAgentEngine;
    old.agentEngine = false;
    localStorage.setItem(STORAGE_KEY, JSON.stringify(old));
    const s = loadSettings();
    expect(s.useAgentEngine).toBe(true);
    expect(s.installId).toBe('old-install');
    // a choice made since then is kept, whatever the old key says
    saveSettings({ ...s, useAgentEngine: false });
    const raw = JSON.parse(localStorage.getItem(STORAGE_KEY) ?? '{}');
    expect(raw.agentEngine).toBeUndefined();
    localStorage.setItem(STORAGE_KEY, JSON.stringify({ ...raw, agentEngine: true }));
    expect(loadSettings().useAgentEngine).toBe(false);
  });

  it('survives broken JSON in storage', () => {
    localStorage.setItem(STORAGE_KEY, '{not json');
    expect(loadSettings().theme).toBe('tarvik');
  });

  it('knows the nine themes and the one that follows the system', () => {
    expect(THEMES).toHaveLength(10);
    for (const th of THEMES) expect(normaliseSettings({ theme: th.toUpperCase() }).theme).toBe(th);
  });
});

describe('applyDocumentSettings', () => {
  it('switches the whole document to right-to-left for Persian and back', () => {
    applyDocumentSettings({ theme: 'forest', language: 'fa' });
    const root = document.documentElement;
    expect(root.dir).toBe('rtl');
    expect(root.lang).toBe('fa');
    expect(root.dataset.theme).toBe('forest');
    applyDocumentSettings({ theme: 'tarvik', language: 'en' });
    expect(root.dir).toBe('ltr');
    expect(root.lang).toBe('en');
  });

  it('paints "system" as the desktop\'s light or dark theme', () => {
    expect(resolveTheme('system', true)).toBe('dark');
    expect(resolveTheme('system', false)).toBe('light');
    expect(resolveTheme('ocean', true)).toBe('ocean');
    // jsdom has no colour-scheme preference: light
    applyDocumentSettings({ theme: 'system', language: 'en' });
    expect(document.documentElement.dataset.theme).toBe('light');
  });
});

describe('connectedModelLabel', () => {
  const tier = (id: string, usable: boolean) => ({ id, tier: id, label: id[0].toUpperCase() + id.slice(1), usable });
  const own = (over: Partial<ReturnType<typeof defaultSettings>['customModel']> = {}) => {
    const s = defaultSettings();
    return { ...s, activeTier: 'low', customModel: { ...s.customModel, enabled: true, baseUrl: 'http://127.0.0.1:11434/v1', model: 'qwen3', label: '', ...over } };
  };
  it('names the model a turn would use, and no model when none is connected', () => {
    const plain = { ...defaultSettings(), activeTier: 'low' };
    const cases: Array<[string, ReturnType<typeof defaultSettings>, Parameters<typeof connectedModelLabel>[1], string | null]> = [
      ['no tier has a credential', plain, [tier('low', false), tier('high', false)], null],
      ['a usable tier', plain, [tier('low', true), tier('high', false)], 'Low'],
      ['the tier list is unknown', plain, null, 'low'],
      ['no tiers listed', plain, [], 'low'],
      ['the own model, tiers unusable', own(), [tier('low', false)], 'qwen3'],
      ['the own model by its label', own({ label: ' Local Qwen ' }), [tier('low', true)], 'Local Qwen'],
      ['an own model without a model name is off', own({ model: ' ' }), [tier('low', false)], null],
      ['an own model switched off', own({ enabled: false }), [tier('low', false)], null],
    ];
    for (const [name, s, tiers, want] of cases) expect(connectedModelLabel(s, tiers), name).toBe(want);
  });
});
