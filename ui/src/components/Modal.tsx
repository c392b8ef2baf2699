import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';

let seq = 0;

// Open dialogs, the latest last: Escape closes the latest one only.
const openDialogs: { escape: () => void }[] = [];

// One listener for every dialog, on the window in the capture phase: Escape
// closes the open dialog wherever the focus is, also in the instant after
// the dialog appeared and before it took the focus.
function onWindowKey(e: KeyboardEvent) {
  if (e.key !== 'Escape' || e.isComposing) return;
  const top = openDialogs[openDialogs.length - 1];
  if (!top) return;
  e.stopPropagation();
  e.preventDefault();
  top.escape();
}

/** A modal dialog: labelled, keeps focus inside, Escape calls onEscape when given (wherever the focus is). */
export function Modal({
  title,
  onEscape,
  children,
  wide,
  testId,
}: {
  title: string;
  onEscape?: () => void;
  children: ComponentChildren;
  wide?: boolean;
  testId?: string;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const idRef = useRef(`dlg-${++seq}`);
  const escapeRef = useRef(onEscape);
  escapeRef.current = onEscape;
  // Listening starts as the dialog enters the page, before it is painted.
  useLayoutEffect(() => {
    const entry = { escape: () => escapeRef.current?.() };
    openDialogs.push(entry);
    if (openDialogs.length === 1) window.addEventListener('keydown', onWindowKey, true);
    return () => {
      openDialogs.splice(openDialogs.indexOf(entry), 1);
      if (openDialogs.length === 0) window.removeEventListener('keydown', onWindowKey, true);
    };
  }, []);
  useEffect(() => {
    const prev = document.activeElement as HTMLElement | null;
    const el = ref.current;
    // A marked control wins over the first one in document order.
    const first = el?.querySelector<HTMLElement>('[data-autofocus]') ?? el?.querySelector<HTMLElement>('input, textarea, select, button');
    first?.focus();
    return () => prev?.focus?.();
  }, []);
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== 'Tab' || !ref.current) return;
    const items = Array.from(
      ref.current.querySelectorAll<HTMLElement>('button, [href], input, select, textarea, summary, [tabindex]:not([tabindex="-1"])'),
    ).filter((x) => !x.hasAttribute('disabled') && x.offsetParent !== null);
    if (!items.length) return;
    const first = items[0];
    const last = items[items.length - 1];
    if (e.shiftKey && document.activeElement === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  };
  return (
    <div class="overlay" onKeyDown={onKey}>
      <div
        ref={ref}
        class={`dialog${wide ? ' dialog-wide' : ''}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={idRef.current}
        data-testid={testId}
      >
        <h2 id={idRef.current} class="dialog-title">{title}</h2>
        {children}
      </div>
    </div>
  );
}
