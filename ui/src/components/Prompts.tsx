// Dialogs through which a running turn asks the user something.
import { useState } from 'preact/hooks';
import type { ApprovalPreview } from '../agent';
import { fill, type Strings } from '../i18n';
import { DiffBlock } from './AgentView';
import { Modal } from './Modal';
import { FolderBrowser } from './FolderBrowser';

function previewIntro(tool: string, preview: ApprovalPreview, t: Strings): string {
  if (tool === 'mcp_server') return t.approvalServer;
  if (preview.kind === 'diff') return tool === 'delete_file' ? t.approvalDelete : t.approvalChange;
  if (preview.kind === 'command') return t.approvalCommand;
  return t.approvalBody;
}

/**
 * Asks before a tool changes something: shows the change preview, the command
 * or the arguments, and offers to stop asking (the "auto" permission).
 */
/** True when allowing the call throws away what a file holds now. */
export function destroys(tool: string, preview: ApprovalPreview): boolean {
  if (tool === 'delete_file') return true;
  return tool === 'write_file' && preview.kind === 'diff' && preview.diff.removed > 0;
}

export function ApprovalDialog({
  tool,
  preview,
  t,
  onAnswer,
  onAllowAll,
}: {
  tool: string;
  preview: ApprovalPreview;
  t: Strings;
  onAnswer: (ok: boolean) => void;
  onAllowAll: () => void;
}) {
  // Enter must not destroy: a delete or an overwrite starts on "Deny".
  const safeFirst = destroys(tool, preview);
  return (
    <Modal title={t.approvalTitle} onEscape={() => onAnswer(false)} testId="approval-dialog" wide={preview.kind === 'diff'}>
      <p>{previewIntro(tool, preview, t)}</p>
      <dl class="kv">
        <dt>{t.tool}</dt>
        <dd><code class="tool-name">{tool}</code></dd>
      </dl>
      <div class="approval-preview tarvik-scroll">
        {preview.kind === 'diff' && <DiffBlock diff={preview.diff} t={t} fold={40} />}
        {preview.kind === 'command' && (
          <>
            {preview.name && <p class="server-name"><strong dir="auto">{preview.name}</strong></p>}
            <pre class="args command" dir="ltr" data-testid="approval-command"><span class="prompt-sign" aria-hidden="true">$ </span>{preview.command}</pre>
            {preview.cwd && <p class="hint" dir="ltr">{fill(t.inFolder, { path: preview.cwd })}</p>}
          </>
        )}
        {preview.kind === 'args' && (
          <>
            <div class="kv-label">{t.arguments}</div>
            <pre class="args" dir="ltr">{preview.text}</pre>
          </>
        )}
      </div>
      <p class="hint approval-hint">{t.allowAllHint}</p>
      <div class="dialog-actions">
        <button type="button" class="btn" data-autofocus={safeFirst || undefined} onClick={() => onAnswer(false)}>{t.deny}</button>
        <button type="button" class="btn" onClick={onAllowAll}>{t.allowAll}</button>
        <button type="button" class={`btn ${safeFirst ? 'btn-danger' : 'btn-primary'}`} data-autofocus={!safeFirst || undefined} onClick={() => onAnswer(true)}>{t.allowOnce}</button>
      </div>
    </Modal>
  );
}

export function WorkspaceDialog({ t, initial, onAnswer }: { t: Strings; initial: string; onAnswer: (folder: string) => void }) {
  const [path, setPath] = useState(initial);
  const [browsing, setBrowsing] = useState(false);
  if (browsing) {
    return (
      <FolderBrowser
        t={t}
        start={path}
        onCancel={() => setBrowsing(false)}
        onPick={(p) => {
          setBrowsing(false);
          setPath(p);
        }}
      />
    );
  }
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
        <button type="button" class="btn" onClick={() => setBrowsing(true)}>
          {t.browse}
        </button>
        <div class="dialog-actions">
          <button type="button" class="btn" onClick={() => onAnswer('')}>{t.skip}</button>
          <button type="submit" class="btn btn-primary" disabled={!path.trim()}>{t.useFolder}</button>
        </div>
      </form>
    </Modal>
  );
}
