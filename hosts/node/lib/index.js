'use strict';
// tolvane-audio-tap for Node.js and Electron: the system's audio as 16 kHz mono PCM.

const { TapCapture } = require('./tap_capture');
const { findTapBinary, packagedTapPath } = require('./tap_binary');
const { parseStatusLine } = require('./status_line');

const kSampleRateHz = 16000;

// Makes a capture and starts it; resolves with it at its first CAPTURING.
async function startCapture(options) {
  const capture = new TapCapture(options);
  await capture.start();
  return capture;
}

module.exports = { TapCapture, startCapture, findTapBinary, packagedTapPath, parseStatusLine, kSampleRateHz };
