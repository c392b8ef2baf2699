// Browser test of a long conversation: it opens on its most recent messages,
// earlier ones come in a page at a time as the reader scrolls up (or asks
// with the button), and what was on screen stays where it was.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { artifacts } from './browser.mjs';
import { openPage, servedSuite, tierSettings } from './harness.mjs';

const BIN = process.env.TARVIK_BIN;
const SKIP = BIN ? false : 'TARVIK_BIN is not set: build the server and run with TARVIK_BIN=/path/to/tarvik';

function conversation(id, title, exchanges) {
  const messages = [];
  for (let i = 0; i < exchanges; i++) {
    messages.push({ id: `${id}-q${i}`, role: 'user', content: `Question ${i}` });
    messages.push({ id: `${id}-a${i}`, role: 'assistant', content: `Answer ${i}\n\nA second paragraph, so that answers have some height.\n\n- one\n- two` });
  }
  return { id, title, createdAt: 1765700000000, updatedAt: 1765700000000 - exchanges, messages };
}

describe('a long conversation', { skip: SKIP }, () => {
  const suite = servedSuite(BIN);

  it('opens on its last 40 messages and brings earlier pages in without moving what is on screen', async () => {
    const appDir = path.join(suite.dirs.config, 'TarvikAi');
    fs.mkdirSync(appDir, { recursive: true });
    const history = { conversations: [conversation('long', 'Long chat', 80), conversation('short', 'Short chat', 2)], activeId: 'long' };
    fs.writeFileSync(path.join(appDir, 'chat-history.json'), JSON.stringify(history));
    const { page, errors } = await openPage(suite.server, suite.opened, tierSettings());
    const shown = () => page.locator('.msg').count();
    const waitShown = (n) => page.waitForFunction((n) => document.querySelectorAll('.msg').length === n, n);

    await page.getByText('Answer 79', { exact: true }).waitFor();
    await waitShown(40);
    assert.equal(await page.locator('.msg').first().innerText(), 'Question 60');
    const gap = await page.locator('.messages').evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
    assert.ok(gap < 5, `the view opens at the end (${gap} px above it)`);
    await page.screenshot({ path: path.join(artifacts, 'long-chat-opened.png') });

    // The button (without scrolling to it: the view still follows the end)
    // brings the previous page in; the end stays in view.
    await page.getByRole('button', { name: 'Show earlier messages (120)' }).dispatchEvent('click');
    await waitShown(80);
    assert.equal(await page.locator('.msg').first().innerText(), 'Question 40');
    const gapAfter = await page.locator('.messages').evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
    assert.ok(gapAfter < 5, `the end stays in view (${gapAfter} px above it)`);

    // Scrolled to the top: the previous page comes in by itself, and the
    // message that was first stays where it was on screen.
    const before = await page.locator('.messages').evaluate((el) => {
      el.scrollTop = 0;
      el.dispatchEvent(new Event('scroll'));
      return document.querySelector('.msg').getBoundingClientRect().top;
    });
    await waitShown(120);
    const q40 = page.locator('.msg', { hasText: /^Question 40$/ });
    const afterTop = await q40.evaluate((el) => el.getBoundingClientRect().top);
    assert.ok(Math.abs(afterTop - before) <= 2, `first message moved from ${before} to ${afterTop}`);
    assert.equal(await page.locator('.msg').first().innerText(), 'Question 20');

    // On the keyboard: the button taken by the focus waits to be pressed;
    // at the first message it is gone.
    const more = page.getByRole('button', { name: 'Show earlier messages (40)' });
    await more.focus();
    await page.waitForTimeout(500);
    assert.equal(await shown(), 120);
    await more.press('Enter');
    await waitShown(160);
    assert.equal(await page.locator('.show-earlier').count(), 0);
    assert.equal(await page.locator('.msg').first().innerText(), 'Question 0');

    // Another conversation and back: the long one opens on its end again.
    await page.locator('.sidebar').getByText('Short chat').click();
    await waitShown(4);
    await page.locator('.sidebar').getByText('Long chat').click();
    await waitShown(40);
    assert.equal(await shown(), 40);
    assert.deepEqual(errors, []);
  });
});
