import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { strings } from '../i18n';
import { defaultSettings, type PageSettings } from '../settings';
import { SettingsDialog } from './SettingsDialog';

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

function open(settings: PageSettings, onChange = vi.fn()) {
  act(() => render(<SettingsDialog t={t} settings={settings} tiers={[]} onChange={onChange} onClose={() => {}} />, root));
  return onChange;
}
const input = (name: string) => root.querySelector<HTMLInputElement>(`input[name="${name}"]`)!;

describe('agent settings', () => {
  it('offers the agent engine, on by default, and explains the mode for the agent', () => {
    const onChange = open(defaultSettings());
    const sw = input('agentEngine');
    expect(sw.getAttribute('role')).toBe('switch');
    expect(sw.disabled).toBe(false);
    expect(sw.checked).toBe(true);
    expect(root.querySelector('[data-testid="mode-note"]')?.textContent).toBe('With the agent engine: answers and reads files only; changes nothing.');
    act(() => sw.click());
    expect(onChange).toHaveBeenCalledWith(expect.objectContaining({ useAgentEngine: false }));
  });

  it('says what each mode lets the agent do', () => {
    const cases: Array<[PageSettings['mode'], RegExp]> = [
      ['advanced', /reads, writes and edits files and runs commands/],
      ['special', /research/],
    ];
    for (const [mode, want] of cases) {
      open({ ...defaultSettings(), mode });
      expect(root.querySelector('[data-testid="mode-note"]')?.textContent).toMatch(want);
    }
    open({ ...defaultSettings(), mode: 'advanced', useAgentEngine: false });
    expect(root.querySelector('[data-testid="mode-note"]')).toBeNull();
  });

  it('has a switch on the custom model, on by default, that needs the engine on', () => {
    const cm = { ...defaultSettings().customModel, enabled: true, baseUrl: 'http://h/v1', model: 'm' };
    const onChange = open({ ...defaultSettings(), customModel: cm });
    const sw = input('customAgent');
    expect(sw.checked).toBe(true);
    act(() => sw.click());
    const next = onChange.mock.calls.at(-1)?.[0] as PageSettings;
    expect(next.customModel).toEqual({ ...cm, useAgentEngine: false, agentEngineChosen: true });
    open({ ...defaultSettings(), customModel: cm, useAgentEngine: false });
    expect(input('customAgent').disabled).toBe(true);
    expect(root.textContent).toContain(t.customAgentNeedsEngine);
  });
});
