'use strict';
// The capture's one sample clock, across every run of the tap.
//
// Within a run the samples are the clock (sample n is n / kSampleRateHz s after the run's first).
// Across a restart the tap cannot know what it missed, so the span from the capture's start
// to the new run's start is measured on the monotonic clock, and what the samples so far do
// not cover of it is filled with silence: the host, which counts samples, keeps the
// meeting's time. The fill is never negative (a device running a little fast leaves
// nothing to fill), and nothing is ever taken away.

const { kSampleRateHz } = require('./pcm_format');

const kSamplesPerMs = kSampleRateHz / 1000;

class SampleTimeline {
  // `clock`: { monotonicMs(), wallMs() } (performance.now and Date.now by default).
  constructor(clock = { monotonicMs: () => performance.now(), wallMs: () => Date.now() }) {
    this.clock = clock;
    this.index = 0;             // samples given out so far, audio and silence
    this.originMonotonicMs = null;  // when sample 0 was captured
    this.originWallMs = null;       // the same moment on the wall clock, read once
  }

  get started() {
    return this.originMonotonicMs !== null;
  }

  // A run started capturing at `monotonicMs`. Returns the silence (samples) that goes in
  // before its first sample: 0 for the first run.
  runStarted(monotonicMs) {
    if (this.originMonotonicMs === null) {
      this.originMonotonicMs = monotonicMs;
      this.originWallMs = this.clock.wallMs() - (this.clock.monotonicMs() - monotonicMs);
      return 0;
    }
    const due = Math.round((monotonicMs - this.originMonotonicMs) * kSamplesPerMs);
    return Math.max(0, due - this.index);
  }

  // Takes `count` samples at the current index; returns the index of the first.
  advance(count) {
    const first = this.index;
    this.index += count;
    return first;
  }

  // The wall-clock time (ms since the epoch) of sample `index`: counted by the samples from
  // the anchor, so the times keep the samples' own spacing.
  timeOf(index) {
    return this.originWallMs + index / kSamplesPerMs;
  }
}

module.exports = { SampleTimeline };
