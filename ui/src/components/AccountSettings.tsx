import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../api';
import { fill, type Strings } from '../i18n';
import { customModelActive, type PageSettings } from '../settings';
import { hasNativeShell, openExternal, openSignIn } from '../shell';
import type { UpdateInfo } from '../types';

interface Props {
  t: Strings;
  settings: PageSettings;
  onChange: (next: PageSettings) => void;
}

// A custom model whose base URL is this word chats through the ChatGPT account.
export const CODEX_BASE_URL = 'codex';
const CODEX_DEFAULT_MODEL = 'gpt-5';
// The sign-in waits at most 5 minutes for the browser.
const SIGN_IN_POLL_MS = 1500;
const SIGN_IN_LIMIT_MS = 5 * 60 * 1000;

export function usesChatGPT(s: PageSettings): boolean {
  return customModelActive(s) && s.customModel.baseUrl.trim() === CODEX_BASE_URL;
}

/** Sign-in with a ChatGPT account, and the update check. */
export function AccountSettings({ t, settings, onChange }: Props) {
  const [loggedIn, setLoggedIn] = useState<boolean | null>(null);
  const [waiting, setWaiting] = useState(false);
  const [error, setError] = useState('');
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [checking, setChecking] = useState(false);
  const poll = useRef<number | null>(null);
  // Why the sign-in cannot work here, or null while it can.
  const [missing, setMissing] = useState<string | null>(null);

  const stopPolling = () => {
    if (poll.current !== null) window.clearInterval(poll.current);
    poll.current = null;
    setWaiting(false);
  };

  useEffect(() => {
    api.openaiStatus().then(
      (r) => {
        setLoggedIn(r.loggedIn);
        if (r.available === false) setMissing(r.missing ?? '');
      },
      () => setLoggedIn(false),
    );
    return () => {
      if (poll.current !== null) window.clearInterval(poll.current);
    };
  }, []);

  const signIn = async () => {
    setError('');
    // A tab opened after the await would count as a pop-up; open it while the click is fresh.
    const tab = hasNativeShell() ? null : window.open('', '_blank');
    try {
      const r = await api.openaiLogin();
      openSignIn(r.url, tab);
    } catch (e) {
      tab?.close();
      setError(e instanceof Error ? e.message : String(e));
      return;
    }
    stopPolling();
    setWaiting(true);
    const started = Date.now();
    poll.current = window.setInterval(async () => {
      if (Date.now() - started > SIGN_IN_LIMIT_MS) return stopPolling();
      try {
        const r = await api.openaiStatus();
        if (r.loggedIn) {
          setLoggedIn(true);
          stopPolling();
        }
      } catch {
        /* try again on the next tick */
      }
    }, SIGN_IN_POLL_MS);
  };

  const signOut = async () => {
    stopPolling();
    try {
      await api.openaiLogout();
      setLoggedIn(false);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    }
  };

  const useChatGPT = () => {
    const c = settings.customModel;
    const model = c.baseUrl.trim() === CODEX_BASE_URL && c.model.trim() ? c.model : CODEX_DEFAULT_MODEL;
    onChange({
      ...settings,
      customModel: { ...c, enabled: true, baseUrl: CODEX_BASE_URL, apiKey: '', model, label: 'ChatGPT', supportsTools: false, useAgentEngine: false, agentEngineChosen: true },
    });
  };

  const checkUpdate = async () => {
    setChecking(true);
    try {
      setUpdate(await api.checkUpdate());
    } catch (e) {
      setUpdate({ currentVersion: '', latestVersion: '', updateNeeded: false, url: '', error: e instanceof Error ? e.message : String(e) });
    } finally {
      setChecking(false);
    }
  };

  const inUse = usesChatGPT(settings);
  const state = loggedIn ? t.chatgptSignedIn : waiting ? t.chatgptWaiting : t.chatgptSignedOut;

  return (
    <>
      <section class="settings-section" data-testid="account-settings">
        <h3>{t.chatgptAccount}</h3>
        <p class="hint">{t.chatgptIntro}</p>
        <p class={`account-state${loggedIn ? ' signed-in' : ''}`} role="status" data-testid="chatgpt-state">
          {loggedIn === null ? '…' : state}
        </p>
        <div class="row">
          {loggedIn ? (
            <button type="button" class="btn" onClick={signOut}>{t.chatgptSignOut}</button>
          ) : (
            <button type="button" class="btn btn-primary" onClick={signIn} disabled={loggedIn === null || missing !== null} aria-describedby={missing !== null ? 'chatgpt-missing' : undefined}>{t.chatgptSignIn}</button>
          )}
          {loggedIn && !inUse && (
            <button type="button" class="btn" onClick={useChatGPT}>{t.chatgptUse}</button>
          )}
        </div>
        {inUse && loggedIn && <p class="hint">{fill(t.chatgptInUse, { model: settings.customModel.model.trim() })}</p>}
        {inUse && loggedIn === false && <p class="hint warn">{t.chatgptNeedsSignIn}</p>}
        {!inUse && !loggedIn && <p class="hint">{t.chatgptModelsNote}</p>}
        {missing !== null && !loggedIn && <p class="hint warn" id="chatgpt-missing" data-testid="chatgpt-missing">{missing}</p>}
        {error && <p class="hint warn" role="alert">{error}</p>}
      </section>

      <section class="settings-section" data-testid="update-check">
        <h3>{t.updates}</h3>
        <div class="row">
          <button type="button" class="btn" onClick={checkUpdate} disabled={checking}>
            {checking ? t.checkingUpdates : t.checkUpdates}
          </button>
        </div>
        {update && (
          <p class={`hint${update.error || update.updateNeeded ? ' warn' : ''}`} data-testid="update-result">
            {update.error
              ? fill(t.updateFailed, { error: update.error })
              : update.updateNeeded
                ? fill(t.updateAvailable, { latest: update.latestVersion, current: update.currentVersion })
                : fill(t.upToDate, { current: update.currentVersion })}
          </p>
        )}
        {update?.url && (
          <p>
            <a
              href={update.url}
              target="_blank"
              rel="noopener noreferrer"
              onClick={(e) => {
                e.preventDefault();
                openExternal(update.url);
              }}
            >
              {t.updatePage}
            </a>
          </p>
        )}
      </section>
    </>
  );
}
