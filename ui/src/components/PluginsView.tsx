import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { draftOf, parseArgs, pluginDraftProblem, pluginTarget, type Plugin, type PluginDraft, type PluginList, type ProbeResult } from '../extensions';
import { fill, type Strings } from '../i18n';
import { PluginAccess } from './PluginAccess';
import { PluginSignIn } from './PluginSignIn';

interface Props {
  t: Strings;
  workspace: string;
}

type Probe = { state: 'running' } | { state: 'done'; result: ProbeResult } | { state: 'failed'; error: string };

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function PluginsView({ t, workspace }: Props) {
  const [list, setList] = useState<PluginList | null>(null);
  const [loadError, setLoadError] = useState('');
  const [form, setForm] = useState<{ isNew: boolean; draft: PluginDraft } | null>(null);
  const [formError, setFormError] = useState('');
  const [message, setMessage] = useState('');
  const [probes, setProbes] = useState<Record<string, Probe>>({});
  const [busy, setBusy] = useState(false);
  const [access, setAccess] = useState<string | null>(null); // the plugin whose access form is open

  const load = async () => {
    try {
      setList(await api.plugins(workspace));
      setLoadError('');
    } catch (e) {
      setLoadError(errorText(e));
    }
  };
  useEffect(() => {
    void load();
  }, [workspace]);

  const sourceLabel = (s: string) => (s === 'project' ? t.sourceProject : s === 'cli' ? t.sourceHome : s === 'app' ? t.sourceApp : s);
  const key = (p: Plugin) => p.name.trim().toLowerCase();

  const probe = async (p: Plugin) => {
    const k = key(p);
    setProbes((m) => ({ ...m, [k]: { state: 'running' } }));
    try {
      const result = await api.probePlugin(p.name, workspace);
      setProbes((m) => ({ ...m, [k]: { state: 'done', result } }));
    } catch (e) {
      setProbes((m) => ({ ...m, [k]: { state: 'failed', error: errorText(e) } }));
    }
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    if (!form) return;
    const problem = pluginDraftProblem(form.draft, form.isNew);
    if (problem) return setFormError(problem === 'name' ? t.pluginNeedsName : t.pluginNeedsTarget);
    if (form.isNew && list?.plugins?.some((p) => key(p) === form.draft.name.trim().toLowerCase()))
      return setFormError(fill(t.pluginNameTaken, { name: form.draft.name.trim() }));
    setBusy(true);
    try {
      const d = form.draft;
      await api.savePlugin({ name: d.name.trim(), command: d.command.trim(), args: parseArgs(d.args), url: d.url.trim(), remove: false });
      setMessage(fill(t.pluginSaved, { name: d.name.trim() }));
      setForm(null);
      setProbes((m) => {
        const next = { ...m };
        delete next[d.name.trim().toLowerCase()];
        return next;
      });
      await load();
    } catch (err) {
      setFormError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const remove = async (p: Plugin) => {
    if (!confirm(fill(t.confirmRemovePlugin, { name: p.name }))) return;
    try {
      await api.savePlugin({ name: p.name, command: '', args: [], url: '', remove: true });
      setMessage(fill(t.pluginRemoved, { name: p.name }));
      await load();
    } catch (e) {
      setLoadError(errorText(e));
    }
  };

  const setDraft = (patch: Partial<PluginDraft>) => form && setForm({ ...form, draft: { ...form.draft, ...patch } });

  const remote = (p: Plugin) => !!p.url?.trim() && !p.command?.trim();
  const plugins = list?.plugins ?? [];
  return (
    <div class="ext-view" data-testid="plugins-view">
      <div class="row ext-toolbar">
        <button type="button" class="btn" disabled={!!form} onClick={() => { setFormError(''); setMessage(''); setForm({ isNew: true, draft: draftOf() }); }}>
          {t.addPlugin}
        </button>
        <button type="button" class="btn" onClick={() => { setMessage(''); void load(); }}>{t.refresh}</button>
      </div>
      <p class="hint">{t.pluginsIntro}</p>
      {list?.path && <p class="hint path" dir="ltr">{fill(t.pluginsFile, { path: list.path })}</p>}
      {loadError && <p class="hint error-text" role="alert">{loadError}</p>}
      {message && <p class="hint ok-text" role="status">{message}</p>}

      {form && (
        <form class="ext-editor" data-testid="plugin-form" onSubmit={submit}>
          <h4>{form.isNew ? t.addPlugin : fill(t.editPlugin, { name: form.draft.name })}</h4>
          <label class="field">
            <span>{t.pluginName}</span>
            <input name="pluginName" type="text" dir="ltr" readOnly={!form.isNew} value={form.draft.name} onInput={(e) => setDraft({ name: (e.target as HTMLInputElement).value })} />
          </label>
          <label class="field">
            <span>{t.pluginCommand}</span>
            <input name="pluginCommand" type="text" dir="ltr" placeholder="npx" value={form.draft.command} onInput={(e) => setDraft({ command: (e.target as HTMLInputElement).value })} />
          </label>
          <label class="field">
            <span>{t.pluginArgs}</span>
            <textarea name="pluginArgs" dir="ltr" rows={3} spellcheck={false} placeholder={'-y\n@modelcontextprotocol/server-filesystem\n/path/to/folder'} value={form.draft.args} onInput={(e) => setDraft({ args: (e.target as HTMLTextAreaElement).value })} />
          </label>
          <label class="field">
            <span>{t.pluginUrl}</span>
            <input name="pluginUrl" type="url" dir="ltr" placeholder="https://example.com/mcp" value={form.draft.url} onInput={(e) => setDraft({ url: (e.target as HTMLInputElement).value })} />
          </label>
          {formError && <p class="hint error-text" role="alert">{formError}</p>}
          <div class="row">
            <button type="submit" class="btn btn-primary" disabled={busy}>{t.save}</button>
            <button type="button" class="btn" onClick={() => setForm(null)}>{t.cancel}</button>
          </div>
        </form>
      )}

      {list && plugins.length === 0 && <p class="hint">{t.noPlugins}</p>}
      <ul class="ext-list" aria-label={t.plugins}>
        {plugins.map((p) => {
          const k = key(p);
          const pr = probes[k];
          return (
            <li class="ext-row ext-row-plugin" key={`${p.source}:${p.name}`} data-plugin={p.name}>
              <div class="ext-main">
                <div class="row">
                  <strong class="ext-name">{p.name}</strong>
                  <span class={`badge badge-${p.source}`}>{sourceLabel(p.source)}</span>
                  {p.signedIn && <span class="badge badge-signed-in">{t.pluginSignedInBadge}</span>}
                </div>
                <code class="ext-target" dir="ltr">{pluginTarget(p) || '—'}</code>
                <p class="hint path ext-origin" dir="ltr" title={t.pluginOrigin}>{p.origin}</p>
                {pr && <ProbeView t={t} probe={pr} />}
                {pr?.state === 'done' && pr.result.needsSignIn && (
                  <PluginSignIn t={t} name={p.name} workspace={workspace} onSignedIn={() => { setMessage(fill(t.pluginSignedIn, { name: p.name })); void load(); void probe(p); }} />
                )}
                {access === k && (
                  <PluginAccess
                    t={t}
                    name={p.name}
                    workspace={workspace}
                    stored={p.headers ?? []}
                    onClose={() => setAccess(null)}
                    onDone={(msg) => { setAccess(null); setMessage(msg); void load(); }}
                  />
                )}
              </div>
              <div class="ext-actions">
                <button type="button" class="btn btn-small" aria-label={`${t.probe}: ${p.name}`} disabled={pr?.state === 'running'} onClick={() => probe(p)}>
                  {pr?.state === 'running' ? t.probing : t.probe}
                </button>
                {remote(p) && (
                  <button type="button" class="btn btn-small" aria-label={`${t.pluginAccess}: ${p.name}`} disabled={access === k} onClick={() => { setMessage(''); setAccess(k); }}>
                    {t.pluginAccess}
                  </button>
                )}
                {p.source === 'app' && (
                  <>
                    <button type="button" class="btn btn-small" aria-label={`${t.edit}: ${p.name}`} disabled={!!form} onClick={() => { setFormError(''); setMessage(''); setForm({ isNew: false, draft: draftOf(p) }); }}>
                      {t.edit}
                    </button>
                    <button type="button" class="btn btn-small" aria-label={`${t.remove}: ${p.name}`} onClick={() => remove(p)}>
                      {t.remove}
                    </button>
                  </>
                )}
              </div>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

function ProbeView({ t, probe }: { t: Strings; probe: Probe }) {
  if (probe.state === 'running') return <p class="hint probe" role="status">{t.probing}</p>;
  if (probe.state === 'failed') return <p class="hint probe error-text" role="alert">{probe.error}</p>;
  const r = probe.result;
  return (
    <div class={`probe ${r.reachable ? 'probe-ok' : 'probe-failed'}`} data-testid="probe-result" role="status">
      <p class="hint">
        <strong>{r.reachable ? t.probeReachable : t.probeUnreachable}</strong>
        {' · '}
        {fill(t.probeSummary, { n: r.toolCount, ms: r.elapsedMs })}
      </p>
      {r.tools && r.tools.length > 0 && (
        <ul class="probe-tools" dir="ltr">
          {r.tools.map((name) => <li key={name}><code>{name}</code></li>)}
        </ul>
      )}
      {r.resources && r.resources.length > 0 && (
        <div class="probe-offers" data-testid="probe-resources">
          <span class="hint">{t.probeResources}</span>
          <ul class="probe-tools" dir="ltr">
            {r.resources.map((name) => <li key={name}><code>{name}</code></li>)}
          </ul>
        </div>
      )}
      {r.prompts && r.prompts.length > 0 && (
        <div class="probe-offers" data-testid="probe-prompts">
          <span class="hint">{t.probePrompts}</span>
          <ul class="probe-tools" dir="ltr">
            {r.prompts.map((name) => <li key={name}><code>{name}</code></li>)}
          </ul>
        </div>
      )}
      {r.error && <p class="hint error-text probe-error">{r.error}</p>}
      {r.stderr && (
        <div class="probe-stderr">
          <span class="hint">{t.serverOutput}</span>
          <pre dir="ltr">{r.stderr}</pre>
        </div>
      )}
    </div>
  );
}
