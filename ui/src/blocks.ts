// Splits Markdown into top-level blocks that render on their own, so a
// streamed answer redoes only its last, still open block: the finished ones
// keep their HTML (and their nodes) however long the answer grows.
//
// A block ends at a blank line outside a code fence when the next line
// starts at the margin: an indented line after a blank line still belongs to
// the list item or code block before it.

const FENCE = /^ {0,3}(`{3,}|~{3,})/;

/** The blocks of `text`, in order; joined they give `text` back. */
export function splitBlocks(text: string): string[] {
  const out: string[] = [];
  let start = 0;
  let fence = ''; // the open fence's marker, or '' outside one
  let pos = 0;
  let blankBefore = false;
  while (pos < text.length) {
    const nl = text.indexOf('\n', pos);
    const end = nl < 0 ? text.length : nl + 1;
    const line = text.slice(pos, nl < 0 ? text.length : nl);
    if (blankBefore && !fence && pos > start && line.trim() !== '' && !/^[ \t]/.test(line)) {
      out.push(text.slice(start, pos));
      start = pos;
    }
    const m = FENCE.exec(line);
    if (m) {
      const marker = m[1];
      if (!fence) fence = marker;
      else if (marker[0] === fence[0] && marker.length >= fence.length && line.trim() === marker) fence = '';
    }
    blankBefore = line.trim() === '';
    pos = end;
  }
  if (start < text.length) out.push(text.slice(start));
  return out;
}
