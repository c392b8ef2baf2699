// Starts the real server binary in serve mode with its own config and home
// folders, and opens pages on it.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, afterEach, before } from 'node:test';
import { launchBrowser } from './browser.mjs';
import { startFakeGateway } from './fake-gateway.mjs';

export function makeTempDirs() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-e2e-'));
  const dirs = {
    root,
    config: path.join(root, 'config'),
    home: path.join(root, 'home'),
    workspace: path.join(root, 'workspace'),
  };
  for (const d of [dirs.config, dirs.home, dirs.workspace]) fs.mkdirSync(d, { recursive: true });
  return dirs;
}

export async function startServer(bin, dirs, extraEnv = {}) {
  // The session bus points nowhere: the program never reaches the developer's keyring.
  const env = {
    ...process.env,
    XDG_CONFIG_HOME: dirs.config,
    HOME: dirs.home,
    DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/tarvik-test-bus',
    ...extraEnv,
  };
  delete env.USERPROFILE;
  delete env.XDG_DOWNLOAD_DIR;
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(bin, ['serve', '--port', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('server did not print its address in 20 s\n' + stderr)), 20000);
    const rl = readline.createInterface({ input: child.stdout });
    rl.on('line', (line) => {
      const m = /Serving on (http:\/\/\S+)/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code}\n${stderr}`));
    });
  });
  child.stdout.resume();
  const origin = new URL(url).origin;
  const stop = async () => {
    if (child.exitCode !== null) return;
    const gone = new Promise((r) => child.once('exit', r));
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {
      /* already gone */
    }
    const t = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ } }, 3000);
    await gone;
    clearTimeout(t);
  };
  return { url, origin, stop, stderr: () => stderr };
}

/** Page settings as the page keeps them, for tests that do not go through the dialog. */
export function pageSettings(gatewayUrl, overrides = {}) {
  return {
    theme: 'tarvik',
    language: 'en',
    mode: 'normal',
    activeTier: 'low',
    customModel: { enabled: true, baseUrl: gatewayUrl, apiKey: 'test-key', model: 'fake-model-1', label: 'Fake', supportsTools: true, useAgentEngine: false, agentEngineChosen: true },
    permission: 'ask',
    folderName: '',
    memorize: false,
    memories: [],
    useAgentEngine: true,
    installId: 'e2e0000000000000000000000',
    ...overrides,
  };
}

/** Page settings of a user on the built-in tiers (no model of their own). */
export function tierSettings(overrides = {}) {
  const s = pageSettings('', overrides);
  // A new user's own-model settings: off, and on the agent engine once connected.
  if (!overrides.customModel) s.customModel = { ...s.customModel, enabled: false, baseUrl: '', apiKey: '', model: '', label: '', useAgentEngine: true, agentEngineChosen: false };
  return s;
}

/** Environment that points every built-in tier at a fake gateway. */
export function tierEnv(gatewayUrl, key = 'tier-key') {
  return { TARVIK_UPSTREAM_BASE_URL: gatewayUrl, TARVIK_ROUTE_KEY_KELVRA_ULTRA: key };
}

/** Seeds localStorage before the page's own script runs (first load only). */
export async function seedSettings(context, settings) {
  await context.addInitScript((s) => {
    if (!localStorage.getItem('tarvik.settings.v1')) localStorage.setItem('tarvik.settings.v1', s);
  }, JSON.stringify(settings));
}

/**
 * Opens the page of `server` in a new browser seeded with `settings` (kept
 * in `opened` for closing) and waits for the composer; page errors collect
 * in `errors`.
 */
export async function openPage(server, opened, settings, { viewport, acceptDialogs = false } = {}) {
  const b = await launchBrowser(viewport ? { viewport } : {});
  opened.push(b);
  await seedSettings(b.context, settings);
  const page = await b.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  if (acceptDialogs) page.on('dialog', (d) => d.accept());
  await page.goto(server.url);
  await page.locator('.composer textarea').waitFor();
  return { page, errors };
}

/** A loopback port free at the moment of asking: nothing listens on it. */
export async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

/** Starts a test's fake server on an ephemeral loopback port: its base address, and a close that ends open connections too. */
export async function listenOnLoopback(server) {
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  const close = () =>
    new Promise((r) => {
      server.closeAllConnections();
      server.close(() => r());
    });
  return { base, close };
}

/**
 * The hooks of a suite that runs one server: started before its tests (with
 * `env`, or `env(suite)` once the fake gateway is up when `gateway` is set,
 * after `prepare(suite)` put what the server should find in its folders),
 * each test's browsers closed after it, everything removed at the end. The
 * returned object's fields are filled in when the suite starts.
 */
export function servedSuite(bin, { env = {}, gateway = false, prepare } = {}) {
  const suite = { dirs: null, server: null, gw: null, opened: [] };
  before(async () => {
    if (gateway) suite.gw = await startFakeGateway();
    suite.dirs = makeTempDirs();
    await prepare?.(suite);
    suite.server = await startServer(bin, suite.dirs, typeof env === 'function' ? env(suite) : env);
  });
  afterEach(async () => {
    for (const b of suite.opened.splice(0)) await b.close();
  });
  after(async () => {
    await suite.server?.stop();
    await suite.gw?.close();
    if (suite.dirs) fs.rmSync(suite.dirs.root, { recursive: true, force: true });
  });
  return suite;
}

/** Sends a message; answers the chat request's body, the answer's locator and a wait for its end. */
export async function sendMessage(page, text) {
  const before = await page.locator('.msg-assistant').count();
  const box = page.getByRole('textbox', { name: 'Message', exact: true });
  await box.fill(text);
  const request = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/chat' && r.method() === 'POST');
  await box.press('Enter');
  const body = (await request).postDataJSON();
  const answer = page.locator('.msg-assistant').nth(before);
  await answer.waitFor();
  const finished = (timeout = 30000) =>
    page.waitForFunction(
      (i) => {
        const el = document.querySelectorAll('.msg-assistant')[i];
        return !!el && !el.classList.contains('is-streaming');
      },
      before,
      { timeout },
    );
  return { body, answer, finished };
}
