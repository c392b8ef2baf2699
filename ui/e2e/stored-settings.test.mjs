// Browser tests of the settings the program keeps: settings and the model's
// key across a restart (same port), the first-run screen with local server
// presets, and the checked workspace folder with its browser.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { artifacts, launchBrowser } from './browser.mjs';
import { startFakeGateway } from './fake-gateway.mjs';
import { freePort, makeTempDirs, openPage, pageSettings, servedSuite, startServer } from './harness.mjs';

const BIN = process.env.TARVIK_BIN;
const SKIP = BIN ? false : 'TARVIK_BIN is not set: build the server and run with TARVIK_BIN=/path/to/tarvik';

const shot = (page, name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: false });

async function waitFor(fn, ms = 10000, what = 'condition') {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** The fake model server on the first of the local servers' default ports that is free. */
async function fakeLocalServer() {
  for (const [preset, port] of [['ollama', 11434], ['vllm', 8000], ['lmstudio', 1234], ['llamacpp', 8080]]) {
    try {
      return { preset, gw: await startFakeGateway({ port }) };
    } catch {
      /* taken on this machine: try the next */
    }
  }
  throw new Error('no default port of a local model server is free');
}

/** What the page's own API call sees (with the page's token). */
const apiGet = (page, p) =>
  page.evaluate((p) => fetch(p, { headers: { 'X-Tarvik-Token': localStorage.getItem('tarvik.token') ?? '' } }).then((r) => r.text()), p);

// Sends a message and returns its answer, found by position.
async function send(page, text) {
  const before = await page.locator('.msg-assistant').count();
  const box = page.getByRole('textbox', { name: 'Message', exact: true });
  await box.fill(text);
  await box.press('Enter');
  const answer = page.locator('.msg-assistant').nth(before);
  await answer.waitFor();
  return answer;
}

// The own model works on files: a turn without a folder asks for one first.
const skipFolder = (page) => page.getByTestId('workspace-dialog').getByRole('button', { name: 'Skip' }).click({ timeout: 20000 });

const finished = (page, i, timeout = 20000) =>
  page.waitForFunction(
    (i) => {
      const el = document.querySelectorAll('.msg-assistant')[i];
      return !!el && !el.classList.contains('is-streaming');
    },
    i,
    { timeout },
  );

describe('settings kept by the program', { skip: SKIP }, () => {
  it('first run connects a local server; settings and key survive a restart on the same port', async () => {
    const { preset, gw } = await fakeLocalServer();
    const dirs = makeTempDirs();
    // No session bus: the key goes to the owner-only file, never to a keyring of the machine.
    const env = { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/tarvik-test-bus' };
    let server = await startServer(BIN, dirs, env);
    const browsers = [];
    try {
      const b1 = await launchBrowser();
      browsers.push(b1);
      const page = await b1.context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      await page.goto(server.url);

      // No tier has a credential here: the first screen offers to connect one.
      const first = page.getByTestId('first-run');
      await first.waitFor();
      const card = first.locator(`[data-preset="${preset}"]`);
      await card.getByText('1 model found').waitFor({ timeout: 20000 });
      // An address where nothing listens says so.
      const dead = `http://127.0.0.1:${await freePort()}/v1`;
      await first.getByLabel('Base URL').fill(dead);
      await first.locator('.other-endpoint').getByRole('button', { name: 'Detect models' }).click();
      await first.getByText(`Unreachable: nothing answers at ${dead}.`).waitFor({ timeout: 5000 });
      await page.locator('.messages').evaluate((el) => (el.scrollTop = 0));
      await shot(page, 'first-run');
      // Each server's address stays inside its card.
      const spill = await first.locator('.preset[data-preset]').evaluateAll((cards) =>
        cards
          .map((c) => {
            const text = document.createRange();
            text.selectNodeContents(c.querySelector('code'));
            return text.getBoundingClientRect().right - c.getBoundingClientRect().right;
          })
          .filter((d) => d > 0));
      assert.deepEqual(spill, []);
      await card.getByRole('button', { name: 'Use this model' }).click();
      await first.waitFor({ state: 'detached' });

      // A theme, a key and a memory, set in the settings.
      await page.getByRole('button', { name: /Settings/ }).first().click();
      const dialog = page.getByTestId('settings-dialog');
      await dialog.locator('[data-theme-preview="ocean"]').click();
      await dialog.getByLabel('API key').fill('sk-local-secret-9876');
      await dialog.getByRole('textbox', { name: 'Add a fact' }).fill('Prefers short answers');
      await dialog.getByRole('button', { name: 'Add', exact: true }).click();
      await dialog.getByRole('button', { name: 'Close' }).click();
      await waitFor(async () => {
        const kept = JSON.parse(await apiGet(page, '/api/settings'));
        return kept.settings.theme === 'ocean' && kept.customKey.set && kept.page?.memories?.length === 1;
      }, 10000, 'settings kept by the program');

      await send(page, 'Hello there');
      await skipFolder(page);
      await finished(page, 0);
      const firstReq = gw.requests.filter((r) => r.path.endsWith('/chat/completions')).pop();
      assert.equal(firstReq.headers.authorization, 'Bearer sk-local-secret-9876');
      assert.deepEqual(errors, []);
      await b1.close();

      const origin = server.origin;
      await server.stop();
      server = await startServer(BIN, dirs, env);
      assert.equal(server.origin, origin, 'the relaunch keeps its port');

      // A fresh browser: nothing in its storage, everything from the program.
      const b2 = await launchBrowser();
      browsers.push(b2);
      const page2 = await b2.context.newPage();
      await page2.goto(server.url);
      await page2.getByRole('textbox', { name: 'Message', exact: true }).waitFor();
      await waitFor(() => page2.evaluate(() => document.documentElement.dataset.theme === 'ocean'), 10000, 'kept theme');
      assert.equal(await page2.getByTestId('first-run').count(), 0);
      const kept = await apiGet(page2, '/api/settings');
      assert.doesNotMatch(kept, /sk-local-secret/);
      assert.match(kept, /…9876/);
      await page2.getByRole('button', { name: /Settings/ }).first().click();
      const dialog2 = page2.getByTestId('settings-dialog');
      assert.equal(await dialog2.getByLabel('Base URL').inputValue(), gw.url);
      assert.equal(await dialog2.getByLabel('API key').inputValue(), '');
      assert.match(await dialog2.getByTestId('key-note').innerText(), /…9876/);
      assert.equal(await dialog2.getByRole('textbox', { name: 'Remembered facts 1' }).inputValue(), 'Prefers short answers');
      await dialog2.getByRole('button', { name: 'Close' }).click();

      const file = fs.readFileSync(path.join(dirs.config, 'TarvikAi', 'settings.json'), 'utf8');
      assert.match(file, /"theme": "ocean"/);
      assert.doesNotMatch(file, /sk-local-secret/);
      const creds = path.join(dirs.config, 'TarvikAi', 'credentials.json');
      assert.equal(fs.statSync(creds).mode & 0o777, 0o600);

      // The next turn is sent without the key; the program adds the stored one.
      const n = gw.requests.length;
      const before = await page2.locator('.msg-assistant').count();
      await send(page2, 'Hello again');
      await skipFolder(page2);
      await finished(page2, before);
      const next = gw.requests.slice(n).filter((r) => r.path.endsWith('/chat/completions')).pop();
      assert.equal(next.headers.authorization, 'Bearer sk-local-secret-9876');
    } finally {
      for (const b of browsers) await b.close();
      await server.stop();
      await gw.close();
      fs.rmSync(dirs.root, { recursive: true, force: true });
    }
  });
});

describe('the workspace folder', { skip: SKIP }, () => {
  const suite = servedSuite(BIN, { gateway: true });

  const open = async (settings) => (await openPage(suite.server, suite.opened, settings, { acceptDialogs: true })).page;

  it('refuses a workspace folder that does not exist and browses folders below home', async () => {
    fs.mkdirSync(path.join(suite.dirs.home, 'projects', 'alpha'), { recursive: true });
    fs.writeFileSync(path.join(suite.dirs.home, 'notes.txt'), 'not a folder');
    const page = await open(pageSettings(suite.gw.url));
    await page.getByRole('button', { name: /Settings/ }).first().click();
    const dialog = page.getByTestId('settings-dialog');
    const field = dialog.getByRole('textbox', { name: 'Workspace folder' });
    const missing = path.join(suite.dirs.home, 'no-such-folder');
    await field.fill(missing);
    await field.press('Enter');
    await dialog.getByText(`workspace folder does not exist: ${missing}`).waitFor();
    assert.equal(fs.existsSync(missing), false);
    assert.equal(JSON.parse(await apiGet(page, '/api/settings')).settings.folderName, '');

    await dialog.getByRole('button', { name: 'Browse…' }).click();
    const browser = page.getByTestId('folder-browser');
    await browser.getByRole('button', { name: 'projects' }).click();
    await browser.getByRole('button', { name: 'alpha' }).waitFor();
    assert.equal(await browser.getByRole('button', { name: /notes/ }).count(), 0);
    await shot(page, 'folder-browser');
    await browser.getByRole('button', { name: 'Choose this folder' }).click();
    const chosen = path.join(suite.dirs.home, 'projects');
    await waitFor(async () => (await field.inputValue()) === chosen, 5000, 'chosen folder in the field');
    await waitFor(async () => JSON.parse(await apiGet(page, '/api/settings')).settings.folderName === chosen, 5000, 'folder kept');
  });

  it('a turn for a folder that no longer exists is refused with a message', async () => {
    const missing = fs.mkdtempSync(path.join(suite.dirs.root, 'gone-'));
    const page = await open(pageSettings(suite.gw.url, { folderName: missing }));
    await waitFor(async () => JSON.parse(await apiGet(page, '/api/settings')).settings.folderName === missing, 5000, 'folder kept');
    fs.rmdirSync(missing);
    const answer = await send(page, 'Hello with a missing folder');
    await answer.getByRole('alert').getByText(`workspace folder does not exist: ${missing}`).waitFor({ timeout: 10000 });
    assert.equal(fs.existsSync(missing), false);
  });
});
