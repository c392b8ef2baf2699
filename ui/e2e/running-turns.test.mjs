// Browser tests of running turns: an answer, an approval and an answered
// question that survive a reload, and conversations answering at once.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { artifacts } from './browser.mjs';
import { openPage, pageSettings, servedSuite, tierEnv, tierSettings } from './harness.mjs';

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

describe('turns the page follows', { skip: SKIP }, () => {
  const suite = servedSuite(BIN, { gateway: true });

  const open = async (settings) => (await openPage(suite.server, suite.opened, settings, { acceptDialogs: true })).page;

  it('a reload in the middle of an answer rebuilds it and follows it on', async () => {
    const page = await open(pageSettings(suite.gw.url));
    let answer = await send(page, 'Give me a slow answer');
    await answer.getByText('Line 3 of a very long answer.').waitFor({ timeout: 20000 });
    await page.reload();
    answer = page.locator('.msg-assistant').last();
    await answer.getByText('Line 6 of a very long answer.').waitFor({ timeout: 20000 });
    assert.match(await answer.getAttribute('class'), /is-streaming/);
    assert.equal(await answer.locator('.stopped-note').count(), 0);
    // Rebuilt from the start, not appended to what was saved.
    assert.equal((await answer.innerText()).match(/Line 1 of a very long answer\./g)?.length, 1);
    // Stop still reaches the turn followed after the reload.
    await page.keyboard.press('Escape');
    await answer.locator('.stopped-note').waitFor({ timeout: 10000 });
    assert.doesNotMatch(await answer.innerText(), /Line 200 of/);
    await shot(page, 'reload-resumed');
  });

  it('a reload during a pending approval offers it again', async () => {
    const ws = fs.mkdtempSync(path.join(suite.dirs.root, 'ws-reload-'));
    const page = await open(pageSettings(suite.gw.url, { folderName: ws, permission: 'ask' }));
    await send(page, 'Please write a hello file');
    await page.getByTestId('approval-dialog').waitFor({ timeout: 20000 });
    await page.reload();
    const dialog = page.getByTestId('approval-dialog');
    await dialog.waitFor({ timeout: 20000 });
    assert.equal(await dialog.locator('.tool-name').innerText(), 'write_file');
    await dialog.getByRole('button', { name: 'Allow once' }).click();
    const answer = page.locator('.msg-assistant').last();
    await answer.getByText(/hello\.txt is saved/).waitFor({ timeout: 20000 });
    assert.equal(fs.readFileSync(path.join(ws, 'hello.txt'), 'utf8'), 'Hello from the fake model\n');
    // Answered once: a further reload does not ask again.
    await page.reload();
    await page.locator('.msg-assistant').last().getByText(/hello\.txt is saved/).waitFor();
    assert.equal(await page.getByTestId('approval-dialog').count(), 0);
  });

  it('two conversations answer at once; the busy one says so', async () => {
    const page = await open(pageSettings(suite.gw.url));
    const first = await send(page, 'Give me a slow answer');
    await first.getByText('Line 2 of a very long answer.').waitFor({ timeout: 20000 });
    await page.getByRole('button', { name: /New chat/ }).first().click();
    const second = await send(page, 'Another slow answer please');
    await second.getByText('Line 2 of a very long answer.').waitFor({ timeout: 20000 });
    // Both stream at the same time.
    assert.equal(await page.locator('.conv .dot').count(), 2);
    assert.equal(await page.getByTestId('busy-note').count(), 1);
    assert.match(await page.getByTestId('busy-note').innerText(), /still answering/);
    await shot(page, 'two-conversations');
    await page.getByRole('button', { name: 'Stop' }).click();
    await second.locator('.stopped-note').waitFor({ timeout: 10000 });
    await page.getByTestId('busy-note').waitFor({ state: 'detached', timeout: 10000 });
    // The other one is still running, and can be stopped in its turn.
    await waitFor(async () => (await page.locator('.conv .dot').count()) === 1, 10000, 'one conversation still answering');
    await page.locator('.conv-open', { hasText: 'Give me a slow answer' }).click();
    await page.getByTestId('busy-note').waitFor();
    await page.getByRole('button', { name: 'Stop' }).click();
    await page.locator('.msg-assistant').last().locator('.stopped-note').waitFor({ timeout: 10000 });
  });
});

describe('an answered question after a reload', { skip: SKIP }, () => {
  // The built-in tiers reach the fake gateway.
  const suite = servedSuite(BIN, { gateway: true, env: ({ gw }) => tierEnv(gw.url) });

  const open = (settings) => openPage(suite.server, suite.opened, settings);

  // Sends a message; the new answer's locator.
  async function send(page, text) {
    const before = await page.locator('.msg-assistant').count();
    const box = page.locator('.composer textarea');
    await box.fill(text);
    await box.press('Enter');
    const answer = page.locator('.msg-assistant').nth(before);
    await answer.waitFor();
    return { answer };
  }

  it('shows the answer to a question again after a reload while the turn goes on', async () => {
    const ws = fs.mkdtempSync(path.join(suite.dirs.root, 'ws-ask-'));
    const { page, errors } = await open(tierSettings({ folderName: ws, mode: 'advanced', permission: 'auto' }));
    const { answer } = await send(page, 'Ask me slowly which colour the button should be');
    const card = answer.getByTestId('question-card');
    await card.waitFor({ timeout: 30000 });
    const delivered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/chat/answer');
    await card.getByRole('button', { name: 'Blue' }).click();
    assert.equal((await delivered).status(), 200);
    const step = () => page.locator('.msg-assistant').last().locator('.step[data-tool="ask_user"]');
    await step().getByText('Your answer: Blue').waitFor();
    // The model takes four seconds to go on: reload in the middle of that.
    await page.reload();
    const again = page.locator('.msg-assistant').last();
    await again.locator('.step[data-tool="ask_user"]').waitFor({ timeout: 10000 });
    assert.match(await again.getAttribute('class'), /is-streaming/, 'reloaded while the turn still runs');
    await step().getByText('Your answer: Blue').waitFor({ timeout: 5000 });
    assert.equal(await again.getByTestId('question-card').count(), 0);
    await again.getByText(/You picked: Blue\./).waitFor({ timeout: 30000 });
    await page.waitForFunction(() => !document.querySelector('.msg-assistant.is-streaming'), null, { timeout: 30000 });
    // Kept that way once the turn is over, and after another reload.
    await page.reload();
    await step().getByText('Your answer: Blue').waitFor({ timeout: 10000 });
    await shot(page, 'question-after-reload');
    assert.deepEqual(errors, []);
  });
});
