// Browser tests of the chat features: retry, edit and continue,
// errors that lead to the settings, the wait for a silent model, the model
// switcher, attachments by drop and paste, shortcuts, export and import,
// answers whose text and steps keep their order, Persian and the system theme.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { artifacts, launchBrowser } from './browser.mjs';
import { listenOnLoopback, pageSettings, seedSettings, servedSuite, tierEnv, tierSettings } from './harness.mjs';

const BIN = process.env.TARVIK_BIN;
const SKIP = BIN ? false : 'TARVIK_BIN is not set: build the server and run with TARVIK_BIN=/path/to/tarvik';

const shot = (page, name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: false });

/** An endpoint that refuses every key (/refuse) or accepts and never answers (/silent). */
async function startOddGateway() {
  const server = http.createServer((req, res) => {
    if (req.url.startsWith('/refuse')) {
      res.writeHead(401, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ error: { message: 'invalid api key' } }));
      return;
    }
    req.resume(); // the silent endpoint: never a byte back
  });
  return listenOnLoopback(server);
}

describe('chat features', { skip: SKIP }, () => {
  // A short deadline for a model's first byte, so a silent endpoint ends the turn soon.
  const suite = servedSuite(BIN, { gateway: true, env: ({ gw }) => ({ ...tierEnv(gw.url), TARVIK_AGENT_RESPONSE_TIMEOUT_SECONDS: '4' }) });
  let odd;
  before(async () => {
    odd = await startOddGateway();
  });
  after(async () => {
    await odd?.close();
  });

  async function open(settings, { colorScheme } = {}) {
    // Each test starts from an empty history.
    fs.rmSync(path.join(suite.dirs.config, 'TarvikAi', 'chat-history.json'), { force: true });
    const b = await launchBrowser();
    suite.opened.push(b);
    await seedSettings(b.context, settings);
    const page = await b.context.newPage();
    if (colorScheme) await page.emulateMedia({ colorScheme });
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('dialog', (d) => d.accept());
    await page.goto(suite.server.url);
    await page.locator('.composer textarea').waitFor();
    return { page, errors };
  }

  const composer = (page) => page.locator('.composer textarea');

  // Sends a message; answers the chat request body and the new answer's locator.
  async function send(page, text) {
    const before = await page.locator('.msg-assistant').count();
    await composer(page).fill(text);
    const request = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/chat' && r.method() === 'POST');
    await composer(page).press('Enter');
    const body = (await request).postDataJSON();
    const answer = page.locator('.msg-assistant').nth(before);
    await answer.waitFor();
    return { body, answer };
  }
  const idle = (page, timeout = 30000) => page.waitForFunction(() => !document.querySelector('.msg-assistant.is-streaming'), null, { timeout });
  const nextChat = (page, click) =>
    Promise.all([page.waitForRequest((r) => new URL(r.url()).pathname === '/api/chat' && r.method() === 'POST'), click()]).then(([r]) => r.postDataJSON());

  it('regenerates an answer, edits a message in place and continues a stopped answer', async () => {
    const { page, errors } = await open(pageSettings(suite.gw.url));
    await send(page, 'hello there');
    await idle(page);

    // regenerate: the same question again, the old answer replaced
    const again = await nextChat(page, () => page.getByRole('button', { name: 'Regenerate' }).click());
    assert.deepEqual(again.messages.map((m) => [m.role, m.content]), [['user', 'hello there']]);
    await idle(page);
    assert.equal(await page.locator('.msg-assistant').count(), 1);

    // edit: the message changes and what followed it is replaced
    await page.locator('.msg-user').hover();
    await page.getByRole('button', { name: 'Edit message' }).click();
    await page.getByRole('textbox', { name: 'Edit message' }).fill('reason about six times seven');
    const edited = await nextChat(page, () => page.getByRole('button', { name: 'Send edited message' }).click());
    assert.deepEqual(edited.messages.map((m) => [m.role, m.content]), [['user', 'reason about six times seven']]);
    await idle(page);
    assert.deepEqual(await page.locator('.msg-user .bubble').allInnerTexts(), ['reason about six times seven']);
    assert.match(await page.locator('.msg-assistant .md').last().innerText(), /The answer is 42/);

    // continue: a stopped answer goes on from its text
    const { answer } = await send(page, 'a slow answer please');
    await answer.locator('.md').first().getByText('Line 2 of').waitFor({ timeout: 20000 });
    await page.keyboard.press('Escape'); // the stop shortcut
    await idle(page);
    const stopped = await answer.locator('.md').first().innerText();
    assert.match(stopped, /^Line 1 of a very long answer\./);
    const more = await nextChat(page, () => answer.getByRole('button', { name: 'Continue' }).click());
    const tail = more.messages.slice(-2);
    assert.equal(tail[0].role, 'assistant');
    assert.match(tail[0].content, /^Line 1 of/);
    assert.equal(tail[1].role, 'user');
    assert.match(tail[1].content, /^Continue your previous answer/);
    // the same answer grows: the earlier text stays in front
    const grown = async () => (await answer.locator('.md').first().innerText()).length > stopped.length + 20;
    for (let i = 0; i < 200 && !(await grown()); i++) await page.waitForTimeout(100);
    assert.ok((await answer.locator('.md').first().innerText()).startsWith(stopped.trim()));
    await idle(page);
    assert.equal(await page.locator('.msg-assistant').count(), 2);
    assert.deepEqual(errors, []);
  });

  it('gives the composer back a message that failed to start, and sending it again replaces the failed one', async () => {
    const { page } = await open(pageSettings(suite.gw.url));
    await page.route('**/api/chat', (route) => route.fulfill({ status: 429, contentType: 'application/json', body: '{"error":"too many requests at once"}' }), { times: 1 });
    await composer(page).fill('keep this text');
    await composer(page).press('Enter');
    await page.locator('.error-box').getByText('too many requests at once').waitFor();
    assert.equal(await composer(page).inputValue(), 'keep this text');
    await composer(page).press('Enter');
    await idle(page);
    assert.deepEqual(await page.locator('.msg-user .bubble').allInnerTexts(), ['keep this text']);
    assert.equal(await page.locator('.error-box').count(), 0);
    assert.match(await page.locator('.msg-assistant .md').innerText(), /fake model/);
  });

  it('shows a refused key with a button that opens the key field', async () => {
    const { page } = await open(pageSettings(`${odd.base}/refuse/v1`, {}));
    const { answer } = await send(page, 'hello');
    const box = answer.locator('.error-box');
    await box.waitFor({ timeout: 30000 });
    assert.match(await box.innerText(), /API key was refused \(401/);
    assert.equal(await box.getAttribute('data-problem'), 'key');
    await shot(page, 'chat-error-settings-button');
    await box.getByRole('button', { name: 'Check the key in Settings' }).click();
    await page.getByTestId('settings-dialog').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), 'apiKey');
    await page.keyboard.press('Escape');
  });

  it('shows why reading aloud failed', async () => {
    const { page } = await open(pageSettings(suite.gw.url));
    await page.route('**/api/tts', (route) => route.fulfill({ status: 502, contentType: 'application/json', body: '{"error":"speech relay unreachable"}' }));
    const { answer } = await send(page, 'hello');
    await idle(page);
    await answer.getByRole('button', { name: 'Read aloud' }).click();
    assert.match(await answer.getByRole('alert').innerText(), /Reading aloud failed: speech relay unreachable/);
  });

  it('says it is waiting for a silent model, then ends the turn at the deadline with a clear error', async () => {
    // a workspace, so the agent turn goes straight to the model
    const silent = pageSettings(`${odd.base}/silent/v1`, { folderName: suite.dirs.workspace });
    silent.customModel.useAgentEngine = true;
    const { page } = await open(silent);
    const { answer } = await send(page, 'anyone there?');
    await answer.getByText(/Waiting for the model… [1-9]\d* s/).waitFor({ timeout: 10000 });
    const box = answer.locator('.error-box');
    await box.waitFor({ timeout: 60000 });
    assert.match(await box.innerText(), /took too long to respond/);
    assert.equal(await answer.locator('.waiting').count(), 0);
  });

  it('keeps the text before a tool call, the step and the text after it apart and in order', async () => {
    const ws = fs.mkdtempSync(path.join(suite.dirs.root, 'ws-rounds-'));
    fs.writeFileSync(path.join(ws, 'notes.txt'), 'Hello, world\n');
    const { page, errors } = await open(tierSettings({ folderName: ws, mode: 'advanced', permission: 'auto' }));
    const { answer } = await send(page, 'Please change the greeting in notes.txt');
    await idle(page);
    const parts = await answer.locator('.flow-text, .flow-steps').evaluateAll((els) => els.map((e) => [e.className, e.innerText.trim()]));
    assert.deepEqual(parts.map((p) => p[0]), ['flow-text', 'flow-steps', 'flow-text']);
    assert.equal(parts[0][1], 'I will change the greeting.');
    assert.match(parts[1][1], /Edited notes\.txt/);
    assert.equal(parts[2][1], 'The greeting now says goodbye.');
    assert.deepEqual(errors, []);
  });

  it('lays out Persian right to left with a tool step, keeping paths and numbers in place', async () => {
    const ws = fs.mkdtempSync(path.join(suite.dirs.root, 'ws-fa-'));
    fs.writeFileSync(path.join(ws, 'notes.txt'), 'Hello, world\n');
    const { page } = await open(tierSettings({ folderName: ws, mode: 'advanced', permission: 'auto', language: 'fa' }));
    assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl');
    await composer(page).fill('لطفاً greeting را در notes.txt عوض کن');
    await composer(page).press('Enter');
    await idle(page);
    const step = page.locator('.step').first();
    assert.equal(await step.locator('.step-title').getAttribute('dir'), 'auto');
    // the English step text runs left to right inside the right-to-left page
    assert.equal(await step.locator('.step-title').evaluate((e) => getComputedStyle(e).direction), 'ltr');
    assert.match(await page.locator('.composer-hint').innerText(), /برای ارسال/);
    await page.locator('.model-switcher .switcher-btn').click();
    assert.match(await page.locator('.switcher-menu').innerText(), /سطح‌های مدل/);
    await page.keyboard.press('Escape');
    await shot(page, 'chat-persian-tool-step');
  });

  it('switches tiers and modes in the composer and explains what is unavailable', async () => {
    const { page } = await open(tierSettings());
    await page.locator('.model-switcher .switcher-btn').click();
    const menu = page.locator('.switcher-menu');
    // no model of the user's own yet: the choice is off and says why
    assert.equal(await menu.locator('input[name="switcher-own"]').isDisabled(), true);
    assert.match(await menu.innerText(), /Set it up in Settings first\./);
    await menu.locator('.switcher-item', { hasText: 'Deep reasoning' }).click();
    await menu.locator('.switcher-item', { hasText: 'Research:' }).click();
    await page.keyboard.press('Escape');
    const { body } = await send(page, 'hello');
    assert.equal(body.mode, 'special');
    assert.equal(body.tier, 'high');
    await idle(page);

    // with the user's own model on, the tiers and modes are inactive and say so
    const own = await open(pageSettings(suite.gw.url));
    await own.page.locator('.model-switcher .switcher-btn').click();
    const m2 = own.page.locator('.switcher-menu');
    assert.equal(await m2.locator('input[name="switcher-tier"]').first().isDisabled(), true);
    assert.match(await m2.innerText(), /Your own model is on: turn it off to pick a tier\./);
    await m2.locator('input[name="switcher-own"]').uncheck();
    assert.equal(await m2.locator('input[name="switcher-tier"]').first().isDisabled(), false);
  });

  it('attaches files dropped on the composer or pasted into it', async () => {
    const { page } = await open(pageSettings(suite.gw.url));
    await page.evaluate(() => {
      const drop = new DataTransfer();
      drop.items.add(new File(['dropped text'], 'dropped.txt', { type: 'text/plain' }));
      document.querySelector('.composer').dispatchEvent(new DragEvent('drop', { dataTransfer: drop, bubbles: true, cancelable: true }));
      const paste = new DataTransfer();
      paste.items.add(new File(['pasted text'], 'pasted.txt', { type: 'text/plain' }));
      document.querySelector('.composer textarea').dispatchEvent(new ClipboardEvent('paste', { clipboardData: paste, bubbles: true, cancelable: true }));
    });
    await page.locator('.composer .attach-chip', { hasText: 'pasted.txt' }).waitFor();
    const { body } = await send(page, 'read these');
    const sent = body.messages.at(-1).attachments.map((a) => [a.name, a.content]);
    assert.deepEqual(sent, [['dropped.txt', 'dropped text'], ['pasted.txt', 'pasted text']]);
  });

  it('answers the keyboard shortcuts and lists them', async () => {
    const { page } = await open(pageSettings(suite.gw.url));
    await send(page, 'hello');
    await idle(page);
    await page.keyboard.press('Control+/');
    const list = page.getByTestId('shortcuts-dialog');
    await list.waitFor();
    assert.deepEqual(await list.locator('kbd').allInnerTexts(), ['Ctrl+Shift+O', 'Ctrl+K', 'Shift+Esc', 'Ctrl+,', 'Esc', 'Ctrl+/']);
    await page.keyboard.press('Escape');
    await list.waitFor({ state: 'detached' });
    await page.keyboard.press('Control+k');
    await page.waitForFunction(() => document.activeElement?.classList.contains('search'));
    await page.keyboard.press('Shift+Escape');
    await page.waitForFunction(() => document.activeElement === document.querySelector('.composer textarea'));
    await page.keyboard.press('Control+,');
    await page.getByTestId('settings-dialog').waitFor();
    // The dialog takes Escape once it has the focus (given on its first frame).
    await page.waitForFunction(() => document.activeElement?.closest('[data-testid="settings-dialog"]'));
    await page.keyboard.press('Escape');
    await page.getByTestId('settings-dialog').waitFor({ state: 'detached' });
    await page.keyboard.press('Control+Shift+O');
    await page.locator('.welcome').waitFor();
    // every shortcut has a hint in sight
    assert.match(await page.locator('.new-chat').innerText(), /Ctrl\+Shift\+O/);
    assert.match(await page.locator('.settings-btn').innerText(), /Ctrl\+,/);
    assert.match(await page.locator('.sidebar .search').getAttribute('placeholder'), /Ctrl\+K/);
    assert.match(await page.locator('.composer-hint').innerText(), /Esc to stop · Ctrl\+\/ for shortcuts/);
  });

  it('exports a conversation as Markdown and JSON and imports it back, and the whole history too', async () => {
    const { page } = await open(pageSettings(suite.gw.url));
    await send(page, 'hello export');
    await idle(page);
    const downloads = path.join(suite.dirs.home, 'Downloads');
    const exportAs = async (item) => {
      await page.getByRole('button', { name: 'Conversation options' }).click();
      await page.getByRole('menuitem', { name: item }).click();
      const note = await page.locator('.menu-note.ok').innerText();
      const file = note.replace(/^Saved to /, '').trim();
      assert.equal(path.dirname(file), downloads);
      return file;
    };
    const md = fs.readFileSync(await exportAs('Export as Markdown'), 'utf8');
    assert.match(md, /^# .+\n\n## You · \d{4}-\d\d-\d\d \d\d:\d\d UTC\n\nhello export\n\n## Tarvik Ai · .+\n\nHello! I am the fake model/);
    const jsonFile = await exportAs('Export as JSON');
    const all = JSON.parse(fs.readFileSync(await exportAs('Export all conversations'), 'utf8'));
    assert.equal(all.format, 'tarvik-history');
    assert.equal(all.conversations.length, 1);

    // delete it, then bring it back from the file
    await page.locator('.conv').hover();
    await page.locator('.conv').getByRole('button', { name: /^Delete/ }).click();
    await page.locator('.conv').waitFor({ state: 'detached' });
    await page.getByTestId('import-file').setInputFiles(jsonFile);
    await page.locator('.menu-note.ok', { hasText: '1 conversation imported' }).waitFor();
    assert.deepEqual(await page.locator('.msg-user .bubble').allInnerTexts(), ['hello export']);
    // importing the same file again adds nothing
    await page.getByTestId('import-file').setInputFiles(jsonFile);
    await page.locator('.menu-note.ok', { hasText: 'already here' }).waitFor();
    assert.equal(await page.locator('.conv').count(), 1);
    // a file that is not an export is refused with a message
    const junk = path.join(suite.dirs.root, 'junk.json');
    fs.writeFileSync(junk, '{"hello": 1}');
    await page.getByTestId('import-file').setInputFiles(junk);
    assert.match(await page.locator('.menu-note.err').innerText(), /Import failed: The file holds no conversations\./);
  });

  it('follows the system colour scheme, finds "1 model", and shows a favicon and message times', async () => {
    const { page } = await open(pageSettings(suite.gw.url, { theme: 'system' }), { colorScheme: 'dark' });
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    assert.ok(await page.locator('link[rel="icon"]').getAttribute('href'));

    await send(page, 'hello');
    await idle(page);
    const time = page.locator('.msg-user .msg-time');
    assert.ok(Date.parse(await time.getAttribute('datetime')) > Date.now() - 60000);
    await page.locator('.msg-user').hover();
    await page.waitForFunction(() => getComputedStyle(document.querySelector('.msg-user .msg-time')).opacity === '1');

    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByRole('button', { name: 'Find models' }).click();
    await page.getByText('1 model found', { exact: true }).waitFor();
  });
});
