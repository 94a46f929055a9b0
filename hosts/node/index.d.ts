// tolvane-audio-tap: the system's audio (what every application plays) as 16 kHz mono
// signed 16-bit PCM, from a child process that the capture keeps running.
/// <reference types="node" />
import { EventEmitter } from 'events';
import { Readable } from 'stream';

/** The PCM's rate: samples per second, mono. */
export const kSampleRateHz: 16000;

export interface CaptureOptions {
  /** The tap's executable; by default the one in this package's bin/ for this platform. */
  tapPath?: string | undefined;
  /** The tap's environment (the sound server is found through it); process.env by default. */
  env?: NodeJS.ProcessEnv | undefined;
  /** Audio the consumer has not taken yet, kept at most this long: above 0; 10 s by default. */
  maxQueuedSeconds?: number | undefined;
  /** The `pcm` stream's high-water mark in bytes, 0 or more (64 KiB by default). */
  highWaterMarkBytes?: number | undefined;
  /** The restart rules; the defaults are the protocol's: 1, 2, 4, 8 s, and 30 s for a healthy run. */
  restart?: { backoffMs?: readonly number[] | undefined; healthyRunMs?: number | undefined } | undefined;
  /** Aborting it stops the capture: `start()`, the reader and `firstAudio` reject with an AbortError. */
  signal?: AbortSignal | undefined;
}

/** Why a span of the PCM is silence put in by the library rather than captured audio. */
export type SilenceReason = 'restart' | 'dropped';

export interface PcmChunk {
  /** Signed 16-bit samples, 16 kHz, mono. */
  readonly samples: Int16Array;
  /** The first sample's index since the capture began (restarts included). */
  readonly index: number;
  /** The first sample's time, ms since the epoch: the wall clock read once, then counted by samples. */
  readonly time: number;
  /** null for captured audio; otherwise why these samples are silence put in by the library. */
  readonly silence: SilenceReason | null;
}

export interface SampleSpan {
  /** First sample index of the span. */
  readonly from: number;
  /** One past its last. */
  readonly to: number;
}

export type StopReason =
  | 'requested'
  | 'aborted'
  | 'permission'
  | 'start-failed'
  | 'no-device'
  | 'stdout-failed'
  | 'user-stopped'
  | 'failed-to-run'
  | 'gave-up'
  | 'crashed'
  | 'cannot-start';

export interface StoppedInfo {
  readonly why: StopReason;
  /** The last run's exit status, or null. */
  readonly status: number | null;
  /** The signal that ended the last run, or null. */
  readonly signal: NodeJS.Signals | null;
  /**
   * The last ERR line, or null. For `failed-to-run`: what the tap's process wrote on stderr
   * instead (the loader's message; its last 4096 characters). For `cannot-start`: why the
   * executable could not be run.
   */
  readonly error: string | null;
  /** The HINT line's text for the user (permission), or null. */
  readonly hint: string | null;
}

export type StatusLine =
  | { kind: 'capturing' }
  | { kind: 'ready'; inRateHz: number; inChannels: number }
  | { kind: 'copyError'; status: number }
  | { kind: 'convertError'; description: string | null }
  | { kind: 'error'; reason: 'permission' | 'start' | 'no-device' | 'stream' | 'stdout' | 'user-stopped'; description: string }
  | { kind: 'hint'; text: string }
  | { kind: 'unknown'; line: string };

/** The `code` of the error of a capture that ended, by its `why`. */
export interface CaptureEndedCodes {
  requested: 'TAP_STOPPED';
  aborted: 'ABORT_ERR';
  permission: 'TAP_PERMISSION';
  'start-failed': 'TAP_START_FAILED';
  'no-device': 'TAP_NO_DEVICE';
  'stdout-failed': 'TAP_STDOUT_FAILED';
  'user-stopped': 'TAP_USER_STOPPED';
  'failed-to-run': 'TAP_FAILED_TO_RUN';
  'gave-up': 'TAP_GAVE_UP';
  crashed: 'TAP_CRASHED';
  'cannot-start': 'TAP_BINARY_MISSING';
}

/** The codes of a capture that ended: each error with one of them carries how it ended (`StoppedInfo`). */
export type CaptureEndedCode = CaptureEndedCodes[StopReason];

/** The codes of misuse, thrown or rejected apart from any end of the capture: no `why`. */
export type CaptureMisuseCode = 'TAP_ALREADY_STARTED' | 'TAP_READER_TAKEN' | 'TAP_INVALID_OPTION';

/**
 * Every error's `code`. A capture that ended: `TAP_PERMISSION`, `TAP_START_FAILED`,
 * `TAP_NO_DEVICE`, `TAP_STDOUT_FAILED`, `TAP_USER_STOPPED`, `TAP_FAILED_TO_RUN`,
 * `TAP_GAVE_UP`, `TAP_CRASHED`, `TAP_BINARY_MISSING`, `ABORT_ERR` (aborted by the signal),
 * `TAP_STOPPED` (what waited for a capture stopped on request before it came); their `why`s
 * in `CaptureEndedCodes`. Misuse: `TAP_ALREADY_STARTED`, `TAP_READER_TAKEN`,
 * `TAP_INVALID_OPTION`.
 */
export type CaptureErrorCode = CaptureEndedCode | CaptureMisuseCode;

/** An error of this library: `code` is stable, the message is for people. */
export interface TapError extends Error {
  readonly code: CaptureErrorCode;
  /** The underlying error (the file system's, the spawn's, the abort signal's reason), where there is one. */
  readonly cause?: unknown;
}

/** The error of a capture that ended as `why`: how it ended, as `stopped` said, and the code of that `why`. */
export interface CaptureEndedErrorOf<W extends StopReason> extends TapError, StoppedInfo {
  readonly code: CaptureEndedCodes[W];
  readonly why: W;
}

/** The error of a capture that ended; its `code` tells its `why` and the reverse. */
export type CaptureEndedError = { [W in StopReason]: CaptureEndedErrorOf<W> }[StopReason];

/** An error of misuse (a TypeError or RangeError for TAP_INVALID_OPTION): no capture ended, so no `why`. */
export interface CaptureMisuseError extends TapError {
  readonly code: CaptureMisuseCode;
  readonly why?: undefined;
  readonly status?: undefined;
  readonly signal?: undefined;
  readonly error?: undefined;
  readonly hint?: undefined;
}

/** Every error this library throws or rejects with: narrow it by `code` (or by `why`). */
export type CaptureError = CaptureEndedError | CaptureMisuseError;

/** Whether `value` is an error this library made (any copy of the package); Node's own errors with the same code (an AbortError) are not. */
export declare function isCaptureError(value: unknown): value is CaptureError;

/**
 * The events of a capture and what each listener gets (the arguments, in order): on, once,
 * off, addListener, prependListener, emit and the rest are typed by it. `events.once(capture,
 * 'ready')` is declared by @types/node (up to 24.x a static of EventEmitter) as
 * `Promise<any[]>` for every emitter, which a package cannot overload: name its result's type,
 * `const [format] = (await once(capture, 'ready')) as CaptureEventMap['ready']`.
 */
export interface CaptureEventMap {
  /** A run of the tap is started (1 for the first, then one per restart); `pid` null if it could not be. */
  starting: [info: { readonly run: number; readonly pid: number | null }];
  /** A run said CAPTURING; `index` is where its audio begins on the capture's timeline. */
  capturing: [info: { readonly run: number; readonly index: number }];
  /** The tap's input format (READY). */
  ready: [format: { readonly inRateHz: number; readonly inChannels: number }];
  /**
   * A run ended without being asked to; the next starts after `delayMs`. `crashed`: it died
   * of its own fault (the reason names the signal). `error`: the ERR line that ended the
   * run, or null.
   */
  restarting: [info: { readonly attempt: number; readonly delayMs: number; readonly reason: string; readonly crashed: boolean;
    readonly error: string | null }];
  /** Silence put in for the time no tap ran. */
  gap: [span: SampleSpan & { readonly reason: 'restart' }];
  /** Once per span: silence the consumer gets in place of audio dropped because it fell behind. */
  dropped: [span: SampleSpan];
  /** Every status line of the tap, as written and parsed. */
  line: [line: string, parsed: StatusLine];
  /** Once: the capture is over. */
  stopped: [info: StoppedInfo];
}

/** The PCM as bytes: `Buffer`s of s16le samples, 16 kHz, mono. Leaving a `for await` over it (`break`, a throw) stops the capture and finishes once the tap has ended. */
export interface PcmStream extends Readable {
  read(size?: number): Buffer | null;
  [Symbol.asyncIterator](): AsyncIterableIterator<Buffer>;
  on(event: 'data', listener: (chunk: Buffer) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'data', listener: (chunk: Buffer) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
}

export type CaptureState = 'idle' | 'starting' | 'capturing' | 'restarting' | 'stopping' | 'stopped';

export declare class TapCapture extends EventEmitter<CaptureEventMap> {
  /** Throws a TypeError or RangeError with code TAP_INVALID_OPTION for an option it cannot use or does not know. */
  constructor(options?: CaptureOptions);
  /** Resolves at the first CAPTURING; rejects with a CaptureError if the capture ends first, and at once on a second call. */
  start(): Promise<void>;
  /** Ends the capture; resolves once the tap has ended. */
  stop(): Promise<StoppedInfo>;
  /** The PCM as bytes (s16le), to pipe; the same stream on every read. Destroying it stops the capture. One reader per capture: throws TAP_READER_TAKEN after chunks(). */
  readonly pcm: PcmStream;
  /** The PCM as chunks with their index and time; leaving the loop stops the capture. One reader per capture: throws TAP_READER_TAKEN after pcm or a first chunks(). */
  chunks(): AsyncIterableIterator<PcmChunk>;
  /** Resolves at the first sample captured; rejects if the capture ends before. */
  readonly firstAudio: Promise<{ index: number; time: number }>;
  /** Resolves when the capture has stopped, for whatever reason. */
  readonly ended: Promise<StoppedInfo>;
  /** Audio samples dropped so far because the consumer fell behind. */
  readonly droppedSamples: number;
  /** Audio samples waiting for the consumer now (at most maxQueuedSeconds' worth). */
  readonly queuedSamples: number;
  /** The running tap's process id; null between runs and once stopped. */
  readonly pid: number | null;
  readonly state: CaptureState;
}

/** Makes a capture and starts it; resolves with it at its first CAPTURING. To see the first events, make a TapCapture, listen, then start() it. */
export declare function startCapture(options?: CaptureOptions): Promise<TapCapture>;
/** The executable to run: `tapPath` if given, else the packaged one; rejects (TAP_BINARY_MISSING, `why` 'cannot-start') if it cannot be run. */
export declare function findTapBinary(tapPath?: string): Promise<string>;
/** Where the packaged executable for a platform is (inside an asar archive: its unpacked copy). */
export declare function packagedTapPath(platform?: string, arch?: string): string;
/** One status line (without its line feed), parsed. */
export declare function parseStatusLine(line: string): StatusLine;
