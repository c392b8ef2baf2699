// Settings → Diagnostics: the live check of every model tier, and the
// report of sessions, cached agents, memory and the capability memory.
import { useEffect, useRef, useState } from 'preact/hooks';
import { verdictKind } from '../agent';
import { customModelActive, type PageSettings } from '../settings';
import { api } from '../api';
import { capRows, probeRows, type CapRow, type DiagSessions, type ProbeRow } from '../diagnostics';
import { fill, type Strings } from '../i18n';
import { Icon } from './Icon';

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

type Check =
  | { state: 'idle' }
  | { state: 'running'; started: number }
  | { state: 'done'; rows: ProbeRow[]; at: number; truncated: boolean }
  | { state: 'failed'; error: string };

function when(ms: number, lang: string): string {
  if (!ms) return '—';
  try {
    return new Date(ms).toLocaleString(lang);
  } catch {
    return new Date(ms).toISOString();
  }
}

function mb(v: unknown): string {
  return typeof v === 'number' && Number.isFinite(v) ? `${v.toFixed(1)} MB` : '—';
}
function count(v: unknown): string {
  return typeof v === 'number' && Number.isFinite(v) ? String(v) : '—';
}

function Probe({ ok, ms, t }: { ok: boolean; ms: number; t: Strings }) {
  return (
    <span class={`probe-cell ${ok ? 'ok-text' : 'error-text'}`}>
      <Icon name={ok ? 'check' : 'x'} size={12} /> {ok ? t.yes : t.no}
      {ms > 0 && <span class="muted"> · {ms} ms</span>}
    </span>
  );
}

function Verdict({ verdict, t }: { verdict: string; t: Strings }) {
  const kind = verdictKind(verdict);
  const full = t.verdicts[kind] ?? verdict;
  const cut = full.indexOf(' — ');
  return (
    <span class="verdict-cell" data-verdict={kind} title={verdict}>
      <span class={`verdict verdict-${kind}`}>{cut > 0 ? full.slice(0, cut) : full}</span>
      {cut > 0 && <span class="verdict-why">{full.slice(cut + 3)}</span>}
    </span>
  );
}

function CapsTable({ rows, t, lang }: { rows: CapRow[]; t: Strings; lang: string }) {
  if (!rows.length) return <p class="hint" data-testid="caps-empty">{t.noCaps}</p>;
  return (
    <table class="diag-table" data-testid="caps-table">
      <thead>
        <tr><th scope="col">{t.colModel}</th><th scope="col">{t.colNoTools}</th><th scope="col">{t.colFailures}</th><th scope="col">{t.colLastSeen}</th><th scope="col">{t.colReason}</th></tr>
      </thead>
      <tbody>
        {rows.map((c) => (
          <tr key={c.model} data-model={c.model}>
            <th scope="row" dir="ltr"><code>{c.model}</code></th>
            <td class={c.noTools ? 'error-text' : ''}>{c.noTools ? t.yes : t.no}</td>
            <td>{c.failures}</td>
            <td>{when(c.lastSeenMs, lang)}</td>
            <td dir="auto">{c.lastReason}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function DiagnosticsView({ t, settings }: { t: Strings; settings?: PageSettings }) {
  const [check, setCheck] = useState<Check>({ state: 'idle' });
  const [now, setNow] = useState(Date.now());
  const [report, setReport] = useState<DiagSessions | null>(null);
  const [reportError, setReportError] = useState('');
  const [message, setMessage] = useState('');
  const [resetting, setResetting] = useState(false);
  const abort = useRef<AbortController | null>(null);
  const lang = document.documentElement.lang || 'en';

  const loadReport = async (resetCaps = false) => {
    try {
      setReport(await api.diagSessions(resetCaps));
      setReportError('');
      return true;
    } catch (e) {
      setReportError(errorText(e));
      return false;
    }
  };
  useEffect(() => {
    void loadReport();
    return () => abort.current?.abort();
  }, []);

  // A second counter while the check runs, so a long wait shows it is alive.
  useEffect(() => {
    if (check.state !== 'running') return;
    const id = setInterval(() => setNow(Date.now()), 500);
    return () => clearInterval(id);
  }, [check.state]);

  const runCheck = async () => {
    abort.current?.abort();
    const ctl = new AbortController();
    abort.current = ctl;
    const started = Date.now();
    setNow(started);
    setCheck({ state: 'running', started });
    try {
      const own = settings && customModelActive(settings) ? settings.customModel : null;
      const r = await api.diagModels(
        ctl.signal,
        own ? { model: own.model.trim(), baseUrl: own.baseUrl.trim(), apiKey: own.apiKey.trim(), label: own.label.trim() || undefined, supportsTools: own.supportsTools } : null,
      );
      setCheck({ state: 'done', rows: probeRows(r.results), at: r.probedAtMs || Date.now(), truncated: r.truncated === true });
      // the check reads the capability memory too: show the fresh table
      void loadReport();
    } catch (e) {
      if (!ctl.signal.aborted) setCheck({ state: 'failed', error: errorText(e) });
    }
  };

  const resetCaps = async () => {
    setResetting(true);
    setMessage('');
    if (await loadReport(true)) setMessage(t.capsCleared);
    setResetting(false);
  };

  const running = check.state === 'running';
  const caps = capRows(report?.modelCaps);
  const counters: Array<[string, string]> = report
    ? [
        [t.liveSessions, count(report.liveSessions)],
        [t.cachedAgents, count(report.cachedAgents)],
        [t.heapMB, mb(report.heapMB)],
        [t.totalAllocMB, mb(report.totalAllocMB)],
        [t.pid, count(report.pid)],
        [t.threads, count(report.threads)],
        [t.cpus, count(report.cpus)],
      ]
    : [];

  return (
    <div class="diagnostics" data-testid="diagnostics-view">
      <p class="hint">{t.diagIntro}</p>

      <section class="settings-section" aria-labelledby="diag-models">
        <h3 id="diag-models">{t.modelCheck}</h3>
        <div class="row">
          <button type="button" class="btn btn-primary" onClick={runCheck} disabled={running} aria-describedby="diag-models-note">
            {running && <span class="step-icon spin" aria-hidden="true" />} {t.checkModels}
          </button>
          <span class="hint" id="diag-models-note" role="status" aria-live="polite">
            {running ? fill(t.checkingModels, { s: Math.floor((now - check.started) / 1000) }) : t.checkModelsNote}
          </span>
        </div>
        {check.state === 'failed' && <p class="error-text" role="alert">{fill(t.checkFailed, { e: check.error })}</p>}
        {check.state === 'done' && (
          <>
            <p class="hint">
              {fill(t.checkedAt, { time: when(check.at, lang) })}
              {check.truncated && <> · {t.checkTruncated}</>}
            </p>
            <div class="table-wrap tarvik-scroll">
              <table class="diag-table" data-testid="probe-table">
                <thead>
                  <tr>
                    <th scope="col">{t.colTier}</th>
                    <th scope="col">{t.colModel}</th>
                    <th scope="col">{t.colPlain}</th>
                    <th scope="col">{t.colTools}</th>
                    <th scope="col">{t.colToolCall}</th>
                    <th scope="col">{t.colVerdict}</th>
                  </tr>
                </thead>
                <tbody>
                  {check.rows.map((r) => (
                    <tr key={r.id} data-tier={r.id}>
                      <th scope="row">{r.label || r.id}</th>
                      <td dir="ltr">
                        <code>{r.model}</code>
                        {r.echoedModel && r.echoedModel !== r.model && <div class="muted small">→ {r.echoedModel}</div>}
                        {r.demotedToChat && <div class="muted small">{t.demotedNote}</div>}
                      </td>
                      <td><Probe ok={r.plainOk} ms={r.plainMs} t={t} /></td>
                      <td><Probe ok={r.toolsOk} ms={r.toolsMs} t={t} /></td>
                      <td>{r.toolCall ? t.yes : t.no}</td>
                      <td>
                        <Verdict verdict={r.verdict} t={t} />
                        {r.error && <div class="muted small probe-error" dir="auto">{r.error}</div>}
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          </>
        )}
      </section>

      <section class="settings-section" aria-labelledby="diag-sessions">
        <div class="row space-between">
          <h3 id="diag-sessions">{t.sessionReport}</h3>
          <button type="button" class="btn btn-small" onClick={() => void loadReport()}>{t.refresh}</button>
        </div>
        {reportError && <p class="error-text" role="alert">{reportError}</p>}
        {report && (
          <dl class="diag-counters" data-testid="session-report">
            {counters.map(([k, v]) => (
              <div key={k}><dt>{k}</dt><dd>{v}</dd></div>
            ))}
          </dl>
        )}
      </section>

      <section class="settings-section" aria-labelledby="diag-caps">
        <h3 id="diag-caps">{t.capsTitle}</h3>
        <p class="hint">{t.capsIntro}</p>
        {report && <CapsTable rows={caps} t={t} lang={lang} />}
        <div class="row">
          <button type="button" class="btn" onClick={resetCaps} disabled={resetting}>{t.resetCaps}</button>
          {message && <span class="ok-text" role="status">{message}</span>}
        </div>
      </section>
    </div>
  );
}
