// The turns that are answering: several conversations may answer at once.
// Each turn's events build the answer message of its conversation; the
// requests a turn waits on (approval, folder, question) are answered here.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../api';
import { recordAnswer } from '../agent';
import { applyEvents, finishMessage, newTurnView, type TurnView } from '../events';
import { settleInterrupted } from '../history';
import { buildChatRequest } from '../request';
import type { ResendPlan } from '../resend';
import type { PageSettings } from '../settings';
import { selectFolder } from '../shell';
import { Turn } from '../turn';
import type { Attachment, ChatMessage, Conversation, Pending, SessionEvent } from '../types';
import type { History } from './useHistory';

/** What the user sent, given back to the composer when the turn cannot start. */
export interface Sent {
  text: string;
  attachments: Attachment[];
}

export interface Running {
  convId: string;
  msgId: string;
  turn: Turn;
  view: TurnView;
}

export interface TurnOptions {
  history: History;
  settingsRef: { readonly current: PageSettings };
  setSettings: (next: PageSettings) => void;
  // a turn was started in the open conversation: the view follows it
  onStart: () => void;
  // the server refused the turn before it began: the text goes back to the composer
  onRefused: (sent: Sent) => void;
}

export interface RunningTurns {
  runs: ReadonlyMap<string, Running>;
  isRunning: (convId: string) => boolean;
  anyRunning: () => boolean;
  // conversations whose polls find nobody: the program stopped or restarts
  offline: ReadonlySet<string>;
  startTurn: (conv: Conversation, plan: ResendPlan, firstTurn: boolean, sent?: Sent) => void;
  resumeTurn: (convId: string, saved: ChatMessage) => void;
  stop: (convId?: string | null) => void;
  // the turn whose request is shown, and the request
  pendingRun: Running | null;
  pending: Pending | null;
  answerPermission: (ok: boolean) => void;
  answerWorkspace: (folder: string) => void;
  answerQuestion: (answer: string) => void;
  allowAll: () => void;
}

// The turn whose request is shown: the open conversation's first, then any
// other that waits.
function pendingRunOf(all: ReadonlyMap<string, Running>, openId: string | null): Running | null {
  const own = openId ? all.get(openId) : undefined;
  if (own?.view.pending) return own;
  for (const r of all.values()) if (r.view.pending) return r;
  return null;
}

export function useRunningTurns(options: TurnOptions): RunningTurns {
  const latest = useRef(options);
  latest.current = options;
  const { history, settingsRef, setSettings } = options;
  const { updateMessage, setConversations, saveAtOnce } = history;
  const activeIdRef = useRef(history.activeId);
  activeIdRef.current = history.activeId;

  const [runs, setRuns] = useState<ReadonlyMap<string, Running>>(new Map());
  const runsRef = useRef<Map<string, Running>>(new Map());
  const [offline, setOffline] = useState<ReadonlySet<string>>(new Set());
  const markOffline = (convId: string, down: boolean) =>
    setOffline((s) => {
      if (s.has(convId) === down) return s;
      const next = new Set(s);
      if (down) next.add(convId);
      else next.delete(convId);
      return next;
    });

  const publishRuns = () => setRuns(new Map(runsRef.current));
  const dropRun = (r: Running) => {
    if (runsRef.current.get(r.convId) !== r) return;
    runsRef.current.delete(r.convId);
    markOffline(r.convId, false);
    publishRuns();
  };
  useEffect(() => () => runsRef.current.forEach((r) => r.turn.detach()), []);

  // Memories the model recorded, kept when the user lets it remember.
  const learn = (events: SessionEvent[]) => {
    const s = settingsRef.current;
    const learned = events
      .flatMap((e) => (e.event === 'memory' ? [e.data.text.trim()] : []))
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
        saveAtOnce();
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
        saveAtOnce();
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
          latest.current.onRefused({ ...sent });
        }
        delete msg.reqId;
        saveAtOnce();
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
    const { messages, history: sentHistory, answer } = plan;
    const now = Date.now();
    const next: Conversation = { ...conv, updatedAt: now, messages };
    const convId = next.id;
    setConversations((cs) => (cs.some((c) => c.id === convId) ? cs.map((c) => (c.id === convId ? next : c)) : [next, ...cs]));
    history.setActiveId(convId);
    latest.current.onStart();

    const body = buildChatRequest(settingsRef.current, convId, sentHistory, answer.id);
    const userText = sentHistory[sentHistory.length - 1]?.content ?? '';
    const r = { convId, msgId: answer.id, view: newTurnView(answer) } as Running;
    follow(r, firstTurn ? { text: userText } : null, undefined, sent);
    void r.turn.run(body);
  };

  const stop = (convId: string | null = activeIdRef.current) => {
    const r = convId ? runsRef.current.get(convId) : undefined;
    if (!r) return;
    r.view = { ...r.view, message: { ...r.view.message, canceled: true } };
    updateMessage(r.convId, r.msgId, () => r.view.message);
    void r.turn.stop();
  };

  const pendingRun = pendingRunOf(runs, history.activeId);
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

  const pending = pendingRun?.view.pending ?? null;
  // The turn started under "ask"; once the user switched to "auto" (by "Allow
  // all" or in settings) its remaining requests go ahead without a dialog.
  useEffect(() => {
    if (pending?.kind === 'permission' && settingsRef.current.permission === 'auto') answerPermission(true);
  }, [pending]);
  // In the native window the workspace question goes to the desktop's folder chooser.
  const nativeAsked = useRef<unknown>(null);
  useEffect(() => {
    if (pending?.kind !== 'workspace' || nativeAsked.current === pending) return;
    if (!window.tarvik?.TznSelectFolder) return;
    nativeAsked.current = pending;
    void selectFolder().then((folder) => answerWorkspace(folder ?? ''));
  }, [pending]);

  return {
    runs,
    isRunning: (convId) => runsRef.current.has(convId),
    anyRunning: () => runsRef.current.size > 0,
    offline,
    startTurn,
    resumeTurn,
    stop,
    pendingRun,
    pending,
    answerPermission,
    answerWorkspace,
    answerQuestion,
    allowAll,
  };
}
