// npm run e2e: runs the browser tests with Node's test runner.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
if (!process.env.TARVIK_BIN) {
  console.log('e2e: TARVIK_BIN is not set, so the browser tests against the server are skipped.');
  console.log('e2e: set TARVIK_BIN=/path/to/tarvik (built with this page embedded) to run them.');
} else if (!fs.existsSync(process.env.TARVIK_BIN)) {
  console.error(`e2e: TARVIK_BIN=${process.env.TARVIK_BIN} does not exist`);
  process.exit(1);
}
const r = spawnSync(process.execPath, ['--test', '--test-concurrency=1', path.join('e2e', 'page.test.mjs'), path.join('e2e', 'agent.test.mjs'), path.join('e2e', 'voice.test.mjs')], { cwd: ui, stdio: 'inherit' });
process.exit(r.status ?? 1);
