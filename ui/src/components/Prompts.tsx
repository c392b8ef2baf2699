// Dialogs through which a running turn asks the user something.
import { useState } from 'preact/hooks';
import type { Strings } from '../i18n';
import { Modal } from './Modal';

function prettyArgs(args: unknown): string {
  if (typeof args === 'string') {
    try {
      return JSON.stringify(JSON.parse(args), null, 2);
    } catch {
      return args;
    }
  }
  try {
    return JSON.stringify(args ?? {}, null, 2);
  } catch {
    return String(args);
  }
}

export function ApprovalDialog({ tool, args, t, onAnswer }: { tool: string; args: unknown; t: Strings; onAnswer: (ok: boolean) => void }) {
  return (
    <Modal title={t.approvalTitle} onEscape={() => onAnswer(false)} testId="approval-dialog">
      <p>{t.approvalBody}</p>
      <dl class="kv">
        <dt>{t.tool}</dt>
        <dd><code class="tool-name">{tool}</code></dd>
        <dt>{t.arguments}</dt>
        <dd><pre class="args tarvik-scroll" dir="ltr">{prettyArgs(args)}</pre></dd>
      </dl>
      <div class="dialog-actions">
        <button type="button" class="btn" onClick={() => onAnswer(false)}>{t.deny}</button>
        <button type="button" class="btn btn-primary" data-autofocus onClick={() => onAnswer(true)}>{t.approve}</button>
      </div>
    </Modal>
  );
}

export function WorkspaceDialog({ t, initial, onAnswer }: { t: Strings; initial: string; onAnswer: (folder: string) => void }) {
  const [path, setPath] = useState(initial);
  return (
    <Modal title={t.workspaceTitle} onEscape={() => onAnswer('')} testId="workspace-dialog">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          onAnswer(path.trim());
        }}
      >
        <p>{t.workspaceBody}</p>
        <label class="field">
          <span>{t.workspacePath}</span>
          <input type="text" dir="ltr" value={path} onInput={(e) => setPath((e.target as HTMLInputElement).value)} placeholder="/home/me/project" data-autofocus />
        </label>
        <div class="dialog-actions">
          <button type="button" class="btn" onClick={() => onAnswer('')}>{t.skip}</button>
          <button type="submit" class="btn btn-primary" disabled={!path.trim()}>{t.useFolder}</button>
        </div>
      </form>
    </Modal>
  );
}

export function AskDialog({ question, options, t, onAnswer }: { question: string; options: string[]; t: Strings; onAnswer: (a: string) => void }) {
  const [free, setFree] = useState('');
  return (
    <Modal title={t.questionTitle} onEscape={() => onAnswer('')} testId="ask-dialog">
      <p class="question" dir="auto">{question}</p>
      {options.length > 0 && (
        <div class="options" role="group" aria-label={t.answer}>
          {options.map((o) => (
            <button type="button" key={o} class="btn option" onClick={() => onAnswer(o)}>{o}</button>
          ))}
        </div>
      )}
      <form
        class="free-answer"
        onSubmit={(e) => {
          e.preventDefault();
          if (free.trim()) onAnswer(free);
        }}
      >
        <label class="field">
          <span>{t.yourAnswer}</span>
          <input type="text" dir="auto" value={free} onInput={(e) => setFree((e.target as HTMLInputElement).value)} data-autofocus={options.length === 0 ? '' : undefined} />
        </label>
        <div class="dialog-actions">
          <button type="button" class="btn" onClick={() => onAnswer('')}>{t.skip}</button>
          <button type="submit" class="btn btn-primary" disabled={!free.trim()}>{t.answer}</button>
        </div>
      </form>
    </Modal>
  );
}
