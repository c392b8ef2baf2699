// Browser tests of a new user's first hour: a local model without a key
// connected from the first screen does real work on files, the chat keeps
// following new answers, long answers render as they grow, an answer cut
// off by the program keeps its words, and an agent's change can be undone.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { artifacts } from './browser.mjs';
import { openPage, sendMessage, pageSettings, servedSuite, startServer, tierSettings } from './harness.mjs';

const BIN = process.env.TARVIK_BIN;
const SKIP = BIN ? false : 'TARVIK_BIN is not set: build the server and run with TARVIK_BIN=/path/to/tarvik';

const shot = (page, name) => page.screenshot({ path: path.join(artifacts, `${name}.png`) });

function workspace(suite, name, files = {}) {
  const ws = fs.mkdtempSync(path.join(suite.dirs.root, `ws-${name}-`));
  for (const [f, text] of Object.entries(files)) fs.writeFileSync(path.join(ws, f), text);
  return ws;
}

const gapBelow = (page) => page.locator('.messages').evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);

describe('the first hour', { skip: SKIP }, () => {
  const suite = servedSuite(BIN, { gateway: true });
  const completions = () => suite.gw.requests.filter((r) => r.path.endsWith('/chat/completions') && r.body?.stream !== false);

  it('connects a local model without a key from the first screen; it works on files, and its change can be undone', async () => {
    const ws = workspace(suite, 'first', { 'notes.txt': 'Hello, world\nSecond line\n' });
    const { page, errors } = await openPage(suite.server, suite.opened, tierSettings({ folderName: ws, mode: 'advanced', permission: 'ask' }));
    const first = page.getByTestId('first-run');
    await first.waitFor();
    // Local servers that are not running are said quietly, with how to start one.
    await page.waitForFunction(() => {
      const cards = [...document.querySelectorAll('[data-preset]')];
      return cards.length === 4 && cards.every((c) => c.querySelector('[role="status"]') && !c.textContent.includes('Looking for models'));
    });
    const notRunning = await first.getByTestId('not-running').count();
    assert.equal(await first.locator('[data-testid="not-running"].warn').count(), 0, 'no red warnings for servers the user does not have');
    if (notRunning) assert.match(await first.getByTestId('not-running').first().innerText(), /Not running on this computer\. To use it, start/);
    await shot(page, 'first-run');

    // "Other endpoint": the local server, no key.
    await first.locator('input[name="firstRunBaseUrl"]').fill(suite.gw.url);
    await first.locator('.other-endpoint').getByRole('button', { name: 'Detect' }).click();
    await first.locator('.other-endpoint select').waitFor();
    await first.locator('.other-endpoint').getByRole('button', { name: /Use/ }).click();
    await first.waitFor({ state: 'detached' });

    const { body, answer, finished } = await sendMessage(page, 'Please change the greeting in notes.txt');
    assert.equal(body.customModel.apiKey, '');
    assert.equal(body.customAgent, true, 'the own model runs on the agent engine');
    const dialog = page.getByTestId('approval-dialog');
    await dialog.waitFor({ timeout: 30000 });
    // An edit keeps nothing from being destroyed: Allow once has the focus.
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Allow once');
    await dialog.getByRole('button', { name: 'Allow once' }).click();
    await finished();
    assert.equal(fs.readFileSync(path.join(ws, 'notes.txt'), 'utf8'), 'Goodbye, world\nSecond line\n');
    assert.equal(await answer.locator('.error-box').count(), 0);
    const turn = completions().find((r) => JSON.stringify(r.body?.messages ?? []).includes('change the greeting'));
    assert.ok(turn, 'the local server saw the turn');
    assert.equal(turn.headers.authorization, undefined, 'no Authorization header without a key');
    assert.ok(turn.body.tools.some((t) => t.function?.name === 'Tarvik_Edit_File'), 'the engine’s tools');

    // Undo: the file goes back as it was before the step.
    const step = answer.locator('.step[data-tool="edit_file"]');
    await step.getByRole('button', { name: 'Restore the previous version' }).click();
    await step.getByTestId('step-restored').waitFor();
    assert.equal(fs.readFileSync(path.join(ws, 'notes.txt'), 'utf8'), 'Hello, world\nSecond line\n');
    assert.deepEqual(errors, []);
  });

  it('asks before an undo overwrites a later change, and a delete starts on Deny', async () => {
    const ws = workspace(suite, 'undo', { 'notes.txt': 'Hello, world\n' });
    const own = pageSettings(suite.gw.url, { folderName: ws, mode: 'advanced', permission: 'ask' });
    own.customModel = { ...own.customModel, apiKey: '', useAgentEngine: true, agentEngineChosen: false };
    const { page, errors } = await openPage(suite.server, suite.opened, own);
    await page.locator('.new-chat').click();
    let turn = await sendMessage(page, 'Please change the greeting in notes.txt');
    await page.getByTestId('approval-dialog').getByRole('button', { name: 'Allow once' }).click();
    await turn.finished();
    // The user edits the file afterwards.
    fs.writeFileSync(path.join(ws, 'notes.txt'), 'My own words\n');
    const later = new Date(Date.now() + 10000);
    fs.utimesSync(path.join(ws, 'notes.txt'), later, later);
    const step = turn.answer.locator('.step[data-tool="edit_file"]');
    await step.getByRole('button', { name: 'Restore the previous version' }).click();
    const ask = page.getByTestId('restore-dialog');
    await ask.waitFor();
    assert.match(await ask.innerText(), /was changed after this step/);
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Keep it as it is');
    await page.keyboard.press('Enter');
    await ask.waitFor({ state: 'detached' });
    assert.equal(fs.readFileSync(path.join(ws, 'notes.txt'), 'utf8'), 'My own words\n');
    await step.getByRole('button', { name: 'Restore the previous version' }).click();
    await ask.getByRole('button', { name: 'Restore anyway' }).click();
    await step.getByTestId('step-restored').waitFor();
    assert.equal(fs.readFileSync(path.join(ws, 'notes.txt'), 'utf8'), 'Hello, world\n');

    // A delete: Enter denies; the declined step is not titled as done, and
    // its preview counts only the lines that go.
    turn = await sendMessage(page, 'Please remove the notes file');
    const dialog = page.getByTestId('approval-dialog');
    await dialog.waitFor({ timeout: 30000 });
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Deny');
    assert.deepEqual(await dialog.locator('.diff-add').count(), 0);
    assert.match(await dialog.locator('.diff-counts').innerText(), /\+0\s*−1/);
    await page.keyboard.press('Enter');
    await turn.finished();
    assert.ok(fs.existsSync(path.join(ws, 'notes.txt')));
    const del = turn.answer.locator('.step[data-tool="delete_file"]');
    assert.equal(await del.getAttribute('data-status'), 'error');
    assert.match(await del.locator('.step-title').innerText(), /^Not deleted: notes\.txt/);
    assert.doesNotMatch(await del.locator('.step-title').innerText(), /Deleted/);
    assert.deepEqual(errors, []);
  });

  it('waits for a folder in words that say so, and makes a new folder from the browser', async () => {
    const own = pageSettings(suite.gw.url, { folderName: '', mode: 'advanced', permission: 'auto' });
    own.customModel = { ...own.customModel, useAgentEngine: true, agentEngineChosen: true };
    const { page, errors } = await openPage(suite.server, suite.opened, own);
    await page.locator('.new-chat').click();
    const turn = await sendMessage(page, 'Please change the greeting in notes.txt');
    const dialog = page.getByTestId('workspace-dialog');
    await dialog.waitFor({ timeout: 30000 });
    assert.match(await turn.answer.innerText(), /Waiting for you to choose a workspace folder/);
    assert.doesNotMatch(await turn.answer.innerText(), /Waiting for the model/);
    await dialog.getByRole('button', { name: 'Browse…' }).click();
    const browser = page.getByTestId('folder-browser');
    await browser.waitFor();
    await browser.getByRole('button', { name: 'New folder' }).click();
    await browser.getByRole('textbox', { name: 'Name of the new folder' }).fill('My project');
    await browser.getByRole('button', { name: 'Make folder' }).click();
    await browser.locator('.folder-path', { hasText: 'My project' }).waitFor();
    assert.ok(fs.statSync(path.join(suite.dirs.home, 'My project')).isDirectory());
    await browser.getByRole('button', { name: 'Choose this folder' }).click();
    await dialog.getByRole('button', { name: 'Use this folder' }).click();
    await turn.finished();
    assert.deepEqual(errors, []);
  });

  it('keeps following the end over twenty turns, and stops while the reader is further up', async () => {
    const { page, errors } = await openPage(suite.server, suite.opened, pageSettings(suite.gw.url));
    await page.locator('.new-chat').click();
    for (let i = 0; i < 20; i++) {
      const { finished } = await sendMessage(page, i % 2 ? `Please think about ${i}` : `Hello number ${i}`);
      await finished();
      await page.waitForTimeout(100);
      const gap = await gapBelow(page);
      assert.ok(gap < 5, `turn ${i + 1}: the answer is ${gap} px below the view`);
    }
    // A long answer while the reader scrolls up: the view stays put.
    const { answer } = await sendMessage(page, 'Please be slow about it');
    await answer.locator('.md').waitFor();
    await page.locator('.messages').hover();
    await page.mouse.wheel(0, -600);
    await page.waitForTimeout(300);
    const top = await page.locator('.messages').evaluate((el) => el.scrollTop);
    await page.waitForTimeout(1500);
    assert.equal(await page.locator('.messages').evaluate((el) => el.scrollTop), top, 'the reader was not pulled down');
    // Back at the end, it follows again: once the answer has grown, the view
    // is still at its end. A loaded machine draws fewer frames, so this waits
    // for that moment instead of looking after a fixed time.
    const height = await page.locator('.messages').evaluate((el) => {
      el.scrollTo(0, el.scrollHeight);
      return el.scrollHeight;
    });
    await page.waitForFunction((h) => {
      const el = document.querySelector('.messages');
      return el.scrollHeight > h + 40 && el.scrollHeight - el.scrollTop - el.clientHeight < 5;
    }, height, { timeout: 10000 });
    await page.getByRole('button', { name: /Stop/ }).first().click();
    assert.deepEqual(errors, []);
  });

  it('draws a growing answer block by block: finished blocks keep their nodes', async () => {
    const { page, errors } = await openPage(suite.server, suite.opened, pageSettings(suite.gw.url));
    await page.locator('.new-chat').click();
    const { answer } = await sendMessage(page, 'Please be slow about it');
    await page.waitForFunction(() => document.querySelectorAll('.msg-assistant .md-block').length >= 3, null, { timeout: 20000 });
    await answer.evaluate((el) => {
      window.__firstBlock = el.querySelector('.md-block');
    });
    const firstText = await answer.locator('.md-block').first().innerText();
    await page.waitForFunction(() => document.querySelectorAll('.msg-assistant .md-block').length >= 8, null, { timeout: 20000 });
    assert.equal(await answer.evaluate((el) => window.__firstBlock.isConnected && el.querySelector('.md-block') === window.__firstBlock), true);
    assert.equal(await answer.locator('.md-block').first().innerText(), firstText);
    assert.match(await answer.locator('.md').innerText(), /Line 1 of a very long answer\.\s+Line 2 of a very long answer\./);
    await shot(page, 'long-answer');
    await page.getByRole('button', { name: /Stop/ }).first().click();
    assert.deepEqual(errors, []);
  });
});

describe('when the program stops mid-answer', { skip: SKIP }, () => {
  // One token for both launches, as the window has none: the page reaches
  // the program again once it is back.
  const env = { TARVIK_TOKEN: '0123456789abcdef0123456789abcdef' };
  const suite = servedSuite(BIN, { gateway: true, env });

  it('says so at once, keeps the words shown, and offers Continue and Retry once it is back', async () => {
    const { page, errors } = await openPage(suite.server, suite.opened, pageSettings(suite.gw.url));
    const { answer } = await sendMessage(page, 'Please be slow about it');
    await answer.getByText('Line 3 of a very long answer.').waitFor({ timeout: 20000 });
    const origin = new URL(suite.server.url).origin;
    await suite.server.stop();
    const gone = page.getByTestId('program-gone');
    await gone.waitFor({ timeout: 3000 });
    assert.match(await gone.innerText(), /not answering/);
    assert.equal(await page.getByTestId('busy-note').count(), 0);
    const shown = await answer.locator('.md').innerText();

    // Back on the same address (it keeps the port of its last launch).
    suite.server = await startServer(BIN, suite.dirs, env);
    assert.equal(new URL(suite.server.url).origin, origin);
    const note = answer.getByTestId('interrupted');
    await note.waitFor({ timeout: 15000 });
    await gone.waitFor({ state: 'detached' });
    assert.match(await note.innerText(), /stopped before this answer was finished/);
    assert.doesNotMatch(await answer.innerText(), /You stopped this answer/);
    assert.ok((await answer.locator('.md').innerText()).startsWith(shown.slice(0, 60)), 'the words shown stay');
    assert.equal(await note.getByRole('button', { name: 'Continue' }).count(), 1);
    assert.equal(await note.getByRole('button', { name: 'Retry' }).count(), 1);
    await shot(page, 'interrupted-answer');

    // A reload shows it the same way.
    await page.waitForTimeout(500);
    await page.reload();
    await answer.getByTestId('interrupted').waitFor();
    assert.match(await answer.locator('.md').innerText(), /Line 1 of a very long answer/);
    assert.deepEqual(errors.filter((e) => !/fetch/i.test(e)), []);
  });
});
