// The fields of a form an MCP server asks the user to fill in (its
// "requestedSchema": an object of flat properties), and the values the
// page sends back when the user accepts.

export type FieldKind = 'string'|'number'|'integer'|'boolean'|'enum';

export interface FormField {
  name: string;
  label: string;
  description: string;
  kind: FieldKind;
  required: boolean;
  // enum: the values and what the user sees of each
  choices: {value: string; label: string}[];
  // string: the input type the format asks for
  inputType: 'text'|'email'|'url'|'date'|'datetime-local';
}

export type FormValues = Record<string, string|boolean>;

const obj = (v: unknown): Record<string, unknown> =>
    (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const text = (v: unknown) => (typeof v === 'string' ? v : '');

function choicesOf(p: Record<string, unknown>): {value: string; label: string}[] {
  if (Array.isArray(p.enum)) {
    const names = Array.isArray(p.enumNames) ? p.enumNames : [];
    return p.enum.map((v, i) => ({value: String(v), label: text(names[i]) || String(v)}));
  }
  const alts = Array.isArray(p.oneOf) ? p.oneOf : Array.isArray(p.anyOf) ? p.anyOf : [];
  return alts.filter((a) => obj(a).const !== undefined)
      .map(
          (a) =>
              ({value: String(obj(a).const), label: text(obj(a).title) || String(obj(a).const)}));
}

const FORMATS: Record<string, FormField['inputType']> = {
  email: 'email',
  uri: 'url',
  date: 'date',
  'date-time': 'datetime-local'
};

/** The schema's properties in their order, as fields; what the page cannot draw becomes text. */
export function formFields(schema: unknown): FormField[] {
  const props = obj(obj(schema).properties);
  const required = new Set(
      Array.isArray(obj(schema).required) ? (obj(schema).required as unknown[]).map(String) : []);
  return Object.entries(props).map(([name, raw]) => {
    const p = obj(raw);
    const choices = choicesOf(p);
    const type = text(p.type);
    const kind: FieldKind = choices.length                            ? 'enum' :
        type === 'number' || type === 'integer' || type === 'boolean' ? type :
                                                                        'string';
    return {
      name,
      label: text(p.title) || name,
      description: text(p.description),
      kind,
      required: required.has(name),
      choices,
      inputType: kind === 'string' ? (FORMATS[text(p.format)] ?? 'text') : 'text',
    };
  });
}

/** What each field shows at first: the schema's default, else empty (false for a box). */
export function initialValues(schema: unknown): FormValues {
  const props = obj(obj(schema).properties);
  const out: FormValues = {};
  for (const f of formFields(schema)) {
    const d = obj(props[f.name]).default;
    if (f.kind === 'boolean')
      out[f.name] = d === true;
    else
      out[f.name] = d === undefined || d === null ? '' : String(d);
  }
  return out;
}

export type FormProblem = {
  field: string; problem: 'required' | 'number' | 'integer'
};

/**
 * The content of an accepted form, each value in its field's type; empty
 * optional fields are left out (the program fills in their defaults).
 */
export function formContent(
    fields: FormField[], values: FormValues): {content: Record<string, unknown>}|FormProblem {
  const content: Record<string, unknown> = {};
  for (const f of fields) {
    const v = values[f.name];
    if (f.kind === 'boolean') {
      content[f.name] = v === true;
      continue;
    }
    const s = typeof v === 'string' ? v.trim() : '';
    if (!s) {
      if (f.required) return {field: f.label, problem: 'required'};
      continue;
    }
    if (f.kind === 'number' || f.kind === 'integer') {
      const n = Number(s);
      if (!Number.isFinite(n)) return {field: f.label, problem: 'number'};
      if (f.kind === 'integer' && !Number.isInteger(n)) return {field: f.label, problem: 'integer'};
      content[f.name] = n;
    } else {
      content[f.name] = s;
    }
  }
  return {content};
}

/** The answer text for the program: the values as JSON, "decline", or "" to cancel. */
export function formAnswerText(
    action: 'accept'|'decline'|'cancel', content: Record<string, unknown> = {}): string {
  if (action === 'decline') return 'decline';
  if (action === 'cancel') return '';
  return JSON.stringify(content);
}
