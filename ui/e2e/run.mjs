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
// Every *.test.mjs in e2e/, or only the files named on the command line.
const named = process.argv.slice(2);
const files = (named.length ? named : fs.readdirSync(path.join(ui, 'e2e')).filter((f) => f.endsWith('.test.mjs')).sort())
  .map((f) => path.join('e2e', path.basename(f)));
const r = spawnSync(process.execPath, ['--test', '--test-concurrency=1', ...files], { cwd: ui, stdio: 'inherit' });
process.exit(r.status ?? 1);
