// Runs one chat turn: starts it, long-polls its events and hands them on.
import { ApiError, type Api } from './api';
import { readEvents } from './events';
import type { ChatRequestBody } from './request';
import type { SessionEvent } from './types';

export interface TurnCallbacks {
  onStarted?(reqId: string): void;
  /** `pending`: the ids of the requests the turn still waits on, when the server says. */
  onEvents(events: SessionEvent[], pending?: string[]): void;
  /** The session is gone (expired, or the program restarted); without this a "done" is reported. */
  onGone?(): void;
  /** The program stopped answering (false) or answers again (true). */
  onReachable?(reachable: boolean): void;
  /** The turn ended: normally, by an error the page saw, or because the session vanished. */
  onEnd(): void;
}

const sleep = (ms: number, signal?: AbortSignal) =>
  new Promise<void>((resolve) => {
    const t = setTimeout(resolve, ms);
    signal?.addEventListener('abort', () => {
      clearTimeout(t);
      resolve();
    });
  });

export class Turn {
  reqId = '';
  private offset = 0;
  private readonly abort = new AbortController();
  private ended = false;

  constructor(
    private readonly client: Pick<Api, 'startChat' | 'poll' | 'cancel'>,
    private readonly cb: TurnCallbacks,
    private readonly minGapMs = 150,
    private readonly reconnectMs = 1000,
  ) {}

  async run(body: ChatRequestBody): Promise<void> {
    try {
      const { reqId } = await this.client.startChat(body);
      this.reqId = reqId;
      this.cb.onStarted?.(reqId);
    } catch (e) {
      this.cb.onEvents([
        { event: 'error', data: { message: e instanceof Error ? e.message : String(e) } },
        { event: 'done', data: {} },
      ]);
      return this.end();
    }
    await this.pollLoop();
  }

  /** Follows a turn started earlier (before a reload) from its first event. */
  async resume(reqId: string): Promise<void> {
    this.reqId = reqId;
    this.offset = 0;
    await this.pollLoop();
  }

  private async pollLoop(): Promise<void> {
    let failures = 0;
    let unreachable = false;
    while (!this.ended && !this.abort.signal.aborted) {
      const started = Date.now();
      try {
        const ans = await this.client.poll(this.reqId, this.offset, this.abort.signal);
        failures = 0;
        if (unreachable) {
          unreachable = false;
          this.cb.onReachable?.(true);
        }
        if (typeof ans.offset === 'number' && ans.offset >= this.offset) this.offset = ans.offset;
        const events = readEvents(ans.events);
        if (ans.events?.length) this.cb.onEvents(events, Array.isArray(ans.pending) ? ans.pending : undefined);
        if (ans.done || events.some((e) => e.event === 'done')) return this.end();
        // A server that answers at once (no long poll) gets polled at a calm pace.
        const spent = Date.now() - started;
        if (spent < this.minGapMs) await sleep(this.minGapMs - spent, this.abort.signal);
      } catch (e) {
        if (this.abort.signal.aborted) return this.end();
        if (e instanceof ApiError && e.status === 404) {
          // The session expired or the server restarted: nothing more will come.
          if (this.cb.onGone) this.cb.onGone();
          else this.cb.onEvents([{ event: 'done', data: {} }]);
          return this.end();
        }
        if (!(e instanceof ApiError)) {
          // Nothing answers: the program stopped or restarts. Said at once,
          // and asked again calmly until it is back; then the session tells
          // whether the turn survived.
          if (!unreachable) {
            unreachable = true;
            this.cb.onReachable?.(false);
          }
          await sleep(this.reconnectMs, this.abort.signal);
          continue;
        }
        failures++;
        if (failures >= 8) {
          this.cb.onEvents([
            { event: 'error', data: { message: e instanceof Error ? e.message : String(e) } },
            { event: 'done', data: {} },
          ]);
          return this.end();
        }
        await sleep(Math.min(4000, 250 * 2 ** failures), this.abort.signal);
      }
    }
  }

  /** Asks the server to stop; events keep arriving until "done". */
  async stop(): Promise<void> {
    if (!this.reqId || this.ended) return;
    try {
      await this.client.cancel(this.reqId);
    } catch {
      // the poll loop notices a vanished session by itself
    }
  }

  /** Stops listening without telling the server (page closing). */
  detach(): void {
    this.abort.abort();
    this.end();
  }

  get finished(): boolean {
    return this.ended;
  }

  private end(): void {
    if (this.ended) return;
    this.ended = true;
    this.cb.onEnd();
  }
}
