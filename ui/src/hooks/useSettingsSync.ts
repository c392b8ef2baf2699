// The page's settings: shown at once from the browser's copy, then taken
// from the program, which keeps them. Each change goes back to the program a
// moment after it settles, carrying only what changed.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { applyDocumentSettings, DARK_QUERY, loadSettings, type PageSettings } from '../settings';
import { loadStoredSettings, saveBrowserCopy, saveStoredSettings, storedSettingsApi, storedSettingsChange, type KeyInfo } from '../storedSettings';

export interface SettingsSync {
  settings: PageSettings;
  // the latest settings, for callbacks made before the next render
  settingsRef: { readonly current: PageSettings };
  setSettings: (next: PageSettings) => void;
  keyInfo: KeyInfo;
  saveError: string;
  forgetKey: () => void;
}

export function useSettingsSync(): SettingsSync {
  const [settings, setSettingsState] = useState<PageSettings>(() => loadSettings(undefined, false));
  const initialSettings = useRef(settings);
  const settingsRef = useRef(settings);
  // What the program holds, to send only the changes; null until loaded.
  const storedRef = useRef<PageSettings | null>(null);
  const [keyInfo, setKeyInfo] = useState<KeyInfo>({ set: false, tail: '' });
  const [saveError, setSaveError] = useState('');

  useEffect(() => applyDocumentSettings(settings), [settings.theme, settings.language]);
  // "system" follows the desktop when it switches between light and dark.
  useEffect(() => {
    if (settings.theme !== 'system' || !window.matchMedia) return;
    const mq = window.matchMedia(DARK_QUERY);
    const onChange = () => applyDocumentSettings(settingsRef.current);
    mq.addEventListener('change', onChange);
    return () => mq.removeEventListener('change', onChange);
  }, [settings.theme]);

  // Saves go one after another, each carrying only what changed since the
  // last one the program accepted.
  const saveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const saveChain = useRef<Promise<unknown>>(Promise.resolve());
  const flush = () => {
    saveChain.current = saveChain.current.then(async () => {
      const base = storedRef.current;
      const next = settingsRef.current;
      if (!base) return;
      const body = storedSettingsChange(base, next);
      if (!body) return;
      try {
        const answer = await saveStoredSettings(storedSettingsApi, body);
        storedRef.current = next;
        setKeyInfo(answer.customKey);
        setSaveError('');
      } catch (e) {
        setSaveError(e instanceof Error ? e.message : String(e));
      }
    });
  };
  const setSettings = useCallback((next: PageSettings) => {
    settingsRef.current = next;
    saveBrowserCopy(next);
    applyDocumentSettings(next);
    setSettingsState(next);
    if (saveTimer.current) clearTimeout(saveTimer.current);
    saveTimer.current = setTimeout(flush, 300);
  }, []);
  const forgetKey = () => {
    const s = settingsRef.current;
    const next = { ...s, customModel: { ...s.customModel, apiKey: '' } };
    settingsRef.current = next;
    setSettingsState(next);
    if (storedRef.current) storedRef.current = { ...storedRef.current, customModel: { ...storedRef.current.customModel, apiKey: '' } };
    saveChain.current = saveChain.current.then(() =>
      storedSettingsApi.save({ customKey: '' }).then((a) => setKeyInfo(a.customKey)).catch((e) => setSaveError(String(e?.message ?? e))),
    );
  };

  useEffect(() => {
    loadStoredSettings()
      .then(({ settings: stored, key }) => {
        storedRef.current = stored;
        // Changes made while the settings loaded win over what was stored.
        const current = settingsRef.current;
        const next = current === initialSettings.current ? stored : current;
        settingsRef.current = next;
        applyDocumentSettings(next);
        setSettingsState(next);
        setKeyInfo(key);
        if (next !== stored) flush();
      })
      .catch(() => {
        // An older program without stored settings: the browser's copy serves.
        storedRef.current = null;
      });
  }, []);

  return { settings, settingsRef, setSettings, keyInfo, saveError, forgetKey };
}
