import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../api';
import type { Strings } from '../i18n';
import { encodeWav, microphoneProblem, sendVoice, startRecording, toBase64, type Recording } from '../voice';
import { Icon } from './Icon';
import { Modal } from './Modal';

type Phase = 'idle' | 'recording' | 'sending' | 'answered';

interface Props {
  t: Strings;
  messages: { role: string; content: string }[];
  memories: string[];
  onClose: () => void;
}

// WAV answers start with "RIFF" ("UklGR" in Base64); the rest are MP3.
function audioUri(b64: string): string {
  return (b64.startsWith('UklGR') ? 'data:audio/wav;base64,' : 'data:audio/mpeg;base64,') + b64;
}

/** Push to talk: hold the button, speak, let go; the answer streams in and is spoken. */
export function VoicePanel({ t, messages, memories, onClose }: Props) {
  const [phase, setPhase] = useState<Phase>('idle');
  const [meter, setMeter] = useState(0);
  const [searches, setSearches] = useState<{ tool: string; query: string }[]>([]);
  const [answer, setAnswer] = useState('');
  const [audio, setAudio] = useState('');
  const [error, setError] = useState('');
  const rec = useRef<Recording | null>(null);
  const starting = useRef<Promise<void> | null>(null);
  const abort = useRef<AbortController | null>(null);
  // Why no answer can come here (no voice relay), said before the user speaks.
  const [missing, setMissing] = useState('');
  useEffect(() => {
    api.voiceStatus().then(
      (r) => setMissing(r.available === false ? r.missing ?? '' : ''),
      () => undefined,
    );
  }, []);

  // Closing the panel drops the microphone and the request (the server then
  // stops the model call).
  useEffect(
    () => () => {
      rec.current?.cancel();
      abort.current?.abort();
    },
    [],
  );

  const begin = () => {
    if (phase === 'recording' || phase === 'sending' || starting.current) return;
    setError('');
    setSearches([]);
    setAnswer('');
    setAudio('');
    starting.current = startRecording((l) => setMeter(l))
      .then((r) => {
        rec.current = r;
        setPhase('recording');
      })
      .catch((e) => {
        const p = microphoneProblem(e);
        setError(p === 'refused' ? t.micRefused : p === 'missing' ? t.micMissing : t.micFailed);
        setPhase('idle');
      })
      .finally(() => (starting.current = null));
  };

  const finish = async () => {
    if (starting.current) await starting.current;
    const r = rec.current;
    if (!r) return;
    rec.current = null;
    setMeter(0);
    const { samples, sampleRate } = await r.stop();
    if (!samples.length) {
      setPhase('idle');
      return;
    }
    setPhase('sending');
    const ctl = new AbortController();
    abort.current = ctl;
    try {
      await sendVoice(
        { audio: toBase64(encodeWav(samples, sampleRate)), messages, memories },
        (e) => {
          if (e.kind === 'searching') setSearches((s) => [...s, { tool: e.tool, query: e.query }]);
          else if (e.kind === 'text') setAnswer(e.text.trim());
          else if (e.kind === 'audio') setAudio(audioUri(e.audio));
          else if (e.kind === 'error') setError(e.error);
        },
        ctl.signal,
      );
    } catch (e) {
      if (!ctl.signal.aborted) setError(String((e as Error)?.message ?? e));
    }
    if (!ctl.signal.aborted) setPhase('answered');
  };

  const busy = phase === 'sending';
  return (
    <Modal title={t.voiceMode} onEscape={onClose} testId="voice-panel">
      <div class="voice-panel">
        <button
          type="button"
          class={`voice-talk${phase === 'recording' ? ' recording' : ''}`}
          disabled={busy || !!missing}
          aria-pressed={phase === 'recording'}
          onPointerDown={(e) => {
            try {
              // Letting go outside the button still ends the recording.
              (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
            } catch {
              /* not a live pointer (a synthetic event) */
            }
            begin();
          }}
          onPointerUp={() => void finish()}
          onPointerCancel={() => void finish()}
          onKeyDown={(e) => {
            if ((e.key === ' ' || e.key === 'Enter') && !e.repeat) {
              e.preventDefault();
              begin();
            }
          }}
          onKeyUp={(e) => {
            if (e.key === ' ' || e.key === 'Enter') {
              e.preventDefault();
              void finish();
            }
          }}
        >
          <Icon name="voice" size={28} />
          <span>{phase === 'recording' ? t.voiceListening : busy ? t.voiceThinking : t.voiceHold}</span>
        </button>
        <div class="voice-meter" role="meter" aria-label={t.voiceLevel} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(meter * 100)}>
          <div class="voice-meter-bar" style={{ width: `${Math.round(meter * 100)}%` }} />
        </div>
        {searches.length > 0 && (
          <ul class="voice-searches">
            {searches.map((s, i) => (
              <li key={i} class="voice-search">
                <Icon name="search" size={13} /> {t.voiceSearching}: <span dir="auto">{s.query}</span>
              </li>
            ))}
          </ul>
        )}
        {answer && (
          <p class="voice-answer" dir="auto">
            {answer}
          </p>
        )}
        {audio && <audio class="voice-audio" src={audio} autoPlay controls />}
        {missing && (
          <p class="hint warn" role="alert" data-testid="voice-missing">
            {missing}
          </p>
        )}
        {error && (
          <p class="voice-error" role="alert">
            {error}
          </p>
        )}
        <div class="dialog-actions">
          <button type="button" class="btn" onClick={onClose}>
            {t.close}
          </button>
        </div>
      </div>
    </Modal>
  );
}
