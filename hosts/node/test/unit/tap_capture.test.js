'use strict';
// The capture's handling of the tap's process, with a scripted stand-in for the tap: a real
// child process that speaks the protocol as each run of the script says. (The real tap on
// real servers: test/servers/.)
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');

const { TapCapture, findTapBinary } = require('../..');

// An executable that plays run N's part from `runs` (a list, one per start) and counts its
// runs in a file beside it. A run: { lines before, samples (count, each = value), pcmFirst,
// oddSplit, exit (status) | signal | stay (until SIGTERM) }.
function scriptedTap(runs) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-scripted-'));
  const file = path.join(dir, 'tap');
  fs.writeFileSync(file, `#!${process.execPath}
const fs = require('fs');
const runs = ${JSON.stringify(runs)};
const countFile = ${JSON.stringify(path.join(dir, 'count'))};
const n = fs.existsSync(countFile) ? Number(fs.readFileSync(countFile, 'utf8')) : 0;
fs.writeFileSync(countFile, String(n + 1));
const run = runs[Math.min(n, runs.length - 1)];
const pcm = Buffer.alloc((run.samples || 0) * 2);
for (let i = 0; i < (run.samples || 0); i += 1) pcm.writeInt16LE(run.value || 0, i * 2);
const writePcm = () => {
  if (run.oddSplit && pcm.length > 2) { fs.writeSync(1, pcm.subarray(0, 3)); fs.writeSync(1, pcm.subarray(3)); }
  else if (pcm.length) fs.writeSync(1, pcm);
};
if (run.pcmFirst) writePcm();
for (const line of run.lines || []) fs.writeSync(2, line + '\\n');
if (!run.pcmFirst) writePcm();
if (run.signal) process.kill(process.pid, run.signal);
else if (run.stay) { process.on('SIGTERM', () => process.exit(0)); setInterval(() => {}, 1000); }
else process.exit(run.exit);
`, { mode: 0o755 });
  return { file, cleanup: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

const kFast = { backoffMs: [20, 20, 20, 20], healthyRunMs: 30000 };

// Runs a capture to its end (or until `until` says stop), reading every chunk.
async function captureAll(tap, { until = () => false } = {}) {
  const capture = new TapCapture({ tapPath: tap.file, restart: kFast });
  const events = [];
  for (const name of ['capturing', 'ready', 'restarting', 'gap', 'stopped']) {
    capture.on(name, (info) => events.push([name, info, performance.now()]));
  }
  const chunks = [];
  const started = capture.start().catch((error) => error);
  for await (const chunk of capture.chunks()) {
    chunks.push(chunk);
    if (until(chunks, events)) await capture.stop();
  }
  return { capture, events, chunks, started: await started, stopped: await capture.ended };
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
    const names = events.map(([name]) => name);
    assert.deepEqual(names, ['capturing', 'ready', 'restarting', 'restarting', 'gap', 'capturing', 'stopped']);
    assert.deepEqual(events.filter(([n]) => n === 'restarting').map(([, i]) => [i.attempt, i.reason]),
      [[1, 'status 11'], [2, 'status 2']]);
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
    // between the two runs' CAPTURING, to the millisecond.
    const gap = events.find(([n]) => n === 'gap')[1];
    const [first, second] = events.filter(([n]) => n === 'capturing').map(([, , at]) => at);
    assert.equal(gap.from, 160);
    assert.ok(Math.abs(gap.to - (second - first) * 16) <= 16, `${gap.to} against ${(second - first) * 16}`);
    assert.ok(chunks.every((c) => c.samples.every((s) => s === 0) === (c.silence !== null)));
    assert.ok(chunks[1].time > chunks[0].time);
  } finally {
    tap.cleanup();
  }
});

test('how each end of the tap ends the capture', async () => {
  const cases = [
    { name: 'no permission', runs: [{ lines: ['ERR no screen-recording permission', 'HINT 请允许'], exit: 10 }],
      why: 'permission', hint: '请允许', startFails: true },
    { name: 'first start fails', runs: [{ lines: ['ERR start capture: '], exit: 2 }], why: 'start-failed',
      error: 'ERR start capture: ', startFails: true },
    { name: 'no device', runs: [{ lines: ['ERR no display available'], exit: 3 }], why: 'no-device', startFails: true },
    { name: 'stdout refused', runs: [{ lines: ['CAPTURING', 'ERR stream stopped: standard output: Broken pipe'], exit: 11 }],
      why: 'stdout-failed', error: 'ERR stream stopped: standard output: Broken pipe' },
    { name: 'killed again and again', runs: [{ lines: ['CAPTURING'], samples: 10, signal: 'SIGKILL' }], why: 'gave-up',
      restarts: 4 },
    { name: 'an exit 0 nobody asked for, then no permission',
      runs: [{ lines: ['CAPTURING'], exit: 0 }, { lines: ['ERR no screen-recording permission', 'HINT h'], exit: 10 }],
      why: 'permission', hint: 'h', restarts: 1 },
  ];
  for (const c of cases) {
    const tap = scriptedTap(c.runs);
    try {
      const { events, started, stopped } = await captureAll(tap);
      assert.equal(stopped.why, c.why, c.name);
      if (c.hint) assert.equal(stopped.hint, c.hint, c.name);
      if (c.error) assert.equal(stopped.error, c.error, c.name);
      assert.equal(events.filter(([n]) => n === 'restarting').length, c.restarts || 0, c.name);
      assert.equal(started instanceof Error, Boolean(c.startFails), c.name);
      if (c.startFails) assert.equal(started.why, c.why, c.name);
    } finally {
      tap.cleanup();
    }
  }
});

test('a capture starts once; a missing executable is a clear rejection', async () => {
  const tap = scriptedTap([{ lines: ['CAPTURING'], stay: true }]);
  try {
    const capture = new TapCapture({ tapPath: tap.file });
    await capture.start();
    await assert.rejects(capture.start(), /started already/);
    assert.equal((await capture.stop()).why, 'requested');
  } finally {
    tap.cleanup();
  }
  const missing = new TapCapture({ tapPath: '/nonexistent/tolvane-audio-tap' });
  await assert.rejects(missing.start(), (error) => error.why === 'cannot-start' && /cannot be run/.test(error.message));
  await assert.rejects(missing.firstAudio, /cannot-start/);
  // With no tapPath, the package's own for this platform: not there in the repository.
  await assert.rejects(findTapBinary(), (error) =>
    error.code === 'TAP_BINARY_MISSING' && error.message.includes(`${process.platform}-${process.arch}`) &&
    error.message.includes('tapPath'));
});

test('the byte stream carries the same timeline, and one capture has one reader', async () => {
  // Audio may come before CAPTURING: it is the run's from its first sample.
  const tap = scriptedTap([{ pcmFirst: true, lines: ['CAPTURING'], samples: 3201, value: -3, oddSplit: true, exit: 11 },
    { lines: ['ERR start capture: Connection refused'], exit: 2 }]);
  try {
    const capture = new TapCapture({ tapPath: tap.file, restart: { backoffMs: [20], healthyRunMs: 30000 } });
    const bytes = [];
    capture.pcm.on('data', (b) => bytes.push(b));
    assert.throws(() => capture.chunks().next(), /one way per capture/);
    await capture.start();
    await new Promise((resolve) => capture.pcm.on('end', resolve));
    const all = Buffer.concat(bytes);
    assert.equal((await capture.ended).why, 'gave-up');
    assert.equal(all.length % 2, 0);
    assert.equal(all.readInt16LE(0), -3);
    assert.equal(all.readInt16LE(3200 * 2), -3, 'the sample split across two writes is whole');
  } finally {
    tap.cleanup();
  }
});
