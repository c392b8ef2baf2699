import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../api';
import { fill, type Strings } from '../i18n';
import { settingsFieldFor, setupProblem } from '../setup-errors';
import { openExternal } from '../shell';
import type { AgentStep, ChatMessage, FileCard, FlowPart } from '../types';
import { Activities, ContextMeter, QuestionCard, Steps, TodoList } from './AgentView';
import { copyText, Markdown } from './Markdown';
import { Icon } from './Icon';
import { PluginSignIn } from './PluginSignIn';

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

type SaveState = { state: 'idle' | 'saving' | 'saved' | 'failed'; text?: string };

function useDownload() {
  const [st, setSt] = useState<SaveState>({ state: 'idle' });
  const run = async (name: string, content: string, mime: string, isDataUri: boolean, fileId?: string) => {
    setSt({ state: 'saving' });
    try {
      const r = fileId ? await api.downloadFile(fileId, name) : await api.download(name, content, mime, isDataUri);
      setSt({ state: 'saved', text: r.path });
    } catch (e) {
      setSt({ state: 'failed', text: e instanceof Error ? e.message : String(e) });
    }
  };
  return [st, run] as const;
}

function FileCardView({ f, t }: { f: FileCard; t: Strings }) {
  const [st, run] = useDownload();
  const mime = f.url.startsWith('data:') ? f.url.slice(5, f.url.indexOf(';')) : 'application/octet-stream';
  return (
    <div class="file-card" data-kind={f.kind}>
      <div class="file-icon" aria-hidden="true">{(f.kind || 'file').toUpperCase().slice(0, 4)}</div>
      <div class="file-meta">
        <div class="file-name"><bdi>{f.name}</bdi></div>
        <div class="file-sub">
          {formatBytes(f.size)}
          {f.path && <span class="file-path" title={f.path}> · <bdi>{f.path}</bdi></span>}
        </div>
        {st.state === 'saved' && <div class="file-note ok" role="status">{t.downloaded} <bdi>{st.text}</bdi></div>}
        {st.state === 'failed' && <div class="file-note err" role="alert">{t.downloadFailed}: {st.text}</div>}
        {!f.url && !f.fileId && <div class="file-note">{t.fileTooLarge}</div>}
      </div>
      {(f.url || f.fileId) && (
        <button type="button" class="btn btn-small" disabled={st.state === 'saving'} onClick={() => run(f.name, f.url, mime, true, f.fileId)} aria-label={`${t.download} ${f.name}`}>
          {t.download}
        </button>
      )}
    </div>
  );
}

function ImageView({ url, prompt, t, index }: { url: string; prompt: string; t: Strings; index: number }) {
  const [st, run] = useDownload();
  const ext = url.startsWith('data:image/') ? url.slice(11, url.indexOf(';')).replace('jpeg', 'jpg') : 'png';
  return (
    <figure class="gen-image">
      <img src={url} alt={prompt || t.generatedImage} loading="lazy" />
      <figcaption>
        {prompt && <span class="img-prompt">{prompt}</span>}
        {url.startsWith('data:') && (
          <button type="button" class="btn btn-small" onClick={() => run(`image-${index + 1}.${ext}`, url, 'image/' + ext, true)}>
            {t.download}
          </button>
        )}
        {st.state === 'saved' && <span class="file-note ok" role="status">{t.downloaded} {st.text}</span>}
        {st.state === 'failed' && <span class="file-note err" role="alert">{st.text}</span>}
      </figcaption>
    </figure>
  );
}

function ReadAloud({ text, t }: { text: string; t: Strings }) {
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState('');
  const play = async () => {
    setBusy(true);
    setFailed('');
    try {
      const blob = await api.tts(text.slice(0, 4000));
      const url = URL.createObjectURL(blob);
      const audio = new Audio(url);
      audio.onended = () => URL.revokeObjectURL(url);
      await audio.play();
    } catch (e) {
      setFailed(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <button type="button" class="icon-btn" onClick={play} disabled={busy} aria-label={t.readAloud} title={t.readAloud}>
        <Icon name="speaker" />
      </button>
      {failed && <span class="file-note err" role="alert">{t.readAloudFailed}: <bdi>{failed}</bdi></span>}
    </>
  );
}

/** Shown while the model has not begun to answer: after a moment, how long it has been. */
function Waiting({ t, forFolder }: { t: Strings; forFolder?: boolean }) {
  const [since] = useState(() => Date.now());
  const [now, setNow] = useState(since);
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), 500);
    return () => clearInterval(id);
  }, []);
  const s = Math.floor((now - since) / 1000);
  return (
    <div class="waiting" role="status">
      <div class="typing" aria-label={t.thinking}><span /><span /><span /></div>
      {forFolder ? (
        <span class="waiting-text">{t.waitingForFolder}</span>
      ) : (
        now - since >= 1500 && <span class="waiting-text">{fill(t.waitingForModel, { s })}</span>
      )}
    </div>
  );
}

function timeText(ms: number): string {
  const lang = typeof document === 'undefined' ? undefined : document.documentElement.lang || undefined;
  try {
    return new Date(ms).toLocaleString(lang, { dateStyle: 'medium', timeStyle: 'short' });
  } catch {
    return new Date(ms).toLocaleString();
  }
}

/** The message's time, shown on hover. */
function Stamp({ ms, t }: { ms?: number; t: Strings }) {
  if (!ms) return null;
  const text = timeText(ms);
  return (
    <time class="msg-time" dateTime={new Date(ms).toISOString()} title={fill(t.sentAt, { time: text })}>
      <bdi>{text}</bdi>
    </time>
  );
}

/** What the user can do with a message; each is offered only when given. */
export interface MessageActions {
  onRegenerate?: () => void;
  onContinue?: () => void;
  onEdit?: (text: string) => void;
  onFixSetup?: (field: string) => void;
  onRestore?: (step: AgentStep) => void;
}

function UserMessage({ m, t, actions }: { m: ChatMessage; t: Strings; actions?: MessageActions }) {
  const [draft, setDraft] = useState<string | null>(null);
  const editRef = useRef<HTMLTextAreaElement>(null);
  const editing = draft !== null;
  useEffect(() => {
    if (editing) editRef.current?.focus();
  }, [editing]);
  const submit = () => {
    if (draft === null || !actions?.onEdit) return;
    if (!draft.trim() && !m.attachments?.length) return;
    actions.onEdit(draft);
    setDraft(null);
  };
  return (
    <div class="msg msg-user" data-role="user">
      {draft !== null ? (
        <form class="bubble edit-box" onSubmit={(e) => { e.preventDefault(); submit(); }}>
          <textarea
            class="input"
            dir="auto"
            aria-label={t.editMessage}
            value={draft}
            ref={editRef}
            onInput={(e) => setDraft((e.target as HTMLTextAreaElement).value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); submit(); }
              if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); setDraft(null); }
            }}
          />
          <p class="hint">{t.editNote}</p>
          <div class="row">
            <button type="button" class="btn btn-small" onClick={() => setDraft(null)}>{t.cancel}</button>
            <button type="submit" class="btn btn-small btn-primary" disabled={!draft.trim() && !m.attachments?.length}>{t.editAndSend}</button>
          </div>
        </form>
      ) : (
        <div class="bubble" dir="auto">
          {m.content}
          {!!m.attachments?.length && (
            <ul class="attach-list">
              {m.attachments.map((a) => (
                <li key={a.name} class="attach-chip"><Icon name="clip" size={13} /> <bdi>{a.name}</bdi> <span class="muted">{formatBytes(a.size)}</span></li>
              ))}
            </ul>
          )}
        </div>
      )}
      {draft === null && (
        <div class="msg-actions user-actions">
          <Stamp ms={m.createdAt} t={t} />
          {actions?.onEdit && (
            <button type="button" class="icon-btn" aria-label={t.editMessage} title={t.editMessage} onClick={() => setDraft(m.content)}>
              <Icon name="edit" size={14} />
            </button>
          )}
        </div>
      )}
    </div>
  );
}

/** The answer's text runs and step lists in the order they came. */
function Flow({ parts, steps, t, render }: { parts: FlowPart[]; steps: AgentStep[]; t: Strings; render: (list: AgentStep[]) => preact.ComponentChildren }) {
  return (
    <>
      {parts.map((p, i) =>
        'text' in p ? (
          p.text.trim() ? <div class="flow-text" key={`t${i}`}><Markdown text={p.text} t={t} /></div> : null
        ) : (
          <div class="flow-steps" key={`s${i}`}>{render(p.steps.map((k) => steps[k]).filter(Boolean))}</div>
        ),
      )}
    </>
  );
}

/** The question of the running turn, answered inside its message. */
export interface LiveQuestion {
  question: string;
  options: string[];
  form?: unknown; // a server's form: the schema of its fields
  onAnswer: (answer: string) => void;
}

export function MessageView({ m, t, ask, actions, waitingForFolder }: { m: ChatMessage; t: Strings; ask?: LiveQuestion | null; actions?: MessageActions; waitingForFolder?: boolean }) {
  const [copied, setCopied] = useState(false);
  if (m.role === 'user') return <UserMessage m={m} t={t} actions={actions} />;
  const streaming = !!m.streaming;
  const thinking = m.thinking ?? '';
  const thinkingLive = streaming && !!thinking && !m.content;
  const imageCards = m.imageCards ?? (m.images ?? []).map((url) => ({ url, prompt: '' }));
  // Text and steps interleave once a tool round came between texts.
  const inFlow = !!m.flow?.some((p) => 'steps' in p) && !!m.steps?.length;
  const lastIsText = !!m.flow?.length && 'text' in m.flow[m.flow.length - 1];
  const nothingYet = streaming && !m.content && !thinking && !m.steps?.length && !m.retry && !ask;
  const problem = m.error ? setupProblem(m.error) : null;
  return (
    <div class={`msg msg-assistant${streaming ? ' is-streaming' : ''}`} data-role="assistant" aria-busy={streaming}>
      <div class="avatar" aria-hidden="true">T</div>
      <div class="msg-body">
        {!!thinking && (
          <details class="thinking" open={thinkingLive}>
            <summary>
              <span class={thinkingLive ? 'pulse' : ''}>{thinkingLive ? t.thinking : t.thoughtProcess}</span>
            </summary>
            <div class="thinking-body" dir="auto">{thinking}</div>
          </details>
        )}
        {!!m.activities?.length && <Activities items={m.activities} t={t} />}
        {m.signIns?.map((s) => <PluginSignIn key={s.server} t={t} name={s.server} workspace={s.workspace} named />)}
        {!!m.todos?.length && <TodoList items={m.todos} t={t} />}
        {!!m.steps?.length && !inFlow && <Steps steps={m.steps} t={t} questions={m.questions} pendingAsk={!!ask} onRestore={actions?.onRestore} />}
        {inFlow && <Flow parts={m.flow ?? []} steps={m.steps ?? []} t={t} render={(list) => <Steps steps={list} t={t} questions={m.questions} pendingAsk={!!ask} onRestore={actions?.onRestore} />} />}
        {ask && <QuestionCard question={ask.question} options={ask.options} form={ask.form} t={t} onAnswer={ask.onAnswer} />}
        {m.retry && streaming && (
          <div class="retry-note" role="status">
            <Icon name="retry" size={13} /> {t.retrying} <bdi>{m.retry.attempt}/{m.retry.max}</bdi>{m.retry.reason ? <> — <bdi>{m.retry.reason}</bdi></> : ''}
          </div>
        )}
        {m.content && !inFlow ? (
          <Markdown text={m.content} t={t} />
        ) : nothingYet ? (
          <Waiting t={t} forFolder={waitingForFolder} />
        ) : streaming && !thinkingLive && !ask && !m.steps?.some((s) => s.status === 'active') && !(inFlow && lastIsText) ? (
          <div class="typing" aria-label={t.thinking}><span /><span /><span /></div>
        ) : null}
        {!!m.searches?.length &&
          m.searches.map((s, i) => (
            <section key={i} class="search-card" aria-label={t.searchResults}>
              <div class="card-title"><Icon name="search" size={14} /> {t.searchResults}{s.query ? `: ${s.query}` : ''}</div>
              <ul class="search-list">
                {s.results.map((r, j) => (
                  <li key={j}>
                    <a href={r.url} onClick={(e) => { e.preventDefault(); openExternal(r.url); }}>
                      <span class="sr-title">{r.title || r.url}</span>
                      <span class="sr-host">{r.host}</span>
                    </a>
                    {r.snippet && <p class="sr-snippet">{r.snippet}</p>}
                  </li>
                ))}
              </ul>
            </section>
          ))}
        {!!m.filesWritten?.length && (
          <ul class="written-list">
            {m.filesWritten.map((f, i) => (
              <li key={i} class={`written ${f.ok ? 'ok' : 'err'}`} data-testid="file-written">
                <Icon name={f.ok ? 'file' : 'warn'} size={14} /> {f.ok ? t.fileWritten : t.fileWriteFailed}: <code>{f.path}</code>
              </li>
            ))}
          </ul>
        )}
        {!!m.files?.length && (
          <div class="file-cards">
            {m.files.map((f, i) => (
              <FileCardView key={i} f={f} t={t} />
            ))}
          </div>
        )}
        {imageCards.length > 0 && (
          <div class="images">
            {imageCards.filter((c) => c.url).map((c, i) => (
              <ImageView key={i} url={c.url} prompt={c.prompt} t={t} index={i} />
            ))}
          </div>
        )}
        {!!m.audio?.length && (
          <div class="audio-list">
            {m.audio.filter((a) => a.url).map((a, i) => (
              <div key={i} class="audio-item">
                <span class="audio-label"><Icon name={a.voice === 'music' ? 'music' : 'voice'} size={14} /> {a.text && a.text !== 'music' ? a.text : a.voice}</span>
                <audio controls preload="none" src={a.url} />
              </div>
            ))}
          </div>
        )}
        {!!m.toolResults?.length && (
          <ul class="tool-results">
            {m.toolResults.map((r, i) => (
              <li key={i} class={r.ok ? 'ok' : 'err'}>
                <Icon name={r.ok ? 'check' : 'x'} size={13} /> {r.summary || `${r.name} ${r.ok ? t.toolOk : t.toolFailed}`}
              </li>
            ))}
          </ul>
        )}
        {!!m.memories?.length && (
          <ul class="memories">
            {m.memories.map((x, i) => (
              <li key={i} class="memory-chip"><Icon name="memory" size={13} /> {t.memorySaved}: {x}</li>
            ))}
          </ul>
        )}
        {m.error && (
          <div class="error-box" role="alert" data-problem={problem ?? undefined}>
            <strong>{t.errorTitle}</strong>
            <div dir="auto">{m.error}</div>
            {problem && actions?.onFixSetup && (
              <button type="button" class="btn btn-small fix-setup" onClick={() => actions.onFixSetup?.(settingsFieldFor(problem))}>
                <Icon name="gear" size={13} /> {t.fixSetup[problem]}
              </button>
            )}
          </div>
        )}
        {m.canceled && !m.error && <div class="stopped-note"><Icon name="stop" size={11} /> {t.stopped}</div>}
        {m.interrupted && !m.error && !streaming && (
          <div class="stopped-note interrupted-note" data-testid="interrupted">
            <Icon name="warn" size={11} /> {t.interrupted}
            {actions?.onContinue && (
              <button type="button" class="btn btn-small" onClick={actions.onContinue}>{t.continueAnswer}</button>
            )}
            {actions?.onRegenerate && (
              <button type="button" class="btn btn-small" onClick={actions.onRegenerate}>{t.retryAnswer}</button>
            )}
          </div>
        )}
        {m.usage && <ContextMeter usage={m.usage} t={t} />}
        {!streaming && (
          <div class="msg-actions">
            {m.content && (
              <button
                type="button"
                class="icon-btn"
                aria-label={t.copyMessage}
                title={t.copyMessage}
                onClick={() => copyText(m.content).then((ok) => { setCopied(ok); setTimeout(() => setCopied(false), 1500); })}
              >
                <Icon name={copied ? 'check' : 'copy'} />
              </button>
            )}
            {m.content && <ReadAloud text={m.content} t={t} />}
            {actions?.onRegenerate && (
              <button type="button" class="icon-btn" aria-label={t.regenerate} title={t.regenerate} onClick={actions.onRegenerate}>
                <Icon name="retry" />
              </button>
            )}
            {actions?.onContinue && !m.interrupted && (
              <button type="button" class="btn btn-small continue-btn" onClick={actions.onContinue}>{t.continueAnswer}</button>
            )}
            <Stamp ms={m.createdAt} t={t} />
            {m.usage && (
              <span class="usage">
                {t.usage}: {fill(t.usageDetail, { p: m.usage.prompt, c: m.usage.completion, t: m.usage.total })}
              </span>
            )}
          </div>
        )}
      </div>
    </div>
  );
}
