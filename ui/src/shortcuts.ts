// The page's keyboard shortcuts: one table drives the key handler, the
// shortcut list and the hints on the buttons.

export type ShortcutAction = 'newChat' | 'searchChats' | 'focusComposer' | 'openSettings' | 'stop' | 'showShortcuts';

export interface Shortcut {
  action: ShortcutAction;
  key: string; // KeyboardEvent.key, compared without case
  mod: boolean; // Ctrl, or ⌘ on a Mac
  shift: boolean;
}

export const SHORTCUTS: readonly Shortcut[] = [
  { action: 'newChat', key: 'o', mod: true, shift: true },
  { action: 'searchChats', key: 'k', mod: true, shift: false },
  { action: 'focusComposer', key: 'Escape', mod: false, shift: true },
  { action: 'openSettings', key: ',', mod: true, shift: false },
  { action: 'stop', key: 'Escape', mod: false, shift: false },
  { action: 'showShortcuts', key: '/', mod: true, shift: false },
];

type KeyLike = Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey'>;

export function isMac(platform = typeof navigator === 'undefined' ? '' : navigator.platform): boolean {
  return /mac|iphone|ipad/i.test(platform);
}

/** The action a key press asks for, or null. */
export function shortcutFor(e: KeyLike, mac = isMac()): ShortcutAction | null {
  if (e.altKey) return null;
  const mod = mac ? e.metaKey : e.ctrlKey;
  const other = mac ? e.ctrlKey : e.metaKey;
  if (other) return null;
  for (const s of SHORTCUTS) {
    if (s.mod === mod && s.shift === e.shiftKey && s.key.toLowerCase() === e.key.toLowerCase()) return s.action;
  }
  return null;
}

/** How the keys of an action are written: "Ctrl+Shift+O", "⌘K", "Shift+Esc". */
export function shortcutLabel(action: ShortcutAction, mac = isMac()): string {
  const s = SHORTCUTS.find((x) => x.action === action);
  if (!s) return '';
  const key = s.key === 'Escape' ? 'Esc' : s.key.length === 1 ? s.key.toUpperCase() : s.key;
  const parts = [...(s.mod ? [mac ? '⌘' : 'Ctrl'] : []), ...(s.shift ? [mac ? '⇧' : 'Shift'] : []), key];
  return parts.join(mac ? '' : '+');
}

/** A button's title with its shortcut: "New chat (Ctrl+Shift+O)". */
export function withShortcut(label: string, action: ShortcutAction): string {
  return `${label} (${shortcutLabel(action)})`;
}
