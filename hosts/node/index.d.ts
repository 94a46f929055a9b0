// tolvane-audio-tap: the system's audio (what every application plays) as 16 kHz mono
// signed 16-bit PCM, from a child process that the capture keeps running.
/// <reference types="node" />
import { EventEmitter } from 'events';
import { Readable } from 'stream';

export const kSampleRateHz: 16000;

export interface CaptureOptions {
  /** The tap's executable; by default the one in this package's bin/<platform>-<arch>/. */
  tapPath?: string;
  /** The tap's environment (the sound server is found through it); process.env by default. */
  env?: NodeJS.ProcessEnv;
  /** Audio the consumer has not taken yet, kept at most this long (10 s by default). */
  maxQueuedSeconds?: number;
  /** The `pcm` stream's high-water mark in bytes (64 KiB by default). */
  highWaterMarkBytes?: number;
  /** The restart rules; the defaults are the reference's. */
  restart?: { backoffMs?: number[]; healthyRunMs?: number };
}

/** Why a span of the PCM is silence put in by the library rather than captured audio. */
export type SilenceReason = 'restart' | 'dropped';

export interface PcmChunk {
  /** Signed 16-bit samples, 16 kHz, mono. */
  samples: Int16Array;
  /** The first sample's index since the capture began (restarts included). */
  index: number;
  /** The first sample's time, ms since the epoch: the wall clock read once, then counted by samples. */
  time: number;
  /** null for captured audio; otherwise why these samples are silence put in by the library. */
  silence: SilenceReason | null;
}

export interface SampleSpan {
  /** First sample index of the span. */
  from: number;
  /** One past its last. */
  to: number;
}

export type StopReason =
  | 'requested'
  | 'permission'
  | 'start-failed'
  | 'no-device'
  | 'stdout-failed'
  | 'gave-up'
  | 'cannot-start';

export interface StoppedInfo {
  why: StopReason;
  /** The last run's exit status, or null. */
  status: number | null;
  /** The signal that ended the last run, or null. */
  signal: NodeJS.Signals | null;
  /** The last ERR line (or why the tap could not be run), or null. */
  error: string | null;
  /** The HINT line's text for the user (permission), or null. */
  hint: string | null;
}

export type StatusLine =
  | { kind: 'capturing' }
  | { kind: 'ready'; inRateHz: number; inChannels: number }
  | { kind: 'copyError'; status: number }
  | { kind: 'convertError'; description: string | null }
  | { kind: 'error'; reason: 'permission' | 'start' | 'no-device' | 'stream' | 'stdout'; description: string }
  | { kind: 'hint'; text: string }
  | { kind: 'unknown'; line: string };

export interface CaptureError extends Error, StoppedInfo {}

/** The events of a capture and what each listener gets. */
export interface CaptureEvents {
  /** A run of the tap is started (1 for the first, then one per restart). */
  starting: (info: { run: number }) => void;
  /** A run said CAPTURING; `index` is where its audio begins on the capture's timeline. */
  capturing: (info: { run: number; index: number }) => void;
  /** The tap's input format (READY). */
  ready: (format: { inRateHz: number; inChannels: number }) => void;
  /** A run ended without being asked to; the next starts after `delayMs`. */
  restarting: (info: { attempt: number; delayMs: number; reason: string }) => void;
  /** Silence put in for the time no tap ran. */
  gap: (span: SampleSpan & { reason: 'restart' }) => void;
  /** Silence the consumer gets in place of audio dropped because it fell behind. */
  dropped: (span: SampleSpan) => void;
  /** Every status line of the tap, as written and parsed. */
  line: (line: string, parsed: StatusLine) => void;
  /** Once: the capture is over. */
  stopped: (info: StoppedInfo) => void;
}

export declare class TapCapture extends EventEmitter {
  constructor(options?: CaptureOptions);
  /** Resolves at the first CAPTURING; rejects (with a CaptureError) if the capture ends first, and on a second call. */
  start(): Promise<void>;
  /** Ends the capture; resolves once the tap has ended. */
  stop(): Promise<StoppedInfo>;
  /** The PCM as bytes (s16le), to pipe. Use this or chunks(), not both. */
  readonly pcm: Readable;
  /** The PCM as chunks with their index and time. Use this or pcm, not both. */
  chunks(): AsyncIterableIterator<PcmChunk>;
  /** Resolves at the first sample captured; rejects if the capture ends before. */
  readonly firstAudio: Promise<{ index: number; time: number }>;
  /** Resolves when the capture has stopped, for whatever reason. */
  readonly ended: Promise<StoppedInfo>;
  /** Audio samples dropped so far because the consumer fell behind. */
  readonly droppedSamples: number;
  readonly state: 'idle' | 'starting' | 'capturing' | 'restarting' | 'stopping' | 'stopped';

  on<E extends keyof CaptureEvents>(event: E, listener: CaptureEvents[E]): this;
  once<E extends keyof CaptureEvents>(event: E, listener: CaptureEvents[E]): this;
  off<E extends keyof CaptureEvents>(event: E, listener: CaptureEvents[E]): this;
}

/** Makes a capture and starts it; resolves with it at its first CAPTURING. */
export declare function startCapture(options?: CaptureOptions): Promise<TapCapture>;
/** The executable to run: `tapPath` if given, else the packaged one; rejects if it cannot be run. */
export declare function findTapBinary(tapPath?: string): Promise<string>;
/** Where the packaged executable for a platform is (inside an asar archive: its unpacked copy). */
export declare function packagedTapPath(platform?: string, arch?: string): string;
/** One status line (without its line feed), parsed. */
export declare function parseStatusLine(line: string): StatusLine;
