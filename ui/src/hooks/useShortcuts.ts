// The page's keyboard shortcuts: one listener on the window that calls the
// latest handler.
import { useEffect, useRef } from 'preact/hooks';

export function useShortcuts(handler: (e: KeyboardEvent) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => latest.current(e);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}
