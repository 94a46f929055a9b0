'use strict';
// The capture's handling of the tap's process, with a scripted stand-in for the tap: a real
// child process that speaks the protocol as each run of the script says. (The real tap on
// real servers: test/servers/.)
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');

const { once } = require('events');
const { execFile } = require('child_process');
const { Writable } = require('stream');
const { pipeline } = require('stream/promises');

const { TapCapture, findTapBinary, packagedTapPath, isCaptureError } = require('../..');

// An executable that plays run N's part from `runs` (a list, one per start) and counts its
// runs in a file beside it, and its pid in `pids`. A run: { lines before, samples (count,
// each = value), pcmFirst, oddSplit, exit (status) | signal | stay (until SIGTERM) }.
function scriptedTap(runs) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-scripted-'));
  const file = path.join(dir, 'tap');
  fs.writeFileSync(file, `#!${process.execPath}
const fs = require('fs');
const runs = ${JSON.stringify(runs)};
const countFile = ${JSON.stringify(path.join(dir, 'count'))};
const n = fs.existsSync(countFile) ? Number(fs.readFileSync(countFile, 'utf8')) : 0;
fs.writeFileSync(countFile, String(n + 1));
fs.appendFileSync(${JSON.stringify(path.join(dir, 'pids'))}, process.pid + '\\n');
const run = runs[Math.min(n, runs.length - 1)];
// Before the first line: a SIGTERM that follows CAPTURING at once ends it as the tap does.
if (run.stay) process.on('SIGTERM', () => process.exit(0));
const pcm = Buffer.alloc((run.samples || 0) * 2);
for (let i = 0; i < (run.samples || 0); i += 1) pcm.writeInt16LE(run.value || 0, i * 2);
const writePcm = () => {
  if (run.oddSplit && pcm.length > 2) { fs.writeSync(1, pcm.subarray(0, 3)); fs.writeSync(1, pcm.subarray(3)); }
  else if (pcm.length) fs.writeSync(1, pcm);
};
if (run.pcmFirst) writePcm();
for (const line of run.lines || []) fs.writeSync(2, line + '\\n');
if (!run.pcmFirst) writePcm();
for (const line of run.after || []) fs.writeSync(2, line + '\\n');
if (run.signal) process.kill(process.pid, run.signal);
else if (run.stay) setInterval(() => {}, 1000);
else process.exit(run.exit);
`, { mode: 0o755 });
  const pids = () => (fs.existsSync(path.join(dir, 'pids'))
    ? fs.readFileSync(path.join(dir, 'pids'), 'utf8').trim().split('\n').map(Number) : []);
  // A test that failed may leave a run behind: it goes with the script.
  const cleanup = () => {
    for (const pid of pids()) {
      try {
        // Only if that pid is still this script's (not a later process given the same id).
        if (fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(file)) process.kill(pid, 'SIGKILL');
      } catch { /* ended */ }
    }
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return { file, pids, cleanup };
}

// Whether a process has ended: gone, or a zombie its parent has not reaped (a host that
// exited leaves its tap to init).
function ended(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1][0] === 'Z';
  } catch {
    return true;
  }
}

// Whether a process of ours is still there (or unreaped): signal 0 reaches it.
function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code !== 'ESRCH';
  }
}

const kFast = { backoffMs: [20, 20, 20, 20], healthyRunMs: 30000 };

// Runs a capture to its end (or until `until` says stop), reading every chunk.
async function captureAll(tap, { until = () => false } = {}) {
  const capture = new TapCapture({ tapPath: tap.file, restart: kFast });
  const events = [];
  for (const name of ['capturing', 'ready', 'restarting', 'gap', 'stopped']) {
    capture.on(name, (info) => events.push([name, info, performance.now()]));
  }
  // Resolved in the same turn as the first audio arrives: with CAPTURING, the two moments
  // the first run may start at (audio and status lines come through separate pipes).
  capture.firstAudio.then(() => events.push(['firstAudio', null, performance.now()]), () => {});
  const chunks = [];
  const started = capture.start().catch((error) => error);
  let readError = null;
  try {
    for await (const chunk of capture.chunks()) {
      chunks.push(chunk);
      if (until(chunks, events)) await capture.stop();
    }
  } catch (error) {
    readError = error;
  }
  return { capture, events, chunks, started: await started, stopped: await capture.ended, readError };
}

test('a run that breaks is restarted, and the time between is silence on one timeline', async () => {
  const tap = scriptedTap([
    // 10 ms of audio: less than the two back-offs alone (40 ms), so a gap must follow.
    { lines: ['CAPTURING', 'READY in=48000.0Hz/2ch \u2192 out=16000Hz/1ch/s16le'], samples: 160, value: 7, oddSplit: true,
      exit: 11 },
    { lines: ['ERR start capture: Connection refused'], exit: 2 },  // the server is still coming back
    { lines: ['CAPTURING'], samples: 800, value: 9, stay: true },
  ]);
  try {
    const { events, chunks, stopped } = await captureAll(tap, {
      until: (got) => got.some((c) => c.samples[0] === 9),
    });
    const names = events.map(([name]) => name).filter((name) => name !== 'firstAudio');
    assert.deepEqual(names, ['capturing', 'ready', 'restarting', 'restarting', 'gap', 'capturing', 'stopped']);
    assert.deepEqual(events.filter(([n]) => n === 'restarting').map(([, i]) => [i.attempt, i.reason, i.error]),
      [[1, 'status 11', null], [2, 'status 2', 'ERR start capture: Connection refused']]);
    assert.equal(stopped.why, 'requested');
    // One timeline: every index once, the first run's audio, silence for the restart, the
    // second run's audio.
    let next = 0;
    for (const chunk of chunks) {
      assert.equal(chunk.index, next);
      next += chunk.samples.length;
    }
    const kinds = chunks.map((c) => (c.silence ? c.silence : c.samples[0]));
    assert.deepEqual([...new Set(kinds)], [7, 'restart', 9]);
    // The second run's first sample sits where the monotonic clock puts it: the time
    // between the two runs' starts, to the millisecond. A run starts at its CAPTURING or its
    // first audio, whichever comes first: the first run's is the earlier of the two events,
    // the later run's is when the gap is put in.
    const [, gap, second] = events.find(([n]) => n === 'gap');
    const at = (name) => events.find(([n]) => n === name)[2];
    const first = Math.min(at('capturing'), at('firstAudio'));
    assert.equal(gap.from, 160);
    assert.ok(Math.abs(gap.to - (second - first) * 16) <= 16, `${gap.to} against ${(second - first) * 16}`);
    assert.ok(chunks.every((c) => c.samples.every((s) => s === 0) === (c.silence !== null)));
    assert.ok(chunks[1].time > chunks[0].time);
  } finally {
    tap.cleanup();
  }
});

const kUserStopped = 'ERR stream stopped: The user stopped the stream. (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3817)';
const kLoaderFailed = '/opt/app/tolvane-audio-tap: error while loading shared libraries: libpulse.so.0: file too short';

test('how each end of the tap ends the capture', async () => {
  const cases = [
    { name: 'the user stopped sharing: one start, never restarted',
      runs: [{ lines: ['CAPTURING'], samples: 160, exit: 11, after: [kUserStopped] }],
      why: 'user-stopped', code: 'TAP_USER_STOPPED', status: 11, error: kUserStopped, starts: 1,
      message: /user stopped the sharing/ },
    { name: 'the user stopped sharing while the tap was coming back',
      runs: [{ lines: ['CAPTURING', 'ERR stream stopped: Connection terminated'], exit: 11 },
        { lines: ['CAPTURING', kUserStopped], exit: 11 }],
      why: 'user-stopped', code: 'TAP_USER_STOPPED', restarts: 1, starts: 2, error: kUserStopped },
    { name: 'a library the loader cannot load: fails at once with the loader\'s words',
      runs: [{ lines: [kLoaderFailed], exit: 127 }], why: 'failed-to-run', code: 'TAP_FAILED_TO_RUN', status: 127,
      error: kLoaderFailed, starts: 1, startFails: true, message: /could not run \(status 127\): .*libpulse\.so\.0/ },
    { name: 'a wrapper that exits 1, saying two lines', runs: [{ lines: ['wrapper: no such file', 'try again'], exit: 1 }],
      why: 'failed-to-run', code: 'TAP_FAILED_TO_RUN', status: 1, error: 'wrapper: no such file\ntry again', starts: 1,
      startFails: true },
    { name: 'not executable, saying nothing', runs: [{ exit: 126 }], why: 'failed-to-run', code: 'TAP_FAILED_TO_RUN',
      status: 126, error: null, starts: 1, startFails: true },
    { name: 'a run that says 4 KiB and more: its last 4096 characters kept',
      runs: [{ lines: Array.from({ length: 400 }, (_, i) => `line ${String(i).padStart(4, '0')} ${'x'.repeat(20)}`), exit: 1 }],
      why: 'failed-to-run', code: 'TAP_FAILED_TO_RUN', status: 1, starts: 1, startFails: true,
      check: (stopped) => {
        assert.equal(stopped.error.length, 4096, 'the cut, less its last line feed, and a mark of the cut');
        assert.ok(stopped.error.startsWith('\u2026') && stopped.error.endsWith(`line 0399 ${'x'.repeat(20)}`));
      } },
    { name: 'no permission', runs: [{ lines: ['ERR no screen-recording permission', 'HINT 请允许'], exit: 10 }],
      why: 'permission', code: 'TAP_PERMISSION', hint: '请允许', startFails: true },
    { name: 'first start fails', runs: [{ lines: ['ERR start capture: '], exit: 2 }], why: 'start-failed',
      code: 'TAP_START_FAILED', error: 'ERR start capture: ', startFails: true },
    { name: 'no device', runs: [{ lines: ['ERR no display available'], exit: 3 }], why: 'no-device',
      code: 'TAP_NO_DEVICE', startFails: true },
    { name: 'stdout refused', runs: [{ lines: ['CAPTURING', 'ERR stream stopped: standard output: Broken pipe'], exit: 11 }],
      why: 'stdout-failed', code: 'TAP_STDOUT_FAILED', error: 'ERR stream stopped: standard output: Broken pipe' },
    { name: 'killed again and again', runs: [{ lines: ['CAPTURING'], samples: 10, signal: 'SIGKILL' }], why: 'gave-up',
      code: 'TAP_GAVE_UP', restarts: 4, signal: 'SIGKILL' },
    { name: 'an exit 0 nobody asked for, then no permission',
      runs: [{ lines: ['CAPTURING'], exit: 0 }, { lines: ['ERR no screen-recording permission', 'HINT h'], exit: 10 }],
      why: 'permission', code: 'TAP_PERMISSION', hint: 'h', restarts: 1 },
    { name: 'a crash before the first CAPTURING: reported at once, not retried',
      runs: [{ lines: ['READY in=48000.0Hz/2ch \u2192 out=16000Hz/1ch/s16le'], signal: 'SIGSEGV' }], why: 'crashed',
      code: 'TAP_CRASHED', signal: 'SIGSEGV', startFails: true, message: /crashed \(SIGSEGV\)/ },
    { name: 'crashing while capturing, again and again: restarted by the rules, then reported as a crash',
      runs: [{ lines: ['CAPTURING'], samples: 10, signal: 'SIGABRT' }], why: 'crashed', code: 'TAP_CRASHED',
      signal: 'SIGABRT', restarts: 4, restartReason: 'crashed (SIGABRT)' },
    { name: 'a crash during a restart counts as a try',
      runs: [{ lines: ['CAPTURING'], exit: 11 }, { signal: 'SIGSEGV' }, { lines: ['CAPTURING'], stay: true }],
      why: 'requested', restarts: 2, stopAtRun: 2 },
  ];
  for (const c of cases) {
    const tap = scriptedTap(c.runs);
    try {
      const until = (got, events) => events.filter(([n]) => n === 'capturing').length === c.stopAtRun;
      const { events, started, stopped, readError } = await captureAll(tap, { until });
      assert.equal(stopped.why, c.why, c.name);
      assert.equal(stopped.signal, c.signal ?? null, c.name);
      if (c.status !== undefined) assert.equal(stopped.status, c.status, c.name);
      if (c.starts !== undefined) assert.equal(tap.pids().length, c.starts, `${c.name}: started ${c.starts} times`);
      if (c.check) c.check(stopped);
      if (c.hint) assert.equal(stopped.hint, c.hint, c.name);
      if (c.error !== undefined) assert.equal(stopped.error, c.error, c.name);
      const restarts = events.filter(([n]) => n === 'restarting').map(([, info]) => info);
      assert.equal(restarts.length, c.restarts || 0, c.name);
      if (c.restartReason) assert.ok(restarts.every((r) => r.reason === c.restartReason && r.crashed), c.name);
      assert.equal(started instanceof Error, Boolean(c.startFails), c.name);
      if (c.startFails) assert.equal(started.why, c.why, c.name);
      // A capture that failed makes the reader throw its error; one stopped on request ends it.
      if (c.why === 'requested') {
        assert.equal(readError, null, c.name);
      } else {
        assert.ok(readError instanceof Error, c.name);
        assert.equal(readError.code, c.code, c.name);
        assert.equal(readError.why, c.why, c.name);
        if (c.message) assert.match(readError.message, c.message, c.name);
        if (c.startFails) assert.equal(started.code, c.code, c.name);
      }
      assert.ok(tap.pids().every((pid) => !alive(pid)), `${c.name}: no tap left`);
    } finally {
      tap.cleanup();
    }
  }
});

test('every error has its code: a second start, a start after stop, a missing executable, a wrong option', async () => {
  const tap = scriptedTap([{ lines: ['CAPTURING'], stay: true }]);
  try {
    const capture = new TapCapture({ tapPath: tap.file });
    await capture.start();
    assert.equal(capture.pid, tap.pids()[0], 'pid is the running tap\'s');
    await assert.rejects(capture.start(), { code: 'TAP_ALREADY_STARTED', message: /started already/ });
    assert.equal((await capture.stop()).why, 'requested');
    assert.equal(capture.pid, null);
    // Stopped before it started: one `stopped`, and a start after it is refused.
    const never = new TapCapture({ tapPath: tap.file });
    let stoppedEvents = 0;
    never.on('stopped', () => { stoppedEvents += 1; });
    await never.stop();
    await assert.rejects(never.start(), { code: 'TAP_ALREADY_STARTED', message: /over/ });
    await assert.rejects(never.firstAudio, { code: 'TAP_STOPPED' });
    assert.equal(stoppedEvents, 1);
    // Stopped while starting: start() rejects with TAP_STOPPED.
    const early = new TapCapture({ tapPath: tap.file });
    const starting = early.start();
    early.stop();
    await assert.rejects(starting, { code: 'TAP_STOPPED', why: 'requested' });
  } finally {
    tap.cleanup();
  }
  const missing = new TapCapture({ tapPath: '/nonexistent/tolvane-audio-tap' });
  await assert.rejects(missing.start(), (error) => error.code === 'TAP_BINARY_MISSING' && error.why === 'cannot-start' &&
    /cannot be run/.test(error.message) && error.cause.code === 'ENOENT');
  await assert.rejects(missing.firstAudio, { code: 'TAP_BINARY_MISSING' });
  // With no tapPath, the package's own for this platform: not there in the repository
  // unless scripts/pack-node-binaries.sh put it there.
  if (fs.existsSync(packagedTapPath())) {
    assert.equal(await findTapBinary(), packagedTapPath());
  } else {
    await assert.rejects(findTapBinary(), (error) =>
      error.code === 'TAP_BINARY_MISSING' && error.why === 'cannot-start' && error.error === error.message &&
      error.message.includes(`${process.platform}-${process.arch}`) && error.message.includes('tapPath') &&
      error.cause instanceof Error);
  }
  const wrong = [
    [{ maxQueuedSeconds: 0 }, RangeError, /maxQueuedSeconds.*above 0 \(got 0\)/],
    [{ maxQueuedSeconds: Number.NaN }, RangeError, /maxQueuedSeconds/],
    [{ highWaterMarkBytes: -1 }, RangeError, /highWaterMarkBytes/],
    [{ restart: { backoffMs: 1000 } }, TypeError, /restart/],
    [{ signal: {} }, TypeError, /AbortSignal/],
    [{ tapPath: 7 }, TypeError, /tapPath/],
    // A misspelt option would leave its default in place without a word: refused.
    [{ maxQueuedSecs: 1 }, TypeError, /unknown option maxQueuedSecs \(the options are tapPath, .*maxQueuedSeconds/],
    [{ tapPath: '/x', clock: {} }, TypeError, /unknown option clock/],
    [{ restart: { backoffMs: [1], healthyRunSecs: 3 } }, TypeError, /unknown restart option healthyRunSecs/],
  ];
  for (const [options, ErrorClass, message] of wrong) {
    assert.throws(() => new TapCapture(options), (error) => error instanceof ErrorClass &&
      error.code === 'TAP_INVALID_OPTION' && message.test(error.message), JSON.stringify(options));
  }
  // 0 where 0 makes sense is kept, not taken for "the default".
  const unbuffered = new TapCapture({ tapPath: '/x', highWaterMarkBytes: 0 });
  assert.equal(unbuffered.pcm.readableHighWaterMark, 0);
  // The read-only members stay so.
  assert.throws(() => { 'use strict'; unbuffered.state = 'capturing'; }, TypeError);
  assert.throws(() => { unbuffered.droppedSamples = 5; }, TypeError);
  assert.throws(() => { unbuffered.ended = null; }, TypeError);
  assert.deepEqual(Object.keys(unbuffered).filter((k) => !k.startsWith('_')), ['firstAudio', 'ended']);
});

// The `code` of an ended capture's error by its `why`, as index.d.ts's CaptureEndedCodes says.
const kCodeOfWhy = {
  'requested': 'TAP_STOPPED', 'aborted': 'ABORT_ERR', 'permission': 'TAP_PERMISSION', 'start-failed': 'TAP_START_FAILED',
  'no-device': 'TAP_NO_DEVICE', 'stdout-failed': 'TAP_STDOUT_FAILED', 'user-stopped': 'TAP_USER_STOPPED',
  'failed-to-run': 'TAP_FAILED_TO_RUN', 'gave-up': 'TAP_GAVE_UP', 'crashed': 'TAP_CRASHED',
  'cannot-start': 'TAP_BINARY_MISSING',
};
const kStoppedFields = ['why', 'status', 'signal', 'error', 'hint'];

test('every error is known by isCaptureError, with the fields its code promises', async () => {
  const errors = [];
  const tap = scriptedTap([{ lines: ['CAPTURING'], stay: true }]);
  try {
    // Misuse: no capture ended, so no `why` and the rest.
    const capture = new TapCapture({ tapPath: tap.file });
    capture.chunks();
    errors.push(await (async () => { try { capture.chunks(); } catch (error) { return error; } })());
    await capture.start();
    errors.push(await capture.start().catch((error) => error));
    await capture.stop();
    errors.push(await capture.start().catch((error) => error));
    errors.push((() => { try { return new TapCapture({ maxQueuedSecs: 1 }); } catch (error) { return error; } })());
    // Ends: stopped before the start came, aborted, no executable (from start() and from
    // findTapBinary), and taps that end in each of these ways.
    const early = new TapCapture({ tapPath: tap.file });
    const starting = early.start();
    early.stop();
    errors.push(await starting.catch((error) => error));
    errors.push(await new TapCapture({ tapPath: tap.file, signal: AbortSignal.abort() }).start().catch((error) => error));
    errors.push(await new TapCapture({ tapPath: '/nonexistent/tap' }).start().catch((error) => error));
    errors.push(await findTapBinary('/nonexistent/tap').catch((error) => error));
  } finally {
    tap.cleanup();
  }
  const ends = [
    [{ lines: ['ERR no screen-recording permission', 'HINT h'], exit: 10 }],
    [{ lines: ['ERR start capture: x'], exit: 2 }],
    [{ lines: ['ERR no display available'], exit: 3 }],
    [{ lines: ['CAPTURING', 'ERR stream stopped: standard output: Broken pipe'], exit: 11 }],
    [{ lines: ['CAPTURING', kUserStopped], exit: 11 }],
    [{ lines: [kLoaderFailed], exit: 127 }],
    [{ lines: ['CAPTURING'], exit: 11 }],
    [{ signal: 'SIGSEGV' }],
  ];
  for (const runs of ends) {
    const ending = scriptedTap(runs);
    try {
      errors.push((await captureAll(ending)).readError);
    } finally {
      ending.cleanup();
    }
  }
  const seen = new Set();
  for (const error of errors) {
    assert.ok(error instanceof Error && isCaptureError(error), String(error));
    seen.add(error.code);
    if (['TAP_ALREADY_STARTED', 'TAP_READER_TAKEN', 'TAP_INVALID_OPTION'].includes(error.code)) {
      assert.deepEqual(kStoppedFields.filter((field) => field in error), [], `${error.code}: no end, no why`);
    } else {
      assert.deepEqual(kStoppedFields.filter((field) => !(field in error)), [], `${error.code}: how it ended`);
      assert.equal(kCodeOfWhy[error.why], error.code, `${error.code} is the code of ${error.why}`);
    }
  }
  assert.deepEqual([...seen].sort(), [...Object.values(kCodeOfWhy), 'TAP_ALREADY_STARTED', 'TAP_READER_TAKEN',
    'TAP_INVALID_OPTION'].sort(), 'every code was made');
  // Not ours: Node's own AbortError (the same code), a plain object, an error with our code.
  const nodeAbort = await once(new (require('events').EventEmitter)(), 'x', { signal: AbortSignal.abort() })
    .catch((error) => error);
  assert.equal(nodeAbort.code, 'ABORT_ERR');
  for (const other of [nodeAbort, { code: 'TAP_STOPPED', why: 'requested' }, Object.assign(new Error(), { code: 'TAP_GAVE_UP' }),
    null, undefined, 'TAP_STOPPED']) {
    assert.equal(isCaptureError(other), false, String(other));
  }
});

test('the byte stream carries the same timeline, then the failure: a pipeline rejects with it', async () => {
  // Audio may come before CAPTURING: it is the run's from its first sample.
  const tap = scriptedTap([{ pcmFirst: true, lines: ['CAPTURING'], samples: 3201, value: -3, oddSplit: true, exit: 11 },
    { lines: ['ERR start capture: Connection refused'], exit: 2 }]);
  try {
    const capture = new TapCapture({ tapPath: tap.file, restart: { backoffMs: [20], healthyRunMs: 30000 } });
    const bytes = [];
    const sink = new Writable({ write(chunk, encoding, done) { bytes.push(chunk); done(); } });
    const piped = pipeline(capture.pcm, sink);
    await capture.start();
    await assert.rejects(piped, (error) => error.code === 'TAP_GAVE_UP' && error.why === 'gave-up' &&
      error.error === 'ERR start capture: Connection refused');
    const all = Buffer.concat(bytes);
    assert.equal((await capture.ended).why, 'gave-up');
    assert.equal(all.length, 3201 * 2, 'everything captured reached the pipeline before the error');
    assert.equal(all.readInt16LE(0), -3);
    assert.equal(all.readInt16LE(3200 * 2), -3, 'the sample split across two writes is whole');
  } finally {
    tap.cleanup();
  }
});

test('one reader per capture: a second is refused at once, and the first still ends', async () => {
  const tap = scriptedTap([{ lines: ['CAPTURING'], samples: 320, stay: true }]);
  try {
    const orders = [['chunks', 'chunks'], ['chunks', 'pcm'], ['pcm', 'chunks']];
    for (const [first, second] of orders) {
      const capture = new TapCapture({ tapPath: tap.file });
      const read = (how) => (how === 'pcm' ? capture.pcm : capture.chunks());
      const reader = read(first);
      assert.throws(() => read(second), { code: 'TAP_READER_TAKEN' }, `${first} then ${second}`);
      if (first === 'pcm') assert.equal(capture.pcm, reader, 'pcm is one stream');
      await capture.start();
      let got = 0;
      for await (const chunk of reader) {
        got += first === 'pcm' ? chunk.length / 2 : chunk.samples.length;
        if (got >= 320) setImmediate(() => capture.stop());
      }
      assert.equal(got, 320, `${first}: read to its end after stop()`);
    }
  } finally {
    tap.cleanup();
  }
});

test('the reader\'s own end stops the capture and ends the tap', async () => {
  // `settled`: when the reader's end has settled, the tap has ended (the capture is
  // `stopped`). Not so for a pipeline whose destination Writable fails: Node's pipeline()
  // settles on the destination's 'error' alone, before the source it destroys has closed,
  // and no source can hold it back (the README says to wait for `ended` there).
  const failingWritable = (objectMode) => new Writable({ objectMode, write(chunk, encoding, done) {
    done(Object.assign(new Error('disk full'), { code: 'ENOSPC' }));
  } });
  const failingConsumer = async (source) => {
    for await (const chunk of source) if (chunk) throw Object.assign(new Error('recogniser gone'), { code: 'EPIPE' });
  };
  const ways = [
    { name: 'break out of for await over chunks()', why: 'requested',
      read: async (capture) => { for await (const chunk of capture.chunks()) if (chunk) break; } },
    { name: 'break out of for await over pcm', why: 'requested',
      read: async (capture) => { for await (const bytes of capture.pcm) if (bytes) break; } },
    { name: 'pcm.destroy()', why: 'requested',
      read: async (capture) => { await once(capture.pcm, 'data'); capture.pcm.destroy(); await once(capture.pcm, 'close'); } },
    { name: 'a pipeline whose destination fails', why: 'requested', settlesBeforeTheTap: true,
      read: async (capture) => {
        await assert.rejects(pipeline(capture.pcm, failingWritable(false)), { code: 'ENOSPC' });
      } },
    { name: 'a pipeline of chunks() whose destination fails', why: 'requested', settlesBeforeTheTap: true,
      read: async (capture) => {
        await assert.rejects(pipeline(capture.chunks(), failingWritable(true)), { code: 'ENOSPC' });
      } },
    { name: 'a pipeline of pcm into an async consumer that throws', why: 'requested',
      read: async (capture) => { await assert.rejects(pipeline(capture.pcm, failingConsumer), { code: 'EPIPE' }); } },
    { name: 'a pipeline of chunks() into an async consumer that throws', why: 'requested',
      read: async (capture) => { await assert.rejects(pipeline(capture.chunks(), failingConsumer), { code: 'EPIPE' }); } },
    { name: 'a throw out of for await over pcm', why: 'requested',
      read: async (capture) => {
        await assert.rejects((async () => { for await (const bytes of capture.pcm) if (bytes) throw new Error('host'); })(),
          { message: 'host' });
      } },
    { name: 'the abort signal, while reading chunks', why: 'aborted', abort: true,
      read: async (capture, controller) => {
        await assert.rejects((async () => {
          for await (const chunk of capture.chunks()) if (chunk) controller.abort(new Error('meeting over'));
        })(), (error) => error.name === 'AbortError' && error.code === 'ABORT_ERR' && error.cause.message === 'meeting over');
      } },
    { name: 'the abort signal, while piping', why: 'aborted', abort: true,
      read: async (capture, controller) => {
        capture.once('capturing', () => setImmediate(() => controller.abort()));
        await assert.rejects(pipeline(capture.pcm, new Writable({ write(c, e, done) { done(); } })), { code: 'ABORT_ERR' });
      } },
  ];
  for (const way of ways) {
    const tap = scriptedTap([{ lines: ['CAPTURING'], samples: 3200, stay: true }]);
    try {
      const controller = new AbortController();
      const capture = new TapCapture({ tapPath: tap.file, ...(way.abort && { signal: controller.signal }) });
      const started = capture.start().catch((error) => error);
      await way.read(capture, controller);
      if (!way.settlesBeforeTheTap) assert.equal(capture.state, 'stopped', `${way.name}: settled once the tap ended`);
      const stopped = await capture.ended;
      assert.equal(stopped.why, way.why, way.name);
      assert.equal(capture.state, 'stopped', way.name);
      const [pid] = tap.pids();
      assert.ok(pid > 0 && !alive(pid), `${way.name}: the tap (${pid}) has ended and was reaped`);
      await started;
    } finally {
      tap.cleanup();
    }
  }
});

test('an aborted signal: start() rejects at once and nothing runs', async () => {
  const tap = scriptedTap([{ lines: ['CAPTURING'], stay: true }]);
  try {
    const capture = new TapCapture({ tapPath: tap.file, signal: AbortSignal.abort() });
    const events = [];
    capture.on('stopped', (info) => events.push(info.why));
    await assert.rejects(capture.start(), { name: 'AbortError', code: 'ABORT_ERR' });
    await assert.rejects((async () => { for await (const c of capture.chunks()) assert.fail(c); })(), { code: 'ABORT_ERR' });
    assert.deepEqual(events, ['aborted']);
    assert.deepEqual(tap.pids(), []);
  } finally {
    tap.cleanup();
  }
});

test('a host that breaks out of its loop exits by itself, and one that calls process.exit() ends its tap', async () => {
  // A real Node process with nothing else to do: it can only exit by itself if the capture
  // let go. The scripted tap writes nothing after its first audio, so no SIGPIPE would end it.
  const endings = [
    ['break', 'for await (const chunk of capture.chunks()) if (chunk) break; console.log(capture.state);', 'stopped'],
    ['process.exit()', 'console.log(capture.state); process.exit(0);', 'capturing'],
  ];
  for (const [name, ending, state] of endings) {
    const tap = scriptedTap([{ lines: ['CAPTURING'], samples: 320, stay: true }]);
    try {
      const host = `const { TapCapture } = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
        (async () => {
          const capture = new TapCapture({ tapPath: ${JSON.stringify(tap.file)} });
          await capture.start();
          ${ending}
        })();`;
      const { status, stdout } = await new Promise((resolve) => {
        execFile(process.execPath, ['-e', host], { timeout: 20000 }, (error, out) =>
          resolve({ status: error ? error.code ?? error.signal : 0, stdout: out }));
      });
      assert.equal(status, 0, `${name}: the host exited`);
      assert.equal(stdout.trim(), state, name);
      const [pid] = tap.pids();
      const deadline = Date.now() + 5000;
      while (ended(pid) === false && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));
      assert.ok(ended(pid), `${name}: the tap ${pid} has ended`);
    } finally {
      tap.cleanup();
    }
  }
});
