import { beforeEach, describe, expect, it } from 'vitest';
import { adoptLaunchToken, apiToken, resetTokenForTests, tokenHeaders } from './token';

function memoryStore() {
  const m = new Map<string, string>();
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), m };
}

function history() {
  const h = { state: { keep: 1 } as unknown, urls: [] as string[], replaceState: (_d: unknown, _u: string, url?: string | URL | null) => void h.urls.push(String(url)) };
  return h;
}

describe('launch token', () => {
  beforeEach(() => resetTokenForTests());

  it('moves the token from the address into storage and out of the address bar', () => {
    const store = memoryStore();
    const h = history();
    adoptLaunchToken({ href: 'http://127.0.0.1:4000/?token=abc123&x=1#frag' }, store, h);
    expect(store.m.get('tarvik.token')).toBe('abc123');
    expect(h.urls).toEqual(['/?x=1#frag']);
    expect(apiToken(store)).toBe('abc123');
  });

  it('uses the stored token in a tab opened without it', () => {
    const store = memoryStore();
    store.setItem('tarvik.token', 'kept');
    const h = history();
    adoptLaunchToken({ href: 'http://127.0.0.1:4000/' }, store, h);
    expect(h.urls).toEqual([]);
    expect(apiToken(store)).toBe('kept');
  });

  it('sends the header only when there is a token (none in the desktop window)', () => {
    window.localStorage.clear();
    expect(apiToken(memoryStore())).toBe('');
    expect(tokenHeaders()).toEqual({});
    window.localStorage.setItem('tarvik.token', 't1');
    expect(tokenHeaders()).toEqual({ 'X-Tarvik-Token': 't1' });
    window.localStorage.clear();
  });
});
