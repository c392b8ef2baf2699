// Remote plugins (MCP servers reached by their address) on the plugins page:
// signing in through the browser, and a static token instead.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';
import { artifacts, launchBrowser } from './browser.mjs';
import { startFakeOAuthMcp } from './fake-mcp-oauth.mjs';
import { makeTempDirs, pageSettings, seedSettings, startServer } from './harness.mjs';

const BIN = process.env.TARVIK_BIN;
const SKIP = BIN ? false : 'TARVIK_BIN is not set: build the server and run with TARVIK_BIN=/path/to/tarvik';

const shot = (page, name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: false });

describe('remote plugins', { skip: SKIP }, () => {
  let dirs;
  let server;
  let browser;
  let oauth;
  let keyed;
  const STATIC = 'static-secret-0123456789';
  const appFile = () => path.join(dirs.config, 'TarvikAi', 'mcp.json');
  const credFile = () => path.join(dirs.config, 'TarvikAi', 'credentials.json');

  before(async () => {
    oauth = await startFakeOAuthMcp();
    keyed = await startFakeOAuthMcp({ staticToken: STATIC });
    dirs = makeTempDirs();
    fs.mkdirSync(path.dirname(appFile()), { recursive: true });
    fs.writeFileSync(appFile(), JSON.stringify({ servers: [{ name: 'notes', url: oauth.url }, { name: 'keyed', url: keyed.url }] }, null, 2));
    server = await startServer(BIN, dirs);
  });

  afterEach(async () => {
    await browser?.close();
    browser = undefined;
  });

  after(async () => {
    await server?.stop();
    await oauth?.close();
    await keyed?.close();
    if (dirs) fs.rmSync(dirs.root, { recursive: true, force: true });
  });

  const row = (page, name) => page.locator(`.ext-row[data-plugin="${name}"]`);

  // Every answer of the local API, to check that no credential reaches the page.
  async function openPlugins() {
    browser = await launchBrowser();
    await seedSettings(browser.context, pageSettings('http://127.0.0.1:9'));
    const page = await browser.context.newPage();
    const errors = [];
    const answers = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('response', async (r) => {
      if (new URL(r.url()).pathname.startsWith('/api/')) answers.push(await r.text().catch(() => ''));
    });
    await page.goto(server.url);
    await page.getByRole('button', { name: /Settings/ }).first().click();
    await page.getByRole('tab', { name: 'Plugins' }).click();
    await row(page, 'notes').waitFor();
    return { page, errors, answers };
  }

  it('signs in to a server behind OAuth from its card and then lists what it offers', async () => {
    const { page, errors, answers } = await openPlugins();
    await row(page, 'notes').getByRole('button', { name: 'Test: notes' }).click();
    const result = row(page, 'notes').getByTestId('probe-result');
    await result.filter({ hasText: 'needs you to sign in' }).waitFor({ timeout: 30000 });

    // The authorization page opens in a new tab; the person allows access there.
    const [tab] = await Promise.all([
      browser.context.waitForEvent('page'),
      row(page, 'notes').getByRole('button', { name: 'Sign in to notes' }).click(),
    ]);
    await tab.locator('#allow').click();
    await tab.getByRole('heading', { name: 'Signed in' }).waitFor();
    const callback = tab.url();
    assert.match(callback, /^http:\/\/127\.0\.0\.1:\d+\/callback\?/);

    // The card follows: signed in, and the server's tools, resources and prompts.
    await page.getByRole('status').filter({ hasText: 'Signed in to notes.' }).waitFor({ timeout: 15000 });
    await result.filter({ hasText: 'Reachable' }).waitFor({ timeout: 30000 });
    assert.deepEqual(await result.locator('.probe-tools code').allInnerTexts(), ['lookup', 'define', 'welcome-note', 'summarise']);
    await row(page, 'notes').locator('.badge-signed-in').waitFor();
    await shot(page, 'plugins-signed-in');

    // The callback address is good once.
    const again = await tab.goto(callback);
    assert.equal(again.status(), 400);
    assert.match(await tab.locator('body').innerText(), /not valid/);

    // The token lives in the credential store only, and never reaches the page.
    assert.equal(oauth.tokens.size, 1);
    const [token] = oauth.tokens;
    assert.ok(fs.readFileSync(credFile(), 'utf8').includes(token));
    assert.equal(fs.statSync(credFile()).mode & 0o777, 0o600);
    assert.ok(!fs.readFileSync(appFile(), 'utf8').includes(token));
    assert.ok(answers.length > 0);
    for (const a of answers) assert.ok(!a.includes(token), 'an API answer holds the token');
    assert.deepEqual(errors, []);
  });

  it('keeps a static token for a server and sends it instead of a sign-in', async () => {
    const { page, errors, answers } = await openPlugins();
    await row(page, 'keyed').getByRole('button', { name: 'Access: keyed' }).click();
    const form = page.getByTestId('plugin-access');
    await form.getByLabel(/Access token/).fill(STATIC);
    await form.getByLabel(/Other headers/).fill('X-Team: blue');
    await form.getByRole('button', { name: 'Save' }).click();
    await page.getByText('Saved the access of keyed.').waitFor();

    await row(page, 'keyed').getByRole('button', { name: 'Test: keyed' }).click();
    const result = row(page, 'keyed').getByTestId('probe-result');
    await result.filter({ hasText: 'Reachable' }).waitFor({ timeout: 30000 });
    assert.deepEqual(await result.locator('.probe-tools code').first().innerText(), 'lookup');
    assert.ok(keyed.seen.includes(`Bearer ${STATIC}`));

    // Only the names come back to the page; the value stays in the store.
    await row(page, 'keyed').getByRole('button', { name: 'Access: keyed' }).click();
    await shot(page, 'plugins-access');
    await form.getByText('Stored now: Authorization, X-Team.').waitFor();
    assert.ok(!fs.readFileSync(appFile(), 'utf8').includes(STATIC));
    assert.ok(fs.readFileSync(credFile(), 'utf8').includes(STATIC));
    for (const a of answers) assert.ok(!a.includes(STATIC), 'an API answer holds the token');

    // Forgotten: the server refuses us again.
    await form.getByRole('button', { name: 'Forget access' }).click();
    await page.getByText('Forgot the access of keyed.').waitFor();
    await row(page, 'keyed').getByRole('button', { name: 'Test: keyed' }).click();
    await result.filter({ hasText: 'needs you to sign in' }).waitFor({ timeout: 30000 });
    assert.deepEqual(errors, []);
  });
});
