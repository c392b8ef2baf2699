// The window methods the native shell binds. Absent in a plain browser.
interface WindowMethods {
  TznQuit?: () => Promise<unknown>;
  TznWindowMinimise?: () => Promise<unknown>;
  TznWindowToggleMaximise?: () => Promise<unknown>;
  TznOpenURL?: (url: string) => Promise<unknown>;
  TznSelectFolder?: () => Promise<unknown>;
}

declare global {
  interface Window {
    tarvik?: WindowMethods;
  }
}

function methods(): WindowMethods | undefined {
  return typeof window !== 'undefined' ? window.tarvik : undefined;
}

export function hasNativeShell(): boolean {
  return typeof methods()?.TznSelectFolder === 'function';
}

/** Asks the desktop for a folder. null: no native picker here (use the page's dialog). */
export async function selectFolder(): Promise<string | null> {
  const m = methods();
  if (typeof m?.TznSelectFolder !== 'function') return null;
  try {
    const r = await m.TznSelectFolder();
    return typeof r === 'string' ? r.trim() : '';
  } catch {
    return '';
  }
}

const OPENABLE = /^(https?:|mailto:)/i;

export function openExternal(url: string): void {
  if (!OPENABLE.test(url.trim())) return;
  const m = methods();
  if (typeof m?.TznOpenURL === 'function') {
    m.TznOpenURL(url).catch(() => undefined);
    return;
  }
  window.open(url, '_blank', 'noopener,noreferrer');
}

/**
 * Opens a sign-in address: in the tab the page opened while the click was
 * fresh (serve mode), else in the desktop's browser.
 */
export function openSignIn(url: string, tab: Window | null): void {
  // The tab shares this page's origin until it navigates: only a web address may go there.
  if (!/^https?:/i.test(url.trim())) {
    tab?.close();
    return;
  }
  if (tab) {
    tab.opener = null;
    tab.location.href = url;
    return;
  }
  openExternal(url);
}

/** A blank tab for a sign-in address that comes later; none in the window (the desktop browser opens it). */
export function prepareSignInTab(): Window | null {
  return hasNativeShell() ? null : window.open('', '_blank');
}

export function quitApp(): void {
  methods()?.TznQuit?.().catch(() => undefined);
}
