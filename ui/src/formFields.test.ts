import { describe, expect, it } from 'vitest';
import { formAnswerText, formContent, formFields, initialValues } from './formFields';

// A form as MCP servers send it (flat properties of the four kinds).
const schema = {
  type: 'object',
  properties: {
    name: { type: 'string', title: 'Your name', description: 'As on your card' },
    email: { type: 'string', format: 'email' },
    age: { type: 'integer', minimum: 0 },
    ratio: { type: 'number', default: 0.5 },
    subscribe: { type: 'boolean', default: true },
    plan: { type: 'string', enum: ['free', 'pro'], enumNames: ['Free', 'Pro'], default: 'free' },
    size: { type: 'string', oneOf: [{ const: 's', title: 'Small' }, { const: 'l', title: 'Large' }] },
  },
  required: ['name', 'age'],
};

describe('form fields', () => {
  it('reads each property as a field of its kind, in order', () => {
    const fields = formFields(schema);
    expect(fields.map((f) => [f.name, f.kind, f.required])).toEqual([
      ['name', 'string', true],
      ['email', 'string', false],
      ['age', 'integer', true],
      ['ratio', 'number', false],
      ['subscribe', 'boolean', false],
      ['plan', 'enum', false],
      ['size', 'enum', false],
    ]);
    expect(fields[0]).toMatchObject({ label: 'Your name', description: 'As on your card', inputType: 'text' });
    expect(fields[1].inputType).toBe('email');
    expect(fields[5].choices).toEqual([{ value: 'free', label: 'Free' }, { value: 'pro', label: 'Pro' }]);
    expect(fields[6].choices).toEqual([{ value: 's', label: 'Small' }, { value: 'l', label: 'Large' }]);
  });

  it('starts from the defaults', () => {
    expect(initialValues(schema)).toEqual({ name: '', email: '', age: '', ratio: '0.5', subscribe: true, plan: 'free', size: '' });
  });

  it('sends typed values and leaves empty optional fields out', () => {
    const fields = formFields(schema);
    const values = { ...initialValues(schema), name: ' Bo ', age: '42', subscribe: false };
    expect(formContent(fields, values)).toEqual({ content: { name: 'Bo', age: 42, ratio: 0.5, subscribe: false, plan: 'free' } });
  });

  it.each([
    [{ name: '', age: '3' }, { field: 'Your name', problem: 'required' }],
    [{ name: 'a', age: '' }, { field: 'age', problem: 'required' }],
    [{ name: 'a', age: 'x' }, { field: 'age', problem: 'number' }],
    [{ name: 'a', age: '2.5' }, { field: 'age', problem: 'integer' }],
    [{ name: 'a', age: '2', ratio: 'abc' }, { field: 'ratio', problem: 'number' }],
  ])('refuses %j', (patch, problem) => {
    expect(formContent(formFields(schema), { ...initialValues(schema), ...patch })).toEqual(problem);
  });

  it('answers in the words the program reads', () => {
    expect(formAnswerText('accept', { age: 42 })).toBe('{"age":42}');
    expect(formAnswerText('decline')).toBe('decline');
    expect(formAnswerText('cancel')).toBe('');
  });

  it('has no fields for a schema without properties', () => {
    expect(formFields(null)).toEqual([]);
    expect(formFields({ type: 'object' })).toEqual([]);
  });
});
