import { Component } from 'preact';
import { useMemo } from 'preact/hooks';
import { splitBlocks } from '../blocks';
import { renderMarkdown } from '../markdown';
import { openExternal } from '../shell';
import type { Strings } from '../i18n';

export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // Clipboard API refused (plain http or no permission): old-style copy.
    const ta = document.createElement('textarea');
    ta.value = text;
    ta.setAttribute('readonly', '');
    ta.style.position = 'fixed';
    ta.style.opacity = '0';
    document.body.appendChild(ta);
    ta.select();
    let ok = false;
    try {
      ok = document.execCommand('copy');
    } catch {
      ok = false;
    }
    ta.remove();
    return ok;
  }
}

/** Click handling for rendered Markdown: copy buttons and outside links. */
export function markdownClick(e: MouseEvent, t: Strings): void {
  const target = e.target as HTMLElement | null;
  if (!target) return;
  const btn = target.closest('button[data-copy-code]') as HTMLButtonElement | null;
  if (btn) {
    const code = btn.closest('.code-block')?.querySelector('code');
    if (code) {
      void copyText(code.textContent ?? '').then((ok) => {
        if (!ok) return;
        btn.textContent = t.copied;
        setTimeout(() => (btn.textContent = t.copy), 1500);
      });
    }
    return;
  }
  const a = target.closest('a[href]') as HTMLAnchorElement | null;
  if (a) {
    e.preventDefault();
    openExternal(a.getAttribute('href') ?? '');
  }
}

/** One block of the answer: converted once, and redrawn only when its text changes. */
class MdBlock extends Component<{ text: string; copy: string }> {
  private html = '';
  private made: { text: string; copy: string } | null = null;
  shouldComponentUpdate(next: { text: string; copy: string }) {
    return next.text !== this.props.text || next.copy !== this.props.copy;
  }
  render() {
    const { text, copy } = this.props;
    if (!this.made || this.made.text !== text || this.made.copy !== copy) {
      this.html = renderMarkdown(text).replaceAll('>Copy</button>', `>${copy}</button>`);
      this.made = { text, copy };
    }
    return <div class="md-block" dangerouslySetInnerHTML={{ __html: this.html }} />;
  }
}

/**
 * Model text as Markdown. A streamed answer grows at its end: its finished
 * blocks keep their nodes and only the last one is converted again.
 */
export function Markdown({ text, t }: { text: string; t: Strings }) {
  const blocks = useMemo(() => splitBlocks(text), [text]);
  return (
    <div class="md" dir="auto" onClick={(e) => markdownClick(e as unknown as MouseEvent, t)}>
      {blocks.map((b, i) => (
        <MdBlock key={i} text={b} copy={t.copy} />
      ))}
    </div>
  );
}
