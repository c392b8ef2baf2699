import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { fill, type Strings } from '../i18n';
import { shortcutLabel, withShortcut } from '../shortcuts';
import type { Attachment } from '../types';
import { formatBytes } from './Message';
import { Icon } from './Icon';

const MAX_ATTACHMENT = 1024 * 1024;

interface Props {
  t: Strings;
  busy: boolean;
  disabled: boolean;
  onSend: (text: string, attachments: Attachment[]) => void;
  onStop: () => void;
  onVoice: () => void;
  // A message that failed to start comes back to be sent again.
  restore?: { text: string; attachments: Attachment[] } | null;
  // the model switcher, shown in the composer's row
  switcher?: ComponentChildren;
}

/** Files out of a drop or a paste. */
function filesOf(data: DataTransfer | null): File[] {
  return data ? Array.from(data.files ?? []) : [];
}

function readText(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result ?? ''));
    r.onerror = () => reject(r.error);
    r.readAsText(file);
  });
}

export function Composer({ t, busy, disabled, onSend, onStop, onVoice, restore, switcher }: Props) {
  const [text, setText] = useState('');
  const [files, setFiles] = useState<Attachment[]>([]);
  const [notes, setNotes] = useState<string[]>([]);
  const [dragging, setDragging] = useState(false);
  useEffect(() => {
    if (!restore) return;
    setText(restore.text);
    setFiles(restore.attachments);
  }, [restore]);
  const ref = useRef<HTMLTextAreaElement>(null);
  const fileRef = useRef<HTMLInputElement>(null);

  // The shortcut keeps its left-to-right order inside a Persian hint.
  const [hintBefore, hintAfter = ''] = t.composerHint.split('{shortcuts}');
  const canSend = !busy && !disabled && (text.trim() !== '' || files.length > 0);
  const send = () => {
    if (!canSend) return;
    onSend(text, files);
    setText('');
    setFiles([]);
    setNotes([]);
    if (ref.current) ref.current.style.height = '';
  };
  const grow = () => {
    const el = ref.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = Math.min(el.scrollHeight, 240) + 'px';
  };
  const addFiles = async (list: FileList | File[] | null) => {
    if (!list) return;
    const added: Attachment[] = [];
    const skipped: string[] = [];
    for (const f of Array.from(list)) {
      if (f.size > MAX_ATTACHMENT) {
        skipped.push(fill(t.attachTooLarge, { name: f.name }));
        continue;
      }
      try {
        added.push({ name: f.name, type: f.type || 'text/plain', size: f.size, content: await readText(f) });
      } catch {
        skipped.push(fill(t.attachUnreadable, { name: f.name }));
      }
    }
    setFiles((prev) => [...prev, ...added]);
    setNotes(skipped);
  };

  return (
    <form
      class={`composer${dragging ? ' dragging' : ''}`}
      onSubmit={(e) => {
        e.preventDefault();
        send();
      }}
      onDragOver={(e) => {
        if (!e.dataTransfer?.types.includes('Files')) return;
        e.preventDefault();
        setDragging(true);
      }}
      onDragLeave={(e) => {
        if (!(e.currentTarget as HTMLElement).contains(e.relatedTarget as Node | null)) setDragging(false);
      }}
      onDrop={(e) => {
        const dropped = filesOf(e.dataTransfer);
        setDragging(false);
        if (!dropped.length) return;
        e.preventDefault();
        void addFiles(dropped);
      }}
    >
      {dragging && <div class="drop-hint" aria-hidden="true">{t.dropFiles}</div>}
      {notes.length > 0 && (
        <ul class="attach-notes" role="alert">
          {notes.map((n, i) => <li key={i}>{n}</li>)}
        </ul>
      )}
      {files.length > 0 && (
        <ul class="attach-list pending">
          {files.map((f, i) => (
            <li key={i} class="attach-chip">
              <Icon name="clip" size={13} /> <bdi>{f.name}</bdi> <span class="muted">{formatBytes(f.size)}</span>
              <button type="button" class="icon-btn" aria-label={`${t.removeAttachment}: ${f.name}`} onClick={() => setFiles(files.filter((_, j) => j !== i))}><Icon name="x" size={12} /></button>
            </li>
          ))}
        </ul>
      )}
      <div class="composer-row">
        <button type="button" class="icon-btn attach" aria-label={t.attach} title={t.attach} onClick={() => fileRef.current?.click()}><Icon name="clip" size={18} /></button>
        <button type="button" class="icon-btn voice-open" aria-label={t.voiceMode} title={t.voiceMode} disabled={busy || disabled} onClick={onVoice}><Icon name="voice" size={18} /></button>
        <input ref={fileRef} type="file" multiple hidden onChange={(e) => { void addFiles((e.target as HTMLInputElement).files); (e.target as HTMLInputElement).value = ''; }} />
        <textarea
          ref={ref}
          class="input tarvik-scroll"
          rows={1}
          dir="auto"
          value={text}
          placeholder={t.messagePlaceholder}
          aria-label={t.messageLabel}
          aria-describedby="composer-hint"
          onInput={(e) => {
            setText((e.target as HTMLTextAreaElement).value);
            grow();
          }}
          onPaste={(e) => {
            // Pasted files attach; pasted text goes in as usual.
            const pasted = filesOf(e.clipboardData);
            if (!pasted.length) return;
            e.preventDefault();
            void addFiles(pasted);
          }}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
              e.preventDefault();
              send();
            }
          }}
        />
        {busy ? (
          <button type="button" class="send stop" onClick={onStop} aria-label={t.stop} title={withShortcut(t.stop, 'stop')}><Icon name="stop" size={14} /></button>
        ) : (
          <button type="submit" class="send" disabled={!canSend} aria-label={t.send} title={t.send}><Icon name="send" size={18} /></button>
        )}
      </div>
      <div class="composer-foot">
        {switcher}
        <p class="hint composer-hint" id="composer-hint">{hintBefore}<bdi dir="ltr">{shortcutLabel('showShortcuts')}</bdi>{hintAfter}</p>
      </div>
    </form>
  );
}
