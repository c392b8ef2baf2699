// The serve-mode token. The launch address carries it once ("/?token=..."); the
// page moves it into storage of its own origin (scheme, host and port, so only
// this server's pages see it and every tab of it works) and sends it as a
// header. It never goes into a cookie: cookies do not tell ports apart, so any
// other local server would receive it.
const KEY = 'tarvik.token';
export const TOKEN_HEADER = 'X-Tarvik-Token';

interface Where {
  href: string;
}
interface Store {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}
interface Hist {
  state: unknown;
  replaceState(data: unknown, unused: string, url?: string | URL | null): void;
}

/** Takes the token out of the address (removing it from the address bar) and keeps it. */
export function adoptLaunchToken(where: Where, store: Store | null, hist: Hist): void {
  const url = new URL(where.href);
  const token = url.searchParams.get('token');
  if (token === null) return;
  if (token && store) {
    try {
      store.setItem(KEY, token);
    } catch {
      /* storage full or denied: the token still works for this page load */
    }
  }
  current = token || current;
  url.searchParams.delete('token');
  hist.replaceState(hist.state, '', url.pathname + url.search + url.hash);
}

let current = '';

/** The token for API calls ('' when there is none, as in the desktop window). */
export function apiToken(store: Store | null = safeLocalStorage()): string {
  if (current) return current;
  try {
    return store?.getItem(KEY) ?? '';
  } catch {
    return '';
  }
}

/** Headers that carry the token, to merge into every API request. */
export function tokenHeaders(): Record<string, string> {
  const t = apiToken();
  return t ? { [TOKEN_HEADER]: t } : {};
}

export function safeLocalStorage(): Store | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

/** For tests: forget the token kept in memory. */
export function resetTokenForTests(): void {
  current = '';
}
