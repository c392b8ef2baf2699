import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api } from './api';
import { approvalPreview, recordAnswer } from './agent';
import { ApprovalDialog, WorkspaceDialog } from './components/Prompts';
import { Composer } from './components/Composer';
import { MessageView } from './components/Message';
import { SettingsDialog } from './components/SettingsDialog';
import { VoicePanel } from './components/VoicePanel';
import { Logo, Sidebar } from './components/Sidebar';
import { Icon } from './components/Icon';
import { applyEvents, finishMessage, newTurnView, type TurnView } from './events';
import { parseHistory, serializeHistory } from './history';
import { strings } from './i18n';
import { buildChatRequest } from './request';
import { applyDocumentSettings, customModelActive, loadSettings, randomId, saveSettings, type PageSettings } from './settings';
import { selectFolder } from './shell';
import { Turn } from './turn';
import type { Attachment, ChatMessage, Conversation, ModelTier, SessionEvent } from './types';

interface Running {
  convId: string;
  msgId: string;
  turn: Turn;
  view: TurnView;
}

function draftTitle(text: string): string {
  const s = text.replace(/\s+/g, ' ').trim();
  return s.length > 40 ? s.slice(0, 40) + '…' : s;
}

export function App() {
  const [settings, setSettingsState] = useState<PageSettings>(() => loadSettings());
  const [conversations, setConversations] = useState<Conversation[]>([]);
  const [activeId, setActiveId] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [tiers, setTiers] = useState<ModelTier[] | null>([]);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [voiceOpen, setVoiceOpen] = useState(false);
  const [sidebarOpen, setSidebarOpen] = useState(true);
  const [running, setRunning] = useState<Running | null>(null);
  const runningRef = useRef<Running | null>(null);
  const settingsRef = useRef(settings);
  const scrollRef = useRef<HTMLDivElement>(null);
  const stickRef = useRef(true);
  const t = strings(settings.language);

  useEffect(() => applyDocumentSettings(settings), [settings.theme, settings.language]);

  const setSettings = useCallback((next: PageSettings) => {
    settingsRef.current = next;
    saveSettings(next);
    applyDocumentSettings(next);
    setSettingsState(next);
  }, []);

  // Start: restore the history, load the tier list.
  useEffect(() => {
    api
      .loadHistory()
      .then((r) => {
        const h = parseHistory(r.data);
        setConversations(h.conversations);
        setActiveId(h.activeId);
      })
      .catch(() => undefined)
      .finally(() => setLoaded(true));
    api
      .models()
      .then((r) => setTiers(r.models ?? []))
      .catch(() => setTiers(null));
  }, []);

  // Save the history a moment after it changes (streams change it often).
  // A finished answer is saved at once: the window may close right after it.
  // Saves go one after another: an older one still on its way must not land
  // after a newer one and bring back a half-streamed answer.
  const saveNow = useRef(false);
  const saveChain = useRef<Promise<unknown>>(Promise.resolve());
  useEffect(() => {
    if (!loaded) return;
    const delay = saveNow.current ? 0 : running ? 1500 : 400;
    saveNow.current = false;
    const id = setTimeout(() => {
      const data = serializeHistory({ conversations, activeId });
      saveChain.current = saveChain.current.then(() => api.saveHistory(data)).catch(() => undefined);
    }, delay);
    return () => clearTimeout(id);
  }, [conversations, activeId, loaded]);

  useEffect(() => () => runningRef.current?.turn.detach(), []);

  const active = conversations.find((c) => c.id === activeId) ?? null;

  // Keep the view at the bottom while the user has not scrolled up.
  useEffect(() => {
    const el = scrollRef.current;
    if (el && stickRef.current) el.scrollTop = el.scrollHeight;
  }, [active?.messages, activeId]);

  const updateMessage = (convId: string, msgId: string, fn: (m: ChatMessage) => ChatMessage) => {
    setConversations((cs) =>
      cs.map((c) =>
        c.id !== convId ? c : { ...c, updatedAt: Date.now(), messages: c.messages.map((m) => (m.id === msgId ? fn(m) : m)) },
      ),
    );
  };

  const learn = (events: SessionEvent[]) => {
    const s = settingsRef.current;
    const learned = events
      .filter((e) => e.event === 'memory')
      .map((e) => String((e.data as { text?: unknown })?.text ?? '').trim())
      .filter((x) => x && !s.memories.includes(x));
    if (learned.length && s.memorize) setSettings({ ...s, memories: [...s.memories, ...learned] });
  };

  const nameConversation = (convId: string, userText: string, aiText: string) => {
    api
      .title(userText, aiText)
      .then((r) => {
        const title = (r.title ?? '').trim();
        if (!title) return;
        setConversations((cs) => cs.map((c) => (c.id === convId && !c.titled ? { ...c, title, titled: true } : c)));
      })
      .catch(() => undefined);
  };

  const send = (text: string, attachments: Attachment[]) => {
    if (runningRef.current) return;
    const now = Date.now();
    const userMsg: ChatMessage = { id: randomId('m'), role: 'user', content: text, createdAt: now };
    if (attachments.length) userMsg.attachments = attachments;
    const answer: ChatMessage = { id: randomId('m'), role: 'assistant', content: '', streaming: true, createdAt: now };
    let conv = active;
    if (!conv) {
      conv = { id: randomId('c'), title: draftTitle(text || attachments[0]?.name || ''), createdAt: now, updatedAt: now, messages: [] };
    }
    const history = [...conv.messages, userMsg];
    const next: Conversation = { ...conv, updatedAt: now, messages: [...history, answer] };
    const convId = next.id;
    setConversations((cs) => (cs.some((c) => c.id === convId) ? cs.map((c) => (c.id === convId ? next : c)) : [next, ...cs]));
    setActiveId(convId);
    stickRef.current = true;

    const body = buildChatRequest(settingsRef.current, convId, history, answer.id);
    const firstTurn = !conv.titled && conv.messages.length === 0;
    const turn = new Turn(api, {
      onEvents: (events) => {
        const r = runningRef.current;
        if (!r || r.turn !== turn) return;
        r.view = applyEvents(r.view, events);
        const msg = r.view.message;
        updateMessage(convId, answer.id, () => msg);
        setRunning({ ...r });
        learn(events);
      },
      onEnd: () => {
        const r = runningRef.current;
        if (!r || r.turn !== turn) return;
        const msg = finishMessage(r.view.message);
        saveNow.current = true;
        updateMessage(convId, answer.id, () => msg);
        runningRef.current = null;
        setRunning(null);
        if (firstTurn && (msg.content.trim() || !msg.error)) nameConversation(convId, text, msg.content);
      },
    });
    const r: Running = { convId, msgId: answer.id, turn, view: newTurnView(answer) };
    runningRef.current = r;
    setRunning(r);
    void turn.run(body);
  };

  const stop = () => {
    const r = runningRef.current;
    if (!r) return;
    r.view = { ...r.view, message: { ...r.view.message, canceled: true } };
    updateMessage(r.convId, r.msgId, () => r.view.message);
    void r.turn.stop();
  };

  // Escape stops the running answer (dialogs handle their own Escape first).
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && runningRef.current && !document.querySelector('.overlay')) {
        e.preventDefault();
        stop();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const clearPending = () => {
    const r = runningRef.current;
    if (!r) return null;
    r.view = { ...r.view, pending: null };
    setRunning({ ...r });
    return r;
  };
  // The id of the request being answered, read before the dialog is cleared.
  const pendingId = () => runningRef.current?.view.pending?.id ?? '';
  const answerPermission = (ok: boolean) => {
    const id = pendingId();
    const r = clearPending();
    if (r) api.approve(r.turn.reqId, id, ok).catch(() => undefined);
  };
  const answerWorkspace = (folder: string) => {
    const id = pendingId();
    const r = clearPending();
    if (!r) return;
    api.workspace(r.turn.reqId, id, folder).catch(() => undefined);
    if (folder) setSettings({ ...settingsRef.current, folderName: folder });
  };
  const answerQuestion = (a: string) => {
    const id = pendingId();
    const r = clearPending();
    if (!r) return;
    r.view = { ...r.view, message: recordAnswer(r.view.message, a) };
    updateMessage(r.convId, r.msgId, () => r.view.message);
    api.answer(r.turn.reqId, id, a).catch(() => undefined);
  };
  // "Allow all": the permission setting becomes "auto" and this call goes ahead.
  const allowAll = () => {
    setSettings({ ...settingsRef.current, permission: 'auto' });
    answerPermission(true);
  };

  // In the native window the workspace question goes to the desktop's folder chooser.
  const pending = running?.view.pending ?? null;
  const nativeAsked = useRef<unknown>(null);
  // The turn started under "ask"; once the user switched to "auto" (by "Allow
  // all" or in settings) its remaining requests go ahead without a dialog.
  useEffect(() => {
    if (pending?.kind === 'permission' && settingsRef.current.permission === 'auto') answerPermission(true);
  }, [pending]);
  useEffect(() => {
    if (pending?.kind !== 'workspace' || nativeAsked.current === pending) return;
    if (!window.tarvik?.TznSelectFolder) return;
    nativeAsked.current = pending;
    void selectFolder().then((folder) => answerWorkspace(folder ?? ''));
  }, [pending]);

  const newChat = () => {
    setActiveId(null);
    setTimeout(() => document.querySelector<HTMLTextAreaElement>('.composer textarea')?.focus(), 0);
  };
  const rename = (id: string, title: string) =>
    setConversations((cs) => cs.map((c) => (c.id === id ? { ...c, title, titled: true } : c)));
  const remove = (id: string) => {
    if (runningRef.current?.convId === id) stop();
    setConversations((cs) => cs.filter((c) => c.id !== id));
    if (activeId === id) setActiveId(null);
  };

  const modelLabel = useMemo(() => {
    if (customModelActive(settings)) return settings.customModel.label.trim() || settings.customModel.model.trim();
    const tier = tiers?.find((x) => x.id === settings.activeTier || x.tier === settings.activeTier);
    return tier?.label || settings.activeTier;
  }, [settings, tiers]);

  const busy = !!running && running.convId === (active?.id ?? null);
  const busyElsewhere = !!running && !busy;

  return (
    <div class={`app${sidebarOpen ? '' : ' no-sidebar'}`}>
      <Sidebar
        t={t}
        conversations={conversations}
        activeId={activeId}
        busyId={running?.convId ?? null}
        open={sidebarOpen}
        onSelect={(id) => { setActiveId(id); stickRef.current = true; }}
        onNew={newChat}
        onRename={rename}
        onDelete={remove}
        onSettings={() => setSettingsOpen(true)}
      />
      <main class="main">
        <header class="topbar">
          <button type="button" class="icon-btn" aria-label={t.toggleSidebar} aria-expanded={sidebarOpen} onClick={() => setSidebarOpen(!sidebarOpen)}><Icon name="menu" size={18} /></button>
          <h1 class="conv-heading" dir="auto">{active?.title || t.newChat}</h1>
          <button type="button" class="model-badge" onClick={() => setSettingsOpen(true)} title={t.settings}>
            {modelLabel}
          </button>
        </header>
        <div
          class="messages tarvik-scroll"
          ref={scrollRef}
          onScroll={(e) => {
            const el = e.currentTarget as HTMLDivElement;
            stickRef.current = el.scrollHeight - el.scrollTop - el.clientHeight < 80;
          }}
          aria-live="polite"
          aria-busy={busy}
        >
          <div class="messages-inner">
            {!active || active.messages.length === 0 ? (
              <div class="welcome">
                <Logo />
                <h2>{t.welcomeTitle}</h2>
                <p>{t.welcomeBody}</p>
              </div>
            ) : (
              active.messages.map((m) => (
                <MessageView
                  key={m.id}
                  m={m}
                  t={t}
                  ask={pending?.kind === 'ask' && running?.msgId === m.id ? { question: pending.question, options: pending.options, onAnswer: answerQuestion } : null}
                />
              ))
            )}
          </div>
        </div>
        <div class="composer-wrap">
          <Composer t={t} busy={busy} disabled={busyElsewhere} onSend={send} onStop={stop} onVoice={() => setVoiceOpen(true)} />
        </div>
      </main>
      {voiceOpen && (
        <VoicePanel
          t={t}
          messages={(active?.messages ?? []).filter((m) => m.content.trim()).map((m) => ({ role: m.role, content: m.content }))}
          memories={settings.memories}
          onClose={() => setVoiceOpen(false)}
        />
      )}
      {settingsOpen && (
        <SettingsDialog t={t} settings={settings} tiers={tiers} onChange={setSettings} onClose={() => setSettingsOpen(false)} />
      )}
      {pending?.kind === 'permission' && settings.permission !== 'auto' && (
        <ApprovalDialog
          t={t}
          tool={pending.tool}
          preview={approvalPreview(pending.tool, pending.args, running?.view.message.steps)}
          onAnswer={answerPermission}
          onAllowAll={allowAll}
        />
      )}
      {pending?.kind === 'workspace' && !window.tarvik?.TznSelectFolder && (
        <WorkspaceDialog t={t} initial={settings.folderName} onAnswer={answerWorkspace} />
      )}
    </div>
  );
}
