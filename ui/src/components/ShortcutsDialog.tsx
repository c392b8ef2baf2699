import type { Strings } from '../i18n';
import { SHORTCUTS, shortcutLabel } from '../shortcuts';
import { Modal } from './Modal';

export function ShortcutsDialog({ t, onClose }: { t: Strings; onClose: () => void }) {
  return (
    <Modal title={t.shortcuts} onEscape={onClose} testId="shortcuts-dialog">
      <dl class="shortcut-list">
        {SHORTCUTS.map((s) => (
          <div key={s.action} class="shortcut-row">
            <dt>{t.shortcutNames[s.action]}</dt>
            <dd><kbd dir="ltr">{shortcutLabel(s.action)}</kbd></dd>
          </div>
        ))}
      </dl>
      <div class="dialog-actions">
        <button type="button" class="btn btn-primary" onClick={onClose} data-autofocus>{t.close}</button>
      </div>
    </Modal>
  );
}
