'use strict';
// tolvane-audio-tap for Node.js and Electron: the system's audio as 16 kHz mono PCM.

const { TapCapture } = require('./tap_capture');
const { findTapBinary, packagedTapPath } = require('./tap_binary');
const { parseStatusLine } = require('./status_line');
const { kSampleRateHz } = require('./pcm_format');
const { isCaptureError } = require('./capture_error');

// Makes a capture and starts it; resolves with it at its first CAPTURING. Listeners added
// to it afterwards miss what came before (the first `starting`, `ready`, `capturing`):
// make a TapCapture, listen, then start() it where they matter.
async function startCapture(options) {
  const capture = new TapCapture(options);
  await capture.start();
  return capture;
}

module.exports = {
  TapCapture, startCapture, isCaptureError, findTapBinary, packagedTapPath, parseStatusLine, kSampleRateHz,
};
