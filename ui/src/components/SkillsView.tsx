import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { skillTemplate, slugProblem, type SkillInfo, type SkillList } from '../extensions';
import { fill, type Strings } from '../i18n';

interface Props {
  t: Strings;
  workspace: string;
}

// The list cuts long bodies at 8192 bytes and marks the cut; saving such a
// text would silently drop the rest of the file.
const CUT_MARK = '\n…';
const isCut = (s: SkillInfo) => !!s.body && s.body.endsWith(CUT_MARK) && new TextEncoder().encode(s.body).length > 8192;

type Editing = { mode: 'new'; slug: string; body: string } | { mode: 'existing'; skill: SkillInfo; body: string };

export function SkillsView({ t, workspace }: Props) {
  const [list, setList] = useState<SkillList | null>(null);
  const [loadError, setLoadError] = useState('');
  const [editing, setEditing] = useState<Editing | null>(null);
  const [message, setMessage] = useState<{ kind: 'ok' | 'error'; text: string } | null>(null);
  const [busy, setBusy] = useState(false);

  const load = async () => {
    try {
      setList(await api.skills(workspace));
      setLoadError('');
    } catch (e) {
      setLoadError(e instanceof Error ? e.message : String(e));
    }
  };
  useEffect(() => {
    void load();
  }, [workspace]);

  const sourceLabel = (s: string) => (s === 'project' ? t.sourceProject : s === 'user' ? t.sourceUser : s === 'bundled' ? t.sourceBundled : s);

  const save = async () => {
    if (!editing) return;
    const slug = editing.mode === 'new' ? editing.slug.trim() : editing.skill.slug;
    const problem = slugProblem(slug);
    if (problem) return setMessage({ kind: 'error', text: problem === 'empty' ? t.skillNeedsName : t.skillBadName });
    if (!editing.body.trim()) return setMessage({ kind: 'error', text: t.skillNeedsContent });
    setBusy(true);
    try {
      await api.saveSkill(slug, editing.body);
      setEditing(null);
      setMessage({ kind: 'ok', text: fill(t.skillSaved, { name: slug }) });
      await load();
    } catch (e) {
      setMessage({ kind: 'error', text: e instanceof Error ? e.message : String(e) });
    } finally {
      setBusy(false);
    }
  };

  const remove = async (s: SkillInfo) => {
    if (!confirm(fill(t.confirmDeleteSkill, { name: s.name }))) return;
    try {
      await api.deleteSkill(s.slug);
      setMessage({ kind: 'ok', text: fill(t.skillDeleted, { name: s.name }) });
      await load();
    } catch (e) {
      setMessage({ kind: 'error', text: e instanceof Error ? e.message : String(e) });
    }
  };

  const status = message && (
    <p class={`hint ${message.kind === 'error' ? 'error-text' : 'ok-text'}`} role={message.kind === 'error' ? 'alert' : 'status'}>
      {message.text}
    </p>
  );

  if (editing) {
    const existing = editing.mode === 'existing' ? editing.skill : null;
    const cut = existing ? isCut(existing) : false;
    const readOnly = !!existing && (!existing.editable || cut);
    return (
      <div class="ext-editor" data-testid="skill-editor">
        <div class="row ext-editor-head">
          <h4>{existing ? existing.name : t.newSkill}</h4>
          {existing && <span class={`badge badge-${existing.source}`}>{sourceLabel(existing.source)}</span>}
          {readOnly && <span class="badge">{t.readOnly}</span>}
        </div>
        {editing.mode === 'new' ? (
          <label class="field">
            <span>{t.skillFolderName}</span>
            <input
              name="skillSlug"
              type="text"
              dir="ltr"
              placeholder="my-skill"
              value={editing.slug}
              onInput={(e) => setEditing({ ...editing, slug: (e.target as HTMLInputElement).value })}
            />
          </label>
        ) : (
          <p class="hint path" dir="ltr">{existing!.path}</p>
        )}
        {existing && !existing.editable && <p class="hint">{t.bundledReadOnly}</p>}
        {cut && <p class="hint warn">{t.skillTooLong}</p>}
        {existing?.source === 'project' && !cut && <p class="hint">{t.projectSkillSaveNote}</p>}
        <label class="field">
          <span>{t.skillText}</span>
          <textarea
            name="skillBody"
            class="skill-body"
            dir="auto"
            spellcheck={false}
            readOnly={readOnly}
            value={editing.body}
            onInput={(e) => setEditing({ ...editing, body: (e.target as HTMLTextAreaElement).value })}
          />
        </label>
        {status}
        <div class="row">
          {!readOnly && (
            <button type="button" class="btn btn-primary" onClick={save} disabled={busy}>{t.save}</button>
          )}
          <button type="button" class="btn" onClick={() => { setEditing(null); setMessage(null); }}>{readOnly ? t.back : t.cancel}</button>
        </div>
      </div>
    );
  }

  const skills = list?.skills ?? [];
  return (
    <div class="ext-view" data-testid="skills-view">
      <div class="row ext-toolbar">
        <button
          type="button"
          class="btn"
          onClick={() => { setMessage(null); setEditing({ mode: 'new', slug: '', body: skillTemplate('') }); }}
        >
          {t.newSkill}
        </button>
        <button type="button" class="btn" onClick={() => { setMessage(null); void load(); }}>{t.refresh}</button>
      </div>
      <p class="hint">{t.skillsIntro}</p>
      {list && !list.bundledInstalled && <p class="hint warn">{t.bundledNotInstalled}</p>}
      {loadError && <p class="hint error-text" role="alert">{loadError}</p>}
      {status}
      {list && skills.length === 0 && <p class="hint">{t.noSkills}</p>}
      <ul class="ext-list" aria-label={t.skills}>
        {skills.map((s) => (
          <li class="ext-row" key={`${s.source}:${s.slug}`} data-slug={s.slug}>
            <div class="ext-main">
              <div class="row">
                <strong class="ext-name">{s.name}</strong>
                <span class={`badge badge-${s.source}`}>{sourceLabel(s.source)}</span>
                <code class="ext-slug" dir="ltr">{s.slug}</code>
              </div>
              {s.description && <p class="hint ext-desc">{s.description}</p>}
            </div>
            <div class="ext-actions">
              <button
                type="button"
                class="btn btn-small"
                aria-label={`${s.editable && !isCut(s) ? t.edit : t.view}: ${s.name}`}
                onClick={() => { setMessage(null); setEditing({ mode: 'existing', skill: s, body: s.body ?? '' }); }}
              >
                {s.editable && !isCut(s) ? t.edit : t.view}
              </button>
              {s.source === 'user' && (
                <button type="button" class="btn btn-small" aria-label={`${t.delete}: ${s.name}`} onClick={() => remove(s)}>
                  {t.delete}
                </button>
              )}
            </div>
          </li>
        ))}
      </ul>
      {list && (
        <details class="hint">
          <summary>{t.skillFolders}</summary>
          <ul class="paths" dir="ltr">
            {list.searchPaths.map((p) => <li key={p}>{p}</li>)}
          </ul>
        </details>
      )}
    </div>
  );
}
