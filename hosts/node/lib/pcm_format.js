'use strict';
// The PCM the tap writes and this library hands on, named once: every other file takes the
// rate from here, so it is stated in one place.

const kSampleRateHz = 16000;   // samples per second, mono
const kBytesPerSample = 2;     // signed 16-bit, little-endian (s16le)

module.exports = { kSampleRateHz, kBytesPerSample };
