// A folder browser served by the program, for serve mode where the window's
// folder chooser is missing: folders only, below the user's home.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import type { Strings } from '../i18n';
import { Icon } from './Icon';
import { Modal } from './Modal';

interface Listing {
  path: string;
  parent: string;
  folders: string[];
}

export function FolderBrowser({ t, start, onPick, onCancel }: { t: Strings; start: string; onPick: (path: string) => void; onCancel: () => void }) {
  const [listing, setListing] = useState<Listing | null>(null);
  const [error, setError] = useState('');
  const [loading, setLoading] = useState(false);
  const [naming, setNaming] = useState<string | null>(null);
  const make = async () => {
    if (!listing || naming === null || !naming.trim()) return;
    try {
      const r = await api.makeFolder(listing.path, naming);
      setNaming(null);
      await open(r.path);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    }
  };

  const open = async (path: string, fallBackHome = false) => {
    setLoading(true);
    setError('');
    try {
      const r = await api.folders(path);
      setListing({ path: r.path, parent: r.parent, folders: r.folders ?? [] });
    } catch (e) {
      // A start folder outside home or gone: begin at home instead.
      if (fallBackHome && path) return open('', false);
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setLoading(false);
    }
  };
  useEffect(() => {
    void open(start.trim(), true);
  }, []);

  const join = (base: string, name: string) => (base.endsWith('/') ? base + name : `${base}/${name}`);

  return (
    <Modal title={t.chooseFolder} onEscape={onCancel} testId="folder-browser">
      <p class="folder-path" dir="ltr">
        <bdi>{listing?.path ?? ''}</bdi>
      </p>
      {error && (
        <p class="hint warn" role="alert">
          {error}
        </p>
      )}
      <ul class="folder-list tarvik-scroll" aria-busy={loading}>
        {listing?.parent && (
          <li>
            <button type="button" class="folder-item" onClick={() => void open(listing.parent)}>
              <Icon name="folder" size={14} /> {t.up}
            </button>
          </li>
        )}
        {listing?.folders.map((name) => (
          <li key={name}>
            <button type="button" class="folder-item" dir="auto" onClick={() => void open(join(listing.path, name))}>
              <Icon name="folder" size={14} /> <bdi>{name}</bdi>
            </button>
          </li>
        ))}
        {listing && listing.folders.length === 0 && <li class="hint">{t.noFolders}</li>}
      </ul>
      {naming !== null && (
        <form class="row new-folder" onSubmit={(e) => { e.preventDefault(); void make(); }}>
          <input
            class="input"
            name="newFolderName"
            aria-label={t.newFolderName}
            dir="auto"
            value={naming}
            ref={(el) => el?.focus()}
            onInput={(e) => setNaming((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => { if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); setNaming(null); } }}
          />
          <button type="submit" class="btn btn-small" disabled={!naming.trim()}>{t.makeFolder}</button>
        </form>
      )}
      <div class="dialog-actions">
        <button type="button" class="btn" disabled={!listing || naming !== null} onClick={() => setNaming('')}>
          {t.newFolder}
        </button>
        <button type="button" class="btn" onClick={onCancel}>
          {t.cancel}
        </button>
        <button type="button" class="btn btn-primary" disabled={!listing} onClick={() => listing && onPick(listing.path)}>
          {t.chooseThis}
        </button>
      </div>
    </Modal>
  );
}
