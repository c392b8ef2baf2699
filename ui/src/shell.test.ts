import { describe, expect, it, vi } from 'vitest';
import { openSignIn } from './shell';

// The prepared tab shares the page's origin until it navigates.
const tab = () => ({ close: vi.fn(), opener: {} as unknown, location: { href: 'about:blank' } }) as unknown as Window & { close: ReturnType<typeof vi.fn> };

describe('openSignIn', () => {
  it('sends the prepared tab to a web address, cut off from this page', () => {
    const t = tab();
    openSignIn('https://auth.example/authorize?x=1', t);
    expect(t.location.href).toBe('https://auth.example/authorize?x=1');
    expect(t.opener).toBeNull();
    expect(t.close).not.toHaveBeenCalled();
  });

  it.each(['javascript:alert(document.cookie)', ' data:text/html,<script>1</script>', 'file:///etc/passwd'])('closes the tab instead of opening %j', (url) => {
    const t = tab();
    openSignIn(url, t);
    expect(t.location.href).toBe('about:blank');
    expect(t.close).toHaveBeenCalled();
  });
});
