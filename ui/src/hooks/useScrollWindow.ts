// The message list's scrolling: it follows the end while the reader is
// there, and shows a long conversation's last messages with earlier pages
// brought in as the reader scrolls up (see recent.ts).
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { earlierStart, shownStart } from '../recent';
import type { Conversation } from '../types';

export interface ScrollWindow {
  scrollRef: { current: HTMLDivElement | null };
  earlierRef: { current: HTMLButtonElement | null };
  // index of the first message shown
  start: number;
  showEarlier: () => void;
  onScroll: (e: Event) => void;
  // follow the end again (a conversation opened or a message sent)
  stickToEnd: () => void;
}

export function useScrollWindow(active: Conversation | null, activeId: string | null): ScrollWindow {
  const scrollRef = useRef<HTMLDivElement>(null);
  const stickRef = useRef(true);
  // Where the open conversation starts showing, and the distance from the
  // bottom to hold while earlier messages come in.
  const [shown, setShown] = useState<{ id: string | null; start: number }>({ id: null, start: 0 });
  const holdFromBottom = useRef<number | null>(null);
  const earlierRef = useRef<HTMLButtonElement>(null);

  // Keep the view at the end while the reader is there: at most once a
  // frame, when the browser lays the page out anyway, not on every update.
  const followFrame = useRef(0);
  const lastTop = useRef(0);
  // The end of the view as of the last frame: a reader still there when
  // more text came (a scroll that landed just before it) is at the end too.
  const lastEnd = useRef(Infinity);
  const followEnd = () => {
    if (followFrame.current) return;
    followFrame.current = requestAnimationFrame(() => {
      followFrame.current = 0;
      const el = scrollRef.current;
      if (!el) return;
      if (!stickRef.current && el.scrollTop >= lastEnd.current - 2) stickRef.current = true;
      if (stickRef.current) el.scrollTop = el.scrollHeight;
      lastTop.current = el.scrollTop;
      lastEnd.current = el.scrollHeight - el.clientHeight;
    });
  };
  useEffect(followEnd, [active?.messages, activeId]);
  useEffect(() => () => cancelAnimationFrame(followFrame.current), []);

  const total = active?.messages.length ?? 0;
  const start = shownStart(shown.id === activeId ? shown.start : null, total);
  // Recorded, so that messages added later do not move it.
  useEffect(() => {
    if (activeId && total > 0 && (shown.id !== activeId || shown.start !== start)) setShown({ id: activeId, start });
  }, [activeId, total, start]);
  const showEarlier = useCallback(() => {
    const el = scrollRef.current;
    if (el) holdFromBottom.current = el.scrollHeight - el.scrollTop;
    setShown({ id: activeId, start: earlierStart(start) });
  }, [activeId, start]);
  // The messages being read stay where they were on screen.
  useLayoutEffect(() => {
    const el = scrollRef.current;
    if (el && holdFromBottom.current !== null) el.scrollTop = el.scrollHeight - holdFromBottom.current;
    holdFromBottom.current = null;
  }, [start]);
  // Scrolling up near the top brings the previous page in; not while the
  // view follows the end (a conversation that just opened), nor when the
  // button came into view by taking the focus (it waits to be pressed).
  useEffect(() => {
    const el = earlierRef.current;
    const root = scrollRef.current;
    if (!el || !root || typeof IntersectionObserver === 'undefined') return;
    const io = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting) && !stickRef.current && document.activeElement !== el) showEarlier();
      },
      { root, rootMargin: '300px 0px 0px 0px' },
    );
    io.observe(el);
    return () => io.disconnect();
  }, [showEarlier]);

  const onScroll = (e: Event) => {
    // Following stops only when the reader moves up, away from the end; a
    // view left behind by growing text still follows.
    const el = e.currentTarget as HTMLDivElement;
    const top = el.scrollTop;
    if (el.scrollHeight - top - el.clientHeight < 80) stickRef.current = true;
    else if (top < lastTop.current - 1) stickRef.current = false;
    lastTop.current = top;
  };
  const stickToEnd = () => {
    stickRef.current = true;
  };

  return { scrollRef, earlierRef, start, showEarlier, onScroll, stickToEnd };
}
