// Browser tests of the model the page talks to: an endpoint that never
// answers on the plain chat path, the top bar when no model is connected,
// the model menu beside the text being typed, and Escape in the settings
// dialog before it has the focus.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { artifacts } from './browser.mjs';
import { listenOnLoopback, makeTempDirs, openPage, pageSettings, servedSuite, startServer, tierEnv, tierSettings } from './harness.mjs';

const BIN = process.env.TARVIK_BIN;
const SKIP = BIN ? false : 'TARVIK_BIN is not set: build the server and run with TARVIK_BIN=/path/to/tarvik';

const shot = (page, name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: false });

/** An endpoint that takes every request and never sends a byte back; counts them. */
async function startSilentEndpoint() {
  let requests = 0;
  const server = http.createServer((req) => {
    requests++;
    req.resume();
  });
  const { base, close } = await listenOnLoopback(server);
  return { url: `${base}/v1`, requests: () => requests, close };
}

// Sends a message; the new answer's locator and a wait for its end.
async function send(page, text) {
  const before = await page.locator('.msg-assistant').count();
  const box = page.locator('.composer textarea');
  await box.fill(text);
  await box.press('Enter');
  const answer = page.locator('.msg-assistant').nth(before);
  await answer.waitFor();
  const finished = (timeout = 30000) =>
    page.waitForFunction((i) => !document.querySelectorAll('.msg-assistant')[i]?.classList.contains('is-streaming'), before, { timeout });
  return { answer, finished };
}

describe('the model connection', { skip: SKIP }, () => {
  // The built-in tiers reach the fake gateway; a chat-path model gets 3 s to
  // begin its answer instead of two minutes.
  const suite = servedSuite(BIN, { gateway: true, env: ({ gw }) => ({ ...tierEnv(gw.url), TARVIK_CHAT_RESPONSE_TIMEOUT_SECONDS: '3' }) });
  let silent;
  before(async () => {
    silent = await startSilentEndpoint();
  });
  after(async () => {
    await silent?.close();
  });

  const open = (settings, options) => {
    // Each test starts from an empty history.
    fs.rmSync(path.join(suite.dirs.config, 'TarvikAi', 'chat-history.json'), { force: true });
    return openPage(suite.server, suite.opened, settings, options);
  };

  it('ends a plain chat turn on a silent endpoint at the deadline, once, with the button to the address', async () => {
    // The own model on the plain chat path (its agent switch is off).
    const { page, errors } = await open(pageSettings(silent.url));
    const started = Date.now();
    const { answer, finished } = await send(page, 'anyone there?');
    const box = answer.locator('.error-box');
    await box.waitFor({ timeout: 30000 });
    const waited = Date.now() - started;
    await finished();
    assert.match(await box.innerText(), new RegExp(`endpoint at ${silent.url.replace(/[.]/g, '\\.')} did not answer: it took the request but sent nothing back within 3 s`));
    assert.equal(await box.getAttribute('data-problem'), 'endpoint');
    // One request, no reconnecting: ten of them would have taken 30 s here.
    assert.equal(silent.requests(), 1);
    assert.equal(await answer.getByText(/Reconnecting/).count(), 0);
    assert.ok(waited < 20000, `the error came after ${waited} ms`);
    await shot(page, 'model-silent-endpoint');
    await box.getByRole('button', { name: 'Check the address in Settings' }).click();
    await page.getByTestId('settings-dialog').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), 'baseUrl');
    assert.deepEqual(errors, []);
  });

  it('says no model is connected when no tier is usable, in both languages', async () => {
    // A second program whose tiers have no credential.
    const bare = makeTempDirs();
    const lone = await startServer(BIN, bare);
    try {
      const { page, errors } = await openPage(lone, suite.opened, tierSettings());
      await page.getByTestId('first-run').waitFor();
      const badge = page.locator('.model-badge');
      await badge.getByText('No model connected').waitFor();
      assert.match(await page.locator('.switcher-btn').innerText(), /No model connected/);
      assert.doesNotMatch(await badge.innerText(), /Low/);
      await shot(page, 'model-no-model');
      // Persian
      await page.getByRole('button', { name: /Settings/ }).first().click();
      const dialog = page.getByTestId('settings-dialog');
      await dialog.locator('select[name="language"]').selectOption('fa');
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      await badge.getByText('هیچ مدلی وصل نیست').waitFor();
      // Clicking it leads to where a model of one's own is switched on.
      await badge.click();
      await dialog.waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), 'customEnabled');
      assert.deepEqual(errors, []);
    } finally {
      await lone.stop();
      fs.rmSync(bare.root, { recursive: true, force: true });
    }
    // Where a tier can answer, the badge names it.
    const { page } = await open(tierSettings());
    await page.locator('.model-badge').getByText('Low').waitFor();
  });

  it('opens the model menu above the composer, leaving the text being typed in view', async () => {
    const { page, errors } = await open(pageSettings(suite.gw.url), { viewport: { width: 1100, height: 700 } });
    const box = page.locator('.composer textarea');
    await box.fill('A question I am still typing, which must stay readable while I pick a model');
    await page.locator('.switcher-btn').click();
    const menu = page.locator('.switcher-menu');
    await menu.waitFor();
    const m = await menu.boundingBox();
    const row = await page.locator('.composer-row').boundingBox();
    assert.ok(m.y + m.height <= row.y, `the menu (bottom ${m.y + m.height}) covers the text (top ${row.y})`);
    assert.ok(m.y >= 0, 'the menu fits the window');
    // What is at the text's place is the text box itself.
    const hit = await page.evaluate(() => {
      const r = document.querySelector('.composer textarea').getBoundingClientRect();
      return document.elementFromPoint(r.left + 20, r.top + r.height / 2)?.tagName;
    });
    assert.equal(hit, 'TEXTAREA');
    await shot(page, 'model-model-menu');
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
  });

  it('closes a dialog on Escape whether or not it has the focus yet', async () => {
    const { page, errors } = await open(pageSettings(suite.gw.url));
    const dialog = page.getByTestId('settings-dialog');

    // The focus elsewhere.
    await page.getByRole('button', { name: /Settings/ }).first().click();
    await dialog.waitFor();
    await page.evaluate(() => document.activeElement?.blur());
    assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached', timeout: 2000 });

    // Escape in the instant the dialog appears, before it moves the focus.
    const focusedThen = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const seen = new MutationObserver(() => {
            const d = document.querySelector('[data-testid="settings-dialog"]');
            if (!d) return;
            seen.disconnect();
            const inside = d.contains(document.activeElement);
            (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
            resolve(inside);
          });
          seen.observe(document.body, { childList: true, subtree: true });
          [...document.querySelectorAll('button')].find((b) => /Settings/.test(b.getAttribute('aria-label') ?? b.textContent ?? '')).click();
        }),
    );
    assert.equal(focusedThen, false, 'the dialog did not have the focus yet');
    await dialog.waitFor({ state: 'detached', timeout: 2000 });
    assert.deepEqual(errors, []);
  });
});
