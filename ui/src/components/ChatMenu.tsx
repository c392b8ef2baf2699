// The conversation menu in the top bar: export this conversation (Markdown or
// JSON), export all of them, import from a file.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../api';
import { countText, fill, type Strings } from '../i18n';
import { conversationJson, conversationMarkdown, exportName, historyJson, parseImport } from '../transfer';
import type { Conversation } from '../types';
import { Icon } from './Icon';

interface Props {
  t: Strings;
  active: Conversation | null;
  all: Conversation[];
  /** Adds the imported conversations; answers how many were new. */
  onImport: (list: Conversation[]) => number;
}

export function ChatMenu({ t, active, all, onImport }: Props) {
  const [open, setOpen] = useState(false);
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const fileRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  // Saved through the program into Downloads: the same in the window and in a browser.
  const save = async (name: string, content: string, mime: string) => {
    setOpen(false);
    try {
      const r = await api.download(name, content, mime, false);
      setNote({ ok: true, text: fill(t.exported, { path: r.path }) });
    } catch (e) {
      setNote({ ok: false, text: fill(t.exportFailed, { e: e instanceof Error ? e.message : String(e) }) });
    }
  };
  const importFile = async (file: File | undefined) => {
    if (!file) return;
    try {
      const added = onImport(parseImport(await file.text()));
      setNote({ ok: true, text: added ? countText(added, t.importedOne, t.importedMany) : t.importedNone });
    } catch (e) {
      setNote({ ok: false, text: fill(t.importFailed, { e: e instanceof Error ? e.message : String(e) }) });
    }
  };

  return (
    <div class="chat-menu" ref={root} onKeyDown={(e) => { if (e.key === 'Escape' && open) { e.stopPropagation(); setOpen(false); } }}>
      <button type="button" class="icon-btn" aria-label={t.chatMenu} title={t.chatMenu} aria-haspopup="menu" aria-expanded={open} onClick={() => { setNote(null); setOpen(!open); }}>
        <Icon name="more" size={18} />
      </button>
      {open && (
        <div class="menu" role="menu" aria-label={t.chatMenu}>
          <button type="button" role="menuitem" disabled={!active} onClick={() => active && save(exportName(active.title, 'md'), conversationMarkdown(active, { user: t.you, assistant: t.appName }), 'text/markdown')}>
            {t.exportMarkdown}
          </button>
          <button type="button" role="menuitem" disabled={!active} onClick={() => active && save(exportName(active.title, 'json'), conversationJson(active), 'application/json')}>
            {t.exportJson}
          </button>
          <button type="button" role="menuitem" disabled={!all.length} onClick={() => save('tarvik-conversations.json', historyJson(all), 'application/json')}>
            {t.exportAll}
          </button>
          <button type="button" role="menuitem" onClick={() => { setOpen(false); fileRef.current?.click(); }}>
            {t.importChats}
          </button>
        </div>
      )}
      <input
        ref={fileRef}
        type="file"
        accept=".json,application/json"
        hidden
        data-testid="import-file"
        onChange={(e) => {
          const input = e.target as HTMLInputElement;
          void importFile(input.files?.[0]).finally(() => (input.value = ''));
        }}
      />
      {note && (
        <div class={`menu-note ${note.ok ? 'ok' : 'err'}`} role={note.ok ? 'status' : 'alert'}>
          <bdi>{note.text}</bdi>
          <button type="button" class="icon-btn" aria-label={t.close} onClick={() => setNote(null)}><Icon name="x" size={12} /></button>
        </div>
      )}
    </div>
  );
}
