// The conversations: loaded from the program at start (with the turns that
// were running when the page closed), and saved back as they change.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../api';
import { interruptedTurns, parseHistory, serializeHistory } from '../history';
import type { ChatMessage, Conversation } from '../types';

export interface HistoryOptions {
  // answers are streaming: saves wait longer between them
  streaming(): boolean;
  // a turn that was running when the page closed, to follow again
  onInterrupted(convId: string, saved: ChatMessage): void;
}

export interface History {
  conversations: Conversation[];
  setConversations: (next: Conversation[] | ((cs: Conversation[]) => Conversation[])) => void;
  activeId: string | null;
  setActiveId: (id: string | null) => void;
  loaded: boolean;
  updateMessage: (convId: string, msgId: string, fn: (m: ChatMessage) => ChatMessage) => void;
  // the next change is saved at once (an answer started or ended)
  saveAtOnce: () => void;
}

export function useHistory(options: HistoryOptions): History {
  const latest = useRef(options);
  latest.current = options;
  const [conversations, setConversations] = useState<Conversation[]>([]);
  const [activeId, setActiveId] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);

  useEffect(() => {
    api
      .loadHistory()
      .then((r) => {
        const h = parseHistory(r.data);
        setConversations(h.conversations);
        setActiveId(h.activeId);
        for (const { convId, message } of interruptedTurns(h.conversations)) latest.current.onInterrupted(convId, message);
      })
      .catch(() => undefined)
      .finally(() => setLoaded(true));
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
      now ? 0 : latest.current.streaming() ? 1500 : 400,
    );
  }, [conversations, activeId, loaded]);
  useEffect(() => () => {
    if (historyTimer.current) clearTimeout(historyTimer.current);
  }, []);

  const updateMessage = (convId: string, msgId: string, fn: (m: ChatMessage) => ChatMessage) => {
    setConversations((cs) =>
      cs.map((c) =>
        c.id !== convId ? c : { ...c, updatedAt: Date.now(), messages: c.messages.map((m) => (m.id === msgId ? fn(m) : m)) },
      ),
    );
  };
  const saveAtOnce = () => {
    saveNow.current = true;
  };

  return { conversations, setConversations, activeId, setActiveId, loaded, updateMessage, saveAtOnce };
}
