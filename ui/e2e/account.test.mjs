// ChatGPT sign-in and the update check in settings, against the real server
// and a fake sign-in service and update site here. The browser walks the
// whole sign-in: the fake authorization page redirects to the program's
// loopback callback, which exchanges the code with the fake token endpoint.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, describe, it } from 'node:test';
import { artifacts, launchBrowser } from './browser.mjs';
import { freePort, listenOnLoopback, seedSettings, servedSuite, tierSettings } from './harness.mjs';

const BIN = process.env.TARVIK_BIN;
const SKIP = BIN ? false : 'TARVIK_BIN is not set: build the server and run with TARVIK_BIN=/path/to/tarvik';

const CLAIM = 'https://api.openai.com/auth';
const b64url = (s) => Buffer.from(s).toString('base64url');
const ACCESS = `${b64url('{"alg":"none"}')}.${b64url(JSON.stringify({ [CLAIM]: { chatgpt_account_id: 'acct-e2e' } }))}.sig`;

/** The fake sign-in service and update site. */
async function startFakes() {
  const seen = { authorize: [], token: [] };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      const url = new URL(req.url, 'http://x');
      if (url.pathname === '/oauth/authorize') {
        seen.authorize.push(Object.fromEntries(url.searchParams));
        // The user agrees at once: back to the program with a code.
        const back = new URL(url.searchParams.get('redirect_uri'));
        back.searchParams.set('code', 'e2e-code');
        back.searchParams.set('state', url.searchParams.get('state'));
        res.writeHead(302, { Location: back.toString() });
        res.end();
        return;
      }
      if (url.pathname === '/oauth/token') {
        seen.token.push(Object.fromEntries(new URLSearchParams(body)));
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ access_token: ACCESS, refresh_token: 'refresh-e2e', id_token: '', expires_in: 3600 }));
        return;
      }
      if (url.pathname === '/app') {
        res.writeHead(200, { 'Content-Type': 'text/html' });
        res.end('<html><body><h1>Tarvik Ai</h1><span class="badge version">v2.6.1</span></body></html>');
        return;
      }
      res.writeHead(404);
      res.end();
    });
  });
  return { seen, ...(await listenOnLoopback(server)) };
}

describe('ChatGPT account and updates in settings', { skip: SKIP }, () => {
  let fakes;
  let callbackPort;
  const suite = servedSuite(BIN, {
    prepare: async () => {
      fakes = await startFakes();
      callbackPort = await freePort();
    },
    env: () => ({
      TARVIK_OPENAI_CLIENT_ID: 'app_E2eClientIdentifier00001',
      TARVIK_OPENAI_AUTHORIZE_URL: `${fakes.base}/oauth/authorize`,
      TARVIK_OPENAI_TOKEN_URL: `${fakes.base}/oauth/token`,
      TARVIK_OPENAI_CODEX_URL: `${fakes.base}/codex`,
      TARVIK_OPENAI_CALLBACK_PORT: String(callbackPort),
      TARVIK_UPDATE_SITE_URL: fakes.base,
    }),
  });
  after(async () => {
    await fakes?.close();
  });

  async function openSettings() {
    const browser = await launchBrowser({ viewport: { width: 1280, height: 1400 } });
    suite.opened.push(browser);
    await seedSettings(browser.context, tierSettings());
    const page = await browser.context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(suite.server.url);
    await page.getByRole('button', { name: /Settings/ }).first().click();
    const account = page.getByTestId('account-settings');
    await account.waitFor();
    return { page, account, errors };
  }

  it('signs in through the browser, uses ChatGPT, and signs out', async () => {
    const { page, account, errors } = await openSettings();
    const state = account.getByTestId('chatgpt-state');
    await page.waitForFunction(() => document.querySelector('[data-testid="chatgpt-state"]')?.textContent === 'Not signed in.');

    const popup = page.waitForEvent('popup');
    await account.getByRole('button', { name: 'Sign in with ChatGPT' }).click();
    const signInTab = await popup;
    await signInTab.getByRole('heading', { name: /Sign-in complete/ }).waitFor({ timeout: 15000 });
    assert.equal(new URL(signInTab.url()).pathname, '/auth/callback');
    await signInTab.screenshot({ path: path.join(artifacts, 'account-callback.png') });
    await signInTab.close();

    await page.waitForFunction(() => document.querySelector('[data-testid="chatgpt-state"]')?.textContent === 'Signed in to ChatGPT.', null, { timeout: 15000 });
    // What the sign-in service saw: the PKCE request, then the code exchange.
    assert.equal(fakes.seen.authorize.length, 1);
    const asked = fakes.seen.authorize[0];
    assert.equal(asked.client_id, 'app_E2eClientIdentifier00001');
    assert.equal(asked.code_challenge_method, 'S256');
    assert.equal(asked.redirect_uri, `http://localhost:${callbackPort}/auth/callback`);
    assert.equal(fakes.seen.token.length, 1);
    assert.equal(fakes.seen.token[0].code, 'e2e-code');

    await account.getByRole('button', { name: 'Chat with ChatGPT' }).click();
    await account.getByText('Your chats go to ChatGPT (gpt-5).').waitFor();
    await account.scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(artifacts, 'account-signed-in.png') });
    assert.ok(!(await page.content()).includes(ACCESS), 'no token reaches the page');

    await account.getByRole('button', { name: 'Sign out' }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid="chatgpt-state"]')?.textContent === 'Not signed in.');
    await account.getByText('Your model is set to ChatGPT: sign in to use it.').waitFor();
    assert.equal(await state.innerText(), 'Not signed in.');
    // Signed out for the server too, and the session left no file behind.
    assert.ok(!fs.existsSync(path.join(suite.dirs.config, 'TarvikAi', 'openai-oauth.json')));
    assert.deepEqual(errors, []);
  });

  it('checks for updates and links the download page', async () => {
    const { page, errors } = await openSettings();
    const section = page.getByTestId('update-check');
    await section.getByRole('button', { name: 'Check for updates' }).click();
    const result = section.getByTestId('update-result');
    await result.waitFor({ timeout: 20000 });
    assert.equal(await result.innerText(), 'Version 2.6.1 is available (you have 2.5.0).');
    const link = section.getByRole('link', { name: 'Open the download page' });
    assert.equal(await link.getAttribute('href'), `${fakes.base}/app?id=tarvik-ai`);
    await section.scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(artifacts, 'account-update.png') });
    const opened = page.waitForEvent('popup');
    await link.click();
    const tab = await opened;
    await tab.waitForLoadState();
    assert.equal(tab.url(), `${fakes.base}/app?id=tarvik-ai`);
    assert.deepEqual(errors, []);
  });
});
