'use strict';
// Measures what a test hears: the level of a stretch of samples.

// RMS of the samples in dBFS, read as a sine's peak (RMS + 3 dB), so that a tone reads the
// level it was played at.
function sinePeakDbfs(samples) {
  let sum = 0;
  for (const s of samples) sum += (s / 32768) ** 2;
  return 10 * Math.log10(sum / samples.length) + 3.0103;
}

// The loudest 0.5 s window's level (hop 0.1 s), or -Infinity for silence.
function loudestHalfSecond(samples) {
  let best = -Infinity;
  for (let from = 0; from + 8000 <= samples.length; from += 1600) {
    best = Math.max(best, sinePeakDbfs(samples.subarray(from, from + 8000)));
  }
  return best;
}

module.exports = { sinePeakDbfs, loudestHalfSecond };
