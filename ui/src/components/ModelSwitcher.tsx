// The model menu in the composer: the tiers, the user's own model and the
// modes, each disabled choice saying why.
import { useEffect, useRef, useState } from 'preact/hooks';
import { fill, type Strings } from '../i18n';
import type { PageSettings } from '../settings';
import type { ModelTier } from '../types';
import { Icon } from './Icon';

/** A tier's description in the page's language; the program's text for tiers it does not know. */
export function tierBlurb(t: Strings, tier: ModelTier): string {
  const known = t.tierBlurbs[tier.tier];
  if (known) return known;
  const pro = ' — pro route: rate-limited, may answer as a different model.';
  if (tier.blurb.endsWith(pro)) return fill(t.tierBlurbPro, { label: tier.label });
  return tier.blurb;
}

const MODES = ['normal', 'advanced', 'special'] as const;

/** A mode's short name: its settings label without the explanation in brackets. */
function modeName(t: Strings, mode: string): string {
  const names: Record<string, string> = { normal: t.modeNormal, advanced: t.modeAdvanced, special: t.modeSpecial, custom: t.modeCustom };
  return (names[mode] ?? mode).split(' (')[0];
}

interface Props {
  t: Strings;
  settings: PageSettings;
  tiers: ModelTier[] | null;
  label: string;
  onChange: (next: PageSettings) => void;
  onSetUpOwn: () => void;
}

export function ModelSwitcher({ t, settings: s, tiers, label, onChange, onSetUpOwn }: Props) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        setOpen(false);
      }
    };
    document.addEventListener('mousedown', onDown);
    window.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('mousedown', onDown);
      window.removeEventListener('keydown', onKey, true);
    };
  }, [open]);

  const own = s.customModel;
  const ownReady = own.baseUrl.trim() !== '' && own.model.trim() !== '';
  const ownOn = own.enabled && ownReady;
  const pickTier = (id: string) => onChange({ ...s, activeTier: id });
  const setOwn = (enabled: boolean) => onChange({ ...s, customModel: { ...own, enabled } });

  return (
    <div class="model-switcher" ref={root}>
      <button
        type="button"
        class="switcher-btn"
        aria-haspopup="true"
        aria-expanded={open}
        title={t.chooseModel}
        onClick={() => setOpen(!open)}
      >
        <bdi>{label}</bdi>
        <span class="muted"> · {modeName(t, ownOn ? 'custom' : s.mode)}</span>
        <Icon name="chevron" size={12} />
      </button>
      {open && (
        <div class="switcher-menu" role="dialog" aria-label={t.chooseModel}>
          <fieldset class="switcher-group" disabled={ownOn}>
            <legend>{t.tiersHeading}</legend>
            {ownOn && <p class="hint" id="tiers-off">{t.tierOffWhileCustom}</p>}
            {(tiers ?? []).map((m) => (
              <label key={m.id} class="switcher-item">
                <input type="radio" name="switcher-tier" checked={!ownOn && s.activeTier === m.id} onChange={() => pickTier(m.id)} />
                <span>
                  <span class="item-title">{m.label || m.id}</span>
                  {tierBlurb(t, m) !== m.label && <span class="item-note">{tierBlurb(t, m)}</span>}
                </span>
              </label>
            ))}
            {tiers === null && <p class="hint">{t.modelsUnavailable}</p>}
          </fieldset>
          <div class="switcher-group">
            <label class={`switcher-item${ownReady ? '' : ' disabled'}`}>
              <input type="checkbox" role="switch" name="switcher-own" checked={ownOn} disabled={!ownReady} onChange={(e) => setOwn((e.target as HTMLInputElement).checked)} />
              <span>
                <span class="item-title">{t.ownModel}{ownReady ? <>: <bdi>{own.label.trim() || own.model.trim()}</bdi></> : ''}</span>
                {!ownReady && <span class="item-note">{t.ownModelNotSet}</span>}
              </span>
            </label>
            <button type="button" class="btn btn-small" onClick={() => { setOpen(false); onSetUpOwn(); }}>{t.ownModelSetUp}</button>
          </div>
          <fieldset class="switcher-group" disabled={ownOn}>
            <legend>{t.mode}</legend>
            {ownOn && <p class="hint">{t.modeOffWhileCustom}</p>}
            {MODES.map((mode) => (
              <label key={mode} class="switcher-item">
                <input type="radio" name="switcher-mode" checked={!ownOn && s.mode === mode} onChange={() => onChange({ ...s, mode })} />
                <span>
                  <span class="item-title">{modeName(t, mode)}</span>
                  <span class="item-note">{t.modeLines[mode]}</span>
                </span>
              </label>
            ))}
          </fieldset>
        </div>
      )}
    </div>
  );
}
