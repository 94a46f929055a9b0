// Compiled by `tsc` as an ES module (npm run typecheck, tsconfig.esm.json: module node16),
// never run: `import` of the package by its name finds the declarations through the
// `import` condition of its exports (index.d.mts), the same as `require` gets.
import { TapCapture, isCaptureError, kSampleRateHz, type CaptureError, type StoppedInfo } from 'tolvane-audio-tap';
import * as tap from 'tolvane-audio-tap';

export async function capture(): Promise<StoppedInfo> {
  const capture = new TapCapture({ maxQueuedSeconds: 5 });
  capture.on('restarting', ({ reason, error }) => console.log(reason, error ?? ''));
  await capture.start().catch((error: CaptureError) => console.log(error.code, isCaptureError(error)));
  for await (const { samples } of capture.chunks()) if (samples.length >= kSampleRateHz) break;
  const started: Promise<tap.TapCapture> = tap.startCapture({});
  void started;
  // @ts-expect-error: no such option
  new tap.TapCapture({ maxQueuedSecs: 1 });
  return capture.stop();
}
