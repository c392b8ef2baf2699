// Browser tests: the built page served by the real server binary, talking to
// a fake OpenAI-compatible gateway as the user's own model.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';
import { artifacts, launchBrowser } from './browser.mjs';
import { BIG_FILE, startFakeGateway } from './fake-gateway.mjs';
import { makeTempDirs, pageSettings, seedSettings, servedSuite, startServer } from './harness.mjs';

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

describe('page against the server', { skip: SKIP }, () => {
  const suite = servedSuite(BIN, { gateway: true });

  async function open(settings) {
    const b = await launchBrowser();
    suite.opened.push(b);
    if (settings) await seedSettings(b.context, settings);
    const page = await b.context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('dialog', (d) => d.accept());
    await page.goto(suite.server.url);
    await page.getByRole('textbox', { name: 'Message' }).waitFor();
    return { page, errors, close: b.close };
  }

  // Sends a message and returns its answer. The server keeps history, so a new
  // browser may reopen an earlier conversation: the answer is found by position,
  // never as "the last finished one", which could be an older answer.
  async function send(page, text, label = 'Message') {
    const before = await page.locator('.msg-assistant').count();
    const box = page.getByRole('textbox', { name: label, exact: true });
    await box.fill(text);
    await box.press('Enter');
    const answer = page.locator('.msg-assistant').nth(before);
    await answer.waitFor();
    const finished = (timeout = 20000) =>
      page.waitForFunction(
        (i) => {
          const el = document.querySelectorAll('.msg-assistant')[i];
          return !!el && !el.classList.contains('is-streaming');
        },
        before,
        { timeout },
      );
    return { answer, finished };
  }

  it('connects the fake model in settings and streams an answer with reasoning', async () => {
    const { page, errors } = await open();
    await page.getByRole('button', { name: /Settings/ }).first().click();
    await page.getByRole('checkbox', { name: /Use my own/ }).check();
    await page.getByLabel('Base URL').fill(suite.gw.url);
    await page.getByLabel('API key').fill('test-key');
    await page.getByRole('button', { name: 'Find models' }).click();
    await page.getByText('1 model found', { exact: true }).waitFor();
    assert.equal(await page.getByRole('combobox', { name: 'Model', exact: true }).inputValue(), 'fake-model-1');
    // This suite follows the chat path; the own model starts on the agent engine.
    await page.getByRole('switch', { name: 'Use the agent engine with this model' }).uncheck();
    await shot(page, 'settings-custom-model');
    await page.getByRole('button', { name: 'Close' }).click();

    const { answer, finished } = await send(page, 'Please reason: what is six times seven?');
    await finished();
    assert.match(await answer.locator('.md').innerText(), /The answer is 42/);
    assert.equal(await answer.locator('.md strong').innerText(), '42');
    assert.match(await answer.locator('.thinking-body').textContent(), /forty-two/);
    assert.equal(await answer.locator('.code-block .code-lang').innerText(), 'python');
    assert.equal(await answer.locator('.code-block button.copy-btn').count(), 1);
    const req = suite.gw.requests.filter((r) => r.path.endsWith('/chat/completions')).pop();
    assert.equal(req.headers.authorization, 'Bearer test-key');
    assert.equal(req.body.model, 'fake-model-1');
    await shot(page, 'streamed-answer');
    assert.deepEqual(errors, []);
  });

  it('writes a file after the user approves the fenced write_file call', async () => {
    const ws = fs.mkdtempSync(path.join(suite.dirs.root, 'ws-approve-'));
    const { page } = await open(pageSettings(suite.gw.url, { folderName: ws, permission: 'ask' }));
    const { answer, finished } = await send(page, 'Please write a hello file');
    const dialog = page.getByTestId('approval-dialog');
    await dialog.waitFor({ timeout: 20000 });
    assert.equal(await dialog.locator('.tool-name').innerText(), 'write_file');
    assert.match(await dialog.locator('.args').innerText(), /"path": "hello.txt"/);
    await shot(page, 'approval-dialog');
    await dialog.getByRole('button', { name: 'Allow once' }).click();
    await finished();
    assert.equal(fs.readFileSync(path.join(ws, 'hello.txt'), 'utf8'), 'Hello from the fake model\n');
    await answer.getByTestId('file-written').first().waitFor();
    assert.match(await answer.getByTestId('file-written').first().innerText(), /hello\.txt/);
    assert.match(await answer.locator('.md').last().innerText(), /hello\.txt is saved/);
    assert.equal(await answer.locator('.step[data-status="done"]').count() >= 1, true);
    await shot(page, 'file-written');
  });

  it('leaves the disk alone when the user denies the call', async () => {
    const ws = fs.mkdtempSync(path.join(suite.dirs.root, 'ws-deny-'));
    const { page } = await open(pageSettings(suite.gw.url, { folderName: ws, permission: 'ask' }));
    const { answer, finished } = await send(page, 'Please write a hello file');
    const dialog = page.getByTestId('approval-dialog');
    await dialog.waitFor({ timeout: 20000 });
    await dialog.getByRole('button', { name: 'Deny' }).click();
    await finished();
    assert.equal(fs.existsSync(path.join(ws, 'hello.txt')), false);
    assert.match(await answer.locator('.step[data-status="error"]').innerText(), /denied/);
    assert.match(await answer.locator('.md').last().innerText(), /did not write/);
  });

  it('shows a generated file card whose download lands in Downloads', async () => {
    const ws = fs.mkdtempSync(path.join(suite.dirs.root, 'ws-csv-'));
    const { page } = await open(pageSettings(suite.gw.url, { folderName: ws, permission: 'auto' }));
    const { answer, finished } = await send(page, 'Make a csv of people');
    await finished();
    const card = answer.locator('.file-card');
    assert.equal(await card.locator('.file-name').innerText(), 'people.csv');
    // the step above the card does not spill the file's Base64
    assert.doesNotMatch(await answer.innerText(), /base64/);
    await card.getByRole('button', { name: /Download/ }).click();
    await card.getByRole('status').waitFor();
    const saved = path.join(suite.dirs.home, 'Downloads', 'people.csv');
    await waitFor(() => fs.existsSync(saved), 5000, saved);
    assert.match(fs.readFileSync(saved, 'utf8'), /Ada/);
    await shot(page, 'file-card');
  });

  it('saves a downloaded file too big for a data URI by reference', async () => {
    const ws = fs.mkdtempSync(path.join(suite.dirs.root, 'ws-big-'));
    // A file of that name is already there: it must stay as it is.
    const downloads = path.join(suite.dirs.home, 'Downloads');
    fs.mkdirSync(downloads, { recursive: true });
    fs.writeFileSync(path.join(downloads, 'big.bin'), 'mine');
    const { page } = await open(pageSettings(suite.gw.url, { folderName: ws, permission: 'auto' }));
    const { answer, finished } = await send(page, 'Download the big file');
    await finished(30000);
    const card = answer.locator('.file-card');
    assert.equal(await card.locator('.file-name').innerText(), 'big.bin');
    assert.equal(fs.statSync(path.join(ws, 'big.bin')).size, BIG_FILE.length);
    await card.getByRole('button', { name: /Download/ }).click();
    const note = card.getByRole('status');
    await note.waitFor({ timeout: 20000 });
    const saved = path.join(downloads, 'big (1).bin');
    assert.match(await note.innerText(), /big \(1\)\.bin/);
    assert.ok(fs.readFileSync(saved).equals(BIG_FILE));
    assert.equal(fs.readFileSync(path.join(downloads, 'big.bin'), 'utf8'), 'mine');
  });

  it('stops a streaming answer with Escape', async () => {
    const { page } = await open(pageSettings(suite.gw.url));
    const { answer, finished } = await send(page, 'Give me a slow answer');
    // the server holds back the last stretch of text, so wait for a line well past the start
    await answer.getByText('Line 3 of a very long answer.').waitFor({ timeout: 20000 });
    await page.keyboard.press('Escape');
    await finished(10000);
    await answer.locator('.stopped-note').waitFor();
    const text = await answer.innerText();
    assert.doesNotMatch(text, /Line 200 of/);
    // the composer is usable again
    assert.equal(await page.getByRole('button', { name: 'Stop' }).count(), 0);
    await shot(page, 'stopped');
  });

  it('keeps the token to its own port: no cookie, out of the address bar, not framable', async () => {
    // Another local web server the user happens to open, and what it receives.
    const seen = [];
    const other = http.createServer((req, res) => {
      seen.push({ url: req.url, cookie: req.headers.cookie ?? '' });
      res.setHeader('Content-Type', 'text/html');
      res.end(req.url === '/frame' ? `<iframe id="f" src="${suite.server.origin}/"></iframe>` : '<p>other</p>');
    });
    await new Promise((r) => other.listen(0, '127.0.0.1', r));
    const otherOrigin = `http://127.0.0.1:${other.address().port}`;
    try {
      const b = await launchBrowser();
      suite.opened.push(b);
      const page = await b.context.newPage();
      const resp = await page.goto(suite.server.url);
      await page.getByRole('textbox', { name: 'Message' }).waitFor();
      const token = new URL(suite.server.url).searchParams.get('token');
      assert.ok(token);

      // The page moved the token out of the address bar into its origin's storage.
      assert.equal(new URL(page.url()).searchParams.get('token'), null);
      assert.equal(await page.evaluate(() => localStorage.getItem('tarvik.token')), token);
      assert.deepEqual(await b.context.cookies(), []);
      assert.equal(await page.evaluate(() => document.cookie), '');

      // Served with a policy that allows its own origin only and no framing.
      const headers = resp.headers();
      assert.equal(headers['x-frame-options'], 'DENY');
      assert.match(headers['content-security-policy'], /frame-ancestors 'none'/);
      assert.match(headers['content-security-policy'], /default-src 'self'/);

      // The API answers the header, never a cookie or nothing.
      const statuses = await page.evaluate(async () => {
        const t = localStorage.getItem('tarvik.token');
        const withHeader = await fetch('/api/models', { headers: { 'X-Tarvik-Token': t } });
        const bare = await fetch('/api/models');
        return [withHeader.status, bare.status];
      });
      assert.deepEqual(statuses, [200, 401]);

      // A second tab of the same origin, opened without the token, still works.
      const tab = await b.context.newPage();
      await tab.goto(suite.server.origin + '/');
      await tab.getByRole('textbox', { name: 'Message' }).waitFor();
      const tabStatus = await tab.evaluate(() =>
        fetch('/api/models', { headers: { 'X-Tarvik-Token': localStorage.getItem('tarvik.token') } }).then((r) => r.status),
      );
      assert.equal(tabStatus, 200);

      // The other server on 127.0.0.1 gets nothing of ours, and cannot frame the page.
      const otherPage = await b.context.newPage();
      await otherPage.goto(otherOrigin + '/');
      await otherPage.goto(otherOrigin + '/frame');
      await otherPage.waitForTimeout(500);
      assert.ok(seen.length >= 2);
      for (const r of seen) assert.ok(!r.cookie.includes(token), `cookie sent to ${r.url}: ${r.cookie}`);
      const frame = otherPage.frames().find((f) => f !== otherPage.mainFrame());
      const framed = frame ? await frame.locator('#app').count().catch(() => 0) : 0;
      assert.equal(framed, 0, 'the page rendered inside a foreign frame');
      await shot(tab, 'second-tab-with-stored-token');
    } finally {
      await new Promise((r) => other.close(r));
    }
  });

  it('lays the Persian interface out right to left', async () => {
    const { page } = await open(pageSettings(suite.gw.url));
    await page.getByRole('button', { name: /Settings/ }).first().click();
    await page.getByRole('combobox', { name: 'Language' }).selectOption('fa');
    await page.getByRole('button', { name: 'بستن' }).click();
    await page.waitForFunction(() => document.documentElement.dir === 'rtl');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'fa');
    const side = await page.locator('.sidebar').boundingBox();
    const main = await page.locator('main').boundingBox();
    assert.ok(side.x > main.x, 'sidebar sits on the right');
    // the composer is labelled in Persian too
    const { finished } = await send(page, 'سلام', 'پیام');
    await finished();
    await shot(page, 'persian-rtl');
    // the choice survives a reload
    await page.reload();
    await page.locator('.sidebar').waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl');
  });

  it('switches between the nine themes', async () => {
    const { page } = await open(pageSettings(suite.gw.url));
    const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(await bg(), 'rgb(18, 4, 6)');
    await page.getByRole('button', { name: /Settings/ }).first().click();
    const seen = new Set();
    for (const name of ['Tarvik', 'Dark', 'Light', 'Purple', 'Pink', 'Black', 'Claude', 'Ocean', 'Forest']) {
      await page.getByText(name, { exact: true }).click();
      const theme = name.toLowerCase();
      await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
      seen.add(await bg());
      if (name === 'Light' || name === 'Ocean') await shot(page, `theme-${theme}`);
    }
    assert.equal(seen.size, 9, 'each theme has its own background');
  });
});

describe('history across a restart', { skip: SKIP }, () => {
  it('restores the conversations after the server restarts', async () => {
    const gw = await startFakeGateway();
    const dirs = makeTempDirs();
    let server = await startServer(BIN, dirs);
    const b1 = await launchBrowser();
    try {
      await seedSettings(b1.context, pageSettings(gw.url));
      const page = await b1.context.newPage();
      await page.goto(server.url);
      const box = page.getByRole('textbox', { name: 'Message' });
      await box.fill('Remember this conversation');
      await box.press('Enter');
      await page.locator('.msg-assistant:not(.is-streaming)').waitFor({ timeout: 20000 });
      await waitFor(async () => {
        const r = await page.evaluate(() =>
          fetch('/api/history', { headers: { 'X-Tarvik-Token': localStorage.getItem('tarvik.token') ?? '' } }).then((x) => x.json()),
        );
        return typeof r.data === 'string' && r.data.includes('Remember this conversation') && !r.data.includes('"streaming":true');
      }, 10000, 'history saved');
      await b1.close();
      await server.stop();

      server = await startServer(BIN, dirs);
      const b2 = await launchBrowser();
      try {
        const page2 = await b2.context.newPage();
        await page2.goto(server.url);
        const item = page2.locator('.conv-open', { hasText: /Remember this conversation/ });
        await item.waitFor({ timeout: 10000 });
        await item.click();
        await page2.getByText('Hello! I am the fake model.').waitFor();
        await shot(page2, 'history-restored');
      } finally {
        await b2.close();
      }
    } finally {
      await b1.close();
      await server.stop();
      await gw.close();
      fs.rmSync(dirs.root, { recursive: true, force: true });
    }
  });
});

describe('skills and plugins in settings', { skip: SKIP }, () => {
  const appDir = () => path.join(suite.dirs.config, 'TarvikAi');
  const suite = servedSuite(BIN, {
    // A skill in the read-only bundled folder and one that comes with the workspace.
    prepare: ({ dirs }) => {
      const bundled = path.join(dirs.config, 'TarvikAi', 'skillbundle', 'house-style');
      fs.mkdirSync(bundled, { recursive: true });
      fs.writeFileSync(path.join(bundled, 'SKILL.md'), '---\nname: House Style\ndescription: How we write.\n---\nUse short sentences.\n');
      const proj = path.join(dirs.workspace, '.tarvik', 'skills', 'deploy');
      fs.mkdirSync(proj, { recursive: true });
      fs.writeFileSync(path.join(proj, 'SKILL.md'), '# Deploy the site\nRun make deploy.\n');
    },
  });

  async function openTab(name) {
    const browser = await launchBrowser();
    suite.opened.push(browser);
    await seedSettings(browser.context, pageSettings('http://127.0.0.1:9', { folderName: suite.dirs.workspace }));
    const page = await browser.context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('dialog', (d) => d.accept());
    await page.goto(suite.server.url);
    await page.getByRole('button', { name: /Settings/ }).first().click();
    await page.getByRole('tab', { name }).click();
    return { page, errors };
  }

  const row = (page, slug) => page.locator(`.ext-row[data-slug="${slug}"]`);

  it('lists skills with their sources, edits, creates and deletes user skills', async () => {
    const { page, errors } = await openTab('Skills');
    const view = page.getByTestId('skills-view');
    await row(page, 'code-review').waitFor();
    const listed = await view.locator('.ext-row').evaluateAll((rows) =>
      rows.map((r) => `${r.querySelector('.badge').textContent}:${r.dataset.slug}:${r.querySelector('.ext-name').textContent}`));
    assert.deepEqual(listed, [
      'Project:deploy:deploy',
      'Yours:code-review:Code Review',
      'Yours:debugging:Debugging',
      'Yours:git-safety:Git Safety',
      'Yours:refactoring:Refactoring',
      'Yours:writing-tests:Writing Tests',
      'Built-in:house-style:House Style',
    ]);
    assert.equal(await row(page, 'deploy').locator('.ext-desc').innerText(), 'Deploy the site');
    await shot(page, 'settings-skills');

    // Built-in ones are read-only: no save, no delete.
    assert.equal(await row(page, 'house-style').getByRole('button', { name: /Delete/ }).count(), 0);
    await row(page, 'house-style').getByRole('button', { name: 'View: House Style' }).click();
    const editor = page.getByTestId('skill-editor');
    assert.equal(await editor.locator('textarea').getAttribute('readonly'), '');
    assert.match(await editor.locator('textarea').inputValue(), /Use short sentences/);
    assert.equal(await editor.getByRole('button', { name: 'Save' }).count(), 0);
    await editor.getByRole('button', { name: 'Back' }).click();

    // Edit an installed skill and save it.
    await row(page, 'code-review').getByRole('button', { name: 'Edit: Code Review' }).click();
    const body = editor.locator('textarea');
    const original = await body.inputValue();
    assert.match(original, /^---\nname: Code Review\ndescription: /);
    await body.fill(original.replace('# Code Review', '# Code Review\n\nAlso check the changelog.'));
    await shot(page, 'settings-skill-editor');
    await editor.getByRole('button', { name: 'Save' }).click();
    await page.getByRole('status').filter({ hasText: 'Saved code-review.' }).waitFor();
    const onDisk = fs.readFileSync(path.join(appDir(), 'skills', 'code-review', 'SKILL.md'), 'utf8');
    assert.match(onDisk, /Also check the changelog\./);

    // A new skill from the template; a name that could leave the folder is refused first.
    await view.getByRole('button', { name: 'New skill' }).click();
    assert.match(await body.inputValue(), /^---\nname: My Skill\ndescription: /);
    await editor.getByLabel('Folder name').fill('../escape');
    await editor.getByRole('button', { name: 'Save' }).click();
    await editor.getByRole('alert').filter({ hasText: 'cannot contain' }).waitFor();
    assert.equal(fs.existsSync(path.join(appDir(), 'escape')), false);
    await editor.getByLabel('Folder name').fill('release-notes');
    await body.fill('---\nname: Release Notes\ndescription: Write release notes from the git log.\n---\nSteps.\n');
    await editor.getByRole('button', { name: 'Save' }).click();
    await row(page, 'release-notes').waitFor();
    assert.equal(await row(page, 'release-notes').locator('.ext-desc').innerText(), 'Write release notes from the git log.');

    // Delete the new one and a built-in one.
    await row(page, 'release-notes').getByRole('button', { name: 'Delete: Release Notes' }).click();
    await row(page, 'release-notes').waitFor({ state: 'detached' });
    await row(page, 'debugging').getByRole('button', { name: 'Delete: Debugging' }).click();
    await row(page, 'debugging').waitFor({ state: 'detached' });
    assert.equal(fs.existsSync(path.join(appDir(), 'skills', 'release-notes')), false);
    assert.equal(fs.existsSync(path.join(appDir(), 'skills', 'debugging.builtin.sha256')), false);
    assert.deepEqual(errors, []);
  });

  // Follows the test above, which deleted "debugging" and edited "code-review" through the page.
  it('brings back a deleted built-in skill at the next start and keeps the user edit', async () => {
    await suite.server.stop();
    suite.server = await startServer(BIN, suite.dirs);
    const { page } = await openTab('Skills');
    await row(page, 'debugging').waitFor();
    const onDisk = fs.readFileSync(path.join(appDir(), 'skills', 'code-review', 'SKILL.md'), 'utf8');
    assert.match(onDisk, /Also check the changelog\./);
  });
});

describe('plugins in settings', { skip: SKIP }, () => {
  let dirs;
  let server;
  let browser;
  const fakeMcp = path.join(path.dirname(new URL(import.meta.url).pathname), 'fake-mcp.mjs');

  before(async () => {
    dirs = makeTempDirs();
    const write = (file, servers) => {
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, JSON.stringify({ servers }, null, 2));
    };
    write(path.join(dirs.workspace, '.tarvik', 'mcp.json'), [{ name: 'docs', command: 'docs-server', args: ['--port', '0'] }]);
    write(path.join(dirs.home, '.tarvik', 'mcp.json'), [
      { name: 'Docs', command: 'hidden-by-project' },
      { name: 'broken', command: process.execPath, args: [fakeMcp, '--fail'] },
    ]);
    server = await startServer(BIN, dirs);
  });

  afterEach(async () => {
    await browser?.close();
    browser = undefined;
  });

  after(async () => {
    await server?.stop();
    if (dirs) fs.rmSync(dirs.root, { recursive: true, force: true });
  });

  const row = (page, name) => page.locator(`.ext-row[data-plugin="${name}"]`);

  it('lists plugins by source, adds, probes, changes and removes an app plugin', async () => {
    browser = await launchBrowser();
    await seedSettings(browser.context, pageSettings('http://127.0.0.1:9', { folderName: dirs.workspace }));
    const page = await browser.context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('dialog', (d) => d.accept());
    await page.goto(server.url);
    await page.getByRole('button', { name: /Settings/ }).first().click();
    await page.getByRole('tab', { name: 'Plugins' }).click();
    const view = page.getByTestId('plugins-view');
    await row(page, 'docs').waitFor();
    assert.equal(await row(page, 'docs').locator('.badge').innerText(), 'Project');
    assert.equal(await row(page, 'docs').locator('.ext-origin').innerText(), path.join(dirs.workspace, '.tarvik', 'mcp.json'));
    assert.equal(await row(page, 'docs').locator('.ext-target').innerText(), 'docs-server --port 0');
    assert.equal(await row(page, 'Docs').count(), 0, 'one entry per name');
    assert.equal(await row(page, 'broken').locator('.badge').innerText(), 'Home');
    // Only the app's own plugins can be changed here.
    assert.equal(await row(page, 'docs').getByRole('button', { name: /Edit|Remove/ }).count(), 0);

    // Add one.
    await view.getByRole('button', { name: 'Add plugin' }).click();
    const form = page.getByTestId('plugin-form');
    await form.getByLabel('Name').fill('tools');
    await form.getByRole('button', { name: 'Save' }).click();
    await form.getByRole('alert').filter({ hasText: 'needs a command or a URL' }).waitFor();
    await form.getByLabel('Command').fill(process.execPath);
    await form.getByLabel('Arguments (one per line)').fill(`${fakeMcp}\n--verbose`);
    await form.getByRole('button', { name: 'Save' }).click();
    await row(page, 'tools').waitFor();
    assert.equal(await row(page, 'tools').locator('.badge').innerText(), 'App');
    const appFile = path.join(dirs.config, 'TarvikAi', 'mcp.json');
    assert.deepEqual(JSON.parse(fs.readFileSync(appFile, 'utf8')).servers, [{ name: 'tools', command: process.execPath, args: [fakeMcp, '--verbose'] }]);

    // Probe it: reachable with its tools.
    await row(page, 'tools').getByRole('button', { name: 'Test: tools' }).click();
    const ok = row(page, 'tools').getByTestId('probe-result');
    await ok.waitFor({ timeout: 30000 });
    assert.match(await ok.innerText(), /Reachable · 2 tools/);
    assert.deepEqual(await ok.locator('.probe-tools code').allInnerTexts(), ['echo', 'add']);

    // Probe the broken one: the error and the server's own last lines.
    await row(page, 'broken').getByRole('button', { name: 'Test: broken' }).click();
    const bad = row(page, 'broken').getByTestId('probe-result');
    await bad.waitFor({ timeout: 30000 });
    assert.match(await bad.innerText(), /Not reachable/);
    assert.match(await bad.locator('.probe-error').innerText(), /exited immediately/);
    assert.match(await bad.locator('.probe-stderr pre').innerText(), /cannot open the database/);
    await shot(page, 'settings-plugins');

    // Change its arguments, then remove it.
    await row(page, 'tools').getByRole('button', { name: 'Edit: tools' }).click();
    assert.equal(await form.getByLabel('Name').getAttribute('readonly'), '');
    await form.getByLabel('Arguments (one per line)').fill(fakeMcp);
    await form.getByRole('button', { name: 'Save' }).click();
    await row(page, 'tools').locator('.ext-target').filter({ hasNotText: '--verbose' }).waitFor();
    assert.deepEqual(JSON.parse(fs.readFileSync(appFile, 'utf8')).servers[0].args, [fakeMcp]);
    await row(page, 'tools').getByRole('button', { name: 'Remove: tools' }).click();
    await row(page, 'tools').waitFor({ state: 'detached' });
    assert.deepEqual(JSON.parse(fs.readFileSync(appFile, 'utf8')), { servers: [] });
    assert.deepEqual(errors, []);
  });
});
