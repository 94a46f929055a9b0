'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { SampleTimeline } = require('../../lib/sample_timeline');

// A clock the test moves by hand.
function manualClock(monotonicMs, wallMs) {
  const clock = { now: monotonicMs, wall: wallMs };
  return { clock, source: { monotonicMs: () => clock.now, wallMs: () => clock.wall + (clock.now - monotonicMs) } };
}

test('a restart is filled up to where the monotonic clock says the new run begins', () => {
  const cases = [
    // name, samples the first run delivered, when the second run began (ms after the first), fill
    ['the run ended after 5 s, restarted 1.2 s later', 80000, 6200, 19200],
    ['a run that delivered up to its very end, restarted at once', 16000, 1000, 0],
    ['a device a little fast: more samples than time, nothing taken back', 16040, 1000, 0],
    ['a restart after the 8 s back-off', 32000, 10500, 136000],
  ];
  for (const [name, delivered, secondRunAtMs, fill] of cases) {
    const { clock, source } = manualClock(5000, 1.7e12);
    const timeline = new SampleTimeline(source);
    assert.equal(timeline.runStarted(5000), 0, name);
    timeline.advance(delivered);
    clock.now = 5000 + secondRunAtMs;
    assert.equal(timeline.runStarted(clock.now), fill, name);
    // The new run's first sample then sits where the monotonic clock put it.
    assert.equal(timeline.advance(fill), delivered, name);
    assert.equal(timeline.index, Math.max(delivered, secondRunAtMs * 16), name);
  }
});

test('times count from the wall clock read once, by the samples', () => {
  const { clock, source } = manualClock(100, 1.7e12);
  const timeline = new SampleTimeline(source);
  clock.now = 130;  // the line was read 30 ms after the run began capturing
  timeline.runStarted(100);
  assert.equal(timeline.timeOf(0), 1.7e12);
  assert.equal(timeline.timeOf(16000), 1.7e12 + 1000);
  clock.wall += 3600e3;  // the wall clock jumps (NTP, the user): the samples' times do not
  assert.equal(timeline.timeOf(32000), 1.7e12 + 2000);
});
