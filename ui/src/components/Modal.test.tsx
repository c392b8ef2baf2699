import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Modal } from './Modal';

let root: HTMLElement;
let outside: HTMLButtonElement;
beforeEach(() => {
  outside = document.createElement('button');
  document.body.appendChild(outside);
  root = document.createElement('div');
  document.body.appendChild(root);
});
afterEach(() => {
  act(() => render(null, root));
  root.remove();
  outside.remove();
});

/** Presses Escape on `target`; true when something handled it. */
function escape(target: EventTarget): boolean {
  const e = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
  target.dispatchEvent(e);
  return e.defaultPrevented;
}

describe('Modal and Escape', () => {
  it('closes on Escape at once, before the dialog took the focus, and wherever the focus is', () => {
    const onEscape = vi.fn();
    outside.focus();
    // No act(): the dialog is in the page but its deferred effects (the focus) have not run.
    render(<Modal title="Settings" onEscape={onEscape}><button type="button">Close</button></Modal>, root);
    expect(document.activeElement).toBe(outside);
    expect(escape(outside)).toBe(true);
    expect(onEscape).toHaveBeenCalledTimes(1);

    act(() => render(<Modal title="Settings" onEscape={onEscape}><button type="button">Close</button></Modal>, root));
    outside.focus();
    escape(document.body);
    expect(onEscape).toHaveBeenCalledTimes(2);
    // from inside the dialog too, once
    root.querySelector('button')!.focus();
    escape(document.activeElement!);
    expect(onEscape).toHaveBeenCalledTimes(3);
  });

  it('closes only the latest of two open dialogs, and leaves Escape alone once none is open', () => {
    const outer = vi.fn();
    const inner = vi.fn();
    act(() =>
      render(
        <div>
          <Modal title="Settings" onEscape={outer}><input /></Modal>
          <Modal title="Choose a folder" onEscape={inner}><input /></Modal>
        </div>,
        root,
      ),
    );
    escape(outside);
    expect(inner).toHaveBeenCalledTimes(1);
    expect(outer).not.toHaveBeenCalled();

    act(() => render(<Modal title="Settings" onEscape={outer}><input /></Modal>, root));
    escape(outside);
    expect(outer).toHaveBeenCalledTimes(1);

    act(() => render(null, root));
    // the page's own Escape (stopping an answer) gets the key again
    expect(escape(outside)).toBe(false);
    expect(outer).toHaveBeenCalledTimes(1);
  });
});
