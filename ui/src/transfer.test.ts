import { describe, expect, it } from 'vitest';
import { conversationJson, conversationMarkdown, exportName, historyJson, ImportError, mergeImported, parseImport } from './transfer';
import type { Conversation } from './types';

const conv: Conversation = {
  id: 'c1',
  title: 'Trip plan',
  createdAt: 1,
  updatedAt: 2,
  messages: [
    { id: 'u', role: 'user', content: 'Plan it', createdAt: Date.UTC(2026, 0, 2, 3, 4), attachments: [{ name: 'map.txt', type: 'text/plain', size: 3, content: 'abc' }] },
    {
      id: 'a',
      role: 'assistant',
      content: 'Let me look.\n\nDone.',
      steps: [{ id: 's', title: 'Read map.txt', detail: '', status: 'done' }],
      flow: [{ text: 'Let me look.' }, { steps: [0] }, { text: 'Done.' }],
    },
    { id: 'a2', role: 'assistant', content: '', error: 'Model down' },
  ],
};

describe('conversation export', () => {
  it('writes Markdown with the steps between the texts, attachments and errors', () => {
    expect(conversationMarkdown(conv)).toBe(
      '# Trip plan\n\n## You · 2026-01-02 03:04 UTC\n\nPlan it\n\n- 📎 map.txt\n\n## Tarvik Ai\n\nLet me look.\n\n- ✓ Read map.txt\n\nDone.\n\n## Tarvik Ai\n\n> **Error:** Model down\n',
    );
  });

  it('reads back what it writes, one conversation or the whole history', () => {
    expect(parseImport(conversationJson(conv))).toEqual([conv]);
    const other = { ...conv, id: 'c2', title: 'Other' };
    expect(parseImport(historyJson([conv, other])).map((c) => c.id)).toEqual(['c1', 'c2']);
    // the stored history text imports too
    expect(parseImport(JSON.stringify({ version: 1, activeId: null, conversations: [conv] }))).toEqual([conv]);
  });

  it('refuses files that hold no conversation', () => {
    for (const text of ['not json', '{}', '[]', JSON.stringify({ conversations: [{ title: 'no id' }] })])
      expect(() => parseImport(text)).toThrow(ImportError);
  });

  it('adds imports without overwriting a different conversation of the same id', () => {
    let n = 0;
    const fresh = () => `new${++n}`;
    const changed = { ...conv, updatedAt: 99, title: 'Changed' };
    const r = mergeImported([conv], [conv, changed, { ...conv, id: 'c9' }], fresh);
    expect(r.added.map((c) => c.id)).toEqual(['new1', 'c9']);
    expect(r.conversations.map((c) => c.id)).toEqual(['new1', 'c9', 'c1']);
    expect(r.conversations.find((c) => c.id === 'c1')?.title).toBe('Trip plan');
  });

  it('names files after the title', () => {
    expect(exportName('Trip: plan / 2026?', 'md')).toBe('Trip-plan-2026.md');
    expect(exportName('سفر به شیراز', 'json')).toBe('سفر-به-شیراز.json');
    expect(exportName('???', 'md')).toBe('chat.md');
  });
});
