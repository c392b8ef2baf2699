import { describe, expect, it } from 'vitest';
import { SHORTCUTS, shortcutFor, shortcutLabel } from './shortcuts';

const key = (k: string, mods: { ctrl?: boolean; meta?: boolean; shift?: boolean; alt?: boolean } = {}) => ({
  key: k,
  ctrlKey: !!mods.ctrl,
  metaKey: !!mods.meta,
  shiftKey: !!mods.shift,
  altKey: !!mods.alt,
});

describe('shortcuts', () => {
  it.each([
    [key('O', { ctrl: true, shift: true }), 'newChat'],
    [key('k', { ctrl: true }), 'searchChats'],
    [key('Escape', { shift: true }), 'focusComposer'],
    [key(',', { ctrl: true }), 'openSettings'],
    [key('Escape'), 'stop'],
    [key('/', { ctrl: true }), 'showShortcuts'],
  ])('%o → %s', (e, action) => expect(shortcutFor(e, false)).toBe(action));

  it('ignores near misses', () => {
    for (const e of [key('k'), key('k', { ctrl: true, shift: true }), key('k', { ctrl: true, alt: true }), key('o', { ctrl: true }), key('k', { meta: true })])
      expect(shortcutFor(e, false)).toBeNull();
  });

  it('uses ⌘ in place of Ctrl on a Mac', () => {
    expect(shortcutFor(key('k', { meta: true }), true)).toBe('searchChats');
    expect(shortcutFor(key('k', { ctrl: true }), true)).toBeNull();
    expect(shortcutLabel('newChat', true)).toBe('⌘⇧O');
  });

  it('gives every action one distinct key and a label', () => {
    const combos = SHORTCUTS.map((s) => `${s.mod}${s.shift}${s.key.toLowerCase()}`);
    expect(new Set(combos).size).toBe(SHORTCUTS.length);
    expect(shortcutLabel('newChat', false)).toBe('Ctrl+Shift+O');
    expect(shortcutLabel('focusComposer', false)).toBe('Shift+Esc');
  });
});
