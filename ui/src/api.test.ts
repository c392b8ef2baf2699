import { afterEach, describe, expect, it, vi } from 'vitest';
import { api, answerBody, ApiError } from './api';
import { resetTokenForTests } from './token';
import { sendVoice, type VoiceEvent } from './voice';

afterEach(() => vi.unstubAllGlobals());

describe('answers to waiting requests', () => {
  it('send back the id of the request they answer', async () => {
    const sent: Array<[string, unknown]> = [];
    vi.stubGlobal('fetch', vi.fn(async (path: string, init: RequestInit) => {
      sent.push([path, JSON.parse(String(init.body))]);
      return new Response('{"ok":true}', { status: 200 });
    }));
    await api.approve('chat_1_1', 'permission-4', true);
    await api.workspace('chat_1_1', 'workspace-5', '/w');
    await api.answer('chat_1_1', 'question-6', 'React');
    expect(sent).toEqual([
      ['/api/chat/approve', { reqId: 'chat_1_1', id: 'permission-4', approve: true }],
      ['/api/chat/workspace', { reqId: 'chat_1_1', id: 'workspace-5', folderName: '/w' }],
      ['/api/chat/answer', { reqId: 'chat_1_1', id: 'question-6', answer: 'React' }],
    ]);
  });

  it('leave the id out when the event carried none', () => {
    expect(answerBody('r', '', { approve: false })).toEqual({ reqId: 'r', approve: false });
  });

  it('surface a refused (stale) answer as an error', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response('{"error":"no pending permission request"}', { status: 409 })));
    await expect(api.approve('r', 'permission-1', true)).rejects.toMatchObject({ status: 409, message: 'no pending permission request' });
  });
});

describe('the one request path', () => {
  afterEach(() => {
    localStorage.removeItem('tarvik.token');
    resetTokenForTests();
  });

  const turn = { audio: 'UklGRg==', messages: [{ role: 'user', content: 'Hi' }], memories: [] };
  const voiceEvents = async () => {
    const got: VoiceEvent[] = [];
    await sendVoice(turn, (e) => got.push(e));
    return got;
  };
  // Each endpoint with the body it posts and what it makes of a 200 answer.
  const endpoints: Array<[string, () => Promise<unknown>, unknown, string, unknown]> = [
    ['/api/tts', () => api.tts('Hello', 'alloy').then((b) => b.text()), { text: 'Hello', voice: 'alloy' }, 'RIFF', 'RIFF'],
    ['/api/settings', () => api.saveSettings({ settings: { theme: 'dark' } }), { settings: { theme: 'dark' } }, '{"settings":{"theme":"dark"}}', { settings: { theme: 'dark' } }],
    ['/api/voice', voiceEvents, turn, 'event: text\ndata: {"text":"Hi there"}\n\nevent: done\ndata: {}\n\n', [{ kind: 'text', text: 'Hi there' }, { kind: 'done' }]],
    ['/api/chat/cancel', () => api.cancel('chat_1_1'), { reqId: 'chat_1_1' }, '{"ok":true}', { ok: true }],
  ];

  it('sends the token and the JSON body of every endpoint and reads its answer', async () => {
    localStorage.setItem('tarvik.token', 'tok-1');
    for (const [path, run, body, answer, want] of endpoints) {
      const seen: Array<{ path: string; init: RequestInit }> = [];
      vi.stubGlobal('fetch', vi.fn(async (p: string, init: RequestInit) => {
        seen.push({ path: p, init });
        return new Response(answer, { status: 200 });
      }));
      expect(await run(), path).toEqual(want);
      expect(seen.length, path).toBe(1);
      const { init } = seen[0];
      expect(seen[0].path).toBe(path);
      expect(init.method, path).toBe('POST');
      expect(init.credentials, path).toBe('omit');
      expect(init.headers, path).toMatchObject({ 'X-Tarvik-Token': 'tok-1', 'Content-Type': 'application/json' });
      expect(JSON.parse(String(init.body)), path).toEqual(body);
    }
  });

  it('turns every refusal into the server\'s own words', async () => {
    const refusals: Array<[string, number, unknown, string]> = [
      ['reason first', 429, { error: 'rate_limited', reason: 'Try again in 9s.' }, 'Try again in 9s.'],
      ['then error', 400, { error: 'text is required' }, 'text is required'],
      ['else the status', 502, 'bad gateway', 'HTTP 502'],
    ];
    for (const [what, status, body, message] of refusals) {
      vi.stubGlobal('fetch', vi.fn(async () => new Response(typeof body === 'string' ? body : JSON.stringify(body), { status })));
      await expect(api.tts('Hello'), what).rejects.toMatchObject({ status, message });
      await expect(api.saveSettings({}), what).rejects.toBeInstanceOf(ApiError);
      await expect(api.saveSettings({}), what).rejects.toMatchObject({ status, message });
      expect(await voiceEvents(), what).toEqual([{ kind: 'error', error: message }]);
    }
  });
});
