import { useState } from 'preact/hooks';
import type { Strings } from '../i18n';
import { shortcutLabel, withShortcut } from '../shortcuts';
import type { Conversation } from '../types';
import { Icon } from './Icon';

interface Props {
  t: Strings;
  conversations: Conversation[];
  activeId: string | null;
  busyIds: readonly string[];
  open: boolean;
  onSelect: (id: string) => void;
  onNew: () => void;
  onRename: (id: string, title: string) => void;
  onDelete: (id: string) => void;
  onSettings: () => void;
  onShortcuts?: () => void;
}

export function Logo() {
  return (
    <svg class="logo" viewBox="0 0 32 32" width="28" height="28" aria-hidden="true">
      <defs>
        <linearGradient id="lg" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stop-color="var(--accent)" />
          <stop offset="1" stop-color="var(--accent-2)" />
        </linearGradient>
      </defs>
      <rect x="1" y="1" width="30" height="30" rx="9" fill="url(#lg)" />
      <path d="M9 10h14M16 10v13" stroke="var(--accent-text)" stroke-width="3.2" stroke-linecap="round" fill="none" />
    </svg>
  );
}

function Item({ c, active, busy, t, onSelect, onRename, onDelete }: {
  c: Conversation; active: boolean; busy: boolean; t: Strings;
  onSelect: () => void; onRename: (title: string) => void; onDelete: () => void;
}) {
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(c.title);
  const title = c.title || t.newChat;
  if (editing) {
    const commit = () => {
      setEditing(false);
      if (draft.trim() && draft.trim() !== c.title) onRename(draft.trim());
    };
    return (
      <li class="conv editing">
        <input
          class="conv-rename"
          aria-label={t.conversationTitle}
          value={draft}
          dir="auto"
          ref={(el) => el?.focus()}
          onInput={(e) => setDraft((e.target as HTMLInputElement).value)}
          onBlur={commit}
          onKeyDown={(e) => {
            if (e.key === 'Enter') commit();
            if (e.key === 'Escape') { e.stopPropagation(); setEditing(false); setDraft(c.title); }
          }}
        />
      </li>
    );
  }
  return (
    <li class={`conv${active ? ' active' : ''}`}>
      <button type="button" class="conv-open" aria-current={active ? 'page' : undefined} onClick={onSelect} title={title} dir="auto">
        {busy && <span class="dot" aria-hidden="true" />}
        <span class="conv-title"><bdi>{title}</bdi></span>
      </button>
      <span class="conv-actions">
        <button type="button" class="icon-btn" aria-label={`${t.rename}: ${title}`} title={t.rename} onClick={() => { setDraft(c.title); setEditing(true); }}><Icon name="edit" size={14} /></button>
        <button type="button" class="icon-btn" aria-label={`${t.delete}: ${title}`} title={t.delete} onClick={() => { if (confirm(t.confirmDelete)) onDelete(); }}><Icon name="trash" size={14} /></button>
      </span>
    </li>
  );
}

export function Sidebar(p: Props) {
  const [query, setQuery] = useState('');
  const q = query.trim().toLowerCase();
  const list = p.conversations
    .filter((c) => !q || (c.title || '').toLowerCase().includes(q) || c.messages.some((m) => m.content.toLowerCase().includes(q)))
    .sort((a, b) => b.updatedAt - a.updatedAt);
  return (
    <aside class={`sidebar${p.open ? '' : ' collapsed'}`} aria-label={p.t.mainNav}>
      <div class="brand">
        <Logo />
        <span class="brand-name">Tarvik Ai</span>
      </div>
      <button type="button" class="btn btn-primary new-chat" onClick={p.onNew} title={withShortcut(p.t.newChat, 'newChat')}>
        <Icon name="plus" /> {p.t.newChat} <kbd class="key-hint" dir="ltr" aria-hidden="true">{shortcutLabel('newChat')}</kbd>
      </button>
      <input class="search" type="search" placeholder={`${p.t.searchChats} (${shortcutLabel('searchChats')})`} aria-label={p.t.searchChats} value={query} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
      <nav class="conv-nav tarvik-scroll">
        <ul class="conv-list">
          {list.map((c) => (
            <Item
              key={c.id}
              c={c}
              t={p.t}
              active={c.id === p.activeId}
              busy={p.busyIds.includes(c.id)}
              onSelect={() => p.onSelect(c.id)}
              onRename={(title) => p.onRename(c.id, title)}
              onDelete={() => p.onDelete(c.id)}
            />
          ))}
        </ul>
        {list.length === 0 && <p class="hint empty">{q ? p.t.noMatches : p.t.noChats}</p>}
      </nav>
      <div class="sidebar-foot">
        <button type="button" class="btn settings-btn" onClick={p.onSettings} title={withShortcut(p.t.settings, 'openSettings')}>
          <Icon name="gear" /> {p.t.settings} <kbd class="key-hint" dir="ltr" aria-hidden="true">{shortcutLabel('openSettings')}</kbd>
        </button>
        {p.onShortcuts && (
          <button type="button" class="icon-btn shortcuts-btn" onClick={p.onShortcuts} aria-label={p.t.shortcuts} title={withShortcut(p.t.shortcuts, 'showShortcuts')}>
            <Icon name="keyboard" />
          </button>
        )}
      </div>
    </aside>
  );
}
