import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api, ApiError } from './api';
import { approvalPreview, recordAnswer, restoreTarget } from './agent';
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
import { Modal } from './components/Modal';
import { applyEvents, finishMessage, newTurnView, type TurnView } from './events';
import { interruptedTurns, parseHistory, serializeHistory, settleInterrupted } from './history';
import { keptApi, keptChange, loadKept, saveKeptCopy, saveKeptSafely, type KeyInfo } from './keeper';
import { keepStrings } from './keepStrings';
import { FirstRun, type Connection } from './components/FirstRun';
import { fill, strings } from './i18n';
import { earlierStart, shownStart } from './recent';
import { buildChatRequest } from './request';
import { continuePlan, editPlan, regeneratePlan, withoutUnsent, canContinue, type ResendPlan } from './resend';
import { anyTierUsable, applyDocumentSettings, connectedModelLabel, customModelActive, DARK_QUERY, loadSettings, randomId, type PageSettings } from './settings';
import { shortcutFor } from './shortcuts';
import { mergeImported } from './transfer';
import { selectFolder } from './shell';
import { Turn } from './turn';
import type { AgentStep, Attachment, ChatMessage, Conversation, ModelTier, SessionEvent } from './types';

/** What the user sent, given back to the composer when the turn cannot start. */
interface Sent {
  text: string;
  attachments: Attachment[];
}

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
  const [settings, setSettingsState] = useState<PageSettings>(() => loadSettings(undefined, false));
  const initialSettings = useRef(settings);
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
  // Running turns by conversation: several conversations may answer at once.
  const [runs, setRuns] = useState<ReadonlyMap<string, Running>>(new Map());
  const runsRef = useRef<Map<string, Running>>(new Map());
  const settingsRef = useRef(settings);
  // What the program holds, to send only the changes; null until loaded.
  const keptRef = useRef<PageSettings | null>(null);
  const [keyInfo, setKeyInfo] = useState<KeyInfo>({ set: false, tail: '' });
  const [saveError, setSaveError] = useState('');
  const [setupDismissed, setSetupDismissed] = useState(false);
  // Turns whose polls find nobody: the program stopped or restarts.
  const [offline, setOffline] = useState<ReadonlySet<string>>(new Set());
  const markOffline = (convId: string, down: boolean) =>
    setOffline((s) => {
      if (s.has(convId) === down) return s;
      const next = new Set(s);
      if (down) next.add(convId);
      else next.delete(convId);
      return next;
    });
  const scrollRef = useRef<HTMLDivElement>(null);
  const stickRef = useRef(true);
  // Where the open conversation starts showing (see recent.ts), and the
  // distance from the bottom to hold while earlier messages come in.
  const [kept, setKept] = useState<{ id: string | null; start: number }>({ id: null, start: 0 });
  const holdFromBottom = useRef<number | null>(null);
  const earlierRef = useRef<HTMLButtonElement>(null);
  const t = strings(settings.language);
  const k = keepStrings(settings.language);

  const publishRuns = () => setRuns(new Map(runsRef.current));
  const dropRun = (r: Running) => {
    if (runsRef.current.get(r.convId) !== r) return;
    runsRef.current.delete(r.convId);
    markOffline(r.convId, false);
    publishRuns();
  };

  useEffect(() => applyDocumentSettings(settings), [settings.theme, settings.language]);
  // "system" follows the desktop when it switches between light and dark.
  useEffect(() => {
    if (settings.theme !== 'system' || !window.matchMedia) return;
    const mq = window.matchMedia(DARK_QUERY);
    const onChange = () => applyDocumentSettings(settingsRef.current);
    mq.addEventListener('change', onChange);
    return () => mq.removeEventListener('change', onChange);
  }, [settings.theme]);

  // Changes go to the program a moment after they settle, one save after
  // another, each carrying only what changed since the last one it accepted.
  const saveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const keptChain = useRef<Promise<unknown>>(Promise.resolve());
  const flushKept = () => {
    keptChain.current = keptChain.current.then(async () => {
      const base = keptRef.current;
      const next = settingsRef.current;
      if (!base) return;
      const body = keptChange(base, next);
      if (!body) return;
      try {
        const answer = await saveKeptSafely(keptApi, body);
        keptRef.current = next;
        setKeyInfo(answer.customKey);
        setSaveError('');
      } catch (e) {
        setSaveError(e instanceof Error ? e.message : String(e));
      }
    });
  };
  const setSettings = useCallback((next: PageSettings) => {
    settingsRef.current = next;
    saveKeptCopy(next);
    applyDocumentSettings(next);
    setSettingsState(next);
    if (saveTimer.current) clearTimeout(saveTimer.current);
    saveTimer.current = setTimeout(flushKept, 300);
  }, []);
  const forgetKey = () => {
    const s = settingsRef.current;
    const next = { ...s, customModel: { ...s.customModel, apiKey: '' } };
    settingsRef.current = next;
    setSettingsState(next);
    if (keptRef.current) keptRef.current = { ...keptRef.current, customModel: { ...keptRef.current.customModel, apiKey: '' } };
    keptChain.current = keptChain.current.then(() =>
      keptApi.save({ customKey: '' }).then((a) => setKeyInfo(a.customKey)).catch((e) => setSaveError(String(e?.message ?? e))),
    );
  };

  // Start: the kept settings, the history (and the turns that were running
  // when the page closed), the tier list.
  useEffect(() => {
    loadKept()
      .then(({ settings: kept, key }) => {
        keptRef.current = kept;
        // Changes made while the settings loaded win over what was kept.
        const current = settingsRef.current;
        const next = current === initialSettings.current ? kept : current;
        settingsRef.current = next;
        applyDocumentSettings(next);
        setSettingsState(next);
        setKeyInfo(key);
        if (next !== kept) flushKept();
      })
      .catch(() => {
        // An older program without kept settings: the browser's copy serves.
        keptRef.current = null;
      });
    api
      .loadHistory()
      .then((r) => {
        const h = parseHistory(r.data);
        setConversations(h.conversations);
        setActiveId(h.activeId);
        for (const { convId, message } of interruptedTurns(h.conversations)) resumeTurn(convId, message);
      })
      .catch(() => undefined)
      .finally(() => setLoaded(true));
    api
      .models()
      .then((r) => setTiers(r.models ?? []))
      .catch(() => setTiers(null));
  }, []);

  // Save the history a moment after it changes. While answers stream it
  // changes all the time: a save falls due at most 1.5 s after the first
  // change and takes the state of that moment, so a reload finds the running
  // answer (and its turn). A started or finished answer is saved at once:
  // the window may close right after it. Saves go one after another: an
  // older one still on its way must not land after a newer one and bring
  // back a half-streamed answer.
  const saveNow = useRef(false);
  const saveChain = useRef<Promise<unknown>>(Promise.resolve());
  const historyRef = useRef({ conversations, activeId });
  historyRef.current = { conversations, activeId };
  const historyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    if (!loaded) return;
    const now = saveNow.current;
    saveNow.current = false;
    if (historyTimer.current) {
      if (!now) return; // the save already due takes this change too
      clearTimeout(historyTimer.current);
    }
    historyTimer.current = setTimeout(
      () => {
        historyTimer.current = null;
        const data = serializeHistory(historyRef.current);
        saveChain.current = saveChain.current.then(() => api.saveHistory(data)).catch(() => undefined);
      },
      now ? 0 : runsRef.current.size ? 1500 : 400,
    );
  }, [conversations, activeId, loaded]);
  useEffect(() => () => {
    if (historyTimer.current) clearTimeout(historyTimer.current);
  }, []);

  useEffect(() => () => runsRef.current.forEach((r) => r.turn.detach()), []);

  const active = conversations.find((c) => c.id === activeId) ?? null;

  // Keep the view at the end while the reader is there: at most once a
  // frame, when the browser lays the page out anyway, not on every update.
  const followFrame = useRef(0);
  const lastTop = useRef(0);
  // The end of the view as of the last frame: a reader still there when
  // more text came (a scroll that landed just before it) is at the end too.
  const lastEnd = useRef(Infinity);
  const followEnd = () => {
    if (followFrame.current) return;
    followFrame.current = requestAnimationFrame(() => {
      followFrame.current = 0;
      const el = scrollRef.current;
      if (!el) return;
      if (!stickRef.current && el.scrollTop >= lastEnd.current - 2) stickRef.current = true;
      if (stickRef.current) el.scrollTop = el.scrollHeight;
      lastTop.current = el.scrollTop;
      lastEnd.current = el.scrollHeight - el.clientHeight;
    });
  };
  useEffect(followEnd, [active?.messages, activeId]);
  useEffect(() => () => cancelAnimationFrame(followFrame.current), []);

  const total = active?.messages.length ?? 0;
  const start = shownStart(kept.id === activeId ? kept.start : null, total);
  // Recorded, so that messages added later do not move it.
  useEffect(() => {
    if (activeId && total > 0 && (kept.id !== activeId || kept.start !== start)) setKept({ id: activeId, start });
  }, [activeId, total, start]);
  const showEarlier = useCallback(() => {
    const el = scrollRef.current;
    if (el) holdFromBottom.current = el.scrollHeight - el.scrollTop;
    setKept({ id: activeId, start: earlierStart(start) });
  }, [activeId, start]);
  // The messages being read stay where they were on screen.
  useLayoutEffect(() => {
    const el = scrollRef.current;
    if (el && holdFromBottom.current !== null) el.scrollTop = el.scrollHeight - holdFromBottom.current;
    holdFromBottom.current = null;
  }, [start]);
  // Scrolling up near the top brings the previous page in; not while the
  // view follows the end (a conversation that just opened), nor when the
  // button came into view by taking the focus (it waits to be pressed).
  useEffect(() => {
    const el = earlierRef.current;
    const root = scrollRef.current;
    if (!el || !root || typeof IntersectionObserver === 'undefined') return;
    const io = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting) && !stickRef.current && document.activeElement !== el) showEarlier();
      },
      { root, rootMargin: '300px 0px 0px 0px' },
    );
    io.observe(el);
    return () => io.disconnect();
  }, [showEarlier]);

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

  // Follows a turn: its events build the answer message of its conversation.
  const follow = (r: Running, firstTurn: { text: string } | null, saved?: ChatMessage, sent?: Sent) => {
    const { convId, msgId: answerId } = r;
    r.turn = new Turn(api, {
      onStarted: (reqId) => {
        // Kept with the message: a reload follows the turn again.
        if (runsRef.current.get(convId) !== r) return;
        r.view = { ...r.view, message: { ...r.view.message, reqId } };
        saveNow.current = true;
        updateMessage(convId, answerId, () => r.view.message);
      },
      onEvents: (events, pending) => {
        if (runsRef.current.get(convId) !== r) return;
        r.view = applyEvents(r.view, events);
        // Read again from the start, the list still holds requests answered long ago.
        if (pending && r.view.pending && !pending.includes(r.view.pending.id)) r.view = { ...r.view, pending: null };
        const msg = r.view.message;
        updateMessage(convId, answerId, () => msg);
        publishRuns();
        learn(events);
      },
      onGone: () => {
        // The program no longer knows the turn (it stopped or restarted):
        // the answer keeps the words shown so far, here or in the history.
        if (runsRef.current.get(convId) !== r) return;
        const shown = r.view.message;
        const best = saved && saved.content.length > shown.content.length ? saved : shown;
        saveNow.current = true;
        updateMessage(convId, answerId, () => settleInterrupted(best));
        dropRun(r);
      },
      onReachable: (up) => markOffline(convId, !up),
      onEnd: () => {
        if (runsRef.current.get(convId) !== r) return;
        let msg = finishMessage(r.view.message);
        // Refused before it began: the text goes back to the composer.
        if (!r.turn.reqId && msg.error && sent) {
          msg = { ...msg, unsent: true };
          setRestore({ ...sent });
        }
        delete msg.reqId;
        saveNow.current = true;
        updateMessage(convId, answerId, () => msg);
        dropRun(r);
        if (firstTurn && (msg.content.trim() || !msg.error)) nameConversation(convId, firstTurn.text, msg.content);
      },
    });
    runsRef.current.set(convId, r);
    publishRuns();
  };

  const resumeTurn = (convId: string, saved: ChatMessage) => {
    if (!saved.reqId || runsRef.current.has(convId)) return;
    const base: ChatMessage = { id: saved.id, role: 'assistant', content: '', streaming: true, reqId: saved.reqId };
    if (saved.createdAt) base.createdAt = saved.createdAt;
    const r = { convId, msgId: saved.id, view: newTurnView(base) } as Running;
    follow(r, null, saved);
    void r.turn.resume(saved.reqId);
  };

  /**
   * Runs a turn that fills `answer` in conversation `conv`, whose messages
   * become `messages`; `history` is what the model is sent.
   */
  const startTurn = (conv: Conversation, plan: ResendPlan, firstTurn: boolean, sent?: Sent) => {
    const { messages, history, answer } = plan;
    const now = Date.now();
    const next: Conversation = { ...conv, updatedAt: now, messages };
    const convId = next.id;
    setConversations((cs) => (cs.some((c) => c.id === convId) ? cs.map((c) => (c.id === convId ? next : c)) : [next, ...cs]));
    setActiveId(convId);
    stickRef.current = true;

    const body = buildChatRequest(settingsRef.current, convId, history, answer.id);
    const userText = history[history.length - 1]?.content ?? '';
    const r = { convId, msgId: answer.id, view: newTurnView(answer) } as Running;
    follow(r, firstTurn ? { text: userText } : null, undefined, sent);
    void r.turn.run(body);
  };

  const send = (text: string, attachments: Attachment[]) => {
    if (active && runsRef.current.has(active.id)) return;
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
    if (!plan || !active || runsRef.current.has(active.id)) return;
    startTurn(active, plan, false);
  };
  // Undo of an agent's change: the file goes back to the copy the agent's
  // tool kept before the step; a later change is only overwritten when the
  // user says so.
  const [restoreAsk, setRestoreAsk] = useState<{ convId: string; msgId: string; stepId: string; text: string } | null>(null);
  const [restoreError, setRestoreError] = useState('');
  const restoreStep = async (convId: string, msgId: string, stepId: string, force: boolean) => {
    const m = conversations.find((c) => c.id === convId)?.messages.find((x) => x.id === msgId);
    const steps = m?.steps ?? [];
    const index = steps.findIndex((s) => s.id === stepId);
    const target = restoreTarget(steps, index);
    if (!m || !target) return;
    setRestoreError('');
    try {
      await api.restoreVersion({
        workspace: settingsRef.current.folderName,
        path: target.path,
        since: m.createdAt ?? 0,
        nth: target.nth,
        created: target.created,
        force,
      });
      updateMessage(convId, msgId, (x) => ({ ...x, steps: (x.steps ?? []).map((s) => (s.id === stepId ? { ...s, restored: true } : s)) }));
    } catch (e) {
      if (!force && e instanceof ApiError && e.status === 409) {
        const text = fill(target.created ? t.restoreRemoves : t.restoreNewer, { path: target.path });
        setRestoreAsk({ convId, msgId, stepId, text });
        return;
      }
      setRestoreError(fill(t.restoreFailed, { e: e instanceof Error ? e.message : String(e) }));
    }
  };
  const messageActions = (m: ChatMessage) => {
    if (!active || runs.has(active.id)) return { onFixSetup: openSettingsAt };
    const conv = active;
    if (m.role === 'user') return { onEdit: (text: string) => resend(editPlan(conv, m.id, text, randomId('m'), Date.now())) };
    return {
      onRegenerate: () => resend(regeneratePlan(conv, m.id, randomId('m'), Date.now())),
      onContinue: canContinue(conv, m) ? () => resend(continuePlan(conv, m.id, randomId('m'))) : undefined,
      onFixSetup: openSettingsAt,
      onRestore: (s: AgentStep) => void restoreStep(conv.id, m.id, s.id, false),
    };
  };

  const activeIdRef = useRef(activeId);
  activeIdRef.current = activeId;
  const stop = (convId: string | null = activeIdRef.current) => {
    const r = convId ? runsRef.current.get(convId) : undefined;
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
      if (!activeIdRef.current || !runsRef.current.has(activeIdRef.current) || dialogOpen) return;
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

  // The turn whose request is shown: the open conversation's first, then
  // any other that waits.
  const pendingRunOf = (all: ReadonlyMap<string, Running>, openId: string | null): Running | null => {
    const own = openId ? all.get(openId) : undefined;
    if (own?.view.pending) return own;
    for (const r of all.values()) if (r.view.pending) return r;
    return null;
  };
  const pendingRun = pendingRunOf(runs, activeId);

  function openSettingsAt(field: string | undefined) {
    setSettingsFocus(field);
    setSettingsOpen(true);
  }

  const clearPending = () => {
    const r = pendingRunOf(runsRef.current, activeIdRef.current);
    if (!r) return null;
    r.view = { ...r.view, pending: null };
    publishRuns();
    return r;
  };
  // The id of the request being answered, read before the dialog is cleared.
  const pendingId = () => pendingRunOf(runsRef.current, activeIdRef.current)?.view.pending?.id ?? '';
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
  const pending = pendingRun?.view.pending ?? null;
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
    if (runsRef.current.has(id)) stop(id);
    setConversations((cs) => cs.filter((c) => c.id !== id));
    if (activeId === id) setActiveId(null);
  };

  const connected = useMemo(() => connectedModelLabel(settings, tiers), [settings, tiers]);
  const modelLabel = connected ?? k.noModelConnected;

  const busy = !!active && runs.has(active.id);
  const usable = anyTierUsable(tiers);
  // Hidden while the settings are open: they connect a model too.
  const needsSetup = !usable && !customModelActive(settings) && !setupDismissed && !settingsOpen;
  const connect = (c: Connection) => {
    setSettings({
      ...settingsRef.current,
      customModel: { ...settingsRef.current.customModel, enabled: true, baseUrl: c.baseUrl, apiKey: c.apiKey, model: c.model, label: c.label },
    });
  };

  return (
    <div class={`app${sidebarOpen ? '' : ' no-sidebar'}`}>
      <Sidebar
        t={t}
        conversations={conversations}
        activeId={activeId}
        busyIds={[...runs.keys()]}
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
          <button type="button" class={`model-badge${connected === null ? ' no-model' : ''}`} onClick={() => openSettingsAt(connected === null ? 'baseUrl' : undefined)} title={t.settings}>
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
            // Following stops only when the reader moves up, away from the
            // end; a view left behind by growing text still follows.
            const el = e.currentTarget as HTMLDivElement;
            const top = el.scrollTop;
            if (el.scrollHeight - top - el.clientHeight < 80) stickRef.current = true;
            else if (top < lastTop.current - 1) stickRef.current = false;
            lastTop.current = top;
          }}
          aria-live="polite"
          aria-busy={busy}
        >
          <div class="messages-inner">
            {(!active || active.messages.length === 0) && needsSetup ? (
              <FirstRun k={k} onConnect={connect} onDismiss={() => setSetupDismissed(true)} />
            ) : !active || active.messages.length === 0 ? (
              <div class="welcome">
                <Logo />
                <h2>{t.welcomeTitle}</h2>
                <p>{t.welcomeBody}</p>
              </div>
            ) : (
              <>
                {start > 0 && (
                  <button type="button" class="btn btn-small show-earlier" ref={earlierRef} onClick={showEarlier}>
                    {fill(t.showEarlier, { count: start })}
                  </button>
                )}
                {active.messages.slice(start).map((m) => (
                  <MessageView
                    key={m.id}
                    m={m}
                    t={t}
                    actions={messageActions(m)}
                    ask={pending?.kind === 'ask' && pendingRun?.msgId === m.id ? { question: pending.question, options: pending.options, form: pending.form, onAnswer: answerQuestion } : null}
                    waitingForFolder={pending?.kind === 'workspace' && pendingRun?.msgId === m.id}
                  />
                ))}
              </>
            )}
          </div>
        </div>
        <div class="composer-wrap">
          {offline.size > 0 && (
            <p class="hint warn" role="alert" data-testid="program-gone">
              {t.programGone}
            </p>
          )}
          {busy && !(active && offline.has(active.id)) && (
            <p class="busy-note hint" role="status" data-testid="busy-note">
              {k.busyHere}
            </p>
          )}
          {restoreError && (
            <p class="hint warn" role="alert">
              {restoreError}
            </p>
          )}
          {saveError && (
            <p class="hint warn" role="alert">
              {k.saveFailed.replace('{error}', saveError)}
            </p>
          )}
          <Composer
            t={t}
            busy={busy}
            disabled={false}
            onSend={send}
            onStop={() => stop()}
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
        <SettingsDialog t={t} settings={settings} tiers={tiers} keyInfo={keyInfo} onForgetKey={forgetKey} onChange={setSettings} onClose={() => setSettingsOpen(false)} focusField={settingsFocus} />
      )}
      {shortcutsOpen && <ShortcutsDialog t={t} onClose={() => setShortcutsOpen(false)} />}
      {restoreAsk && (
        <Modal title={t.restoreTitle} onEscape={() => setRestoreAsk(null)} testId="restore-dialog">
          <p dir="auto">{restoreAsk.text}</p>
          <div class="dialog-actions">
            <button type="button" class="btn btn-primary" data-autofocus onClick={() => setRestoreAsk(null)}>{t.keepAsIs}</button>
            <button
              type="button"
              class="btn btn-danger"
              onClick={() => {
                const a = restoreAsk;
                setRestoreAsk(null);
                void restoreStep(a.convId, a.msgId, a.stepId, true);
              }}
            >
              {t.restoreAnyway}
            </button>
          </div>
        </Modal>
      )}
      {pending?.kind === 'permission' && settings.permission !== 'auto' && (
        <ApprovalDialog
          t={t}
          tool={pending.tool}
          preview={approvalPreview(pending.tool, pending.args, pendingRun?.view.message.steps)}
          onAnswer={answerPermission}
          onAllowAll={allowAll}
        />
      )}
      {pending?.kind === 'workspace' && !window.tarvik?.TznSelectFolder && (
        <WorkspaceDialog t={t} k={k} initial={settings.folderName} onAnswer={answerWorkspace} />
      )}
    </div>
  );
}
