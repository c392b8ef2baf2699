// Signing in to a remote plugin (an MCP server behind OAuth): the program
// prepares the sign-in and answers the server's authorization address; the
// page opens it (a new tab in serve mode, the desktop browser in the
// window) and waits until the program has the tokens. The tokens never
// reach the page.
import { api } from './api';
import { openSignIn, prepareSignInTab } from './shell';

const POLL_MS = 1000;
const LIMIT_MS = 10 * 60 * 1000;

export class SignInTimeout extends Error {}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** Resolves once signed in; rejects with the reason otherwise. `onWaiting` runs when the browser has the address. */
export async function signInToPlugin(name: string, workspace: string, onWaiting?: () => void): Promise<void> {
  // A tab opened after the await would count as a pop-up; open it while the click is fresh.
  const tab = prepareSignInTab();
  let begun;
  try {
    begun = await api.pluginSignIn(name, workspace);
  } catch (e) {
    tab?.close();
    throw e;
  }
  if (!begun.ok || (!begun.signedIn && !begun.url)) {
    tab?.close();
    throw new Error(begun.error || 'the sign-in could not start');
  }
  if (begun.signedIn) {
    tab?.close();
    return;
  }
  openSignIn(begun.url!, tab);
  onWaiting?.();
  const started = Date.now();
  for (;;) {
    await sleep(POLL_MS);
    if (Date.now() - started > LIMIT_MS) throw new SignInTimeout();
    const s = await api.pluginSignInStatus(name).catch(() => null);
    if (s?.state === 'done') return;
    if (s?.state === 'failed') throw new Error(s.error || 'the sign-in failed');
  }
}
