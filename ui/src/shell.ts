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

export function quitApp(): void {
  methods()?.TznQuit?.().catch(() => undefined);
}
