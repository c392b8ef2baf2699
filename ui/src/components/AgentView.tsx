// The parts of an answer that come from agent turns: steps with their change
// previews, the to-do list, questions, activity notes and the context fill.
import { useEffect, useRef, useState } from 'preact/hooks';
import { contextFill, formatTokens, isChangeTool, parseDiff, type Diff } from '../agent';
import { fill, type Strings } from '../i18n';
import type { AgentStep, AskedQuestion, TodoItem, Usage } from '../types';
import { Icon } from './Icon';
import { FormAnswer } from './FormAnswer';

/** Lines of a change preview shown before "show more". */
export const DIFF_FOLD_LINES = 14;

function StepIcon({ status }: { status: string }) {
  if (status === 'active') return <span class="step-icon spin" aria-hidden="true" />;
  if (status === 'error') return <span class="step-icon err" aria-hidden="true"><Icon name="x" size={11} /></span>;
  return <span class="step-icon ok" aria-hidden="true"><Icon name="check" size={11} /></span>;
}

const SIGN: Record<string, string> = { del: '-', add: '+', header: '', more: '', context: ' ', note: '' };

export function DiffBlock({ diff, t, fold = DIFF_FOLD_LINES }: { diff: Diff; t: Strings; fold?: number }) {
  const [open, setOpen] = useState(false);
  const body = diff.lines.filter((l) => l.kind !== 'header');
  // The head names the file; header lines only add something when they differ.
  const headers = diff.lines.filter((l) => l.kind === 'header' && l.text.slice(4).trim() !== diff.path);
  const hidden = open ? 0 : Math.max(0, body.length - fold);
  const shown = hidden ? body.slice(0, fold) : body;
  const label = fill(t.changesTo, { path: diff.path || '…' });
  return (
    <div class="diff" data-testid="diff" aria-label={label} role="group">
      <div class="diff-head" dir="ltr">
        <Icon name="file" size={13} />
        <span class="diff-path" title={diff.path}>{diff.path}</span>
        {(diff.added > 0 || diff.removed > 0) && (
          <span class="diff-counts" aria-label={fill(t.diffCounts, { a: diff.added, r: diff.removed })}>
            <span class="diff-added">+{diff.added}</span> <span class="diff-removed">−{diff.removed}</span>
          </span>
        )}
      </div>
      <pre class="diff-body tarvik-scroll" dir="ltr">
        {headers.map((l, i) => (
          <div key={`h${i}`} class="diff-line diff-header">{l.text}</div>
        ))}
        {shown.map((l, i) => (
          <div key={i} class={`diff-line diff-${l.kind}`} data-kind={l.kind}>
            <span class="diff-sign" aria-hidden="true">{SIGN[l.kind]}</span>
            {(l.kind === 'del' || l.kind === 'add') && <span class="sr-only">{l.kind === 'del' ? '−' : '+'} </span>}
            <span class="diff-text">{l.text}</span>
          </div>
        ))}
      </pre>
      {(hidden > 0 || open) && body.length > fold && (
        <button type="button" class="diff-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? t.showLess : fill(t.showMoreLines, { n: hidden })}
        </button>
      )}
    </div>
  );
}

function StepDetail({ s, t, questions, pendingAsk }: { s: AgentStep; t: Strings; questions: AskedQuestion[]; pendingAsk: boolean }) {
  if (s.tool === 'ask_user') {
    // While the question waits, the card below the steps shows it.
    if (s.status === 'active' && pendingAsk) return null;
    const q = [...questions].reverse().find((x) => x.question === s.detail);
    return (
      <>
        {s.detail && <span class="step-detail question-text" dir="auto">{s.detail}</span>}
        {q?.answer !== undefined && (
          <span class="step-answer" dir="auto">
            {t.answeredWith}: {q.answer.trim() ? <strong>{q.answer}</strong> : <em>{t.noAnswerGiven}</em>}
          </span>
        )}
      </>
    );
  }
  const diff = s.detail && isChangeTool(s.tool) ? parseDiff(s.detail, s.tool) : null;
  const showSummary = !!s.summary && (s.status === 'error' || s.tool === 'run_command');
  return (
    <>
      {diff ? <DiffBlock diff={diff} t={t} /> : s.detail && <span class="step-detail" dir="auto">{s.detail}</span>}
      {showSummary && <span class={`step-summary${s.status === 'error' ? ' err' : ''}`} dir="auto">{s.summary}</span>}
    </>
  );
}

// Done titles of change tools that say the change happened.
const DONE_VERBS: Record<string, { verb: string; key: 'notDeleted' | 'notSaved' | 'notEdited' }> = {
  delete_file: { verb: 'Deleted ', key: 'notDeleted' },
  write_file: { verb: 'Saved ', key: 'notSaved' },
  edit_file: { verb: 'Edited ', key: 'notEdited' },
};

/** A failed or declined change is not titled as done. */
export function stepTitle(s: AgentStep, t: Strings): string {
  const d = s.tool ? DONE_VERBS[s.tool] : undefined;
  if (s.status !== 'error' || !d || !s.title.startsWith(d.verb)) return s.title;
  return fill(t[d.key], { path: s.title.slice(d.verb.length) });
}

export function Steps({
  steps,
  t,
  questions = [],
  pendingAsk = false,
  onRestore,
}: {
  steps: AgentStep[];
  t: Strings;
  questions?: AskedQuestion[];
  pendingAsk?: boolean;
  onRestore?: (step: AgentStep) => void;
}) {
  return (
    <ol class="steps" aria-label={t.steps}>
      {steps.map((s, i) => (
        <li key={s.id || `step-${i}`} class={`step step-${s.status}`} data-status={s.status} data-tool={s.tool}>
          <StepIcon status={s.status} />
          <span class="step-text">
            <span class="step-title" dir="auto">{stepTitle(s, t)}</span>
            <span class="sr-only"> — {s.status === 'active' ? t.stepActive : s.status === 'error' ? t.stepError : t.stepDone}</span>
            <StepDetail s={s} t={t} questions={questions} pendingAsk={pendingAsk} />
            {s.restored ? (
              <span class="step-restored" role="status" data-testid="step-restored">{t.restored}</span>
            ) : (
              onRestore && s.status === 'done' && isChangeTool(s.tool) && s.detail && (
                <button type="button" class="btn btn-small restore-btn" onClick={() => onRestore(s)}>
                  <Icon name="retry" size={12} /> {t.restorePrevious}
                </button>
              )
            )}
          </span>
        </li>
      ))}
    </ol>
  );
}

export function TodoList({ items, t }: { items: TodoItem[]; t: Strings }) {
  const done = items.filter((i) => i.status === 'done').length;
  const stateText = (s: TodoItem['status']) => (s === 'done' ? t.todoDone : s === 'in_progress' ? t.todoInProgress : t.todoPending);
  return (
    <section class="todos" aria-label={t.tasks} data-testid="todos">
      <div class="card-title">
        <Icon name="list" size={14} /> {t.tasks}
        <span class="todo-progress" aria-live="polite">{fill(t.tasksProgress, { done, n: items.length })}</span>
      </div>
      <ul class="todo-list">
        {items.map((it, i) => (
          <li key={i} class={`todo todo-${it.status}`} data-status={it.status}>
            <span class={`todo-box ${it.status}`} aria-hidden="true">
              {it.status === 'done' ? <Icon name="check" size={11} /> : it.status === 'in_progress' ? <span class="todo-dot" /> : null}
            </span>
            <span class="todo-text" dir="auto">{it.content}</span>
            <span class="sr-only"> — {stateText(it.status)}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}

export function Activities({ items, t }: { items: string[]; t: Strings }) {
  return (
    <ul class="activities" aria-label={t.notes}>
      {items.map((a, i) => (
        <li key={i} dir="auto"><Icon name="info" size={12} /> {a}</li>
      ))}
    </ul>
  );
}

/** The agent's question inside the answer: options as buttons, or free text. */
export function QuestionCard({ question, options, form, t, onAnswer }: { question: string; options: string[]; form?: unknown; t: Strings; onAnswer: (a: string) => void }) {
  const [free, setFree] = useState('');
  const ref = useRef<HTMLDivElement>(null);
  const id = useRef(`q-${Math.random().toString(36).slice(2)}`);
  useEffect(() => {
    ref.current?.querySelector<HTMLElement>('.option, input')?.focus();
  }, [question]);
  return (
    <div class="question-card" ref={ref} role="group" aria-labelledby={id.current} data-testid="question-card">
      <div class="card-title"><Icon name="help" size={14} /> {t.questionTitle}</div>
      <p class="question" id={id.current} dir="auto">{question}</p>
      {form ? <FormAnswer schema={form} t={t} onAnswer={onAnswer} /> : <>
      {options.length > 0 && (
        <div class="options" role="group" aria-label={t.questionChoices}>
          {options.map((o) => (
            <button type="button" key={o} class="btn option" dir="auto" onClick={() => onAnswer(o)}>{o}</button>
          ))}
        </div>
      )}
      <form
        class="free-answer row"
        onSubmit={(e) => {
          e.preventDefault();
          if (free.trim()) onAnswer(free);
        }}
      >
        <input
          type="text"
          dir="auto"
          aria-label={options.length ? t.orOwnAnswer : t.yourAnswer}
          placeholder={options.length ? t.orOwnAnswer : t.yourAnswer}
          value={free}
          onInput={(e) => setFree((e.target as HTMLInputElement).value)}
        />
        <button type="submit" class="btn btn-primary" disabled={!free.trim()}>{t.answer}</button>
        <button type="button" class="btn" onClick={() => onAnswer('')}>{t.skip}</button>
      </form>
      </>}
    </div>
  );
}

export function ContextMeter({ usage, t }: { usage: Usage; t: Strings }) {
  const f = contextFill(usage);
  if (!f) return null;
  const used = formatTokens(f.used);
  const win = formatTokens(f.window);
  const pct = Math.round(f.ratio * 100);
  const level = f.ratio >= 0.9 ? 'high' : f.ratio >= 0.7 ? 'mid' : 'low';
  return (
    <div class="context-meter" data-level={level} data-testid="context-meter" title={`${t.contextLabel}: ${pct}%`}>
      <span
        class="context-bar"
        role="meter"
        aria-valuemin={0}
        aria-valuemax={f.window}
        aria-valuenow={f.used}
        aria-label={fill(t.contextAria, { used: f.used, window: f.window })}
      >
        <span class="context-fill" style={{ width: `${Math.max(2, pct)}%` }} />
      </span>
      <span class="context-text" dir="auto">{fill(t.contextUse, { used, window: win })}</span>
    </div>
  );
}
