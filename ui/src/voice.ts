// Voice mode: one recorded utterance, encoded as WAV in the page, posted to
// /api/voice, whose answer streams back as server-sent events.
import { createParser } from 'eventsource-parser';
import { api, ApiError } from './api';

/** One event of the voice answer. */
export type VoiceEvent =
  | { kind: 'searching'; tool: string; query: string }
  | { kind: 'text'; text: string }
  | { kind: 'audio'; audio: string }
  | { kind: 'done' }
  | { kind: 'error'; error: string };

/** 16-bit mono PCM WAV of samples in [-1, 1]. */
export function encodeWav(samples: Float32Array, sampleRate: number): Uint8Array {
  const bytes = new Uint8Array(44 + samples.length * 2);
  const v = new DataView(bytes.buffer);
  const ascii = (at: number, s: string) => {
    for (let i = 0; i < s.length; i++) bytes[at + i] = s.charCodeAt(i);
  };
  ascii(0, 'RIFF');
  v.setUint32(4, 36 + samples.length * 2, true);
  ascii(8, 'WAVE');
  ascii(12, 'fmt ');
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true); // PCM
  v.setUint16(22, 1, true); // mono
  v.setUint32(24, sampleRate, true);
  v.setUint32(28, sampleRate * 2, true);
  v.setUint16(32, 2, true);
  v.setUint16(34, 16, true);
  ascii(36, 'data');
  v.setUint32(40, samples.length * 2, true);
  for (let i = 0; i < samples.length; i++) {
    const s = Math.max(-1, Math.min(1, samples[i]));
    v.setInt16(44 + i * 2, s < 0 ? Math.round(s * 0x8000) : Math.round(s * 0x7fff), true);
  }
  return bytes;
}

export function toBase64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

/** Root-mean-square level of a block, 0 to 1. */
export function level(block: Float32Array): number {
  let sum = 0;
  for (const x of block) sum += x * x;
  return block.length ? Math.min(1, Math.sqrt(sum / block.length) * 4) : 0;
}

function toEvent(name: string | undefined, data: string): VoiceEvent | null {
  let d: Record<string, unknown>;
  try {
    d = JSON.parse(data);
  } catch {
    return null;
  }
  const str = (k: string) => (typeof d[k] === 'string' ? (d[k] as string) : '');
  switch (name) {
    case 'searching':
      return { kind: 'searching', tool: str('tool'), query: str('query') };
    case 'text':
      return { kind: 'text', text: str('text') };
    case 'audio':
      return { kind: 'audio', audio: str('audio') };
    case 'done':
      return { kind: 'done' };
    case 'error':
      return { kind: 'error', error: str('error') };
    default:
      return null;
  }
}

/** Reads an event stream body, calling onEvent for each event as it arrives. */
export async function readVoiceStream(body: ReadableStream<Uint8Array>, onEvent: (e: VoiceEvent) => void): Promise<void> {
  const parser = createParser({
    onEvent: (m) => {
      const e = toEvent(m.event, m.data);
      if (e) onEvent(e);
    },
  });
  const reader = body.getReader();
  const dec = new TextDecoder();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    parser.feed(dec.decode(value, { stream: true }));
  }
  parser.feed(dec.decode());
}

export interface VoiceTurn {
  audio: string; // Base64 WAV
  messages: { role: string; content: string }[];
  memories: string[];
}

/** Posts one utterance; a refused request becomes one "error" event. */
export async function sendVoice(turn: VoiceTurn, onEvent: (e: VoiceEvent) => void, signal?: AbortSignal): Promise<void> {
  let body: ReadableStream<Uint8Array>;
  try {
    body = await api.voice(turn, signal);
  } catch (e) {
    if (!(e instanceof ApiError)) throw e;
    onEvent({ kind: 'error', error: e.message });
    return;
  }
  await readVoiceStream(body, onEvent);
}

/** Why the microphone cannot be used: "refused", "missing" or "failed". */
export function microphoneProblem(e: unknown): 'refused' | 'missing' | 'failed' {
  const name = e instanceof Error || (typeof e === 'object' && e !== null && 'name' in e) ? String((e as { name: unknown }).name) : '';
  if (name === 'NotAllowedError' || name === 'SecurityError') return 'refused';
  if (name === 'NotFoundError' || name === 'OverconstrainedError' || name === 'NoMicrophone') return 'missing';
  return 'failed';
}

/** A recording in progress: samples are kept until stop(). */
export interface Recording {
  stop(): Promise<{ samples: Float32Array; sampleRate: number }>;
  cancel(): void;
}

/** Starts the microphone; onLevel gets the loudness of each block. */
export async function startRecording(onLevel: (l: number) => void): Promise<Recording> {
  if (!navigator.mediaDevices?.getUserMedia) throw Object.assign(new Error('no microphone'), { name: 'NoMicrophone' });
  const stream = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1 } });
  const ctx = new AudioContext();
  const source = ctx.createMediaStreamSource(stream);
  // A script processor is enough for one short utterance and needs no
  // separate worklet file (the page policy allows only its own scripts).
  const proc = ctx.createScriptProcessor(4096, 1, 1);
  const blocks: Float32Array[] = [];
  proc.onaudioprocess = (ev) => {
    const block = new Float32Array(ev.inputBuffer.getChannelData(0));
    blocks.push(block);
    onLevel(level(block));
  };
  source.connect(proc);
  proc.connect(ctx.destination);
  const close = () => {
    proc.disconnect();
    source.disconnect();
    stream.getTracks().forEach((t) => t.stop());
    void ctx.close();
  };
  return {
    async stop() {
      close();
      const n = blocks.reduce((a, b) => a + b.length, 0);
      const samples = new Float32Array(n);
      let at = 0;
      for (const b of blocks) {
        samples.set(b, at);
        at += b.length;
      }
      return { samples, sampleRate: ctx.sampleRate };
    },
    cancel: close,
  };
}
