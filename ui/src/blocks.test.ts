import { describe, expect, it } from 'vitest';
import { splitBlocks } from './blocks';
import { renderMarkdown } from './markdown';

const ANSWER = [
  '# Plan',
  '',
  'First a paragraph with `code` and a [link](https://example.com).',
  '',
  '```python',
  'def f():',
  '',
  '    return 1',
  '```',
  '',
  '1. one',
  '2. two',
  '',
  '   still item two',
  '',
  '3. three',
  '',
  '- a',
  '',
  '      indented code in a list',
  '',
  '| a | b |',
  '|---|---|',
  '| 1 | 2 |',
  '',
  '~~~',
  '```',
  '',
  'not a fence end',
  '~~~',
  '',
  '> quoted',
  '',
  'The end.',
].join('\n');

const normalise = (html: string) => html.replace(/\s+/g, ' ').replace(/> </g, '><').trim();

describe('answer blocks', () => {
  it('gives the text back and never cuts inside a fence or before an indented line', () => {
    const blocks = splitBlocks(ANSWER);
    expect(blocks.join('')).toBe(ANSWER);
    for (const b of blocks) {
      const fences = b.split('\n').filter((l) => /^(```|~~~)/.test(l));
      // every fence opened in a block is closed in it (the ~~~ block holds a ``` line)
      expect(fences.length % 2 === 0 || b.includes('~~~'), b).toBe(true);
      expect(/^[ \t]/.test(b), b).toBe(false);
    }
    expect(blocks.some((b) => b.startsWith('```python') && b.includes('return 1'))).toBe(true);
    expect(blocks.some((b) => b.startsWith('~~~') && b.includes('not a fence end'))).toBe(true);
    expect(blocks.length).toBeGreaterThan(6);
  });

  it('renders block by block as the whole text renders', () => {
    const whole = normalise(renderMarkdown(ANSWER));
    const pieces = normalise(splitBlocks(ANSWER).map(renderMarkdown).join(''));
    // Loose and tight lists may differ in <p> wrapping only; the text and
    // structure (headings, code, tables, quotes, list numbers) must match.
    const strip = (h: string) => h.replace(/<\/?p>/g, '').replace(/<\/ol><ol start="\d+">/g, '').replace(/<\/ul><ul>/g, '');
    expect(strip(pieces)).toBe(strip(whole));
  });

  it('keeps the finished blocks of a growing answer unchanged', () => {
    let prev: string[] = [];
    for (let n = 1; n <= ANSWER.length; n += 7) {
      const blocks = splitBlocks(ANSWER.slice(0, n));
      // all blocks but the last (still open) one were already final
      for (let i = 0; i < prev.length - 1; i++) expect(blocks[i]).toBe(prev[i]);
      prev = blocks;
    }
  });
});
