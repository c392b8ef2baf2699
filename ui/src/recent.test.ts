import { describe, expect, it } from 'vitest';
import { earlierStart, openingStart, shownStart } from './recent';

describe('recent messages window', () => {
  it.each([
    // total, page, opening start
    [0, 40, 0],
    [39, 40, 0],
    [40, 40, 0],
    [41, 40, 1],
    [600, 40, 560],
  ])('a conversation of %i messages (page %i) opens at %i', (total, page, start) => {
    expect(openingStart(total, page)).toBe(start);
  });

  it('pages back to the first message and no further', () => {
    expect(earlierStart(560)).toBe(520);
    expect(earlierStart(25)).toBe(0);
    expect(earlierStart(0)).toBe(0);
  });

  it('keeps its start while messages are added, and opens afresh when the conversation shrank below it', () => {
    expect(shownStart(null, 100)).toBe(60);
    expect(shownStart(60, 104)).toBe(60); // a new exchange does not move it
    expect(shownStart(20, 104)).toBe(20); // pages shown stay shown
    expect(shownStart(60, 60)).toBe(20); // everything from the start was removed
    expect(shownStart(60, 10)).toBe(0);
  });
});
