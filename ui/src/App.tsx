import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api } from './api';
import { approvalPreview, recordAnswer } from './agent';
import { ApprovalDialog, WorkspaceDialog } from './components/Prompts';
import { ChatMenu } from './components/ChatMenu';
import { Composer } from './components/Composer';
import { ModelSwitcher } from './components/ModelSwitcher';
import { ShortcutsDialog } from './components/ShortcutsDialog';
import { MessageView } from './components/Message';
import { SettingsDialog } from './components/SettingsDialog';
import { VoicePanel } from './components/VoicePanel';
import { Logo, Sidebar } from './components/Sidebar';
import { Icon } from './components/Icon';
import { applyEvents, finishMessage, newTurnView, type TurnView } from './events';
import { parseHistory, serializeHistory } from './history';
import { strings } from './i18n';
import { buildChatRequest } from './request';
import { continuePlan, editPlan, regeneratePlan, withoutUnsent, canContinue, type ResendPlan } from './resend';
import { applyDocumentSettings, customModelActive, DARK_QUERY, loadSettings, randomId, saveSettings, type PageSettings } from './settings';
import { shortcutFor } from './shortcuts';
import { mergeImported } from './transfer';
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
  const [settingsFocus, setSettingsFocus] = useState<string | undefined>(undefined);
  const [shortcutsOpen, setShortcutsOpen] = useState(false);
  const [restore, setRestore] = useState<{ text: string; attachments: Attachment[] } | null>(null);
  const [voiceOpen, setVoiceOpen] = useState(false);
  const [sidebarOpen, setSidebarOpen] = useState(true);
  const [running, setRunning] = useState<Running | null>(null);
  const runningRef = useRef<Running | null>(null);
  const settingsRef = useRef(settings);
  const scrollRef = useRef<HTMLDivElement>(null);
  const stickRef = useRef(true);
  const t = strings(settings.language);

  useEffect(() => applyDocumentSettings(settings), [settings.theme, settings.language]);
  // "system" follows the desktop when it switches between light and dark.
  useEffect(() => {
    if (settings.theme !== 'system' || !window.matchMedia) return;
    const mq = window.matchMedia(DARK_QUERY);
    const onChange = () => applyDocumentSettings(settingsRef.current);
    mq.addEventListener('change', onChange);
    return () => mq.removeEventListener('change', onChange);
  }, [settings.theme]);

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

  /**
   * Runs a turn that fills `answer` in conversation `conv`, whose messages
   * become `messages`; `history` is what the model is sent.
   */
  const startTurn = (conv: Conversation, plan: ResendPlan, firstTurn: boolean, sent?: { text: string; attachments: Attachment[] }) => {
    const { messages, history, answer } = plan;
    const now = Date.now();
    const next: Conversation = { ...conv, updatedAt: now, messages };
    const convId = next.id;
    setConversations((cs) => (cs.some((c) => c.id === convId) ? cs.map((c) => (c.id === convId ? next : c)) : [next, ...cs]));
    setActiveId(convId);
    stickRef.current = true;

    const body = buildChatRequest(settingsRef.current, convId, history, answer.id);
    const userText = history[history.length - 1]?.content ?? '';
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
        let msg = finishMessage(r.view.message);
        // Refused before it began: the text goes back to the composer.
        if (!turn.reqId && msg.error && sent) {
          msg = { ...msg, unsent: true };
          setRestore({ ...sent });
        }
        saveNow.current = true;
        updateMessage(convId, answer.id, () => msg);
        runningRef.current = null;
        setRunning(null);
        if (firstTurn && (msg.content.trim() || !msg.error)) nameConversation(convId, userText, msg.content);
      },
    });
    const r: Running = { convId, msgId: answer.id, turn, view: newTurnView(answer) };
    runningRef.current = r;
    setRunning(r);
    void turn.run(body);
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
    const history = [...withoutUnsent(conv.messages), userMsg];
    const firstTurn = !conv.titled && history.length === 1;
    startTurn(conv, { messages: [...history, answer], history, answer }, firstTurn, { text, attachments });
  };

  const resend = (plan: ResendPlan | null) => {
    if (!plan || !active || runningRef.current) return;
    startTurn(active, plan, false);
  };
  const messageActions = (m: ChatMessage) => {
    if (!active || running) return { onFixSetup: openSettingsAt };
    const conv = active;
    if (m.role === 'user') return { onEdit: (text: string) => resend(editPlan(conv, m.id, text, randomId('m'), Date.now())) };
    return {
      onRegenerate: () => resend(regeneratePlan(conv, m.id, randomId('m'), Date.now())),
      onContinue: canContinue(conv, m) ? () => resend(continuePlan(conv, m.id, randomId('m'))) : undefined,
      onFixSetup: openSettingsAt,
    };
  };

  const stop = () => {
    const r = runningRef.current;
    if (!r) return;
    r.view = { ...r.view, message: { ...r.view.message, canceled: true } };
    updateMessage(r.convId, r.msgId, () => r.view.message);
    void r.turn.stop();
  };

  // Keyboard shortcuts. Escape stops the running answer; dialogs handle their
  // own Escape first.
  const shortcutRef = useRef<(e: KeyboardEvent) => void>(() => undefined);
  shortcutRef.current = (e: KeyboardEvent) => {
    const action = shortcutFor(e);
    if (!action) return;
    const dialogOpen = !!document.querySelector('.overlay');
    if (action === 'stop') {
      if (!runningRef.current || dialogOpen) return;
      e.preventDefault();
      stop();
      return;
    }
    if (dialogOpen && action !== 'showShortcuts') return;
    e.preventDefault();
    if (action === 'newChat') newChat();
    else if (action === 'searchChats') {
      setSidebarOpen(true);
      setTimeout(() => document.querySelector<HTMLInputElement>('.sidebar .search')?.focus(), 0);
    } else if (action === 'focusComposer') document.querySelector<HTMLTextAreaElement>('.composer textarea')?.focus();
    else if (action === 'openSettings') openSettingsAt(undefined);
    else if (action === 'showShortcuts') setShortcutsOpen((o) => !o);
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => shortcutRef.current(e);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  function openSettingsAt(field: string | undefined) {
    setSettingsFocus(field);
    setSettingsOpen(true);
  }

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
        onSettings={() => openSettingsAt(undefined)}
        onShortcuts={() => setShortcutsOpen(true)}
      />
      <main class="main">
        <header class="topbar">
          <button type="button" class="icon-btn" aria-label={t.toggleSidebar} aria-expanded={sidebarOpen} onClick={() => setSidebarOpen(!sidebarOpen)}><Icon name="menu" size={18} /></button>
          <h1 class="conv-heading" dir="auto">{active?.title || t.newChat}</h1>
          <button type="button" class="model-badge" onClick={() => openSettingsAt(undefined)} title={t.settings}>
            <bdi>{modelLabel}</bdi>
          </button>
          <ChatMenu
            t={t}
            active={active}
            all={conversations}
            onImport={(list) => {
              const r = mergeImported(conversations, list, () => randomId('c'));
              if (r.added.length) {
                setConversations(r.conversations);
                setActiveId(r.added[0].id);
              }
              return r.added.length;
            }}
          />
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
                  actions={messageActions(m)}
                  ask={pending?.kind === 'ask' && running?.msgId === m.id ? { question: pending.question, options: pending.options, onAnswer: answerQuestion } : null}
                />
              ))
            )}
          </div>
        </div>
        <div class="composer-wrap">
          <Composer
            t={t}
            busy={busy}
            disabled={busyElsewhere}
            onSend={send}
            onStop={stop}
            onVoice={() => setVoiceOpen(true)}
            restore={restore}
            switcher={<ModelSwitcher t={t} settings={settings} tiers={tiers} label={modelLabel} onChange={setSettings} onSetUpOwn={() => openSettingsAt('baseUrl')} />}
          />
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
        <SettingsDialog t={t} settings={settings} tiers={tiers} onChange={setSettings} onClose={() => setSettingsOpen(false)} focusField={settingsFocus} />
      )}
      {shortcutsOpen && <ShortcutsDialog t={t} onClose={() => setShortcutsOpen(false)} />}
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
