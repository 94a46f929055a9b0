// Compiled by `tsc` (npm run typecheck), never run: the declarations must accept what a
// host writes and refuse what it must not.
import { pipeline } from 'stream/promises';
import { createWriteStream } from 'fs';
import { TapCapture, startCapture, PcmChunk, StoppedInfo, StopReason, parseStatusLine } from '../..';

async function pipeToFile(): Promise<void> {
  const capture = await startCapture({ maxQueuedSeconds: 5 });
  capture.on('restarting', ({ attempt, delayMs, reason }) => console.log(attempt, delayMs, reason.length));
  capture.on('dropped', ({ from, to }) => console.log(to - from));
  capture.on('ready', ({ inRateHz, inChannels }) => console.log(inRateHz * inChannels));
  await pipeline(capture.pcm, createWriteStream('/tmp/x.pcm'));
}

async function chunks(): Promise<number> {
  const capture = new TapCapture({ tapPath: '/usr/bin/tolvane-audio-tap', env: { PULSE_SERVER: 'unix:/x' } });
  capture.on('stopped', (info: StoppedInfo) => {
    const why: StopReason = info.why;
    console.log(why, info.status ?? -1, info.hint ?? '');
  });
  await capture.start();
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

function refused(capture: TapCapture): void {
  // @ts-expect-error: no such event
  capture.on('capture', () => {});
  // @ts-expect-error: the restart event carries an object, not a number
  capture.on('restarting', (attempt: number) => attempt);
  // @ts-expect-error: pcm is read-only
  capture.pcm = null;
  // @ts-expect-error: not a reason a capture stops for
  const why: StopReason = 'crashed';
  const line = parseStatusLine('CAPTURING');
  if (line.kind === 'ready') console.log(line.inRateHz);
  // @ts-expect-error: only a ready line has a rate
  if (line.kind === 'capturing') console.log(line.inRateHz);
  console.log(why);
}

export { pipeToFile, chunks, refused };
