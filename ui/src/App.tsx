import { useMemo, useState } from 'preact/hooks';
import { approvalPreview } from './agent';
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
import { FirstRun, type Connection } from './components/FirstRun';
import { useHistory } from './hooks/useHistory';
import { useRunningTurns, type Sent } from './hooks/useRunningTurns';
import { useScrollWindow } from './hooks/useScrollWindow';
import { useSettingsSync } from './hooks/useSettingsSync';
import { useShortcuts } from './hooks/useShortcuts';
import { useStepRestore } from './hooks/useStepRestore';
import { useTiers } from './hooks/useTiers';
import { fill, strings } from './i18n';
import { continuePlan, editPlan, regeneratePlan, withoutUnsent, canContinue, type ResendPlan } from './resend';
import { anyTierUsable, connectedModelLabel, customModelActive, randomId } from './settings';
import { shortcutFor } from './shortcuts';
import { mergeImported } from './transfer';
import type { AgentStep, Attachment, ChatMessage } from './types';

function draftTitle(text: string): string {
  const s = text.replace(/\s+/g, ' ').trim();
  return s.length > 40 ? s.slice(0, 40) + '…' : s;
}

export function App() {
  const { settings, settingsRef, setSettings, keyInfo, saveError, forgetKey } = useSettingsSync();
  const history = useHistory({
    streaming: () => turns.anyRunning(),
    onInterrupted: (convId, saved) => turns.resumeTurn(convId, saved),
  });
  const { conversations, setConversations, activeId, setActiveId } = history;
  const tiers = useTiers();
  const active = conversations.find((c) => c.id === activeId) ?? null;
  const scroll = useScrollWindow(active, activeId);
  // what a refused turn gives back to the composer
  const [restore, setRestore] = useState<Sent | null>(null);
  const turns = useRunningTurns({ history, settingsRef, setSettings, onStart: scroll.stickToEnd, onRefused: setRestore });
  const { runs, offline, stop, pendingRun, pending } = turns;
  const t = strings(settings.language);
  const undo = useStepRestore(t, conversations, history, settingsRef);
  const { restoreAsk } = undo;

  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settingsFocus, setSettingsFocus] = useState<string | undefined>(undefined);
  const [shortcutsOpen, setShortcutsOpen] = useState(false);
  const [voiceOpen, setVoiceOpen] = useState(false);
  const [sidebarOpen, setSidebarOpen] = useState(true);
  const [setupDismissed, setSetupDismissed] = useState(false);
  const start = scroll.start;

  const send = (text: string, attachments: Attachment[]) => {
    if (active && turns.isRunning(active.id)) return;
    const now = Date.now();
    const userMsg: ChatMessage = { id: randomId('m'), role: 'user', content: text, createdAt: now };
    if (attachments.length) userMsg.attachments = attachments;
    const answer: ChatMessage = { id: randomId('m'), role: 'assistant', content: '', streaming: true, createdAt: now };
    let conv = active;
    if (!conv) {
      conv = { id: randomId('c'), title: draftTitle(text || attachments[0]?.name || ''), createdAt: now, updatedAt: now, messages: [] };
    }
    const sent = [...withoutUnsent(conv.messages), userMsg];
    const firstTurn = !conv.titled && sent.length === 1;
    turns.startTurn(conv, { messages: [...sent, answer], history: sent, answer }, firstTurn, { text, attachments });
  };

  const resend = (plan: ResendPlan | null) => {
    if (!plan || !active || turns.isRunning(active.id)) return;
    turns.startTurn(active, plan, false);
  };
  const messageActions = (m: ChatMessage) => {
    if (!active || runs.has(active.id)) return { onFixSetup: openSettingsAt };
    const conv = active;
    if (m.role === 'user') return { onEdit: (text: string) => resend(editPlan(conv, m.id, text, randomId('m'), Date.now())) };
    return {
      onRegenerate: () => resend(regeneratePlan(conv, m.id, randomId('m'), Date.now())),
      onContinue: canContinue(conv, m) ? () => resend(continuePlan(conv, m.id, randomId('m'))) : undefined,
      onFixSetup: openSettingsAt,
      onRestore: (s: AgentStep) => void undo.restoreStep(conv.id, m.id, s.id, false),
    };
  };

  // Keyboard shortcuts. Escape stops the running answer; dialogs handle their
  // own Escape first.
  useShortcuts((e: KeyboardEvent) => {
    const action = shortcutFor(e);
    if (!action) return;
    const dialogOpen = !!document.querySelector('.overlay');
    if (action === 'stop') {
      if (!activeId || !turns.isRunning(activeId) || dialogOpen) return;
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
  });

  function openSettingsAt(field: string | undefined) {
    setSettingsFocus(field);
    setSettingsOpen(true);
  }

  const newChat = () => {
    setActiveId(null);
    setTimeout(() => document.querySelector<HTMLTextAreaElement>('.composer textarea')?.focus(), 0);
  };
  const rename = (id: string, title: string) =>
    setConversations((cs) => cs.map((c) => (c.id === id ? { ...c, title, titled: true } : c)));
  const remove = (id: string) => {
    if (turns.isRunning(id)) stop(id);
    setConversations((cs) => cs.filter((c) => c.id !== id));
    if (activeId === id) setActiveId(null);
  };

  const connected = useMemo(() => connectedModelLabel(settings, tiers), [settings, tiers]);
  const modelLabel = connected ?? t.noModelConnected;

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
        onSelect={(id) => { setActiveId(id); scroll.stickToEnd(); }}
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
          ref={scroll.scrollRef}
          onScroll={scroll.onScroll}
          aria-live="polite"
          aria-busy={busy}
        >
          <div class="messages-inner">
            {(!active || active.messages.length === 0) && needsSetup ? (
              <FirstRun t={t} onConnect={connect} onDismiss={() => setSetupDismissed(true)} />
            ) : !active || active.messages.length === 0 ? (
              <div class="welcome">
                <Logo />
                <h2>{t.welcomeTitle}</h2>
                <p>{t.welcomeBody}</p>
              </div>
            ) : (
              <>
                {start > 0 && (
                  <button type="button" class="btn btn-small show-earlier" ref={scroll.earlierRef} onClick={scroll.showEarlier}>
                    {fill(t.showEarlier, { count: start })}
                  </button>
                )}
                {active.messages.slice(start).map((m) => (
                  <MessageView
                    key={m.id}
                    m={m}
                    t={t}
                    actions={messageActions(m)}
                    ask={pending?.kind === 'ask' && pendingRun?.msgId === m.id ? { question: pending.question, options: pending.options, form: pending.form, onAnswer: turns.answerQuestion } : null}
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
              {t.busyHere}
            </p>
          )}
          {undo.restoreError && (
            <p class="hint warn" role="alert">
              {undo.restoreError}
            </p>
          )}
          {saveError && (
            <p class="hint warn" role="alert">
              {t.saveFailed.replace('{error}', saveError)}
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
        <Modal title={t.restoreTitle} onEscape={() => undo.dismissAsk()} testId="restore-dialog">
          <p dir="auto">{restoreAsk.text}</p>
          <div class="dialog-actions">
            <button type="button" class="btn btn-primary" data-autofocus onClick={() => undo.dismissAsk()}>{t.keepAsIs}</button>
            <button
              type="button"
              class="btn btn-danger"
              onClick={() => {
                const a = restoreAsk;
                undo.dismissAsk();
                void undo.restoreStep(a.convId, a.msgId, a.stepId, true);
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
          onAnswer={turns.answerPermission}
          onAllowAll={turns.allowAll}
        />
      )}
      {pending?.kind === 'workspace' && !window.tarvik?.TznSelectFolder && (
        <WorkspaceDialog t={t} initial={settings.folderName} onAnswer={turns.answerWorkspace} />
      )}
    </div>
  );
}
