import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { countText, type Strings } from '../i18n';
import { customModelActive, LANGUAGES, THEMES, type PageSettings } from '../settings';
import { keyFits, type KeyInfo } from '../storedSettings';
import { FolderField } from './FolderField';
import type { DetectedModel, ModelTier } from '../types';
import { Modal } from './Modal';
import { AccountSettings } from './AccountSettings';
import { Icon } from './Icon';
import { DiagnosticsView } from './DiagnosticsView';
import { PluginsView } from './PluginsView';
import { SkillsView } from './SkillsView';
import { tierBlurb } from './ModelSwitcher';

interface Props {
  t: Strings;
  settings: PageSettings;
  tiers: ModelTier[] | null;
  onChange: (next: PageSettings) => void;
  onClose: () => void;
  // what the program says of the stored key of the custom model
  keyInfo?: KeyInfo;
  onForgetKey?: () => void;
  // the field to show first ("apiKey", "baseUrl", ...), when opened to fix something
  focusField?: string;
}

const MODE_MEANING: Record<PageSettings['mode'], (t: Strings) => string> = {
  normal: (t) => t.modeNormalDesc,
  advanced: (t) => t.modeAdvancedDesc,
  special: (t) => t.modeSpecialDesc,
  custom: (t) => t.modeCustomDesc,
};

const LANGUAGE_NAMES: Record<string, string> = { en: 'English', fa: 'فارسی' };

export function SettingsDialog({ t, settings, tiers, onChange, onClose, keyInfo, onForgetKey, focusField }: Props) {
  const s = settings;
  const set = (patch: Partial<PageSettings>) => onChange({ ...s, ...patch });
  const setCustom = (patch: Partial<PageSettings['customModel']>) => set({ customModel: { ...s.customModel, ...patch } });
  const [detected, setDetected] = useState<DetectedModel[] | null>(null);
  const [detecting, setDetecting] = useState(false);
  const [detectMsg, setDetectMsg] = useState('');
  const [newMemory, setNewMemory] = useState('');
  const [tab, setTab] = useState<'general' | 'skills' | 'plugins' | 'diagnostics'>('general');

  // Opened from an error: show the field that fixes it (the switch of the
  // user's own model while its fields are hidden).
  useEffect(() => {
    if (!focusField) return;
    const el = document.querySelector<HTMLElement>(`.settings [name="${focusField}"]`) ?? document.querySelector<HTMLElement>('.settings [name="customEnabled"]');
    el?.scrollIntoView({ block: 'center' });
    el?.focus();
  }, [focusField]);

  const detect = async () => {
    setDetecting(true);
    setDetectMsg('');
    try {
      const r = await api.detect(s.customModel.baseUrl.trim(), s.customModel.apiKey.trim());
      const models = r.models ?? [];
      setDetected(models);
      setDetectMsg(models.length ? countText(models.length, t.modelFound, t.modelsFound) : t.noModelsFound);
      if (models.length && !models.some((m) => m.id === s.customModel.model)) setCustom({ model: models[0].id });
    } catch (e) {
      setDetected([]);
      setDetectMsg(e instanceof Error ? e.message : String(e));
    } finally {
      setDetecting(false);
    }
  };

  const tier = tiers?.find((x) => x.id === s.activeTier || x.tier === s.activeTier);
  const customOn = s.customModel.enabled;

  return (
    <Modal title={t.settings} onEscape={onClose} wide testId="settings-dialog">
      <div class="tabs" role="tablist" aria-label={t.settings}>
        {(['general', 'skills', 'plugins', 'diagnostics'] as const).map((id) => (
          <button
            key={id}
            type="button"
            role="tab"
            id={`settings-tab-${id}`}
            aria-selected={tab === id}
            aria-controls="settings-panel"
            class={`tab${tab === id ? ' active' : ''}`}
            onClick={() => setTab(id)}
          >
            {t[id]}
          </button>
        ))}
      </div>
      <div class="settings tarvik-scroll" role="tabpanel" id="settings-panel" aria-labelledby={`settings-tab-${tab}`}>
        {tab === 'skills' && <SkillsView t={t} workspace={s.folderName} />}
        {tab === 'plugins' && <PluginsView t={t} workspace={s.folderName} />}
        {tab === 'diagnostics' && <DiagnosticsView t={t} settings={s} />}
        {tab === 'general' && (<>
        <section class="settings-section">
          <h3>{t.appearance}</h3>
          <fieldset class="theme-grid">
            <legend>{t.theme}</legend>
            {THEMES.map((th) => (
              <label key={th} class={`theme-swatch${s.theme === th ? ' selected' : ''}`} data-theme-preview={th}>
                <input type="radio" name="theme" value={th} checked={s.theme === th} onChange={() => set({ theme: th })} />
                <span class="swatch" aria-hidden="true" />
                <span>{t.themeNames[th] ?? th}</span>
              </label>
            ))}
          </fieldset>
          <label class="field">
            <span>{t.language}</span>
            <select value={s.language} onChange={(e) => set({ language: (e.target as HTMLSelectElement).value as PageSettings['language'] })} name="language">
              {LANGUAGES.map((l) => (
                <option key={l} value={l}>{LANGUAGE_NAMES[l]}</option>
              ))}
            </select>
          </label>
        </section>

        <section class="settings-section">
          <h3>{t.model}</h3>
          <label class="field">
            <span>{t.tier}</span>
            <select
              name="tier"
              value={s.activeTier}
              disabled={customOn || !tiers?.length}
              onChange={(e) => set({ activeTier: (e.target as HTMLSelectElement).value })}
            >
              {(tiers ?? []).map((m) => (
                <option key={m.id} value={m.id}>{m.label || m.id}</option>
              ))}
              {!tiers?.some((m) => m.id === s.activeTier) && <option value={s.activeTier}>{s.activeTier}</option>}
            </select>
          </label>
          {tier?.blurb && <p class="hint tier-blurb">{tierBlurb(t, tier)}</p>}
          {tiers === null && <p class="hint">{t.modelsUnavailable}</p>}
          <label class="check switch">
            <input type="checkbox" role="switch" name="agentEngine" checked={s.useAgentEngine} aria-describedby="agent-note" onChange={(e) => set({ useAgentEngine: (e.target as HTMLInputElement).checked })} />
            <span>{t.agentEngineSwitch}</span>
          </label>
          <p class="hint" id="agent-note">{s.useAgentEngine ? t.agentEngineOn : t.agentEngineOff}</p>
          <label class="field">
            <span>{t.mode}</span>
            <select name="mode" value={s.mode} disabled={customOn} aria-describedby="mode-note" onChange={(e) => set({ mode: (e.target as HTMLSelectElement).value as PageSettings['mode'] })}>
              <option value="normal">{t.modeNormal}</option>
              <option value="advanced">{t.modeAdvanced}</option>
              <option value="special">{t.modeSpecial}</option>
              <option value="custom">{t.modeCustom}</option>
            </select>
          </label>
          {s.useAgentEngine && (!customOn || s.customModel.useAgentEngine) && (
            <p class="hint mode-note" id="mode-note" data-testid="mode-note">
              {t.modeMeaning} {MODE_MEANING[customOn ? 'custom' : s.mode](t)}
            </p>
          )}

          <div class="subsection">
            <label class="check">
              <input type="checkbox" name="customEnabled" checked={customOn} onChange={(e) => setCustom({ enabled: (e.target as HTMLInputElement).checked })} />
              <span>{t.useCustomModel}</span>
            </label>
            {customOn && (
              <div class="custom-model">
                <label class="field">
                  <span>{t.baseUrl}</span>
                  <input name="baseUrl" type="url" dir="ltr" placeholder="https://api.example.com/v1" value={s.customModel.baseUrl} onInput={(e) => setCustom({ baseUrl: (e.target as HTMLInputElement).value })} />
                </label>
                <label class="field">
                  <span>{t.apiKey}</span>
                  <input
                    name="apiKey"
                    type="password"
                    dir="ltr"
                    autocomplete="off"
                    placeholder={keyInfo && keyFits(keyInfo, s.customModel.baseUrl) ? t.keyPlaceholder : ''}
                    value={s.customModel.apiKey}
                    onInput={(e) => setCustom({ apiKey: (e.target as HTMLInputElement).value })}
                  />
                </label>
                {keyInfo && keyFits(keyInfo, s.customModel.baseUrl) && !s.customModel.apiKey && (
                  <div class="row key-note">
                    <span class="hint" data-testid="key-note">{keyInfo.tail ? t.keySavedTail.replace('{tail}', keyInfo.tail) : t.keySaved}</span>
                    {onForgetKey && (
                      <button type="button" class="btn" onClick={onForgetKey}>{t.forgetKey}</button>
                    )}
                  </div>
                )}
                <div class="row">
                  <button type="button" class="btn" onClick={detect} disabled={detecting || !s.customModel.baseUrl.trim()}>
                    {detecting ? t.detecting : t.detectModels}
                  </button>
                  {detectMsg && <span class="hint" role="status">{detectMsg}</span>}
                </div>
                <label class="field">
                  <span>{t.modelId}</span>
                  {detected && detected.length > 0 ? (
                    <select name="customModel" value={s.customModel.model} onChange={(e) => setCustom({ model: (e.target as HTMLSelectElement).value })}>
                      {detected.map((m) => (
                        <option key={m.id} value={m.id}>{m.label}{m.description ? ` — ${m.description}` : ''}</option>
                      ))}
                    </select>
                  ) : (
                    <input name="customModel" type="text" dir="ltr" value={s.customModel.model} onInput={(e) => setCustom({ model: (e.target as HTMLInputElement).value })} />
                  )}
                </label>
                <label class="field">
                  <span>{t.label}</span>
                  <input name="customLabel" type="text" value={s.customModel.label} onInput={(e) => setCustom({ label: (e.target as HTMLInputElement).value })} />
                </label>
                <label class="check">
                  <input type="checkbox" name="supportsTools" checked={s.customModel.supportsTools} onChange={(e) => setCustom({ supportsTools: (e.target as HTMLInputElement).checked })} />
                  <span>{t.supportsTools}</span>
                </label>
                <label class="check switch">
                  <input
                    type="checkbox"
                    role="switch"
                    name="customAgent"
                    checked={s.customModel.useAgentEngine}
                    disabled={!s.useAgentEngine}
                    aria-describedby="custom-agent-note"
                    onChange={(e) => setCustom({ useAgentEngine: (e.target as HTMLInputElement).checked, agentEngineChosen: true })}
                  />
                  <span>{t.customAgent}</span>
                </label>
                <p class="hint" id="custom-agent-note">{s.useAgentEngine ? t.customAgentNote : t.customAgentNeedsEngine}</p>
                {!customModelActive(s) && <p class="hint warn">{t.customIncomplete}</p>}
              </div>
            )}
          </div>
        </section>

        <AccountSettings t={t} settings={s} onChange={onChange} />

        <section class="settings-section">
          <h3>{t.toolsAndFiles}</h3>
          <fieldset class="radios">
            <legend>{t.permission}</legend>
            <label class="check">
              <input type="radio" name="permission" value="ask" checked={s.permission === 'ask'} onChange={() => set({ permission: 'ask' })} />
              <span>{t.permissionAsk}</span>
            </label>
            <label class="check">
              <input type="radio" name="permission" value="auto" checked={s.permission === 'auto'} onChange={() => set({ permission: 'auto' })} />
              <span>{t.permissionAuto}</span>
            </label>
          </fieldset>
          <FolderField t={t} value={s.folderName} onChange={(folderName) => set({ folderName })} />
        </section>

        <section class="settings-section">
          <h3>{t.memory}</h3>
          <label class="check">
            <input type="checkbox" name="memorize" checked={s.memorize} onChange={(e) => set({ memorize: (e.target as HTMLInputElement).checked })} />
            <span>{t.memorize}</span>
          </label>
          <div class="memory-list" aria-label={t.memories}>
            {s.memories.length === 0 && <p class="hint">{t.noMemories}</p>}
            {s.memories.map((m, i) => (
              <div class="memory-row" key={i}>
                <input
                  type="text"
                  dir="auto"
                  aria-label={`${t.memories} ${i + 1}`}
                  value={m}
                  onChange={(e) => {
                    const v = (e.target as HTMLInputElement).value.trim();
                    const next = s.memories.slice();
                    if (v) next[i] = v;
                    else next.splice(i, 1);
                    set({ memories: next });
                  }}
                />
                <button type="button" class="icon-btn" aria-label={`${t.delete}: ${m}`} onClick={() => set({ memories: s.memories.filter((_, j) => j !== i) })}><Icon name="x" size={14} /></button>
              </div>
            ))}
            <form
              class="memory-row"
              onSubmit={(e) => {
                e.preventDefault();
                const v = newMemory.trim();
                if (!v) return;
                set({ memories: [...s.memories, v] });
                setNewMemory('');
              }}
            >
              <input type="text" dir="auto" placeholder={t.addMemory} aria-label={t.addMemory} value={newMemory} onInput={(e) => setNewMemory((e.target as HTMLInputElement).value)} />
              <button type="submit" class="btn" disabled={!newMemory.trim()}>{t.add}</button>
            </form>
          </div>
        </section>

        </>)}
      </div>
      <div class="dialog-actions">
        <button type="button" class="btn btn-primary" onClick={onClose}>{t.close}</button>
      </div>
    </Modal>
  );
}
