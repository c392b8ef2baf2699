// Browser tests of agent turns: the built page served by the real server,
// whose built-in tiers point at the fake gateway, which answers the agent
// engine with native tool calls.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { artifacts } from './browser.mjs';
import { openPage, sendMessage, servedSuite, tierEnv, tierSettings } from './harness.mjs';

const BIN = process.env.TARVIK_BIN;
const SKIP = BIN ? false : 'TARVIK_BIN is not set: build the server and run with TARVIK_BIN=/path/to/tarvik';

const shot = (page, name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: false });

describe('agent turns from the page', { skip: SKIP }, () => {
  const capsFile = () => path.join(suite.dirs.config, 'TarvikAi', 'model-caps.json');
  const suite = servedSuite(BIN, {
    gateway: true,
    env: ({ gw }) => tierEnv(gw.url),
    // One model the capability memory already moved to the prompt protocol.
    prepare: () => {
      fs.mkdirSync(path.dirname(capsFile()), { recursive: true });
      fs.writeFileSync(
        capsFile(),
        JSON.stringify({ 'mimo-v2.6-flash': { failures: 2, lastReason: 'timed out with tools present', lastSeenMs: 1765700000000, noTools: true } }, null, 2),
      );
    },
  });

  const open = (settings) => openPage(suite.server, suite.opened, settings);

  const workspace = (name, files = {}) => {
    const ws = fs.mkdtempSync(path.join(suite.dirs.root, `ws-${name}-`));
    for (const [f, text] of Object.entries(files)) fs.writeFileSync(path.join(ws, f), text);
    return ws;
  };

  const completions = () => suite.gw.requests.filter((r) => r.path.endsWith('/chat/completions') && r.body?.stream !== false);

  it('edits a file on the agent engine by default, after an approval that shows the diff', async () => {
    const ws = workspace('edit', { 'notes.txt': 'Hello, world\nSecond line\n' });
    const { page, errors } = await open(tierSettings({ folderName: ws, mode: 'advanced', permission: 'ask' }));
    const { body, answer, finished } = await sendMessage(page, 'Please change the greeting in notes.txt');
    // a new user's page asks for the agent engine
    assert.equal(body.agentEngine, true);
    assert.equal(body.customAgent, false);
    assert.equal(body.customModel, null);

    const dialog = page.getByTestId('approval-dialog');
    await dialog.waitFor({ timeout: 30000 });
    assert.equal(await dialog.locator('.tool-name').innerText(), 'edit_file');
    assert.match(await dialog.innerText(), /The agent wants to change this file/);
    assert.deepEqual(await dialog.locator('.diff-del .diff-text').allInnerTexts(), ['Hello, world']);
    assert.deepEqual(await dialog.locator('.diff-add .diff-text').allInnerTexts(), ['Goodbye, world']);
    assert.match(await dialog.locator('.diff-path').innerText(), /notes\.txt$/);
    // nothing changes before the user says so
    assert.equal(fs.readFileSync(path.join(ws, 'notes.txt'), 'utf8'), 'Hello, world\nSecond line\n');
    await shot(page, 'agent-approval-diff');
    await dialog.getByRole('button', { name: 'Allow once' }).click();
    await finished();

    assert.equal(fs.readFileSync(path.join(ws, 'notes.txt'), 'utf8'), 'Goodbye, world\nSecond line\n');
    const step = answer.locator('.step[data-tool="edit_file"]');
    assert.equal(await step.getAttribute('data-status'), 'done');
    assert.match(await step.locator('.step-title').innerText(), /^Edited notes\.txt/);
    assert.deepEqual(await step.locator('.diff-add .diff-text').allInnerTexts(), ['Goodbye, world']);
    assert.match(await answer.locator('.md').last().innerText(), /The greeting now says goodbye\./);
    await answer.getByTestId('context-meter').waitFor();
    assert.match(await answer.locator('.context-text').innerText(), /^[\d.]+k? \/ [\d.]+k tokens$/);

    // The turn went to the tier's model with the engine's own tools.
    const first = completions().find((r) => JSON.stringify(r.body?.messages ?? []).includes('change the greeting'));
    assert.ok(first, 'the gateway saw the turn');
    assert.equal(first.body.model, 'sensenova-6.8-flash-lite');
    assert.equal(first.headers.authorization, 'Bearer tier-key');
    assert.ok(first.body.tools.some((t) => t.function?.name === 'Tarvik_Edit_File'));
    await shot(page, 'agent-edit-done');
    assert.deepEqual(errors, []);
  });

  it('stops asking for the rest of the work once the user allows all', async () => {
    const ws = workspace('allow-all', { 'a.txt': 'one\n', 'b.txt': 'two\n' });
    const { page, errors } = await open(tierSettings({ folderName: ws, mode: 'advanced', permission: 'ask' }));
    const { body, answer, finished } = await sendMessage(page, 'Translate both files');
    assert.equal(body.permission, 'ask');
    const dialog = page.getByTestId('approval-dialog');
    await dialog.waitFor({ timeout: 30000 });
    assert.match(await dialog.locator('.diff-path').innerText(), /a\.txt$/);
    await dialog.getByRole('button', { name: 'Allow all from now on' }).click();
    // the second edit of this turn goes ahead without a dialog
    await finished();
    assert.equal(fs.readFileSync(path.join(ws, 'a.txt'), 'utf8'), 'uno\n');
    assert.equal(fs.readFileSync(path.join(ws, 'b.txt'), 'utf8'), 'dos\n');
    assert.equal(await dialog.count(), 0);
    assert.deepEqual(await answer.locator('.step[data-tool="edit_file"]').evaluateAll((els) => els.map((e) => e.dataset.status)), ['done', 'done']);
    // the choice is the permission setting, kept and sent from now on
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('tarvik.settings.v1') ?? '{}').permission);
    assert.equal(stored, 'auto');
    await page.getByRole('button', { name: /Settings/ }).first().click();
    assert.equal(await page.getByRole('radio', { name: 'Run tools automatically' }).isChecked(), true);
    await page.getByRole('button', { name: 'Close' }).click();
    const next = await sendMessage(page, 'Hello again');
    assert.equal(next.body.permission, 'auto');
    await next.finished();
    assert.deepEqual(errors, []);
  });

  it('shows the to-do list as one checklist that updates in place', async () => {
    const ws = workspace('todos');
    const { page, errors } = await open(tierSettings({ folderName: ws, mode: 'advanced', permission: 'auto' }));
    const { answer, finished } = await sendMessage(page, 'Plan three tasks for the report');
    const todo = (text) => answer.locator('.todo', { hasText: text });

    await answer.locator('.todo[data-status="in_progress"]', { hasText: 'Collect the facts' }).waitFor({ timeout: 30000 });
    assert.equal(await todo('Write the summary').getAttribute('data-status'), 'pending');
    await answer.locator('.todo[data-status="in_progress"]', { hasText: 'Write the summary' }).waitFor({ timeout: 30000 });
    assert.equal(await todo('Collect the facts').getAttribute('data-status'), 'done');
    assert.equal(await todo('Check the spelling').getAttribute('data-status'), 'pending');
    assert.equal(await answer.locator('.todo-progress').innerText(), '1 of 3 done');
    await shot(page, 'agent-todos-progress');

    await finished();
    assert.equal(await answer.getByTestId('todos').count(), 1, 'one list, updated in place');
    assert.deepEqual(await answer.locator('.todo').evaluateAll((els) => els.map((e) => e.dataset.status)), ['done', 'done', 'done']);
    assert.equal(await answer.locator('.todo-progress').innerText(), '3 of 3 done');
    assert.match(await answer.locator('.md').last().innerText(), /All three tasks are done\./);
    assert.ok((await answer.locator('.step[data-tool="todo_write"]').count()) >= 3);
    await shot(page, 'agent-todos-done');
    assert.deepEqual(errors, []);
  });

  it('runs the own model on the agent engine by default, and takes an answer from an option button', async () => {
    const ws = workspace('ask');
    const { page, errors } = await open(tierSettings({ folderName: ws, mode: 'advanced' }));
    await page.getByRole('button', { name: /Settings/ }).first().click();
    await page.getByRole('checkbox', { name: /Use my own/ }).check();
    await page.getByLabel('Base URL').fill(suite.gw.url);
    await page.getByLabel('API key').fill('own-key');
    await page.getByRole('textbox', { name: 'Model', exact: true }).fill('fake-model-1');
    const sw = page.getByRole('switch', { name: 'Use the agent engine with this model' });
    assert.equal(await sw.isChecked(), true, 'on by default: the own model works on files');
    await page.getByRole('button', { name: 'Close' }).click();

    const { body, answer, finished } = await sendMessage(page, 'Ask me which colour the button should be');
    assert.equal(body.customAgent, true);
    assert.equal(body.customModel.model, 'fake-model-1');

    const card = answer.getByTestId('question-card');
    await card.waitFor({ timeout: 30000 });
    assert.match(await card.locator('.question').innerText(), /Which colour should the button be\?/);
    assert.deepEqual(await card.locator('.option').allInnerTexts(), ['Red', 'Blue', 'Green']);
    await shot(page, 'agent-question');
    await card.getByRole('button', { name: 'Blue' }).click();
    await finished();

    assert.equal(await answer.getByTestId('question-card').count(), 0);
    assert.match(await answer.locator('.md').last().innerText(), /You picked: Blue\./);
    const step = answer.locator('.step[data-tool="ask_user"]');
    assert.equal(await step.getAttribute('data-status'), 'done');
    assert.match(await step.innerText(), /You answered the question\.[\s\S]*Your answer: Blue/);
    // the engine asked the user's own model, and handed it the answer
    const last = completions().filter((r) => r.headers.authorization === 'Bearer own-key').pop();
    assert.ok(last, 'the own model was asked');
    assert.equal(last.body.model, 'fake-model-1');
    assert.ok(last.body.messages.some((m) => m.role === 'tool' && JSON.stringify(m.content).includes('Blue')));
    await shot(page, 'agent-question-answered');
    assert.deepEqual(errors, []);
  });

  it('shows a file the agent generated as a card', async () => {
    const ws = workspace('csv');
    const { page, errors } = await open(tierSettings({ folderName: ws, mode: 'advanced', permission: 'auto' }));
    const { answer, finished } = await sendMessage(page, 'Make a spreadsheet of the team');
    await finished();
    const card = answer.locator('.file-card');
    assert.equal(await card.locator('.file-name').innerText(), 'team.csv');
    assert.equal(await card.getAttribute('data-kind'), 'csv');
    assert.doesNotMatch(await answer.innerText(), /base64/);
    assert.match(await answer.locator('.md').last().innerText(), /team\.csv is ready/);
    // the card names the file the tool wrote, and offers it for download
    const shown = (await card.locator('.file-path').innerText()).replace(/^[\s·]+/, '');
    assert.ok(shown.startsWith(ws), `${shown} is in the workspace`);
    assert.match(fs.readFileSync(shown, 'utf8'), /Ada,engine/);
    assert.equal(await card.getByRole('button', { name: /Download/ }).count(), 1);
    assert.deepEqual(errors, []);
  });

  it('checks every tier in the diagnostics view and resets the capability memory', async () => {
    const { page, errors } = await open(tierSettings());
    await page.getByRole('button', { name: /Settings/ }).first().click();
    await page.getByRole('tab', { name: 'Diagnostics' }).click();
    const view = page.getByTestId('diagnostics-view');

    // the report and the remembered model are there before any check
    await view.getByTestId('session-report').waitFor();
    assert.match(await view.getByTestId('session-report').innerText(), /Live chat sessions\s+\d+/);
    const cap = view.locator('[data-testid="caps-table"] tr[data-model="mimo-v2.6-flash"]');
    await cap.waitFor();
    assert.match(await cap.innerText(), /yes\s+2\s+.*timed out with tools present/);

    await view.getByRole('button', { name: 'Check models' }).click();
    const table = view.getByTestId('probe-table');
    await table.waitFor({ timeout: 60000 });
    const verdict = (tier) => table.locator(`tr[data-tier="${tier}"] .verdict-cell`).getAttribute('data-verdict');
    assert.equal(await verdict('low'), 'healthy');
    assert.equal(await verdict('medium'), 'degraded');
    assert.equal(await verdict('qwen3.8-27b'), 'chat-only');
    assert.equal(await verdict('glm-5.3-flash'), 'tools-only');
    assert.equal(await verdict('ultra'), 'unreachable');
    assert.match(await table.locator('tr[data-tier="ultra"] .probe-error').innerText(), /HTTP 401: bad key/);
    assert.match(await table.locator('tr[data-tier="medium"]').innerText(), /uses the prompt protocol/);
    // the verdicts are coloured apart
    const colour = (tier) => table.locator(`tr[data-tier="${tier}"] .verdict`).evaluate((e) => getComputedStyle(e).color);
    assert.notEqual(await colour('low'), await colour('ultra'));
    assert.notEqual(await colour('low'), await colour('medium'));
    await shot(page, 'diagnostics');

    await view.getByRole('button', { name: 'Reset capability memory' }).click();
    await view.getByRole('status').filter({ hasText: 'Capability memory cleared.' }).waitFor();
    await view.getByTestId('caps-empty').waitFor();
    assert.deepEqual(JSON.parse(fs.readFileSync(capsFile(), 'utf8')), {});
    assert.deepEqual(errors, []);
  });
});
