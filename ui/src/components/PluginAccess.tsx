import { useState } from 'preact/hooks';
import { api } from '../api';
import { fill, type Strings } from '../i18n';
import { accessHeaders } from '../pluginAccess';

interface Props {
  t: Strings;
  name: string;
  workspace: string;
  stored: string[]; // names of the headers kept now
  onDone: (message: string) => void;
  onClose: () => void;
}

/**
 * A remote plugin's static access: a bearer token and other headers, kept by
 * the program with the user's other secrets. Stored values are never shown
 * again, only their names.
 */
export function PluginAccess({ t, name, workspace, stored, onDone, onClose }: Props) {
  const [token, setToken] = useState('');
  const [lines, setLines] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  const send = async (headers: Record<string, string>, message: string) => {
    setBusy(true);
    try {
      await api.savePluginHeaders(name, workspace, headers);
      onDone(message);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };
  const submit = (e: Event) => {
    e.preventDefault();
    const built = accessHeaders(token, lines);
    if ('badLine' in built) return setError(fill(t.pluginHeaderLine, { line: built.badLine }));
    void send(built.headers, fill(t.pluginAccessSaved, { name }));
  };
  return (
    <form class="ext-editor plugin-access" data-testid="plugin-access" onSubmit={submit}>
      <h4>{fill(t.pluginAccessTitle, { name })}</h4>
      {stored.length > 0 && <p class="hint">{fill(t.pluginHeadersStored, { names: stored.join(', ') })}</p>}
      <label class="field">
        <span>{t.pluginToken}</span>
        <input name="pluginToken" type="password" dir="ltr" autocomplete="off" value={token} onInput={(e) => setToken((e.target as HTMLInputElement).value)} />
      </label>
      <label class="field">
        <span>{t.pluginHeaders}</span>
        <textarea name="pluginHeaders" dir="ltr" rows={2} spellcheck={false} placeholder="X-Api-Key: …" value={lines} onInput={(e) => setLines((e.target as HTMLTextAreaElement).value)} />
      </label>
      {error && <p class="hint error-text" role="alert">{error}</p>}
      <div class="row">
        <button type="submit" class="btn btn-primary" disabled={busy}>{t.save}</button>
        {stored.length > 0 && (
          <button type="button" class="btn" disabled={busy} onClick={() => void send({}, fill(t.pluginAccessForgotten, { name }))}>
            {t.pluginForgetAccess}
          </button>
        )}
        <button type="button" class="btn" onClick={onClose}>{t.cancel}</button>
      </div>
    </form>
  );
}
