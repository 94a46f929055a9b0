'use strict';
// One capture of the system's audio: runs the tap, keeps it running by the restart rules,
// and hands the PCM on with its sample index and time. Everything happens on the thread
// that made it (the main thread, a worker, or a child process of the host); nothing blocks.

const { spawn } = require('child_process');
const { EventEmitter } = require('events');

const { findTapBinary } = require('./tap_binary');
const { LineSplitter, parseStatusLine } = require('./status_line');
const { PcmQueue } = require('./pcm_queue');
const { PcmReader } = require('./pcm_reader');
const { RestartPolicy } = require('./restart_policy');
const { SampleTimeline } = require('./sample_timeline');
const { StderrTail } = require('./stderr_tail');
const { captureEndedError, tapError } = require('./capture_error');
const { readOptions } = require('./capture_options');
const { kBytesPerSample } = require('./pcm_format');

// SIGTERM ends the tap within milliseconds; one that does not end by then is killed.
const kStopGraceMs = 5000;

// The taps this thread runs. When the process (or this worker) exits, nothing asynchronous
// runs any more: each gets its SIGTERM then, rather than a SIGPIPE at its next write.
const runningTaps = new Set();
let exitHookInstalled = false;

function endWithThisThread(child) {
  if (!exitHookInstalled) {
    process.on('exit', () => {
      for (const tap of runningTaps) tap.kill('SIGTERM');
    });
    exitHookInstalled = true;
  }
  runningTaps.add(child);
  child.once('close', () => runningTaps.delete(child));
  child.once('error', () => { if (child.pid === undefined) runningTaps.delete(child); });
}

class TapCapture extends EventEmitter {
  #options;             // what readOptions made of the constructor's options
  #policy;
  #timeline;
  #queue;
  #reader;
  #droppedSamples = 0;  // audio dropped so far because the consumer fell behind
  #state = 'idle';      // 'starting', 'capturing', 'restarting', 'stopping', 'stopped'
  #tapPath = null;      // the executable, once found
  #run = null;          // the run of the tap now going, if any
  #runCount = 0;
  #restartTimer = null;
  #stopWhy = null;      // 'requested' or 'aborted' once the host asked for the end
  #abortReason;         // the signal's reason, the AbortError's cause
  #startWaiter = null;
  #firstAudioWaiter = null;
  #resolveEnded;
  #onAbort = () => this.#requestStop('aborted');
  firstAudio;
  ended;

  constructor(options = {}) {
    super();
    this.#options = readOptions(options);
    this.#policy = new RestartPolicy(this.#options.restart);
    this.#timeline = new SampleTimeline();
    this.#queue = new PcmQueue(this.#options.maxQueuedSamples, (from, to) => {
      this.#droppedSamples += to - from;
    });
    this.#reader = new PcmReader({
      queue: this.#queue,
      chunkOf: (entry) => this.#chunkOf(entry),
      onGone: () => this.stop(),
      highWaterMarkBytes: this.#options.highWaterMarkBytes,
    });
    this.firstAudio = new Promise((resolve, reject) => {
      this.#firstAudioWaiter = { resolve, reject };
    });
    this.firstAudio.catch(() => {});  // a host that never asks for it must not see it reject
    this.ended = new Promise((resolve) => {
      this.#resolveEnded = resolve;
    });
    Object.defineProperty(this, 'firstAudio', { writable: false });
    Object.defineProperty(this, 'ended', { writable: false });
  }

  get state() { return this.#state; }
  get droppedSamples() { return this.#droppedSamples; }
  get queuedSamples() { return this.#queue.queuedAudio; }
  // The running tap's process id; null between runs and once stopped.
  get pid() { return this.#run?.child.pid ?? null; }

  // Starts the tap. Resolves at its first CAPTURING; rejects if the capture ends before
  // (the error's `code` and `why` say how), and at once when the capture was started or
  // stopped already (TAP_ALREADY_STARTED) or its signal was aborted (ABORT_ERR).
  start() {
    if (this.#state !== 'idle') {
      return Promise.reject(captureUsedError(this.#state));
    }
    const started = new Promise((resolve, reject) => {
      this.#startWaiter = { resolve, reject };
    });
    const { signal } = this.#options;
    if (signal?.aborted) {
      this.#requestStop('aborted');  // still idle: over at once, nothing runs
      return started;
    }
    this.#state = 'starting';
    signal?.addEventListener('abort', this.#onAbort, { once: true });
    findTapBinary(this.#options.tapPath).then(
      (tapPath) => {
        this.#tapPath = tapPath;
        if (this.#stopWhy !== null) this.#finish(this.#noRun(this.#stopWhy));
        else this.#spawnRun();
      },
      (error) => this.#finish({ ...this.#noRun('cannot-start'), error: error.message }, error.cause ?? error),
    );
    return started;
  }

  // Ends the capture: the tap gets SIGTERM (SIGKILL 5 s later if need be), no restart is
  // made. Resolves once the tap has ended, with what 'stopped' said; a consumer that has
  // not read everything may go on reading what waits.
  stop() {
    this.#requestStop('requested');
    return this.ended;
  }

  // The PCM as bytes (s16le, 16 kHz, mono), to pipe: back-pressure is the stream's own
  // high-water mark; what waits beyond it waits in the bounded queue. The same stream on
  // every read of the property.
  get pcm() {
    return this.#reader.stream;
  }

  // The PCM as chunks: { samples (Int16Array), index, time, silence }.
  chunks() {
    return this.#reader.iterator();
  }

  // --- the runs ---------------------------------------------------------------------------

  #requestStop(why) {
    if (this.#stopWhy !== null || this.#state === 'stopped') return;
    this.#stopWhy = why;
    if (why === 'aborted') this.#abortReason = this.#options.signal.reason;
    if (this.#state === 'idle') this.#finish(this.#noRun(why));
    if (this.#restartTimer !== null) {
      clearTimeout(this.#restartTimer);
      this.#restartTimer = null;
      this.#finish(this.#noRun(why));
    }
    const child = this.#run?.child;
    if (child !== undefined && child.exitCode === null && child.signalCode === null) {
      this.#state = 'stopping';
      const force = setTimeout(() => child.kill('SIGKILL'), kStopGraceMs);
      child.once('close', () => clearTimeout(force));
      child.kill('SIGTERM');
    }
  }

  #spawnRun() {
    this.#runCount += 1;
    // The tap gets a process group of its own: a Ctrl-C or a hang-up at the host's terminal
    // is the host's to handle, and the host stops the tap itself. stdin is never read.
    const child = spawn(this.#tapPath, [], { stdio: ['ignore', 'pipe', 'pipe'], detached: true, env: this.#options.env });
    const run = { number: this.#runCount, child, capturingAt: null, lastError: null, lastErrorLine: null, hint: null,
      stderr: new StderrTail(), carry: null, spawnError: null, ended: false };
    this.#run = run;
    endWithThisThread(child);
    child.stdout.on('data', (bytes) => this.#pcmArrived(run, bytes));
    const lines = new LineSplitter((line) => this.#lineArrived(run, line));
    child.stderr.on('data', (bytes) => lines.push(bytes));
    child.stderr.on('end', () => lines.end());
    child.on('error', (error) => {
      run.spawnError = error;
      // Not started at all: 'close' may not follow.
      if (child.pid === undefined) this.#runEnded(run, null, null);
    });
    // 'close', not 'exit': every byte of stdout and stderr has been read by then.
    child.on('close', (status, signal) => this.#runEnded(run, status, signal));
    this.emit('starting', { run: run.number, pid: child.pid ?? null });
  }

  #runCapturing(run) {
    if (run.capturingAt !== null) return;
    run.capturingAt = performance.now();
    const fill = this.#timeline.runStarted(run.capturingAt);
    if (fill > 0) {
      const from = this.#timeline.advance(fill);
      this.#queue.pushSilence(from, fill, 'restart');
      this.emit('gap', { from, to: from + fill, reason: 'restart' });
    }
  }

  #lineArrived(run, line) {
    run.stderr.add(line);
    const parsed = parseStatusLine(line);
    this.emit('line', line, parsed);
    if (parsed.kind === 'capturing') {
      this.#runCapturing(run);
      if (this.#state !== 'stopping' && this.#state !== 'stopped') this.#state = 'capturing';
      this.emit('capturing', { run: run.number, index: this.#timeline.index });
      if (this.#startWaiter !== null) {
        this.#startWaiter.resolve();
        this.#startWaiter = null;
      }
    } else if (parsed.kind === 'ready') {
      this.emit('ready', { inRateHz: parsed.inRateHz, inChannels: parsed.inChannels });
    } else if (parsed.kind === 'error') {
      run.lastError = parsed;
      run.lastErrorLine = line;
    } else if (parsed.kind === 'hint') {
      run.hint = parsed.text;
    }
  }

  #pcmArrived(run, bytes) {
    // Audio may come before CAPTURING: the run's time starts with whichever is first.
    this.#runCapturing(run);
    if (run.carry !== null) {
      bytes = Buffer.concat([run.carry, bytes]);
      run.carry = null;
    }
    const whole = bytes.length - (bytes.length % kBytesPerSample);
    if (whole < bytes.length) run.carry = Buffer.from(bytes.subarray(whole));
    if (whole === 0) return;
    const samples = new Int16Array(whole / kBytesPerSample);
    Buffer.from(samples.buffer).set(bytes.subarray(0, whole));
    const index = this.#timeline.advance(samples.length);
    this.#queue.pushAudio(index, samples);
    if (this.#firstAudioWaiter !== null) {
      this.#firstAudioWaiter.resolve({ index, time: this.#timeline.timeOf(index) });
      this.#firstAudioWaiter = null;
    }
  }

  #runEnded(run, status, signal) {
    if (run.ended) return;
    run.ended = true;
    if (this.#run === run) this.#run = null;
    const ending = { status, signal, error: run.lastErrorLine, hint: run.hint };
    if (run.spawnError !== null) {
      this.#finish({ why: 'cannot-start', ...ending, error: run.spawnError.message }, run.spawnError);
      return;
    }
    const decision = this.#policy.decide({
      status,
      signal,
      stopRequested: this.#stopWhy !== null,
      lastError: run.lastError,
      capturedForMs: run.capturingAt === null ? null : performance.now() - run.capturingAt,
    });
    if (decision.action === 'stop') {
      // A tap that did not run wrote no ERR line: what it wrote instead (the loader's
      // message) is the only word on why, and is what `error` carries.
      if (decision.why === 'failed-to-run') ending.error = run.stderr.text() ?? ending.error;
      this.#finish({ why: decision.why === 'requested' ? this.#stopWhy : decision.why, ...ending });
      return;
    }
    this.#state = 'restarting';
    this.emit('restarting', { attempt: decision.attempt, delayMs: decision.delayMs, reason: decision.reason,
      crashed: decision.crashed, error: run.lastErrorLine });
    this.#restartTimer = setTimeout(() => {
      this.#restartTimer = null;
      this.#spawnRun();
    }, decision.delayMs);
  }

  #noRun(why) {
    return { why, status: null, signal: null, error: null, hint: null };
  }

  // The capture is over, as `stopped` says; `cause`: the underlying error, if any.
  #finish(stopped, cause) {
    if (this.#state === 'stopped') return;
    this.#state = 'stopped';
    this.#options.signal?.removeEventListener('abort', this.#onAbort);
    if (stopped.why === 'aborted') cause = this.#abortReason;
    const failure = stopped.why === 'requested' ? null : captureEndedError(stopped, cause);
    this.#reader.end(failure, { now: stopped.why === 'aborted' });
    // What waited for a capture that was stopped before it came gets TAP_STOPPED.
    const endedError = () => failure ?? captureEndedError(stopped, cause);
    if (this.#startWaiter !== null) {
      this.#startWaiter.reject(endedError());
      this.#startWaiter = null;
    }
    if (this.#firstAudioWaiter !== null) {
      this.#firstAudioWaiter.reject(endedError());
      this.#firstAudioWaiter = null;
    }
    this.emit('stopped', stopped);
    this.#resolveEnded(stopped);
  }

  // --- the consumer -----------------------------------------------------------------------

  #chunkOf(entry) {
    const time = this.#timeline.timeOf(entry.index);
    if (entry.samples !== undefined) return { samples: entry.samples, index: entry.index, time, silence: null };
    if (entry.report) this.emit('dropped', entry.report);
    return { samples: new Int16Array(entry.silence), index: entry.index, time, silence: entry.reason };
  }
}

function captureUsedError(state) {
  return tapError('TAP_ALREADY_STARTED', state === 'stopped'
    ? 'this capture is over; make a new one to capture again'
    : 'this capture was started already; make a new one to capture again');
}

module.exports = { TapCapture };
