import { describe, expect, it } from 'vitest';
import { encodeWav, microphoneProblem, readVoiceStream, toBase64, type VoiceEvent } from './voice';

function streamOf(pieces: string[]): ReadableStream<Uint8Array> {
  const enc = new TextEncoder();
  return new ReadableStream({
    start(c) {
      for (const p of pieces) c.enqueue(enc.encode(p));
      c.close();
    },
  });
}

describe('encodeWav', () => {
  it('writes a 16-bit mono header and clamps samples', () => {
    const wav = encodeWav(new Float32Array([0, 1, -1, 2, -0.5]), 16000);
    const v = new DataView(wav.buffer);
    const text = (at: number, n: number) => String.fromCharCode(...wav.subarray(at, at + n));
    expect(wav.length).toBe(44 + 10);
    expect([text(0, 4), text(8, 4), text(12, 4), text(36, 4)]).toEqual(['RIFF', 'WAVE', 'fmt ', 'data']);
    expect(v.getUint32(4, true)).toBe(36 + 10);
    expect([v.getUint16(20, true), v.getUint16(22, true), v.getUint32(24, true), v.getUint32(28, true)]).toEqual([1, 1, 16000, 32000]);
    expect([v.getUint16(32, true), v.getUint16(34, true), v.getUint32(40, true)]).toEqual([2, 16, 10]);
    const samples = [0, 1, 2, 3, 4].map((i) => v.getInt16(44 + i * 2, true));
    expect(samples).toEqual([0, 32767, -32768, 32767, -16384]);
  });

  it('encodes Base64 in blocks without losing bytes', () => {
    const big = new Uint8Array(0x8000 * 2 + 3).map((_, i) => i % 251);
    expect(atob(toBase64(big))).toHaveLength(big.length);
    expect(toBase64(new Uint8Array([0, 255, 10]))).toBe('AP8K');
  });
});

describe('readVoiceStream', () => {
  const wire =
    'event: searching\ndata: {"query":"news \\u0026 more","tool":"web_search"}\n\n' +
    'event: text\ndata: {"text":"Line one.\\nLine two."}\n\n' +
    'event: audio\ndata: {"audio":"TVAz"}\n\n' +
    'event: done\ndata: {}\n\n';
  const expected: VoiceEvent[] = [
    { kind: 'searching', tool: 'web_search', query: 'news & more' },
    { kind: 'text', text: 'Line one.\nLine two.' },
    { kind: 'audio', audio: 'TVAz' },
    { kind: 'done' },
  ];

  it.each([
    ['whole', [wire]],
    ['byte by byte', wire.split('')],
    ['cut inside events', [wire.slice(0, 9), wire.slice(9, 70), wire.slice(70)]],
  ])('reads the events however the stream is cut (%s)', async (_, pieces) => {
    const got: VoiceEvent[] = [];
    await readVoiceStream(streamOf(pieces), (e) => got.push(e));
    expect(got).toEqual(expected);
  });

  it('passes the error event and skips unknown or broken ones', async () => {
    const got: VoiceEvent[] = [];
    await readVoiceStream(
      streamOf(['event: other\ndata: {}\n\n', 'event: text\ndata: {broken\n\n', 'event: error\ndata: {"error":"the voice model returned an empty response"}\n\n']),
      (e) => got.push(e),
    );
    expect(got).toEqual([{ kind: 'error', error: 'the voice model returned an empty response' }]);
  });
});

describe('microphoneProblem', () => {
  it.each([
    ['NotAllowedError', 'refused'],
    ['SecurityError', 'refused'],
    ['NotFoundError', 'missing'],
    ['NoMicrophone', 'missing'],
    ['AbortError', 'failed'],
  ])('%s is %s', (name, want) => {
    expect(microphoneProblem(Object.assign(new Error('x'), { name }))).toBe(want);
    expect(microphoneProblem({ name })).toBe(want);
  });
});
