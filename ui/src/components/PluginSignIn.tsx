import { useState } from 'preact/hooks';
import { fill, type Strings } from '../i18n';
import { SignInTimeout, signInToPlugin } from '../pluginSignIn';

interface Props {
  t: Strings;
  name: string;
  workspace: string;
  // the button names the server (a note inside an answer) or not (the plugin's own card)
  named?: boolean;
  onSignedIn?: () => void;
}

/** The "Sign in" action of a remote plugin, on its card and on a turn's note that it needs one. */
export function PluginSignIn({ t, name, workspace, named, onSignedIn }: Props) {
  const [state, setState] = useState<{ kind: 'idle' | 'starting' | 'waiting' | 'done' } | { kind: 'failed'; error: string }>({ kind: 'idle' });
  const go = async () => {
    setState({ kind: 'starting' });
    try {
      await signInToPlugin(name, workspace, () => setState({ kind: 'waiting' }));
      setState({ kind: 'done' });
      onSignedIn?.();
    } catch (e) {
      const error = e instanceof SignInTimeout ? t.pluginSignInTimeout : e instanceof Error ? e.message : String(e);
      setState({ kind: 'failed', error });
    }
  };
  const busy = state.kind === 'starting' || state.kind === 'waiting';
  return (
    <div class="plugin-signin" data-testid="plugin-signin">
      {state.kind !== 'done' && (
        <button type="button" class="btn btn-small btn-primary" disabled={busy} aria-label={fill(t.pluginSignInTo, { name })} onClick={go}>
          {named ? fill(t.pluginSignInTo, { name }) : t.pluginSignIn}
        </button>
      )}
      {state.kind === 'waiting' && <p class="hint" role="status">{t.pluginSigningIn}</p>}
      {state.kind === 'done' && <p class="hint ok-text" role="status">{fill(t.pluginSignedIn, { name })}</p>}
      {state.kind === 'failed' && <p class="hint error-text" role="alert">{fill(t.pluginSignInFailed, { name, error: state.error })}</p>}
    </div>
  );
}
