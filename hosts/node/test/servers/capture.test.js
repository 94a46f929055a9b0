'use strict';
// The library against the real tap on real servers, each test with a private server of its
// own. The tap is the one built in build/ unless TOLVANE_TAP names another.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { Worker } = require('worker_threads');
const { fork } = require('child_process');
const fs = require('fs');
const os = require('os');
const { Writable } = require('stream');
const { pipeline } = require('stream/promises');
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
            mostQueued = Math.max(mostQueued, capture.queuedSamples);
            await sleep(28 * chunk.samples.length / 320);
          }
          readerDone = true;
        })();
        await until(() => performance.now() - readAt > 6000, 10000, 'six seconds');
        const stopAsked = performance.now();
        const stopped = await capture.stop();
        const stopMs = performance.now() - stopAsked;
        const queuedAtStop = capture.queuedSamples;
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
        for (let i = 1; i < dropped.length; i += 1) {
          assert.ok(dropped[i].from >= dropped[i - 1].to, 'the reported spans do not overlap');
        }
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

// Whether a process is still running: gone, or ended and waiting to be reaped (a zombie,
// which holds no audio, memory or connection) counts as ended.
function running(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1][0] !== 'Z';
  } catch {
    return false;
  }
}

// Every tap a capture ran, by pid, from its `starting` events.
function tapPids(capture) {
  const pids = [];
  capture.on('starting', ({ pid }) => pids.push(pid));
  return pids;
}

test('pulseaudio: every way a reader or a host lets go ends the tap', { timeout: kTestTimeoutMs }, async () => {
  await withServer('pulseaudio', async (server) => {
    const ways = [
      { name: 'break out of for await over chunks()', why: 'requested',
        read: async (capture) => { for await (const chunk of capture.chunks()) if (chunk.index > 16000) break; } },
      { name: 'break out of for await over pcm', why: 'requested',
        read: async (capture) => { for await (const bytes of capture.pcm) if (bytes.length > 0) break; } },
      { name: 'pcm.destroy()', why: 'requested',
        read: async (capture) => {
          capture.pcm.resume();
          await sleep(500);
          capture.pcm.destroy();
          await new Promise((resolve) => capture.pcm.once('close', resolve));
        } },
      { name: 'a pipeline into an async consumer that throws', why: 'requested',
        read: async (capture) => {
          await assert.rejects(pipeline(capture.pcm, async (source) => {
            for await (const bytes of source) if (bytes.length > 0) throw new Error('recogniser gone');
          }), { message: 'recogniser gone' });
        } },
      // Node's pipeline() settles on its destination Writable's 'error' alone, before the
      // source it destroys has closed: the tap ends just after (README).
      { name: 'a pipeline into /dev/full', why: 'requested', settlesBeforeTheTap: true,
        read: async (capture) => {
          await assert.rejects(pipeline(capture.pcm, fs.createWriteStream('/dev/full')), { code: 'ENOSPC' });
        } },
      { name: 'the abort signal', why: 'aborted', abort: true,
        read: async (capture, controller) => {
          setTimeout(() => controller.abort(), 500);
          await assert.rejects((async () => { for await (const chunk of capture.chunks()) assert.ok(chunk); })(),
            { name: 'AbortError', code: 'ABORT_ERR' });
        } },
    ];
    // One reader: a second is refused at once with its code, and the first still reads to
    // the end once the capture is stopped.
    const capture = new TapCapture({ tapPath, env: server.clientEnv });
    const reader = capture.chunks();
    assert.throws(() => capture.chunks(), { code: 'TAP_READER_TAKEN' });
    assert.throws(() => capture.pcm, { code: 'TAP_READER_TAKEN' });
    await capture.start();
    await assert.rejects(capture.start(), { code: 'TAP_ALREADY_STARTED' });
    let samples = 0;
    for await (const chunk of reader) {
      samples += chunk.samples.length;
      if (samples >= 16000 && capture.state === 'capturing') capture.stop();
    }
    assert.equal((await capture.ended).why, 'requested');
    console.log(`[ case ] a second reader: TAP_READER_TAKEN at once; the first read ${samples} samples to the end`);

    for (const way of ways) {
      const controller = new AbortController();
      const capture = new TapCapture({ tapPath, env: server.clientEnv, ...(way.abort && { signal: controller.signal }) });
      const pids = tapPids(capture);
      await capture.start();
      await way.read(capture, controller);
      const settledAs = capture.state;
      if (!way.settlesBeforeTheTap) assert.equal(settledAs, 'stopped', `${way.name}: settled once the tap ended`);
      const stopped = await capture.ended;
      assert.equal(stopped.why, way.why, way.name);
      assert.equal(pids.length, 1, way.name);
      assert.ok(!running(pids[0]), `${way.name}: the tap ${pids[0]} has ended`);
      console.log(`[ case ] ${way.name}: the reader's end settled with the capture ${settledAs}; stopped ` +
        `${stopped.why} (status ${stopped.status}, signal ${stopped.signal}); tap ${pids[0]} ended`);
    }

    // A worker thread terminated while it captures: no code of the worker runs any more; the
    // tap ends at its next write into the pipe nobody reads.
    const worker = new Worker(`
      const { parentPort, workerData } = require('worker_threads');
      const { TapCapture } = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
      const capture = new TapCapture({ tapPath: workerData.tapPath, env: workerData.env });
      capture.on('capturing', () => parentPort.postMessage(capture.pid));
      capture.start();
      (async () => { for await (const chunk of capture.chunks()) if (!chunk) break; })();
    `, { eval: true, workerData: { tapPath, env: server.clientEnv } });
    const [pid] = await new Promise((resolve, reject) => {
      worker.once('message', (message) => resolve([message]));
      worker.once('error', reject);
    });
    assert.ok(running(pid), 'the worker\'s tap runs');
    await worker.terminate();
    await until(() => !running(pid), 10000, `the terminated worker's tap ${pid} to end`);
    console.log(`[ case ] worker.terminate(): tap ${pid} ended (${fs.existsSync(`/proc/${pid}`)
      ? 'a zombie: its thread is gone, so Node never reaps it' : 'gone'})`);
  });
});

test('pulseaudio: a consumer that stalls 4 s over a 1 s queue gets one dropped span', { timeout: kTestTimeoutMs },
  async () => {
    await withServer('pulseaudio', async (server) => {
      const capture = new TapCapture({ tapPath, env: server.clientEnv, maxQueuedSeconds: 1 });
      const dropped = [];
      capture.on('dropped', (span) => dropped.push(span));
      let stopped = 0;
      capture.on('stopped', () => { stopped += 1; });
      await capture.start();
      const reader = capture.chunks();
      await sleep(4000);
      let silence = 0;
      for await (const chunk of reader) {
        if (chunk.silence === 'dropped') silence += chunk.samples.length;
        else if (silence > 0) break;
      }
      await capture.ended;
      await sleep(100);
      assert.equal(dropped.length, 1, 'one span, one event');
      assert.equal(dropped[0].to - dropped[0].from, silence);
      assert.equal(dropped[0].to - dropped[0].from, capture.droppedSamples);
      assert.ok(silence > 2 * 16000, `${silence} samples dropped`);
      assert.equal(stopped, 1);
      console.log(`[ case ] 4 s stall, 1 s queue: ${dropped.length} dropped event for ` +
        `${(silence / 16000).toFixed(2)} s; ${stopped} stopped event`);
    });
  });

test('pulseaudio: a server gone for good fails the pipeline with the capture\'s error', { timeout: kTestTimeoutMs },
  async () => {
    await withServer('pulseaudio', async (server) => {
      const capture = new TapCapture({ tapPath, env: server.clientEnv, restart: { backoffMs: [200, 200, 200, 200] } });
      const pids = tapPids(capture);
      await capture.start();
      let bytes = 0;
      const sink = new Writable({ write(chunk, encoding, done) { bytes += chunk.length; done(); } });
      const piped = pipeline(capture.pcm, sink);
      await until(() => bytes > 32000, 10000, 'a second of audio');
      await server.kill();
      await assert.rejects(piped, (error) => error instanceof Error && error.code === 'TAP_GAVE_UP' &&
        error.why === 'gave-up' && /^ERR start capture: /.test(error.error));
      const stopped = await capture.ended;
      assert.equal(pids.length, 5, 'the first run and four restarts');
      assert.ok(pids.every((pid) => !running(pid)));
      console.log(`[ case ] server killed for good: pipeline rejected ${stopped.why} after ${pids.length - 1} restarts; ` +
        `last: ${stopped.error}; taps ${pids.join(' ')} ended`);
    });
  });

test('a tap whose sound-server library cannot be loaded fails at once, with the loader\'s words',
  { timeout: kTestTimeoutMs }, async () => {
    // An empty libpulse.so.0 first on the library path: the loader refuses it (status 127)
    // before the tap runs a line of its own. No server is needed.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-unloadable-'));
    try {
      fs.writeFileSync(path.join(dir, 'libpulse.so.0'), '');
      const capture = new TapCapture({ tapPath, env: { ...process.env, LD_LIBRARY_PATH: dir } });
      const pids = tapPids(capture);
      const restarts = [];
      capture.on('restarting', (info) => restarts.push(info));
      const began = performance.now();
      const error = await capture.start().catch((e) => e);
      const ms = performance.now() - began;
      assert.equal(error.code, 'TAP_FAILED_TO_RUN');
      assert.equal(error.why, 'failed-to-run');
      assert.equal(error.status, 127);
      assert.match(error.error, /libpulse\.so\.0/);
      assert.ok(error.message.includes(error.error), 'the message says what the loader said');
      assert.deepEqual(restarts, [], 'not restarted: it would fail the same way');
      assert.ok(pids.length === 1 && !running(pids[0]));
      assert.deepEqual(await capture.ended, { why: 'failed-to-run', status: 127, signal: null, error: error.error, hint: null });
      console.log(`[ case ] unloadable libpulse.so.0: ${error.code} in ${ms.toFixed(0)} ms, one start, ` +
        `status ${error.status}: ${error.error}`);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

test('a binary that crashes at its start is reported as a crash, at once', { timeout: kTestTimeoutMs }, async () => {
  // The first 64 KiB of the real tap: the loader maps it and it dies of SIGSEGV.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-crashing-'));
  try {
    const broken = path.join(dir, 'tolvane-audio-tap');
    fs.writeFileSync(broken, fs.readFileSync(tapPath).subarray(0, 65536), { mode: 0o755 });
    const capture = new TapCapture({ tapPath: broken });
    const pids = tapPids(capture);
    const restarts = [];
    capture.on('restarting', (info) => restarts.push(info));
    const began = performance.now();
    await assert.rejects(capture.start(), (error) => error.code === 'TAP_CRASHED' && error.why === 'crashed' &&
      error.signal === 'SIGSEGV' && /crashed \(SIGSEGV\)/.test(error.message));
    assert.deepEqual(restarts, [], 'not restarted: it would crash the same way');
    assert.ok(pids.length === 1 && !running(pids[0]));
    console.log(`[ case ] truncated binary: ${capture.state}, crashed (SIGSEGV) reported in ` +
      `${(performance.now() - began).toFixed(0)} ms, no restart`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
