// Renders the built page against the mock API and saves screenshots.
import path from 'node:path';
import { artifacts, launchBrowser } from './browser.mjs';
import { startMockApi } from './mock-api.mjs';

const api = await startMockApi();
const { context, close } = await launchBrowser();
try {
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.goto(api.url);
  await page.screenshot({ path: path.join(artifacts, 'mock-welcome.png') });
  const box = page.getByRole('textbox', { name: 'Message' });
  await box.fill('demo please');
  await box.press('Enter');
  await page.locator('.msg-assistant:not(.is-streaming)').waitFor();
  await page.locator('.messages').evaluate((el) => (el.scrollTop = 0));
  await page.screenshot({ path: path.join(artifacts, 'mock-demo-top.png') });
  await page.locator('.messages').evaluate((el) => (el.scrollTop = el.scrollHeight));
  await page.screenshot({ path: path.join(artifacts, 'mock-demo-bottom.png') });
  await box.fill('approve this');
  await box.press('Enter');
  await page.getByTestId('approval-dialog').waitFor();
  await page.screenshot({ path: path.join(artifacts, 'mock-approval.png') });
  await page.getByRole('button', { name: 'Allow once' }).click();
  await page.locator('.msg-assistant:not(.is-streaming)').nth(1).waitFor();

  // An agent turn: to-do list, change preview and approval, a question, context fill.
  await box.fill('agent run please');
  await box.press('Enter');
  await page.getByTestId('approval-dialog').waitFor();
  await page.screenshot({ path: path.join(artifacts, 'mock-agent-approval.png') });
  await page.getByRole('button', { name: 'Allow once' }).click();
  await page.getByTestId('question-card').waitFor();
  await page.screenshot({ path: path.join(artifacts, 'mock-agent-question.png') });
  await page.getByRole('button', { name: 'Yes, fix them' }).click();
  await page.locator('.msg-assistant:not(.is-streaming)').nth(2).waitFor();
  await page.locator('.msg-assistant').nth(2).getByRole('button', { name: /Show \d+ more lines/ }).click();
  await page.locator('.messages').evaluate((el) => {
    const m = el.querySelectorAll('.msg-assistant')[2];
    el.scrollTop = m.offsetTop - 10;
  });
  await page.screenshot({ path: path.join(artifacts, 'mock-agent-top.png') });
  await page.locator('.messages').evaluate((el) => (el.scrollTop = el.scrollHeight));
  await page.screenshot({ path: path.join(artifacts, 'mock-agent-bottom.png') });
  await page.getByRole('button', { name: /Settings/ }).first().click();
  await page.screenshot({ path: path.join(artifacts, 'mock-settings.png') });
  await page.getByRole('tab', { name: 'Diagnostics' }).click();
  await page.getByRole('button', { name: 'Check models' }).click();
  await page.waitForTimeout(700);
  await page.screenshot({ path: path.join(artifacts, 'mock-diag-running.png') });
  await page.getByTestId('probe-table').waitFor();
  await page.screenshot({ path: path.join(artifacts, 'mock-diag.png') });
  await page.getByRole('tab', { name: 'General' }).click();
  await page.getByRole('combobox', { name: 'Language' }).selectOption('fa');
  await page.getByText('اقیانوس').click();
  await page.keyboard.press('Escape');
  await page.screenshot({ path: path.join(artifacts, 'mock-fa-ocean.png') });
  console.log('screenshots in', artifacts);
} finally {
  await close();
  await api.close();
}
