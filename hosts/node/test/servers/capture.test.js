'use strict';
// The library against the real tap on real servers, each test with a private server of its
// own. The tap is the one built in build/ unless TOLVANE_TAP names another.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { Worker } = require('worker_threads');
const { fork } = require('child_process');
const { setTimeout: sleep } = require('timers/promises');

const { SoundServer, until } = require('./sound_server');
const { loudestHalfSecond } = require('./levels');
const { TapCapture, startCapture } = require('../..');

const tapPath = process.env.TOLVANE_TAP || path.join(__dirname, '..', '..', '..', '..', 'build', 'tolvane-audio-tap');
const kServers = ['pulseaudio', 'pipewire'];
const kTestTimeoutMs = 90000;

async function withServer(kind, body) {
  const server = new SoundServer(kind);
  try {
    await server.start();
    await body(server);
  } finally {
    await server.stop();
  }
}

// Reads chunks until `seconds` of samples have come; returns them joined, checking that the
// indices run on without a hole.
async function collect(capture, seconds, onChunk = () => {}) {
  const parts = [];
  let next = null;
  let count = 0;
  for await (const chunk of capture.chunks()) {
    if (next !== null) assert.equal(chunk.index, next, 'the sample index ran on without a hole');
    next = chunk.index + chunk.samples.length;
    parts.push(chunk.samples);
    count += chunk.samples.length;
    await onChunk(chunk);
    if (count >= seconds * 16000) break;
  }
  const all = new Int16Array(count);
  let at = 0;
  for (const p of parts) {
    all.set(p, at);
    at += p.length;
  }
  return all;
}

for (const kind of kServers) {
  test(`${kind}: a tone comes through at its level, with its index and time`, { timeout: kTestTimeoutMs }, async () => {
    await withServer(kind, async (server) => {
      const capture = await startCapture({ tapPath, env: server.clientEnv });
      const first = await capture.firstAudio;
      assert.equal(first.index, 0);
      assert.ok(Math.abs(first.time - Date.now()) < 5000, 'the first sample was captured about now');
      const playing = server.play(1000, -12, 2);
      const heard = await collect(capture, 3);
      await playing;
      const level = loudestHalfSecond(heard);
      assert.ok(Math.abs(level - -12) < 0.5, `the tone at ${level.toFixed(2)} dBFS, played at -12`);
      const stopped = await capture.stop();
      assert.deepEqual(stopped, { why: 'requested', status: 0, signal: null, error: null, hint: null });
    });
  });

  test(`${kind}: a killed server: the capture restarts, and the timeline keeps the time that passed`,
    { timeout: kTestTimeoutMs }, async () => {
      await withServer(kind, async (server) => {
        const capture = new TapCapture({ tapPath, env: server.clientEnv });
        const restarts = [];
        const gaps = [];
        capture.on('restarting', (info) => restarts.push(info));
        capture.on('gap', (span) => gaps.push(span));
        const capturing = [];
        capture.on('capturing', (info) => capturing.push({ ...info, at: performance.now() }));
        await capture.start();
        let samples = 0;
        const reading = (async () => {
          for await (const chunk of capture.chunks()) samples = chunk.index + chunk.samples.length;
        })();
        await sleep(1000);
        await server.kill();
        await until(() => restarts.length > 0, 20000, 'a restart');
        await server.revive();
        await until(() => capturing.length === 2, 30000, 'the second run to capture');
        await until(() => samples > 0 && performance.now() - capturing[1].at > 1000, 10000, 'a second of the new run');
        const elapsedSamples = (performance.now() - capturing[0].at) * 16;
        const stopped = await capture.stop();
        await reading;
        assert.equal(stopped.why, 'requested');
        assert.equal(restarts[0].attempt, 1);
        assert.match(restarts[0].reason, /^status 11/);
        assert.equal(gaps.length, 1);
        assert.equal(gaps[0].reason, 'restart');
        // The new run began where the time that passed puts it: the samples' count against
        // the monotonic clock, within what reading them late costs.
        assert.ok(gaps[0].to - gaps[0].from > 16000, 'the gap spans the restart\'s back-off at least');
        assert.ok(Math.abs(samples - elapsedSamples) < 0.25 * 16000,
          `${samples} samples against ${Math.round(elapsedSamples)} due by the clock`);
      });
    });

  test(`${kind}: a consumer slower than real time: memory bounded, drops reported, stop not held up by it`,
    { timeout: kTestTimeoutMs }, async () => {
      await withServer(kind, async (server) => {
        const capture = await startCapture({ tapPath, env: server.clientEnv, maxQueuedSeconds: 1 });
        const dropped = [];
        capture.on('dropped', (span) => dropped.push(span));
        let mostQueued = 0;
        const readAt = performance.now();
        let last = null;
        let readerDone = false;
        const reading = (async () => {
          // Each 20 ms chunk costs the consumer 28 ms: 1.4 times real time.
          for await (const chunk of capture.chunks()) {
            if (last !== null) assert.equal(chunk.index, last, 'every index, audio or silence, once');
            last = chunk.index + chunk.samples.length;
            mostQueued = Math.max(mostQueued, capture.queue.queuedAudio);
            await sleep(28 * chunk.samples.length / 320);
          }
          readerDone = true;
        })();
        await until(() => performance.now() - readAt > 6000, 10000, 'six seconds');
        const stopAsked = performance.now();
        const stopped = await capture.stop();
        const stopMs = performance.now() - stopAsked;
        const queuedAtStop = capture.queue.queuedAudio;
        // stop() waits for the tap, not for the consumer: it still had audio to read.
        assert.equal(readerDone, false, 'stop() waited for the consumer to catch up');
        await reading;
        const droppedInEvents = dropped.reduce((sum, span) => sum + span.to - span.from, 0);
        console.log(`[ figures ] ${kind}: slow consumer (1.4x real time, 1 s queue): ` +
          `${(capture.droppedSamples / 16000).toFixed(2)} s dropped in ${dropped.length} spans, ` +
          `queue at most ${(mostQueued / 16000).toFixed(2)} s, stop() took ${stopMs.toFixed(0)} ms with ` +
          `${(queuedAtStop / 16000).toFixed(2)} s still queued for the consumer`);
        assert.equal(stopped.why, 'requested');
        assert.ok(mostQueued <= 16000, 'the queue stayed within its bound');
        assert.ok(capture.droppedSamples > 0.5 * 16000, 'audio was dropped: 6 s at 1.4x real time cannot keep up');
        assert.equal(droppedInEvents, capture.droppedSamples, 'every dropped sample was in a reported span');
      });
    });

  test(`${kind}: in a worker thread and in a child process`, { timeout: kTestTimeoutMs }, async () => {
    await withServer(kind, async (server) => {
      const script = path.join(__dirname, 'capture_elsewhere.js');
      const inWorker = new Promise((resolve, reject) => {
        const worker = new Worker(script, { workerData: { tapPath, env: server.clientEnv } });
        worker.once('message', resolve);
        worker.once('error', reject);
      });
      const inChild = new Promise((resolve, reject) => {
        const child = fork(script, [JSON.stringify({ tapPath, env: server.clientEnv })], { stdio: 'inherit' });
        child.once('message', resolve);
        child.once('error', reject);
      });
      for (const result of await Promise.all([inWorker, inChild])) {
        assert.equal(result.why, 'requested');
        assert.ok(result.samples >= 16000, `${result.samples} samples`);
        assert.equal(result.firstIndex, 0);
      }
    });
  });
}
