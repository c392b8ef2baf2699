import { afterEach, describe, expect, it, vi } from 'vitest';
import { api, answerBody } from './api';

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
