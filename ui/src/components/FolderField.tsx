// The workspace field of the settings: a folder the program has checked. A
// folder that does not exist is refused with the program's message and never
// stored; the window's chooser or, in a browser, the program's folder browser
// picks one.
import { useState } from 'preact/hooks';
import type { Strings } from '../i18n';
import { storedSettingsApi, type StoredSettingsApi } from '../storedSettings';
import { hasNativeShell, selectFolder } from '../shell';
import { FolderBrowser } from './FolderBrowser';

interface Props {
  t: Strings;
  value: string;
  onChange: (folder: string) => void;
  client?: StoredSettingsApi;
}

export function FolderField({ t, value, onChange, client = storedSettingsApi }: Props) {
  const [draft, setDraft] = useState(value);
  const [error, setError] = useState('');
  const [checking, setChecking] = useState(false);
  const [browsing, setBrowsing] = useState(false);

  const commit = async (folder: string) => {
    const f = folder.trim();
    setDraft(f);
    if (f === value) {
      setError('');
      return;
    }
    setChecking(true);
    try {
      // The program checks the folder and keeps it; a refused one changes nothing.
      await client.save({ settings: { folderName: f } });
      setError('');
      onChange(f);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setChecking(false);
    }
  };

  const browse = async () => {
    if (!hasNativeShell()) {
      setBrowsing(true);
      return;
    }
    const picked = await selectFolder();
    if (picked) await commit(picked);
  };

  return (
    <div class="field">
      <label for="folderName">{t.workspace}</label>
      <div class="row">
        <input
          id="folderName"
          name="folderName"
          type="text"
          dir="ltr"
          placeholder={t.noWorkspace}
          value={draft}
          aria-invalid={!!error}
          aria-describedby="folder-error"
          onInput={(e) => setDraft((e.target as HTMLInputElement).value)}
          onBlur={() => void commit(draft)}
          onKeyDown={(e) => e.key === 'Enter' && void commit(draft)}
        />
        <button type="button" class="btn" onClick={() => void browse()}>
          {t.browse}
        </button>
        {value && (
          <button type="button" class="btn" onClick={() => void commit('')}>
            {t.clear}
          </button>
        )}
      </div>
      <p id="folder-error" class={`hint${error ? ' warn' : ''}`} role={error ? 'alert' : undefined}>
        {checking ? t.folderChecking : error}
      </p>
      {browsing && (
        <FolderBrowser
          t={t}
          start={draft || value}
          onCancel={() => setBrowsing(false)}
          onPick={(p) => {
            setBrowsing(false);
            void commit(p);
          }}
        />
      )}
    </div>
  );
}
