// Voice mode in the browser: Chromium's fake microphone plays a sentence
// spoken by espeak-ng, the page records it while the button is held, sends
// it as WAV to the real server, which talks to a fake voice relay, search
// engine and speech service here.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, describe, it } from 'node:test';
import { artifacts, launchBrowser } from './browser.mjs';
import { listenOnLoopback, pageSettings, seedSettings, servedSuite } from './harness.mjs';

const BIN = process.env.TARVIK_BIN;
const SKIP = BIN ? false : 'TARVIK_BIN is not set: build the server and run with TARVIK_BIN=/path/to/tarvik';

/** The samples of a 16-bit PCM WAV, and its rate. */
function readWav(buf) {
  assert.equal(buf.toString('ascii', 0, 4), 'RIFF');
  assert.equal(buf.toString('ascii', 8, 12), 'WAVE');
  let at = 12;
  let rate = 0;
  let bits = 0;
  let channels = 0;
  while (at + 8 <= buf.length) {
    const id = buf.toString('ascii', at, at + 4);
    const size = buf.readUInt32LE(at + 4);
    if (id === 'fmt ') {
      channels = buf.readUInt16LE(at + 10);
      rate = buf.readUInt32LE(at + 12);
      bits = buf.readUInt16LE(at + 22);
    }
    if (id === 'data') {
      const n = Math.min(size, buf.length - at - 8) / 2;
      const samples = new Int16Array(n);
      for (let i = 0; i < n; i++) samples[i] = buf.readInt16LE(at + 8 + i * 2);
      return { rate, bits, channels, samples };
    }
    at += 8 + size + (size % 2);
  }
  throw new Error('no data chunk');
}

/** The fake outside world: voice relay, search engine, Google speech. */
async function startFakes(speech) {
  const seen = { voice: [], searches: [], speech: [] };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      const url = new URL(req.url, 'http://x');
      if (url.pathname === '/kelvra/voice/v1/chat/completions') {
        const j = JSON.parse(body);
        seen.voice.push(j);
        const msg =
          seen.voice.length === 1
            ? { role: 'assistant', content: '', tool_calls: [{ id: 'c1', type: 'function', function: { name: 'web_search', arguments: '{"query":"weather in Tehran"}' } }] }
            : { role: 'assistant', content: 'It is sunny in Tehran today.' };
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ choices: [{ message: msg }] }));
        return;
      }
      if (url.pathname === '/html/') {
        seen.searches.push(url.searchParams.get('q'));
        res.writeHead(200, { 'Content-Type': 'text/html' });
        res.end('<div class="result"><a class="result__a" href="https://weather.example/tehran">Tehran weather</a><a class="result__snippet">Sunny, 25 degrees.</a></div>');
        return;
      }
      if (url.pathname === '/translate_tts') {
        seen.speech.push(url.searchParams.get('q'));
        res.writeHead(200, { 'Content-Type': 'audio/mpeg' });
        res.end(speech);
        return;
      }
      res.writeHead(404);
      res.end();
    });
  });
  return { seen, ...(await listenOnLoopback(server)) };
}

function espeak(text, file) {
  const r = spawnSync('espeak-ng', ['-w', file, text]);
  if (r.status !== 0) throw new Error(`espeak-ng failed: ${r.stderr}`);
}

describe('voice mode', { skip: SKIP }, () => {
  let fakes;
  let utterance;
  const suite = servedSuite(BIN, {
    prepare: async ({ dirs }) => {
      utterance = path.join(dirs.root, 'utterance.wav');
      espeak('What is the weather in Tehran today?', utterance);
      const answerWav = path.join(dirs.root, 'answer.wav');
      espeak('It is sunny in Tehran today.', answerWav);
      fakes = await startFakes(fs.readFileSync(answerWav));
    },
    env: () => ({
      TARVIK_VOICE_RELAY_BASE_URL: fakes.base,
      TARVIK_VOICE_RELAY_TOKEN: 'voice-token',
      TARVIK_SEARCH_BASE_URL: fakes.base,
      TARVIK_GOOGLE_TTS_BASE_URL: fakes.base,
    }),
  });
  after(async () => {
    await fakes?.close();
  });

  async function open(args, { grant = true } = {}) {
    const b = await launchBrowser({ args: ['--autoplay-policy=no-user-gesture-required', ...args] });
    suite.opened.push(b);
    if (grant) await b.context.grantPermissions(['microphone'], { origin: suite.server.origin });
    await seedSettings(b.context, pageSettings('http://127.0.0.1:9', { memories: ['Lives in Tehran'] }));
    const page = await b.context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(suite.server.url);
    await page.getByRole('button', { name: 'Voice mode' }).click();
    await page.getByTestId('voice-panel').waitFor();
    return { page, errors };
  }

  it('records one utterance, shows the search and the answer, and plays it', async () => {
    const { page, errors } = await open(['--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${utterance}`]);
    const talk = page.getByRole('button', { name: 'Hold to talk' });
    const box = await talk.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    // The meter moves while the fake microphone plays the sentence.
    await page.waitForFunction(() => Number(document.querySelector('.voice-meter')?.getAttribute('aria-valuenow')) > 5, null, { timeout: 15000 });
    await page.waitForTimeout(2500);
    await page.mouse.up();

    await page.locator('.voice-search').first().waitFor({ timeout: 20000 });
    assert.match(await page.locator('.voice-search').first().innerText(), /Searching: weather in Tehran/);
    await page.locator('.voice-answer').waitFor({ timeout: 20000 });
    assert.equal(await page.locator('.voice-answer').innerText(), 'It is sunny in Tehran today.');
    // The spoken answer is loaded and playing.
    await page.waitForFunction(() => {
      const a = document.querySelector('.voice-audio');
      return a && a.duration > 0 && (a.currentTime > 0 || a.ended);
    }, null, { timeout: 20000 });
    await page.screenshot({ path: path.join(artifacts, 'voice-answer.png') });

    // What reached the relay: a real recording of the spoken sentence.
    assert.equal(fakes.seen.voice.length, 2);
    const first = fakes.seen.voice[0];
    const msgs = first.messages;
    assert.equal(msgs[0].content, 'What you know about the user:\nLives in Tehran');
    const part = msgs.at(-1).content[0];
    assert.equal(part.type, 'input_audio');
    assert.equal(part.input_audio.format, 'wav');
    const wav = readWav(Buffer.from(part.input_audio.data, 'base64'));
    assert.equal(wav.channels, 1);
    assert.equal(wav.bits, 16);
    assert.ok(wav.rate >= 8000, `rate ${wav.rate}`);
    assert.ok(wav.samples.length > wav.rate, `only ${wav.samples.length} samples`);
    let peak = 0;
    for (const s of wav.samples) peak = Math.max(peak, Math.abs(s));
    assert.ok(peak > 1000, `the recording is silent (peak ${peak})`);
    assert.deepEqual(fakes.seen.searches, ['weather in Tehran']);
    assert.deepEqual(fakes.seen.speech, ['It is sunny in Tehran today.']);
    assert.deepEqual(errors, []);
  });

  it('says clearly when the microphone is refused or missing', async () => {
    const cases = [
      { what: 'refused', args: ['--use-fake-device-for-media-stream'], grant: false, text: /Microphone access was refused/ },
      { what: 'missing', args: [], grant: true, text: /No microphone was found/ },
    ];
    for (const c of cases) {
      const { page } = await open(c.args, { grant: c.grant });
      await page.getByRole('button', { name: 'Hold to talk' }).dispatchEvent('pointerdown');
      const alert = page.locator('.voice-error');
      await alert.waitFor({ timeout: 15000 });
      assert.match(await alert.innerText(), c.text, c.what);
      await page.screenshot({ path: path.join(artifacts, `voice-mic-${c.what}.png`) });
      for (const b of suite.opened.splice(0)) await b.close();
    }
  });
});
