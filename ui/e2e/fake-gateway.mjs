// A small OpenAI-compatible gateway for browser tests. It answers
// /v1/models and streams /v1/chat/completions as server-sent events,
// choosing a script by a keyword in the last user message. Requests of the
// agent engine (its tools are named "Tarvik_…") get native tool calls;
// requests with "stream": false are the model check's probes.
import http from 'node:http';

export const FAKE_MODEL = 'fake-model-1';

// 12 MiB of a repeating pattern, served by GET /files/big.bin.
export const BIG_FILE = Buffer.alloc(12 * 1024 * 1024, 'tarvik-big-file ');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function lastByRole(messages, role) {
  for (let i = messages.length - 1; i >= 0; i--) if (messages[i]?.role === role) return messages[i];
  return null;
}

function textOf(content) {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) return content.map((p) => (typeof p?.text === 'string' ? p.text : '')).join('');
  return '';
}

function fence(name, args) {
  return '\n```tool_call\n' + JSON.stringify({ name, args }) + '\n```\n';
}

/** Splits text into chunks of about n characters. */
function pieces(text, n = 12) {
  const out = [];
  for (let i = 0; i < text.length; i += n) out.push(text.slice(i, i + n));
  return out;
}

/** The name of the engine tool that ends in `suffix` ("edit_file" → "Tarvik_Edit_File"). */
function engineTool(body, suffix) {
  const names = (Array.isArray(body?.tools) ? body.tools : []).map((t) => t?.function?.name ?? '');
  return names.find((n) => n.toLowerCase().endsWith(suffix)) ?? null;
}

/** Tool results since the last user message, oldest first. */
function toolResultsOf(messages) {
  const out = [];
  for (let i = messages.length - 1; i >= 0 && messages[i]?.role !== 'user'; i--) {
    if (messages[i]?.role === 'tool') out.unshift(textOf(messages[i].content));
  }
  return out;
}

/**
 * The script of an agent-engine request, or null when the message names none.
 * Steps as below, plus { toolCall: { name, args } } and { waitMs } before the
 * first byte.
 */
export function agentScriptFor(body) {
  if (!engineTool(body, 'read_file')) return null;
  const messages = Array.isArray(body?.messages) ? body.messages : [];
  const user = textOf(lastByRole(messages, 'user')?.content).toLowerCase();
  const results = toolResultsOf(messages);
  const round = results.length;
  const steps = [];
  const say = (text) => pieces(text).forEach((c) => steps.push({ content: c, delayMs: 10 }));
  const call = (suffix, args) => steps.push({ toolCall: { name: engineTool(body, suffix), args }, delayMs: 10 });

  if (user.includes('greeting')) {
    if (round === 0) {
      say('I will change the greeting.');
      call('edit_file', { path: 'notes.txt', old_str: 'Hello, world', new_str: 'Goodbye, world' });
    } else say('The greeting now says goodbye.');
    return steps;
  }
  if (user.includes('remove the notes')) {
    if (round === 0) call('delete_file', { path: 'notes.txt' });
    else say(/declin|denied/i.test(results[0]) ? 'I left notes.txt alone.' : 'notes.txt is gone.');
    return steps;
  }
  if (user.includes('both files')) {
    if (round === 0) call('edit_file', { path: 'a.txt', old_str: 'one', new_str: 'uno' });
    else if (round === 1) call('edit_file', { path: 'b.txt', old_str: 'two', new_str: 'dos' });
    else say('Both files are in Spanish now.');
    return steps;
  }
  if (user.includes('spreadsheet')) {
    if (round === 0) call('create_csv', { filename: 'team.csv', headers: ['name', 'role'], rows: [['Ada', 'engine'], ['Alan', 'tests']] });
    else say('Your spreadsheet team.csv is ready.');
    return steps;
  }
  if (user.includes('tasks')) {
    const list = (a, b, c) => ({ todos: [
      { content: 'Collect the facts', status: a },
      { content: 'Write the summary', status: b },
      { content: 'Check the spelling', status: c },
    ] });
    // Each update waits a moment so the page shows every state of the list.
    if (round > 0) steps.push({ waitMs: 1500 });
    if (round === 0) call('todo_write', list('in_progress', 'pending', 'pending'));
    else if (round === 1) call('todo_write', list('done', 'in_progress', 'pending'));
    else if (round === 2) call('todo_write', list('done', 'done', 'done'));
    else say('All three tasks are done.');
    return steps;
  }
  if (user.includes('colour')) {
    if (round === 0) call('ask_user', { question: 'Which colour should the button be?', options: ['Red', 'Blue', 'Green'] });
    else {
      // "slowly": the model thinks a while after the answer, so a test can reload meanwhile
      if (user.includes('slowly')) steps.push({ waitMs: 4000 });
      say(`You picked: ${results[0].replace(/^[^:]*answered:\s*/i, '').trim()}. I will paint it that way.`);
    }
    return steps;
  }
  return null;
}

/**
 * The model check's probe: a plain answer, or with tools a call of the
 * probe's tool, except for the models scripted to fail one way or another.
 */
function probeAnswer(body) {
  const model = String(body?.model ?? '');
  const withTools = Array.isArray(body?.tools) && body.tools.length > 0;
  const message = (m) => ({ status: 200, body: { id: 'probe', object: 'chat.completion', model, choices: [{ index: 0, message: { role: 'assistant', ...m }, finish_reason: 'stop' }] } });
  const error = (status, text) => ({ status, body: { error: { message: text } } });
  if (model === 'auto') return error(401, 'bad key');
  if (model === 'Qwen3.8-27B' && withTools) return error(400, 'tools are not supported by this model');
  if (model === 'glm-5.3-flash' && !withTools) return error(503, 'plain chat is switched off');
  if (withTools && model !== 'MiMo-V2.6-Flash') {
    return message({ content: null, tool_calls: [{ id: 'call_w', type: 'function', function: { name: 'get_weather', arguments: '{"city":"Tehran"}' } }] });
  }
  return message({ content: 'It is sunny in Tehran.' });
}

/**
 * The script for one request: a list of steps, each
 * { reasoning?: text, content?: text, delayMs?: number }.
 */
export function scriptFor(body, base = '') {
  const messages = Array.isArray(body?.messages) ? body.messages : [];
  const user = textOf(lastByRole(messages, 'user')?.content).toLowerCase();
  const last = messages[messages.length - 1];
  const afterTool = last?.role === 'tool';
  const toolText = afterTool ? textOf(last.content) : '';
  const steps = [];
  const say = (text, delayMs = 15) => pieces(text).forEach((c) => steps.push({ content: c, delayMs }));
  const think = (text, delayMs = 15) => pieces(text).forEach((c) => steps.push({ reasoning: c, delayMs }));

  if (user.includes('slow')) {
    think('Planning a long answer. ');
    for (let i = 1; i <= 200; i++) steps.push({ content: `Line ${i} of a very long answer.\n\n`, delayMs: 150 });
  } else if (user.includes('write') || user.includes('save')) {
    if (afterTool) {
      say(toolText.toLowerCase().includes('denied') ? 'Understood, I did not write the file.' : 'Done: hello.txt is saved in your workspace.');
    } else {
      say('I will save the file now.');
      steps.push({ content: fence('write_file', { path: 'hello.txt', content: 'Hello from the fake model\n' }), delayMs: 10 });
    }
  } else if (user.includes('csv')) {
    if (afterTool) say('Your spreadsheet **people.csv** is ready.');
    else {
      say('Creating the spreadsheet.');
      steps.push({
        content: fence('create_csv', { filename: 'people.csv', headers: ['name', 'age'], rows: [['Ada', '36'], ['Alan', '41']] }),
        delayMs: 10,
      });
    }
  } else if (user.includes('big file')) {
    if (afterTool) say('Your file **big.bin** is ready.');
    else {
      say('Downloading it now.');
      steps.push({ content: fence('download_file', { url: base + '/files/big.bin' }), delayMs: 10 });
    }
  } else if (user.includes('reason') || user.includes('think')) {
    think('The user wants a worked answer. Six times seven is forty-two.');
    say('The answer is **42**.\n\n```python\nprint(6 * 7)\n```\n');
  } else {
    say('Hello! I am the fake model. How can I help?');
  }
  return steps;
}

export async function startFakeGateway({ port = 0, host = '127.0.0.1' } = {}) {
  const requests = [];
  let base = '';
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url ?? '/', 'http://x');
    let raw = '';
    for await (const chunk of req) raw += chunk;
    let body = null;
    try {
      body = raw ? JSON.parse(raw) : null;
    } catch {
      body = null;
    }
    requests.push({ method: req.method, path: url.pathname, headers: req.headers, body });

    if (req.method === 'GET' && (url.pathname === '/v1/models' || url.pathname === '/models')) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ object: 'list', data: [{ id: FAKE_MODEL, object: 'model', owned_by: 'fake-lab', created: 1 }] }));
      return;
    }
    if (req.method === 'POST' && (url.pathname === '/v1/chat/completions' || url.pathname === '/chat/completions') && body?.stream === false) {
      const a = probeAnswer(body);
      res.writeHead(a.status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(a.body));
      return;
    }
    if (req.method === 'POST' && (url.pathname === '/v1/chat/completions' || url.pathname === '/chat/completions')) {
      const script = agentScriptFor(body) ?? scriptFor(body, base);
      const wait = script.find((st) => st.waitMs)?.waitMs ?? 0;
      if (wait) await sleep(wait);
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'keep-alive' });
      let closed = false;
      res.on('close', () => (closed = true));
      const id = 'chatcmpl-' + requests.length;
      const send = (obj) => res.write('data: ' + JSON.stringify(obj) + '\n\n');
      const chunk = (delta, finish = null) => ({ id, object: 'chat.completion.chunk', model: FAKE_MODEL, choices: [{ index: 0, delta, finish_reason: finish }] });
      send(chunk({ role: 'assistant', content: '' }));
      let completion = 0;
      let calls = 0;
      for (const step of script) {
        if (closed) return;
        if (step.delayMs) await sleep(step.delayMs);
        if (closed) return;
        if (step.toolCall) {
          // a native tool call: the head, then the arguments in two pieces
          const index = calls++;
          const args = JSON.stringify(step.toolCall.args);
          const half = Math.floor(args.length / 2);
          send(chunk({ tool_calls: [{ index, id: `call_${requests.length}_${index}`, type: 'function', function: { name: step.toolCall.name, arguments: '' } }] }));
          send(chunk({ tool_calls: [{ index, function: { arguments: args.slice(0, half) } }] }));
          send(chunk({ tool_calls: [{ index, function: { arguments: args.slice(half) } }] }));
          completion += args.length;
          continue;
        }
        if (!step.reasoning && !step.content) continue;
        const delta = {};
        if (step.reasoning) delta.reasoning_content = step.reasoning;
        if (step.content) delta.content = step.content;
        completion += (step.reasoning ?? '').length + (step.content ?? '').length;
        send(chunk(delta));
      }
      send(chunk({}, calls ? 'tool_calls' : 'stop'));
      send({ id, object: 'chat.completion.chunk', model: FAKE_MODEL, choices: [], usage: { prompt_tokens: 12, completion_tokens: completion, total_tokens: 12 + completion } });
      res.write('data: [DONE]\n\n');
      res.end();
      return;
    }
    if (req.method === 'GET' && url.pathname === '/files/big.bin') {
      // Bigger than anything the page could post back as a data URI.
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(BIG_FILE.length) });
      res.end(BIG_FILE);
      return;
    }
    res.writeHead(404, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ error: { message: 'not found' } }));
  });
  await new Promise((resolve) => server.listen(port, host, resolve));
  const addr = server.address();
  base = `http://${host}:${addr.port}`;
  return {
    url: base + '/v1',
    base,
    requests,
    close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(() => r()); }),
  };
}

// Run by hand: node e2e/fake-gateway.mjs [port]
if (import.meta.url === `file://${process.argv[1]}`) {
  const gw = await startFakeGateway({ port: Number(process.argv[2] ?? 0) });
  console.log(`Fake gateway on ${gw.url}`);
}
