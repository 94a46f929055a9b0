'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { PcmQueue, kSilencePieceSamples } = require('../../lib/pcm_queue');

// Takes everything waiting: [{ index, audio | silence, reason }].
function drain(queue) {
  const out = [];
  for (let entry = queue.take(); entry !== null; entry = queue.take()) out.push(entry);
  return out;
}

test('a consumer that falls behind loses the oldest audio as silence of its length, memory bounded', () => {
  const drops = [];
  const queue = new PcmQueue(16000, (from, to) => drops.push([from, to]));
  let index = 0;
  for (let chunk = 0; chunk < 150; chunk += 1) {  // 3 s of 20 ms chunks, nothing taken
    const samples = new Int16Array(320).fill(chunk + 1);
    queue.pushAudio(index, samples);
    index += 320;
    assert.ok(queue.queuedAudio <= 16000);
    assert.ok(queue.entries.length - queue.head <= 52, 'dropped chunks are joined into one silence');
  }
  const taken = drain(queue);
  // Every index once, in order: silence where audio was dropped, then the newest second.
  let next = 0;
  for (const entry of taken) {
    assert.equal(entry.index, next);
    next += entry.samples ? entry.samples.length : entry.silence;
    assert.ok(!entry.silence || entry.silence <= kSilencePieceSamples);
  }
  assert.equal(next, index);
  const audio = taken.filter((e) => e.samples);
  assert.equal(audio.length, 50);
  assert.equal(audio[0].samples[0], 101, 'the newest second was kept');
  assert.ok(taken.slice(0, -50).every((e) => e.reason === 'dropped'));
  assert.equal(drops.length, 100);
  assert.deepEqual(drops[0], [0, 320]);
});

test('silence is handed out a second at a time, the end only after everything', () => {
  const queue = new PcmQueue(16000, () => {});
  queue.pushSilence(0, 40000, 'restart');
  queue.pushAudio(40000, new Int16Array(10));
  queue.end();
  assert.equal(queue.done, false);
  const taken = drain(queue);
  assert.deepEqual(taken.map((e) => e.silence || -e.samples.length), [16000, 16000, 8000, -10]);
  assert.deepEqual(taken.map((e) => e.index), [0, 16000, 32000, 40000]);
  assert.equal(queue.done, true);
});

test('a waiting consumer is woken once by what arrives, or by the end', () => {
  const queue = new PcmQueue(16000, () => {});
  let woken = 0;
  queue.whenReady(() => { woken += 1; });
  queue.pushAudio(0, new Int16Array(4));
  queue.pushAudio(4, new Int16Array(4));
  assert.equal(woken, 1);
  drain(queue);
  queue.whenReady(() => { woken += 1; });
  queue.end();
  assert.equal(woken, 2);
});

test('a dropped span is reported once when the consumer reaches it; what it grows by afterwards, once more', () => {
  let dropped = 0;
  const queue = new PcmQueue(16000, (from, to) => { dropped += to - from; });
  let index = 0;
  const push = (seconds) => {
    for (let i = 0; i < seconds * 50; i += 1) {
      queue.pushAudio(index, new Int16Array(320));
      index += 320;
    }
  };
  push(6);  // a 6 s stall with a 1 s queue: the first 5 s dropped, in 250 chunks
  const reports = [];
  const takeSeconds = (seconds) => {
    for (let got = 0; got < seconds * 16000;) {
      const entry = queue.take();
      if (entry.report) reports.push(entry.report);
      got += entry.samples ? entry.samples.length : entry.silence;
    }
  };
  takeSeconds(2);  // two 1 s pieces of the dropped span: one report, the whole span
  assert.deepEqual(reports, [{ from: 0, to: 80000 }]);
  push(0.5);       // still behind while the span is being read: it grows by 0.5 s at its end
  takeSeconds(4.5);
  assert.deepEqual(reports, [{ from: 0, to: 80000 }, { from: 80000, to: 88000 }]);
  assert.equal(reports.reduce((sum, r) => sum + r.to - r.from, 0), dropped);
  assert.equal(drain(queue).filter((e) => e.report).length, 0);
});
