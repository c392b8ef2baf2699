import { useMemo, useState } from 'preact/hooks';
import { formAnswerText, formContent, formFields, initialValues, type FormValues } from '../formFields';
import { fill, type Strings } from '../i18n';

/** The fields of a server's form with Accept, Decline and Cancel; the answer goes back as the program reads it. */
export function FormAnswer({ schema, t, onAnswer }: { schema: unknown; t: Strings; onAnswer: (a: string) => void }) {
  const fields = useMemo(() => formFields(schema), [schema]);
  const [values, setValues] = useState<FormValues>(() => initialValues(schema));
  const [error, setError] = useState('');
  const set = (name: string, v: string | boolean) => setValues((old) => ({ ...old, [name]: v }));
  const accept = (e: Event) => {
    e.preventDefault();
    const r = formContent(fields, values);
    if ('field' in r) {
      const msg = r.problem === 'required' ? t.formRequired : r.problem === 'integer' ? t.formNotInteger : t.formNotNumber;
      return setError(fill(msg, { field: r.field }));
    }
    onAnswer(formAnswerText('accept', r.content));
  };
  return (
    <form class="form-answer" data-testid="form-answer" onSubmit={accept}>
      {fields.map((f) => (
        <label key={f.name} class={f.kind === 'boolean' ? 'field field-check' : 'field'}>
          <span>
            {f.label}
            {f.required ? ' *' : ''}
          </span>
          {f.kind === 'boolean' ? (
            <input type="checkbox" name={f.name} checked={values[f.name] === true} onChange={(e) => set(f.name, (e.target as HTMLInputElement).checked)} />
          ) : f.kind === 'enum' ? (
            <select name={f.name} value={String(values[f.name] ?? '')} onChange={(e) => set(f.name, (e.target as HTMLSelectElement).value)}>
              <option value="">{t.formChoose}</option>
              {f.choices.map((c) => <option key={c.value} value={c.value}>{c.label}</option>)}
            </select>
          ) : (
            <input
              name={f.name}
              dir="auto"
              type={f.kind === 'string' ? f.inputType : 'text'}
              inputMode={f.kind === 'integer' ? 'numeric' : f.kind === 'number' ? 'decimal' : undefined}
              value={String(values[f.name] ?? '')}
              onInput={(e) => set(f.name, (e.target as HTMLInputElement).value)}
            />
          )}
          {f.description && <small class="hint">{f.description}</small>}
        </label>
      ))}
      {error && <p class="hint error-text" role="alert">{error}</p>}
      <div class="row">
        <button type="submit" class="btn btn-primary">{t.formAccept}</button>
        <button type="button" class="btn" onClick={() => onAnswer(formAnswerText('decline'))}>{t.formDecline}</button>
        <button type="button" class="btn" onClick={() => onAnswer(formAnswerText('cancel'))}>{t.formCancel}</button>
      </div>
    </form>
  );
}
