import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { parseDiff } from '../agent';
import { strings } from '../i18n';
import { ContextMeter, DiffBlock, QuestionCard, Steps, TodoList } from './AgentView';
import { ApprovalDialog } from './Prompts';

const t = strings('en');
let root: HTMLElement;

beforeEach(() => {
  root = document.createElement('div');
  document.body.appendChild(root);
});
afterEach(() => {
  act(() => render(null, root));
  root.remove();
});

const show = (vnode: preact.ComponentChild) => act(() => render(vnode, root));
const texts = (sel: string) => Array.from(root.querySelectorAll(sel), (e) => e.textContent ?? '');
const button = (name: string) => {
  const b = Array.from(root.querySelectorAll('button')).find((x) => x.textContent?.trim() === name);
  if (!b) throw new Error(`no button ${name}: ${texts('button').join(' | ')}`);
  return b;
};

function preview(added: number): string {
  return ['--- /w/a.ts', '+++ /w/a.ts', '- old', ...Array.from({ length: added }, (_, i) => `+ line ${i + 1}`)].join('\n');
}

describe('DiffBlock', () => {
  it('colours removed and added lines and folds a long preview behind "show more"', () => {
    show(<DiffBlock diff={parseDiff(preview(20))!} t={t} fold={5} />);
    expect(texts('.diff-del .diff-text')).toEqual(['old']);
    expect(texts('.diff-add .diff-text')).toEqual(['line 1', 'line 2', 'line 3', 'line 4']);
    expect(root.querySelector('.diff-counts')?.getAttribute('aria-label')).toBe('20 lines added, 1 removed');
    // the header only repeats the path shown above it
    expect(root.querySelectorAll('.diff-header')).toHaveLength(0);
    const more = button('Show 16 more lines');
    expect(more.getAttribute('aria-expanded')).toBe('false');
    act(() => more.click());
    expect(root.querySelectorAll('.diff-add')).toHaveLength(20);
    act(() => button('Show less').click());
    expect(root.querySelectorAll('.diff-add')).toHaveLength(4);
  });

  it('shows a short preview whole, without a toggle', () => {
    show(<DiffBlock diff={parseDiff(preview(3))!} t={t} fold={5} />);
    expect(root.querySelectorAll('.diff-line')).toHaveLength(4);
    expect(root.querySelector('.diff-toggle')).toBeNull();
  });
});

describe('Steps', () => {
  it('draws a diff only for change tools and answers under their question', () => {
    show(
      <Steps
        t={t}
        steps={[
          { id: '1', title: 'Edited a.ts', detail: preview(1), status: 'done', tool: 'edit_file' },
          { id: '2', title: 'Read b.ts', detail: '--- not a change', status: 'done', tool: 'read_file' },
          { id: '3', title: 'You answered the question.', detail: 'Which?', status: 'done', tool: 'ask_user' },
          { id: '4', title: 'Ran: make', detail: '', status: 'error', tool: 'run_command', summary: 'ERROR: exit status 2' },
        ]}
        questions={[{ question: 'Which?', options: ['A', 'B'], answer: 'B' }]}
      />,
    );
    const steps = root.querySelectorAll('.step');
    expect(steps[0].querySelector('[data-testid="diff"]')).not.toBeNull();
    expect(steps[1].querySelector('[data-testid="diff"]')).toBeNull();
    expect(steps[1].querySelector('.step-detail')?.textContent).toBe('--- not a change');
    expect(steps[2].querySelector('.step-answer')?.textContent).toBe('Your answer: B');
    expect(steps[3].querySelector('.step-summary.err')?.textContent).toBe('ERROR: exit status 2');
    expect(texts('.step > .step-text > .sr-only')).toEqual([' — Done', ' — Done', ' — Done', ' — Failed']);
  });
});

describe('TodoList', () => {
  it('shows each item with its state and the progress', () => {
    show(
      <TodoList
        t={t}
        items={[
          { content: 'Read', status: 'done' },
          { content: 'Edit', status: 'in_progress' },
          { content: 'Test', status: 'pending' },
        ]}
      />,
    );
    expect(Array.from(root.querySelectorAll('.todo'), (e) => e.getAttribute('data-status'))).toEqual(['done', 'in_progress', 'pending']);
    expect(texts('.todo .sr-only')).toEqual([' — Done', ' — In progress', ' — Not started']);
    expect(root.querySelector('.todo-progress')?.textContent).toBe('1 of 3 done');
  });
});

describe('QuestionCard', () => {
  it('answers with an option, or with the text typed', () => {
    const onAnswer = vi.fn();
    show(<QuestionCard t={t} question="Which size?" options={['Small', 'Large']} onAnswer={onAnswer} />);
    expect(document.activeElement?.textContent).toBe('Small');
    act(() => button('Large').click());
    expect(onAnswer).toHaveBeenLastCalledWith('Large');

    const submit = button('Answer');
    expect(submit.disabled).toBe(true);
    const input = root.querySelector<HTMLInputElement>('input')!;
    expect(input.getAttribute('aria-label')).toBe('Or write your own answer');
    act(() => {
      input.value = 'Medium, please';
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    act(() => {
      root.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    });
    expect(onAnswer).toHaveBeenLastCalledWith('Medium, please');
    act(() => button('Skip').click());
    expect(onAnswer).toHaveBeenLastCalledWith('');
  });
});

describe('QuestionCard with a server form', () => {
  const form = {
    type: 'object',
    properties: {
      name: { type: 'string', title: 'Name' },
      seats: { type: 'integer' },
      plan: { type: 'string', enum: ['free', 'pro'], default: 'pro' },
      news: { type: 'boolean', default: true },
    },
    required: ['name'],
  };
  const setField = (name: string, value: string) =>
    act(() => {
      const el = root.querySelector<HTMLInputElement>(`[name="${name}"]`)!;
      el.value = value;
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
  const submit = () =>
    act(() => {
      root.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    });

  it('shows the fields with their defaults and answers with typed values', () => {
    const onAnswer = vi.fn();
    show(<QuestionCard t={t} question="Sign up" options={['Decline']} form={form} onAnswer={onAnswer} />);
    expect(texts('button')).toEqual(['Accept', 'Decline', 'Cancel']);
    expect(root.querySelector<HTMLSelectElement>('select[name="plan"]')!.value).toBe('pro');
    expect(root.querySelector<HTMLInputElement>('input[name="news"]')!.checked).toBe(true);

    submit();
    expect(root.querySelector('[role="alert"]')?.textContent).toBe('Name is required.');
    setField('name', 'Bo');
    setField('seats', '2.5');
    submit();
    expect(root.querySelector('[role="alert"]')?.textContent).toBe('seats must be a whole number.');
    expect(onAnswer).not.toHaveBeenCalled();
    setField('seats', '3');
    submit();
    expect(JSON.parse(onAnswer.mock.lastCall![0])).toEqual({ name: 'Bo', seats: 3, plan: 'pro', news: true });

    act(() => button('Decline').click());
    expect(onAnswer).toHaveBeenLastCalledWith('decline');
    act(() => button('Cancel').click());
    expect(onAnswer).toHaveBeenLastCalledWith('');
  });
});

describe('ContextMeter', () => {
  it('shows tokens of the window and says so to screen readers', () => {
    show(<ContextMeter t={t} usage={{ prompt: 1, completion: 1, total: 2, context: 12300, window: 128000 }} />);
    expect(root.querySelector('.context-text')?.textContent).toBe('12.3k / 128k tokens');
    const bar = root.querySelector('[role="meter"]')!;
    expect(bar.getAttribute('aria-valuenow')).toBe('12300');
    expect(bar.getAttribute('aria-label')).toBe('Context window: 12300 of 128000 tokens in use');
    show(<ContextMeter t={t} usage={{ prompt: 1, completion: 1, total: 2 }} />);
    expect(root.querySelector('[data-testid="context-meter"]')).toBeNull();
  });
});

describe('ApprovalDialog', () => {
  it('shows the command and answers once, denies, or allows all', () => {
    const onAnswer = vi.fn();
    const onAllowAll = vi.fn();
    show(<ApprovalDialog t={t} tool="run_command" preview={{ kind: 'command', command: 'make test' }} onAnswer={onAnswer} onAllowAll={onAllowAll} />);
    expect(root.querySelector('[data-testid="approval-command"]')?.textContent).toBe('$ make test');
    expect(document.activeElement?.textContent).toBe('Allow once');
    act(() => button('Allow once').click());
    expect(onAnswer).toHaveBeenLastCalledWith(true);
    act(() => button('Deny').click());
    expect(onAnswer).toHaveBeenLastCalledWith(false);
    act(() => button('Allow all from now on').click());
    expect(onAllowAll).toHaveBeenCalledTimes(1);
  });

  it('shows the change preview of a file edit', () => {
    show(<ApprovalDialog t={t} tool="edit_file" preview={{ kind: 'diff', diff: parseDiff(preview(2))! }} onAnswer={() => {}} onAllowAll={() => {}} />);
    expect(root.textContent).toContain('The agent wants to change this file:');
    expect(texts('.diff-add .diff-text')).toEqual(['line 1', 'line 2']);
  });
});
