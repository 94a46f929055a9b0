// Compiled by `tsc` (npm run typecheck, with --strict and exactOptionalPropertyTypes), never
// run: the declarations must accept what a host writes and refuse what it must not.
import { once, on } from 'events';
import { pipeline } from 'stream/promises';
import { createWriteStream } from 'fs';
import {
  TapCapture, startCapture, PcmChunk, StoppedInfo, StopReason, parseStatusLine, CaptureError, CaptureErrorCode,
  kSampleRateHz, TapError, CaptureEventMap, isCaptureError, CaptureEndedError, CaptureMisuseError,
} from '../..';

async function pipeToFile(): Promise<void> {
  const capture = new TapCapture({ maxQueuedSeconds: 5, signal: AbortSignal.timeout(60000) });
  capture.on('restarting', ({ attempt, delayMs, reason, crashed, error }) =>
    console.log(attempt, delayMs, reason.length, crashed, error?.length ?? 0));
  capture.addListener('dropped', ({ from, to }) => console.log((to - from) / kSampleRateHz));
  capture.once('ready', ({ inRateHz, inChannels }) => console.log(inRateHz * inChannels));
  capture.prependListener('starting', ({ run, pid }) => console.log(run, pid ?? 'not started'));
  capture.on('line', (line, parsed) => console.log(line.length, parsed.kind));
  await capture.start();
  try {
    await pipeline(capture.pcm, createWriteStream('/tmp/x.pcm'));
  } catch (error) {
    const code = (error as CaptureError).code;
    if (code === 'TAP_GAVE_UP' || code === 'ABORT_ERR') console.log((error as CaptureError).why);
  }
  const bytes: Buffer | null = capture.pcm.read();
  capture.pcm.on('data', (chunk) => {
    const b: Buffer = chunk;
    console.log(b.readInt16LE(0), bytes?.length);
  });
  for await (const chunk of capture.pcm) {
    const b: Buffer = chunk;
    console.log(b.byteLength);
  }
}

async function chunks(): Promise<number> {
  const capture = new TapCapture({ tapPath: '/usr/bin/tolvane-audio-tap', env: { PULSE_SERVER: 'unix:/x' } });
  capture.on('stopped', (info: StoppedInfo) => {
    const why: StopReason = info.why;
    console.log(why, info.status ?? -1, info.hint ?? '');
  });
  const [format] = (await once(capture, 'ready')) as CaptureEventMap['ready'];
  console.log(format.inRateHz, capture.pid ?? 0, capture.state === 'capturing', capture.queuedSamples);
  const [stoppedAgain] = (await once(capture, 'stopped', { signal: AbortSignal.timeout(1000) })) as CaptureEventMap['stopped'];
  console.log(stoppedAgain.why);
  for await (const event of on(capture, 'gap')) {
    const [span] = event as CaptureEventMap['gap'];
    console.log(span.to - span.from, span.reason);
  }
  capture.emit('dropped', { from: 0, to: 1 });
  await capture.start().catch((error: CaptureError) => {
    const code: CaptureErrorCode = error.code;
    console.log(code, error.why, error.signal, error.cause);
  });
  const first: { index: number; time: number } = await capture.firstAudio;
  let peak = first.index;
  for await (const chunk of capture.chunks()) {
    const c: PcmChunk = chunk;
    for (const sample of c.samples) peak = Math.max(peak, Math.abs(sample));
    if (c.silence === 'dropped' || c.time > Date.now()) break;
  }
  const stopped = await capture.stop();
  return stopped.status ?? peak;
}

// An error's code says what else it carries.
function narrowed(value: unknown): string {
  if (!isCaptureError(value)) return 'not ours';
  const generic: TapError = value;
  if (value.code === 'TAP_FAILED_TO_RUN') {
    const why: 'failed-to-run' = value.why;
    const status: number | null = value.status;
    return `${why} ${status ?? ''} ${value.error ?? ''}`;
  }
  if (value.code === 'TAP_USER_STOPPED') {
    const ended: CaptureEndedError = value;
    return ended.why;
  }
  if (value.why === 'crashed') {
    const code: 'TAP_CRASHED' = value.code;
    return `${code} ${value.signal ?? ''}`;
  }
  if (value.code === 'TAP_ALREADY_STARTED' || value.code === 'TAP_INVALID_OPTION') {
    const misuse: CaptureMisuseError = value;
    // @ts-expect-error: misuse ends no capture, so it has no reason it stopped for
    const why: StopReason = value.why;
    return `${misuse.message} ${why}`;
  }
  // A stop reason that is one of the new ones is a StopReason.
  const reasons: StopReason[] = ['user-stopped', 'failed-to-run'];
  return `${generic.code} ${reasons.length}`;
}

function refused(capture: TapCapture, error: TapError): void {
  // @ts-expect-error: no such event
  capture.on('capture', () => {});
  // @ts-expect-error: the restart event carries an object, not a number
  capture.on('restarting', (attempt: number) => attempt);
  // @ts-expect-error: no such event, through addListener either
  capture.addListener('stoped', () => {});
  // @ts-expect-error: a dropped span is { from, to }
  capture.emit('dropped', 5);
  // @ts-expect-error: pcm is read-only
  capture.pcm = null;
  // @ts-expect-error: state is read-only
  capture.state = 'stopped';
  // @ts-expect-error: droppedSamples is read-only
  capture.droppedSamples = 0;
  // @ts-expect-error: pid is read-only
  capture.pid = 1;
  // @ts-expect-error: not a code of this library
  const code: CaptureErrorCode = 'ENOENT';
  // @ts-expect-error: with exactOptionalPropertyTypes a missing option is left out or undefined, never null
  new TapCapture({ maxQueuedSeconds: null });
  // @ts-expect-error: no such option (the constructor refuses it too)
  new TapCapture({ maxQueuedSecs: 1 });
  // @ts-expect-error: TAP_USER_STOPPED is the user's stop, not a failure to run
  const userStopped: CaptureEndedError = { ...({} as CaptureEndedError), code: 'TAP_USER_STOPPED', why: 'failed-to-run' };
  // @ts-expect-error: a signal is an AbortSignal
  new TapCapture({ signal: new AbortController() });
  // @ts-expect-error: not a reason a capture stops for
  const why: StopReason = 'killed';
  const line = parseStatusLine('CAPTURING');
  if (line.kind === 'ready') console.log(line.inRateHz);
  // @ts-expect-error: only a ready line has a rate
  if (line.kind === 'capturing') console.log(line.inRateHz);
  once(capture, 'stopped').then((args) => {
    const [info] = args as CaptureEventMap['stopped'];
    // @ts-expect-error: the stopped information has no `reason`
    console.log(info.reason);
  });
  new TapCapture({ tapPath: undefined, restart: { backoffMs: [1000] } });
  console.log(why, code, error.code, userStopped);
}

export { pipeToFile, chunks, refused, narrowed };
