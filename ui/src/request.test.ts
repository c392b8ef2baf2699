import { describe, expect, it } from 'vitest';
import { buildChatRequest } from './request';
import { defaultSettings, type PageSettings } from './settings';
import type { ChatMessage } from './types';

const history: ChatMessage[] = [
  { id: 'u1', role: 'user', content: 'hi', attachments: [{ name: 'a.txt', type: 'text/plain', size: 2, content: 'yo' }] },
  {
    id: 'a1', role: 'assistant', content: 'Hello!', thinking: 'greet',
    steps: [{ id: 's', title: 't', detail: '', status: 'done' }], images: ['data:image/png;base64,AA=='],
    files: [{ kind: 'pdf', name: 'x', size: 1, url: 'data:,', path: '' }], usage: { prompt: 1, completion: 1, total: 2 },
  },
  { id: 'a2', role: 'assistant', content: '  ', error: 'failed' },
  { id: 'u2', role: 'user', content: 'next' },
];

const base = (): PageSettings => ({ ...defaultSettings(), installId: 'inst' });

describe('buildChatRequest', () => {
  it('sends a built-in tier with the page settings', () => {
    const s = { ...base(), activeTier: 'medium', mode: 'advanced' as const, memories: ['Likes tea'], memorize: true, permission: 'auto' as const, folderName: ' /w ' };
    const body = buildChatRequest(s, 'c1', history, 'a3');
    expect(body).toEqual({
      tier: 'medium',
      mode: 'advanced',
      agentMode: false,
      messages: [
        { id: 'u1', role: 'user', content: 'hi', attachments: [{ name: 'a.txt', type: 'text/plain', size: 2, content: 'yo' }] },
        { id: 'a1', role: 'assistant', content: 'Hello!', thinking: 'greet' },
        { id: 'u2', role: 'user', content: 'next' },
      ],
      conversationId: 'c1',
      messageId: 'a3',
      installId: 'inst',
      memories: ['Likes tea'],
      memorize: true,
      permission: 'auto',
      folderName: '/w',
      customModel: null,
      agentEngine: true,
      customAgent: false,
    });
  });

  it('sends the agent-engine switch as it is set, as an explicit flag', () => {
    const on = buildChatRequest(base(), 'c', [], 'x');
    expect(JSON.parse(JSON.stringify(on))).toMatchObject({ agentEngine: true, customAgent: false });
    const off = buildChatRequest({ ...base(), useAgentEngine: false }, 'c', [], 'x');
    // never absent or null: the server would fall back to its stored setting
    expect(JSON.parse(JSON.stringify(off)).agentEngine).toBe(false);
  });

  it('asks for the agent engine with the custom model only when its own switch is on', () => {
    const cm = { enabled: true, baseUrl: 'http://127.0.0.1:5000/v1', apiKey: 'k', model: 'm', label: '', supportsTools: true, useAgentEngine: false, agentEngineChosen: true };
    const cases: Array<[string, Partial<PageSettings>, boolean]> = [
      ['switch off', { customModel: cm }, false],
      ['switch on', { customModel: { ...cm, useAgentEngine: true } }, true],
      ['switch on, engine off', { customModel: { ...cm, useAgentEngine: true }, useAgentEngine: false }, false],
      ['switch on, custom model off', { customModel: { ...cm, useAgentEngine: true, enabled: false } }, false],
      ['switch on, custom model incomplete', { customModel: { ...cm, useAgentEngine: true, model: ' ' } }, false],
    ];
    for (const [name, patch, want] of cases) {
      const body = buildChatRequest({ ...base(), ...patch }, 'c', [], 'x');
      expect(body.customAgent, name).toBe(want);
      if (want) expect(body.customModel?.model, name).toBe('m');
    }
  });

  it('sends the custom model when it is on and complete', () => {
    const s = { ...base(), customModel: { enabled: true, baseUrl: ' http://127.0.0.1:5000/v1 ', apiKey: ' sk ', model: 'Fake Model/1', label: '', supportsTools: true, useAgentEngine: false, agentEngineChosen: true } };
    const body = buildChatRequest(s, 'c', [history[3]], 'x');
    expect(body.customModel).toEqual({ model: 'Fake Model/1', baseUrl: 'http://127.0.0.1:5000/v1', apiKey: 'sk', supportsTools: true });
    expect(body.tier).toBe('custom-fake-model-1');
    expect(body.mode).toBe('custom');
    const labelled = buildChatRequest({ ...s, customModel: { ...s.customModel, label: ' Mine ' } }, 'c', [], 'x');
    expect(labelled.customModel?.label).toBe('Mine');
  });

  it.each([
    ['switched off', { enabled: false, baseUrl: 'http://h', model: 'm' }],
    ['no base URL', { enabled: true, baseUrl: ' ', model: 'm' }],
    ['no model', { enabled: true, baseUrl: 'http://h', model: '' }],
  ])('falls back to the tier when the custom model is %s', (_, cm) => {
    const s = { ...base(), customModel: { ...base().customModel, ...cm } };
    const body = buildChatRequest(s, 'c', [], 'x');
    expect(body.customModel).toBeNull();
    expect(body.tier).toBe('low');
    expect(body.mode).toBe('normal');
  });
});
