// Undo of an agent's change: the file goes back to the copy the agent's
// tool kept before the step; a later change is only overwritten when the
// user says so.
import { useState } from 'preact/hooks';
import { restoreTarget } from '../agent';
import { api, ApiError } from '../api';
import { fill, type Strings } from '../i18n';
import type { PageSettings } from '../settings';
import type { Conversation } from '../types';
import type { History } from './useHistory';

/** A restore that would overwrite a later change, waiting for the user's word. */
export interface RestoreAsk {
  convId: string;
  msgId: string;
  stepId: string;
  text: string;
}

export interface StepRestore {
  restoreAsk: RestoreAsk | null;
  dismissAsk: () => void;
  restoreError: string;
  restoreStep: (convId: string, msgId: string, stepId: string, force: boolean) => Promise<void>;
}

export function useStepRestore(t: Strings, conversations: Conversation[], history: History, settingsRef: { readonly current: PageSettings }): StepRestore {
  const [restoreAsk, setRestoreAsk] = useState<RestoreAsk | null>(null);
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
      history.updateMessage(convId, msgId, (x) => ({ ...x, steps: (x.steps ?? []).map((s) => (s.id === stepId ? { ...s, restored: true } : s)) }));
    } catch (e) {
      if (!force && e instanceof ApiError && e.status === 409) {
        const text = fill(target.created ? t.restoreRemoves : t.restoreNewer, { path: target.path });
        setRestoreAsk({ convId, msgId, stepId, text });
        return;
      }
      setRestoreError(fill(t.restoreFailed, { e: e instanceof Error ? e.message : String(e) }));
    }
  };
  return { restoreAsk, dismissAsk: () => setRestoreAsk(null), restoreError, restoreStep };
}
