// Long conversations open on their most recent messages; earlier ones come
// in pages as the reader scrolls up. Opening a chat of hundreds of answers
// then lays out, highlights and keeps in memory only what is near its end.

export const RECENT_PAGE = 40;

/** Where a conversation of `total` messages starts showing when it opens. */
export function openingStart(total: number, page = RECENT_PAGE): number {
  return Math.max(0, total - page);
}

/** One page earlier than `start`. */
export function earlierStart(start: number, page = RECENT_PAGE): number {
  return Math.max(0, start - page);
}

/**
 * The first message shown. `kept` is the start recorded for the open
 * conversation (null when none is recorded yet); new messages at the end do
 * not move it, and a conversation that shrank below it opens afresh.
 */
export function shownStart(kept: number | null, total: number, page = RECENT_PAGE): number {
  if (kept === null || kept >= total) return openingStart(total, page);
  return kept;
}
