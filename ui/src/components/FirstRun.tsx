// The first screen when no model can answer: presets for the common local
// servers, each checked for its models at once, and a free endpoint with its
// key.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { countText, type Strings } from '../i18n';
import type { DetectedModel } from '../types';

export interface Connection {
  label: string;
  baseUrl: string;
  apiKey: string;
  model: string;
}

export const PRESETS = [
  { id: 'ollama', label: 'Ollama', baseUrl: 'http://127.0.0.1:11434/v1', start: 'startOllama' },
  { id: 'lmstudio', label: 'LM Studio', baseUrl: 'http://127.0.0.1:1234/v1', start: 'startLmStudio' },
  { id: 'llamacpp', label: 'llama.cpp server', baseUrl: 'http://127.0.0.1:8080/v1', start: 'startLlamaCpp' },
  { id: 'vllm', label: 'vLLM', baseUrl: 'http://127.0.0.1:8000/v1', start: 'startVllm' },
] as const;

type Found =
  | { state: 'idle' }
  | { state: 'busy' }
  | { state: 'done'; models: DetectedModel[]; note: string; failed: boolean; unreachable?: boolean };

async function detect(t: Strings, baseUrl: string, apiKey: string): Promise<Found> {
  try {
    const r = await api.detect(baseUrl, apiKey);
    const models = r.models ?? [];
    if (models.length) return { state: 'done', models, note: countText(models.length, t.modelFound, t.modelsFound), failed: false };
    if (r.unreachable !== undefined) return { state: 'done', models, note: t.unreachable.replace('{url}', baseUrl), failed: true, unreachable: true };
    return { state: 'done', models, note: t.noModels, failed: true };
  } catch (e) {
    return { state: 'done', models: [], note: e instanceof Error ? e.message : String(e), failed: true };
  }
}

function ModelChoice({ t, found, chosen, onChoose, startHint }: { t: Strings; found: Found; chosen: string; onChoose: (m: string) => void; startHint?: string }) {
  if (found.state === 'idle') return null;
  if (found.state === 'busy') return <p class="hint" role="status">{t.lookingForModels}</p>;
  // A local server the user does not run is no fault: said quietly, with how to start one.
  if (found.unreachable && startHint) {
    return (
      <p class="hint not-running" role="status" data-testid="not-running">
        {t.notRunning} {startHint}
      </p>
    );
  }
  return (
    <>
      <p class={`hint${found.failed ? ' warn' : ''}`} role="status">
        {found.note}
      </p>
      {found.models.length > 0 && (
        <select aria-label={t.model} value={chosen} onChange={(e) => onChoose((e.target as HTMLSelectElement).value)}>
          {found.models.map((m) => (
            <option key={m.id} value={m.id}>
              {m.label}
            </option>
          ))}
        </select>
      )}
    </>
  );
}

export function FirstRun({ t, onConnect, onDismiss }: { t: Strings; onConnect: (c: Connection) => void; onDismiss: () => void }) {
  const [found, setFound] = useState<Record<string, Found>>({});
  const [chosen, setChosen] = useState<Record<string, string>>({});
  const [baseUrl, setBaseUrl] = useState('');
  const [apiKey, setApiKey] = useState('');
  const [model, setModel] = useState('');

  const run = async (id: string, url: string, key: string) => {
    setFound((f) => ({ ...f, [id]: { state: 'busy' } }));
    const r = await detect(t, url, key);
    setFound((f) => ({ ...f, [id]: r }));
    if (r.state === 'done' && r.models.length) setChosen((c) => ({ ...c, [id]: c[id] || r.models[0].id }));
  };

  // The local servers are asked all at once: a server that is not running
  // answers "unreachable" at once.
  useEffect(() => {
    for (const p of PRESETS) void run(p.id, p.baseUrl, '');
  }, []);

  const other = found.other ?? { state: 'idle' };
  const otherModel = other.state === 'done' && other.models.length ? chosen.other || other.models[0].id : model;

  return (
    <section class="first-run" data-testid="first-run" aria-labelledby="first-run-title">
      <h2 id="first-run-title">{t.firstRunTitle}</h2>
      <p>{t.firstRunBody}</p>
      <h3>{t.localServers}</h3>
      <ul class="presets">
        {PRESETS.map((p) => {
          const f = found[p.id] ?? { state: 'idle' };
          const ready = f.state === 'done' && f.models.length > 0;
          return (
            <li key={p.id} class="preset" data-preset={p.id}>
              <div class="preset-head">
                <strong>{p.label}</strong>
                <code dir="ltr">{p.baseUrl}</code>
              </div>
              <ModelChoice t={t} found={f} chosen={chosen[p.id] ?? ''} startHint={t[p.start]} onChoose={(m) => setChosen((c) => ({ ...c, [p.id]: m }))} />
              <div class="row">
                <button type="button" class="btn" disabled={f.state === 'busy'} onClick={() => void run(p.id, p.baseUrl, '')}>
                  {t.detect}
                </button>
                <button
                  type="button"
                  class="btn btn-primary"
                  disabled={!ready}
                  onClick={() => onConnect({ label: p.label, baseUrl: p.baseUrl, apiKey: '', model: chosen[p.id] ?? '' })}
                >
                  {t.use}
                </button>
              </div>
            </li>
          );
        })}
      </ul>
      <h3>{t.otherEndpoint}</h3>
      <div class="preset other-endpoint">
        <label class="field">
          <span>{t.baseUrl}</span>
          <input name="firstRunBaseUrl" type="url" dir="ltr" placeholder="https://api.example.com/v1" value={baseUrl} onInput={(e) => setBaseUrl((e.target as HTMLInputElement).value)} />
        </label>
        <label class="field">
          <span>{t.apiKeyOptional}</span>
          <input name="firstRunApiKey" type="password" dir="ltr" autocomplete="off" value={apiKey} onInput={(e) => setApiKey((e.target as HTMLInputElement).value)} />
        </label>
        <ModelChoice t={t} found={other} chosen={chosen.other ?? ''} onChoose={(m) => setChosen((c) => ({ ...c, other: m }))} />
        {!(other.state === 'done' && other.models.length) && (
          <label class="field">
            <span>{t.model}</span>
            <input name="firstRunModel" type="text" dir="ltr" value={model} onInput={(e) => setModel((e.target as HTMLInputElement).value)} />
          </label>
        )}
        <div class="row">
          <button type="button" class="btn" disabled={!baseUrl.trim() || other.state === 'busy'} onClick={() => void run('other', baseUrl.trim(), apiKey.trim())}>
            {t.detect}
          </button>
          <button
            type="button"
            class="btn btn-primary"
            disabled={!baseUrl.trim() || !otherModel.trim()}
            onClick={() => onConnect({ label: '', baseUrl: baseUrl.trim(), apiKey: apiKey.trim(), model: otherModel.trim() })}
          >
            {t.use}
          </button>
        </div>
      </div>
      <div class="row first-run-skip">
        <button type="button" class="btn" onClick={onDismiss}>
          {t.notNow}
        </button>
      </div>
    </section>
  );
}
