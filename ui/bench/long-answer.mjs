// A long answer streamed into the page in a real browser: how busy the main
// thread is, how many frames get drawn and how long the longest task runs
// while it arrives. Prints figures; asserts nothing.
//
// The program runs in serve mode against a local gateway that streams an
// answer of Markdown with code blocks at a steady rate, as a model would.
//
// Usage: TARVIK_BIN=build/tarvik node bench/long-answer.mjs [--tokens N] [--rate N] [--jitless]
//   --tokens  tokens in the answer (default 20000; about four characters each)
//   --rate    tokens per second (default 50)
//   --jitless runs the page's script without a JIT compiler (as the window
//             may), to see whether the frame goal still holds
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { artifacts, launchBrowser } from '../e2e/browser.mjs';
import { makeTempDirs, seedSettings, startServer, pageSettings } from '../e2e/harness.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const TOKENS = arg('--tokens', 20000);
const RATE = arg('--rate', 50);
const JITLESS = process.argv.includes('--jitless');
// --trace: records the renderer and names what its tasks over 100 ms spent their time on.
const TRACE = process.argv.includes('--trace');
const BIN = process.env.TARVIK_BIN;
if (!BIN) {
  console.error('set TARVIK_BIN to the program (built with this page embedded)');
  process.exit(2);
}

// A varied answer (the repetition guard cuts loops): prose, lists, headings
// and a code block every few paragraphs, cut into pieces of about four
// characters, one piece a token.
function answerTokens(n) {
  let seed = 7;
  const rand = (k) => ((seed = (seed * 1103515245 + 12345) % 2147483648), seed % k);
  const words = ['model', 'stream', 'parser', 'window', 'render', 'buffer', 'token', 'answer', 'layout', 'frame', 'engine', 'folder', 'request', 'server', 'agent', 'change', 'reader', 'memory', 'result', 'offset'];
  const sentence = () => {
    const len = 8 + rand(10);
    const w = Array.from({ length: len }, () => words[rand(words.length)] + (rand(7) === 0 ? ` ${rand(1000)}` : ''));
    w[0] = w[0][0].toUpperCase() + w[0].slice(1);
    return w.join(' ') + '. ';
  };
  let text = '';
  let part = 0;
  while (text.length < n * 4) {
    part++;
    if (part % 6 === 1) text += `## Part ${part}: ${words[rand(words.length)]} and ${words[rand(words.length)]}\n\n`;
    if (part % 4 === 0) {
      text += '```typescript\n';
      const lines = 8 + rand(12);
      for (let i = 0; i < lines; i++) text += `const ${words[rand(words.length)]}${part}_${i} = compute(${rand(100)}, '${words[rand(words.length)]}'); // step ${i}\n`;
      text += '```\n\n';
    } else if (part % 5 === 0) {
      for (let i = 0; i < 4; i++) text += `- ${sentence()}\n`;
      text += '\n';
    } else {
      text += sentence() + sentence() + sentence() + '\n\n';
    }
  }
  const out = [];
  for (let i = 0; i < text.length && out.length < n; i += 4) out.push(text.slice(i, i + 4));
  return out;
}

const tokens = answerTokens(TOKENS);
const gateway = http.createServer(async (req, res) => {
  let raw = '';
  for await (const c of req) raw += c;
  if (req.url.endsWith('/models')) {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ data: [{ id: 'bench-model' }] }));
    return;
  }
  res.writeHead(200, { 'Content-Type': 'text/event-stream' });
  let closed = false;
  res.on('close', () => (closed = true));
  const chunk = (delta, finish = null) => `data: ${JSON.stringify({ choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
  const started = Date.now();
  for (let i = 0; i < tokens.length && !closed; i++) {
    // Steady rate, whatever the timer's lateness.
    const due = started + (i * 1000) / RATE;
    const wait = due - Date.now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    res.write(chunk({ content: tokens[i] }));
  }
  if (!closed) {
    res.write(chunk({}, 'stop'));
    res.end('data: [DONE]\n\n');
  }
});
await new Promise((r) => gateway.listen(0, '127.0.0.1', r));
const gatewayUrl = `http://127.0.0.1:${gateway.address().port}/v1`;

const dirs = makeTempDirs();
const server = await startServer(BIN, dirs);
const browser = await launchBrowser({ args: JITLESS ? ['--js-flags=--jitless'] : [] });
try {
  const settings = pageSettings(gatewayUrl);
  settings.customModel.model = 'bench-model';
  await seedSettings(browser.context, settings);
  const page = await browser.context.newPage();
  await page.goto(server.url);
  await page.locator('.composer textarea').waitFor();
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const taskSeconds = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;

  // Frames the browser draws when nothing happens: the rate to compare with.
  await page.evaluate(() => {
    window.__bench = { frames: 0, long: [], counting: true };
    const tick = () => {
      if (window.__bench.counting) window.__bench.frames++;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__bench.long.push({ at: e.startTime, ms: e.duration });
    }).observe({ type: 'longtask', buffered: false });
  });
  const idleStart = Date.now();
  const idleFrames0 = await page.evaluate(() => window.__bench.frames);
  await page.waitForTimeout(2000);
  const idleFrames = (await page.evaluate(() => window.__bench.frames)) - idleFrames0;
  const idleFps = (idleFrames * 1000) / (Date.now() - idleStart);

  await page.evaluate(() => {
    window.__bench.frames = 0;
    window.__bench.long = [];
    window.__bench.t0 = performance.now();
  });
  const box = page.getByRole('textbox', { name: 'Message' });
  await box.fill('Write the long report.');
  const traced = [];
  if (TRACE) {
    cdp.on('Tracing.dataCollected', (e) => traced.push(...e.value));
    await cdp.send('Tracing.start', {
      categories: 'toplevel,devtools.timeline,disabled-by-default-devtools.timeline,v8,disabled-by-default-v8.gc,blink',
      transferMode: 'ReportEvents',
    });
  }
  const t0 = Date.now();
  const busy0 = await taskSeconds();
  await box.press('Enter');
  await page.locator('.msg-assistant:not(.is-streaming)').waitFor({ timeout: (TOKENS / RATE) * 1000 * 2 + 60000 });
  const wall = (Date.now() - t0) / 1000;
  const busy = (await taskSeconds()) - busy0;
  const r = await page.evaluate(() => ({ frames: window.__bench.frames, long: window.__bench.long.map((l) => ({ at: (l.at - window.__bench.t0) / 1000, ms: l.ms })) }));
  const slow = r.long.filter((l) => l.ms > 100);
  if (TRACE) {
    await new Promise((resolve) => {
      cdp.once('Tracing.tracingComplete', resolve);
      void cdp.send('Tracing.end');
    });
    const main = new Set(traced.filter((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`));
    const onMain = traced.filter((e) => e.ph === 'X' && main.has(`${e.pid}:${e.tid}`));
    for (const task of onMain.filter((e) => (e.name === 'ThreadControllerImpl::RunTask' || e.name === 'RunTask') && e.dur > 100000)) {
      const inside = onMain
        .filter((e) => e !== task && e.ts >= task.ts && e.ts + e.dur <= task.ts + task.dur && e.dur > 5000)
        .map((e) => `${e.name}${e.args?.data?.functionName ? ' ' + e.args.data.functionName : ''} ${(e.dur / 1000).toFixed(0)}`);
      console.log(`  task of ${(task.dur / 1000).toFixed(0)} ms: ${inside.join(', ')}`);
    }
  }
  const shown = await page.locator('.msg-assistant .md').last().innerText();
  await page.screenshot({ path: path.join(artifacts, `long-answer-bench${JITLESS ? '-jitless' : ''}.png`) });
  const longest = r.long.length ? Math.max(...r.long.map((l) => l.ms)) : 0;
  const over100 = slow.length;

  console.log(`long answer: ${tokens.length} tokens at ${RATE}/s (${tokens.join('').length} characters, ${(tokens.join('').match(/```typescript/g) ?? []).length} code blocks)${JITLESS ? ', JIT off' : ''}`);
  console.log(`  streamed in        ${wall.toFixed(1)} s`);
  console.log(`  main thread busy   ${((busy / wall) * 100).toFixed(1)} %`);
  console.log(`  frames drawn       ${((r.frames / (wall * idleFps)) * 100).toFixed(1)} % (${r.frames} of ${Math.round(wall * idleFps)} at the idle rate of ${idleFps.toFixed(1)}/s)`);
  console.log(`  long tasks         ${r.long.length} (over 100 ms: ${over100}), longest ${longest.toFixed(0)} ms`);
  if (slow.length) console.log(`  over 100 ms at     ${slow.map((l) => `${l.at.toFixed(1)} s (${l.ms.toFixed(0)} ms)`).join(', ')}`);
  console.log(`  text shown         ${shown.length} characters`);
} finally {
  await browser.close();
  await server.stop();
  gateway.closeAllConnections?.();
  gateway.close();
  fs.rmSync(dirs.root, { recursive: true, force: true });
}
