import { describe, expect, it } from 'vitest';
import { renderMarkdown } from './markdown';

function dom(html: string): HTMLElement {
  const d = document.createElement('div');
  d.innerHTML = html;
  return d;
}

describe('renderMarkdown', () => {
  it('never turns model text into markup or script', () => {
    const cases = [
      '<script>alert(1)</script>',
      '<img src=x onerror=alert(1)>',
      'text <b onclick="x()">bold</b>',
      '[click](javascript:alert(1))',
      '![x](javascript:alert(1))',
      '<iframe src="https://e.org"></iframe>',
      '<a href="https://e.org" onmouseover="x()">a</a>',
    ];
    for (const md of cases) {
      const d = dom(renderMarkdown(md));
      expect(d.querySelector('script, iframe, [onerror], [onclick], [onmouseover], b')).toBeNull();
      for (const el of Array.from(d.querySelectorAll('[href], [src]'))) {
        expect(el.getAttribute('href') ?? el.getAttribute('src')).not.toMatch(/^javascript:/i);
      }
    }
    // raw HTML stays visible as text
    expect(dom(renderMarkdown('<b>hi</b>')).textContent).toContain('<b>hi</b>');
  });

  it('renders code blocks with highlighting and a copy button', () => {
    const d = dom(renderMarkdown('```python\ndef f():\n    return "<x>"\n```'));
    const block = d.querySelector('.code-block');
    expect(block).not.toBeNull();
    expect(block?.querySelector('.code-lang')?.textContent).toBe('python');
    expect(block?.querySelector('button[data-copy-code]')).not.toBeNull();
    expect(block?.querySelector('code .hljs-keyword')?.textContent).toBe('def');
    expect(block?.querySelector('code')?.textContent).toBe('def f():\n    return "<x>"');
  });

  it('keeps ordinary Markdown and safe links', () => {
    const d = dom(renderMarkdown('# T\n\n- **a**\n- [site](https://example.com)\n\n| x |\n|---|\n| 1 |'));
    expect(d.querySelector('h1')?.textContent).toBe('T');
    expect(d.querySelector('strong')?.textContent).toBe('a');
    const a = d.querySelector('a');
    expect(a?.getAttribute('href')).toBe('https://example.com');
    expect(a?.getAttribute('rel')).toContain('noopener');
    expect(d.querySelector('table td')?.textContent).toBe('1');
  });
});
