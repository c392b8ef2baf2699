// Skills and plugins as the settings page shows them: the API's records and
// the small rules the page applies before it asks the server.

export interface SkillInfo {
  slug: string;
  name: string;
  description: string;
  source: 'project' | 'user' | 'bundled' | string;
  path: string;
  version?: string;
  editable: boolean;
  installedAt?: string;
  body?: string;
}

export interface SkillList {
  skills: SkillInfo[] | null;
  workspace: string;
  bundledInstalled: boolean;
  searchPaths: string[];
}

export interface Plugin {
  name: string;
  command: string;
  args?: string[];
  url?: string;
  source: 'project' | 'cli' | 'app' | string;
  origin: string;
  // remote servers: a sign-in is stored, and the names of the stored headers
  signedIn?: boolean;
  headers?: string[];
}

export interface PluginList {
  plugins: Plugin[] | null;
  path: string;
}

export interface ProbeResult {
  name: string;
  reachable: boolean;
  tools?: string[];
  resources?: string[];
  prompts?: string[];
  toolCount: number;
  elapsedMs: number;
  error?: string;
  stderr?: string;
  needsSignIn?: boolean;
}

export interface PluginDraft {
  name: string;
  command: string;
  args: string;
  url: string;
}

/** A new skill's starting text: the front matter the list reads, then room for instructions. */
export function skillTemplate(slug: string): string {
  const name = slug
    .split('-')
    .filter(Boolean)
    .map((w) => w[0].toUpperCase() + w.slice(1))
    .join(' ');
  return `---
name: ${name || 'My Skill'}
description: What this skill is for and when to use it, in one line.
---

# ${name || 'My Skill'}

## When to use
- Describe the tasks this skill helps with.

## Steps
1. First step.
2. Second step.

## Checks before finishing
- What must be true when the task is done.
`;
}

/**
 * Why a slug cannot be used, or '' when it can. The server decides in the end;
 * this only catches what it would refuse, before the user loses their draft.
 */
export function slugProblem(slug: string): string {
  const s = slug.trim();
  if (!s) return 'empty';
  if (s === '.' || s === '..' || /[\\/]/.test(s)) return 'invalid';
  return '';
}

/** Arguments are edited one per line; blank lines are dropped, spaces inside an argument kept. */
export function parseArgs(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((a) => a.trim())
    .filter((a) => a !== '');
}

export function draftOf(p?: Plugin): PluginDraft {
  return { name: p?.name ?? '', command: p?.command ?? '', args: (p?.args ?? []).join('\n'), url: p?.url ?? '' };
}

/** What the page checks before saving; '' when the draft can be sent. */
export function pluginDraftProblem(d: PluginDraft, isNew: boolean): 'name' | 'target' | '' {
  if (!d.name.trim()) return 'name';
  if (isNew && !d.command.trim() && !d.url.trim()) return 'target';
  return '';
}

/** One line for the list: the command with its arguments, or the URL. */
export function pluginTarget(p: Pick<Plugin, 'command' | 'args' | 'url'>): string {
  if (p.url) return p.url;
  const quoteArg = (a: string) => (/\s/.test(a) || a === '' ? JSON.stringify(a) : a);
  return [p.command, ...(p.args ?? []).map(quoteArg)].join(' ').trim();
}
