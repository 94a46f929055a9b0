// tolvane-audio-tap for `import`: the very module `require` gives (one copy of its state, its
// classes and its errors, so that instanceof and isCaptureError hold across both), by name.
import tap from './lib/index.js';

export const {
  TapCapture, startCapture, isCaptureError, findTapBinary, packagedTapPath, parseStatusLine, kSampleRateHz,
} = tap;
