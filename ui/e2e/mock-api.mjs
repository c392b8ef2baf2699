// A stand-in for the local API that serves the built page and answers with
// scripted chat events. For looking at the page during development and for
// page-only browser checks; the real tests run against the server binary.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.join(here, '..', 'dist');
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png' };
// A 64×32 image in the theme's red, made here so the mock needs no files.
function makePng(w, h, [r, g, b]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => { let c = n; for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1; return c >>> 0; });
  const crc = (buf) => { let c = 0xffffffff; for (const x of buf) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8); return (c ^ 0xffffffff) >>> 0; };
  const chunk = (type, data) => { const len = Buffer.alloc(4); len.writeUInt32BE(data.length); const td = Buffer.concat([Buffer.from(type), data]); const c = Buffer.alloc(4); c.writeUInt32BE(crc(td)); return Buffer.concat([len, td, c]); };
  const ihdr = Buffer.alloc(13); ihdr.writeUInt32BE(w, 0); ihdr.writeUInt32BE(h, 4); ihdr[8] = 8; ihdr[9] = 2;
  const rows = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) { const o = y * (w * 3 + 1) + 1 + x * 3; rows[o] = r; rows[o + 1] = (g + x * 2) & 255; rows[o + 2] = b; }
  const png = Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
  return 'data:image/png;base64,' + png.toString('base64');
}
const PNG = makePng(64, 32, [232, 67, 79]);

function script(text) {
  const t = text.toLowerCase();
  const ev = (event, data = {}) => ({ event, data });
  const words = (s) => s.match(/.{1,10}/gs).map((d) => ev('content', { delta: d }));
  if (t.includes('demo')) {
    return [
      ev('thinking', { delta: 'The user wants a tour. I will search, write a file and make a CSV.' }),
      ev('step', { id: 's1', title: 'Searching: tarvik desktop…', detail: '', status: 'active' }),
      ev('step', { id: 's1', title: 'Searched: tarvik desktop', detail: 'Found 3 results', status: 'done' }),
      ev('tool_result', { name: 'web_search', ok: true, summary: 'web_search done' }),
      ev('search_results', { query: '', results: [
        { title: 'Getting started', url: 'https://example.com/start', snippet: 'Install the app and connect a model in a minute.', host: 'example.com' },
        { title: 'Tools overview', url: 'https://docs.example.org/tools', snippet: 'Web search, files, commands and documents.', host: 'docs.example.org' },
        { title: 'Release notes', url: 'https://example.net/notes', snippet: 'Right-to-left layout and nine themes.', host: 'example.net' },
      ] }),
      ev('step', { id: 's2', title: 'Saved notes/plan.md', detail: '312 bytes → /home/me/work/notes/plan.md', status: 'done' }),
      ev('tool_result', { name: 'write_file', ok: true, summary: 'write_file done' }),
      ev('file_written', { path: 'notes/plan.md', ok: true }),
      ev('step', { id: 's3', title: 'Running: npm test', detail: 'Exit code 1 · 420 chars of output', status: 'error' }),
      ev('file_generated', { kind: 'csv', name: 'people.csv', size: 27, url: 'data:text/csv;base64,bmFtZSxhZ2UKQWRhLDM2CkFsYW4sNDEK', path: '/home/me/work/generated/people.csv' }),
      ev('image_generated', { prompt: 'a red square', url: PNG }),
      ev('audio_generated', { text: 'music', url: 'data:audio/wav;base64,UklGRiQAAABXQVZFZm10IBAAAAABAAEAQB8AAEAfAAABAAgAZGF0YQAAAAA=', voice: 'music' }),
      ...words('Here is what I found and did:\n\n1. **Searched** the web.\n2. Wrote `notes/plan.md`.\n\n```ts\nexport function add(a: number, b: number): number {\n  return a + b; // <script>alert(1)</script>\n}\n```\n\n| Tool | Result |\n|---|---|\n| search | 3 hits |\n\n<img src=x onerror=alert(1)>'),
      ev('memory', { text: 'The user likes guided tours.' }),
      ev('usage', { prompt: 1200, completion: 345, total: 1545 }),
    ];
  }
  if (t.includes('agent')) {
    const diff = ['--- /home/me/work/src/app.ts', '+++ /home/me/work/src/app.ts', '- export const greeting = "hi";', '+ export const greeting = "hello";',
      ...Array.from({ length: 20 }, (_, i) => `+ export const line${i + 1} = ${i + 1};`), '- … 3 more changed line(s)'].join('\n');
    const todos = (states) => ev('todos', { items: [
      { content: 'Read the current greeting', status: states[0] },
      { content: 'Change the greeting in src/app.ts', status: states[1] },
      { content: 'Run the tests', status: states[2] },
    ] });
    return [
      ev('activity', { text: 'connecting MCP docs', iteration: 0 }),
      ev('step', { id: 't1', title: 'Updating the task list.', status: 'active', tool: 'todo_write' }),
      todos(['in_progress', 'pending', 'pending']),
      ev('step', { id: 't1', title: 'Updated the task list', status: 'done', tool: 'todo_write' }),
      ev('step', { id: 'r1', title: 'Reading src/app.ts.', status: 'active', tool: 'read_file' }),
      ev('step', { id: 'r1', title: 'Read src/app.ts', status: 'done', tool: 'read_file' }),
      ev('tool_result', { name: 'read_file', ok: true, summary: 'export const greeting = "hi";' }),
      todos(['done', 'in_progress', 'pending']),
      ev('usage', { prompt: 9000, completion: 300, total: 9300, context: 9300, window: 128000 }),
      ev('step', { id: 'e1', title: 'Editing src/app.ts.', status: 'active', tool: 'edit_file' }),
      ev('step', { id: 'e1', title: 'Editing src/app.ts.', status: 'active', tool: 'edit_file', detail: diff }),
      ev('tool_permission_request', { tool: 'edit_file', args: { path: 'src/app.ts', old_str: 'hi', new_str: 'hello' }, id: 'permission-a1' }),
      { wait: 'permission', id: 'permission-a1', quiet: true },
      ev('step', { id: 'e1', title: 'Edited src/app.ts', status: 'done', tool: 'edit_file' }),
      ev('tool_result', { name: 'edit_file', ok: true, summary: 'OK: edited src/app.ts' }),
      ev('file_written', { path: 'src/app.ts', ok: true }),
      todos(['done', 'done', 'in_progress']),
      ev('step', { id: 'c1', title: 'Running: npm test.', status: 'active', tool: 'run_command' }),
      ev('step', { id: 'c1', title: 'Ran: npm test', status: 'error', tool: 'run_command' }),
      ev('tool_result', { name: 'run_command', ok: false, summary: 'ERROR: exit status 1: 2 tests failed' }),
      ev('step', { id: 'q1', title: 'Asked you a question.', status: 'active', tool: 'ask_user', detail: 'Two tests fail. Should I fix them too?' }),
      ev('ask_user', { question: 'Two tests fail. Should I fix them too?', options: ['Yes, fix them', 'No, leave them'], id: 'question-a1' }),
      { wait: 'answer', id: 'question-a1', quiet: true },
      ev('step', { id: 'q1', title: 'You answered the question.', status: 'done', tool: 'ask_user' }),
      todos(['done', 'done', 'done']),
      ...words('I changed the greeting in `src/app.ts` and ran the tests.'),
      ev('usage', { prompt: 21000, completion: 900, total: 21900, context: 118000, window: 128000 }),
      ev('usage', { prompt: 30000, completion: 1200, total: 31200 }),
    ];
  }
  if (t.includes('approve')) return [ev('content', { delta: 'I need to write a file.' }), ev('tool_permission_request', { tool: 'write_file', args: { path: 'index.html', content: '<h1>Hi</h1>' }, id: 'permission-1' }), { wait: 'permission', id: 'permission-1' }];
  if (t.includes('ask')) return [ev('ask_user', { question: 'Which framework should I use?', options: ['React', 'Vue', 'Svelte'], id: 'question-1' }), { wait: 'answer', id: 'question-1' }];
  if (t.includes('folder')) return [ev('workspace_request', { id: 'workspace-1' }), { wait: 'workspace', id: 'workspace-1' }];
  if (t.includes('retry')) return [ev('content', { delta: 'Partial answer that fails' }), ev('retry', { attempt: 2, max: 10, reason: 'Reconnecting 2/10…' }), ...words('A clean answer after the retry.')];
  if (t.includes('fail')) return [ev('error', { message: 'the Tarvik Ai API center returned 401 Unauthorized: bad key' })];
  if (t.includes('slow')) return Array.from({ length: 100 }, (_, i) => ({ ...ev('content', { delta: `Line ${i + 1}\n\n` }), delay: 150 }));
  if (t.includes('فارسی') || t.includes('سلام')) return words('سلام! من **تارویک** هستم. چطور می‌توانم کمک کنم؟');
  return [ev('thinking', { delta: 'Simple greeting.' }), ...words('Hello! How can I help you today?')];
}

export async function startMockApi({ port = 0, historyFile = null } = {}) {
  const sessions = new Map();
  let history = historyFile && fs.existsSync(historyFile) ? fs.readFileSync(historyFile, 'utf8') : null;
  let seq = 0;
  const requests = [];
  let mockCaps = { 'mimo-v2.6-flash': { noTools: true, failures: 2, lastSeenMs: Date.now() - 60000, lastReason: 'timed out with tools present' } };

  async function runSession(s, steps) {
    for (const step of steps) {
      if (s.cancelled) break;
      if (step.wait) {
        const v = await new Promise((resolve) => (s.waiter = { kind: step.wait, id: step.id, resolve }));
        s.waiter = null;
        if (s.cancelled) break;
        if (step.quiet) continue;
        if (step.wait === 'permission') s.push({ event: 'content', data: { delta: v ? ' Approved, file written.' : ' You denied it, so I stopped.' } });
        else s.push({ event: 'content', data: { delta: `You said: ${v || '(nothing)'}` } });
        continue;
      }
      await new Promise((r) => setTimeout(r, step.delay ?? 25));
      if (s.cancelled) break;
      s.push(step);
    }
    s.push({ event: 'done', data: {} });
    s.done = true;
  }

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url ?? '/', 'http://x');
    let raw = '';
    for await (const c of req) raw += c;
    const body = raw ? JSON.parse(raw) : {};
    const json = (status, obj) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(obj) + '\n');
    };
    if (url.pathname.startsWith('/api/')) requests.push({ path: url.pathname, body, query: Object.fromEntries(url.searchParams) });
    switch (url.pathname) {
      case '/api/history':
        if (req.method === 'GET') return json(200, { data: history });
        history = body.data;
        if (historyFile) fs.writeFileSync(historyFile, history);
        return json(200, { ok: true });
      case '/api/models':
        return json(200, { catalogLive: true, models: [
          { id: 'chat', tier: 'chat', brand: 'Tarvik Ai', label: 'Chat', model: 'm', blurb: 'Quick chat and explanations (Normal mode).', features: ['chat'] },
          { id: 'low', tier: 'low', brand: 'Tarvik Ai', label: 'Low', model: 'm', blurb: 'Fast and efficient — great for everyday tasks.', features: ['chat'] },
          { id: 'medium', tier: 'medium', brand: 'Tarvik Ai', label: 'Medium', model: 'm', blurb: 'Balanced reasoning and capability. Writes files.', features: ['chat'] },
          { id: 'high', tier: 'high', brand: 'Tarvik Ai', label: 'High', model: 'm', blurb: 'Deep reasoning. The only model that reads images.', features: ['chat'] },
        ] });
      case '/api/connections/detect':
        return json(200, { provider: url.searchParams.get('baseUrl'), models: [{ id: 'fake-model-1', label: 'fake-model-1', description: 'fake-lab' }] });
      case '/api/title': {
        const u = String(body.userText ?? '').trim();
        return json(200, { title: u.length > 40 ? u.slice(0, 40) + '…' : u || 'New chat' });
      }
      case '/api/diag/models':
        await new Promise((r) => setTimeout(r, 1500));
        return json(200, { probedAtMs: Date.now(), truncated: false, results: [
          { id: 'low', model: 'sensenova-6.8-flash-lite', label: 'Low', plainMs: 412, plainOk: true, toolsMs: 530, toolsOk: true, toolCall: true, demotedToChat: false, verdict: 'healthy' },
          { id: 'medium', model: 'MiMo-V2.6-Flash', label: 'Medium', plainMs: 380, plainOk: true, toolsMs: 610, toolsOk: true, toolCall: false, demotedToChat: true, verdict: 'degraded — accepts tools but ignored them; demoting' },
          { id: 'high', model: 'DeepSeek-V4-Pro', label: 'High', plainMs: 820, plainOk: true, toolsMs: 25000, toolsOk: false, toolCall: false, demotedToChat: false, error: 'timed out', verdict: 'chat-only — cannot run the agent' },
          { id: 'ultra', model: 'auto', label: 'Ultra', plainMs: 0, plainOk: false, toolsMs: 0, toolsOk: false, toolCall: false, demotedToChat: false, error: 'no API key for this model', verdict: 'unreachable — remove this model or fix the endpoint' },
        ], caps: {} });
      case '/api/diag/sessions':
        if (url.searchParams.get('resetCaps') === '1') mockCaps = {};
        return json(200, { liveSessions: sessions.size, cachedAgents: 2, heapMB: 14.2, totalAllocMB: 230.5, modelCaps: mockCaps, pid: process.pid, threads: 9, cpus: 2 });
      case '/api/download':
        return json(200, { ok: true, path: '/home/me/Downloads/' + String(body.filename).split(/[\\/]/).pop() });
      case '/api/chat': {
        const id = `chat_${Date.now()}_${++seq}`;
        const s = { events: [], done: false, cancelled: false, waiter: null, listeners: [] };
        s.push = (e) => { s.events.push(e); s.listeners.splice(0).forEach((f) => f()); };
        sessions.set(id, s);
        const last = (body.messages ?? []).filter((m) => m.role === 'user').pop();
        void runSession(s, script(String(last?.content ?? '')));
        return json(200, { reqId: id });
      }
      case '/api/chat/poll': {
        const s = sessions.get(url.searchParams.get('reqId'));
        if (!s) return json(404, { error: 'session not found' });
        const offset = parseInt(url.searchParams.get('offset') ?? '0', 10) || 0;
        const wait = Math.min(parseInt(url.searchParams.get('wait') ?? '0', 10) || 0, 25000);
        if (offset >= s.events.length && !s.done && wait > 0) {
          await new Promise((r) => { const t = setTimeout(r, wait); s.listeners.push(() => { clearTimeout(t); r(); }); });
        }
        const events = s.events.slice(offset);
        return json(200, { events: events.length ? events : null, offset: s.events.length, done: s.done });
      }
      case '/api/chat/approve':
      case '/api/chat/workspace':
      case '/api/chat/answer': {
        const s = sessions.get(body.reqId);
        if (!s) return json(404, { error: 'session not found' });
        const v = url.pathname.endsWith('approve') ? body.approve : url.pathname.endsWith('workspace') ? body.folderName : body.answer;
        // As the program does: only a waiting request takes an answer, and only by its own id.
        if (!s.waiter || (body.id !== undefined && body.id !== s.waiter.id)) return json(409, { error: 'no pending request' });
        s.waiter.resolve(v);
        return json(200, { ok: true });
      }
      case '/api/chat/cancel': {
        const s = sessions.get(body.reqId);
        if (!s) return json(200, { ok: false, reason: 'not running' });
        const wasDone = s.done;
        s.cancelled = true;
        s.waiter?.resolve(false);
        return json(200, wasDone ? { ok: false, reason: 'not running' } : { ok: true });
      }
    }
    if (url.pathname.startsWith('/api/')) return json(404, { error: 'not found: ' + url.pathname });
    const file = path.join(dist, url.pathname === '/' ? 'index.html' : path.normalize(url.pathname));
    if (!file.startsWith(dist) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      return res.end('404 page not found');
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    requests,
    close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(() => r()); }),
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const m = await startMockApi({ port: Number(process.argv[2] ?? 0) });
  console.log(`Mock API serving the page on ${m.url}`);
}
