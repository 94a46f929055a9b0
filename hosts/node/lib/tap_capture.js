'use strict';
// One capture of the system's audio: runs the tap, keeps it running by the restart rules,
// and hands the PCM on with its sample index and time. Everything happens on the thread
// that made it (the main thread, a worker, or a child process of the host); nothing blocks.

const { spawn } = require('child_process');
const { EventEmitter } = require('events');
const { Readable } = require('stream');

const { findTapBinary } = require('./tap_binary');
const { LineSplitter, parseStatusLine } = require('./status_line');
const { PcmQueue } = require('./pcm_queue');
const { RestartPolicy } = require('./restart_policy');
const { SampleTimeline, kRateHz } = require('./sample_timeline');

// SIGTERM ends the tap within milliseconds; one that does not end by then is killed.
const kStopGraceMs = 5000;

class TapCapture extends EventEmitter {
  constructor(options = {}) {
    super();
    this.tapPath = options.tapPath;
    this.env = options.env || process.env;
    this.highWaterMarkBytes = options.highWaterMarkBytes || 64 * 1024;
    this.policy = new RestartPolicy(options.restart);
    this.timeline = new SampleTimeline(options.clock);
    this.queue = new PcmQueue(Math.round((options.maxQueuedSeconds || 10) * kRateHz), (from, to) => {
      this.droppedSamples += to - from;
    });
    this.droppedSamples = 0;   // audio dropped so far because the consumer fell behind
    this.state = 'idle';       // 'starting', 'capturing', 'restarting', 'stopping', 'stopped'
    this.run = null;           // the run of the tap now going, if any
    this.runCount = 0;
    this.restartTimer = null;
    this.stopRequested = false;
    this.consumer = null;      // 'pcm' or 'chunks', whichever was asked for first
    this.readable = null;
    this.startCalled = false;
    this.startWaiter = null;
    this.firstAudioWaiter = null;
    this.firstAudio = new Promise((resolve, reject) => {
      this.firstAudioWaiter = { resolve, reject };
    });
    this.firstAudio.catch(() => {});  // a host that never asks for it must not see it reject
    this.ended = new Promise((resolve) => {
      this.resolveEnded = resolve;
    });
  }

  // Starts the tap. Resolves at its first CAPTURING; rejects if the capture ends before
  // (the error's `why` says how), and at once when called a second time.
  start() {
    if (this.startCalled) return Promise.reject(new Error('this capture was started already; make a new one'));
    this.startCalled = true;
    this.state = 'starting';
    const started = new Promise((resolve, reject) => {
      this.startWaiter = { resolve, reject };
    });
    findTapBinary(this.tapPath).then(
      (tapPath) => {
        this.tapPath = tapPath;
        if (this.stopRequested) this.finish({ why: 'requested', status: null, signal: null, error: null, hint: null });
        else this.spawnRun();
      },
      (error) => this.finish({ why: 'cannot-start', status: null, signal: null, error: error.message, hint: null }),
    );
    return started;
  }

  // Ends the capture: the tap gets SIGTERM (SIGKILL 5 s later if need be), no restart is
  // made. Resolves once the tap has ended, with what 'stopped' said; a consumer that has
  // not read everything may go on reading what waits.
  stop() {
    this.stopRequested = true;
    if (this.state === 'idle') this.finish({ why: 'requested', status: null, signal: null, error: null, hint: null });
    if (this.restartTimer) {
      clearTimeout(this.restartTimer);
      this.restartTimer = null;
      this.finish({ why: 'requested', status: null, signal: null, error: null, hint: null });
    }
    if (this.run && this.run.child.exitCode === null && this.run.child.signalCode === null) {
      this.state = 'stopping';
      const child = this.run.child;
      const force = setTimeout(() => child.kill('SIGKILL'), kStopGraceMs);
      child.once('close', () => clearTimeout(force));
      child.kill('SIGTERM');
    }
    return this.ended;
  }

  // The PCM as bytes (s16le, 16 kHz, mono), to pipe: back-pressure is the stream's own
  // high-water mark; what waits beyond it waits in the bounded queue.
  get pcm() {
    if (this.readable) return this.readable;
    this.claim('pcm');
    this.readable = new Readable({ highWaterMark: this.highWaterMarkBytes, read: () => this.pump() });
    return this.readable;
  }

  // The PCM as chunks: { samples (Int16Array), index, time, silence }. Throws at once when
  // the PCM is read as bytes already.
  chunks() {
    this.claim('chunks');
    return this.iterateChunks();
  }

  async *iterateChunks() {
    for (;;) {
      const entry = this.queue.take();
      if (entry === null) {
        if (this.queue.done) return;
        await new Promise((resolve) => this.queue.whenReady(resolve));
        continue;
      }
      yield this.chunkOf(entry);
    }
  }

  // --- the runs ---------------------------------------------------------------------------

  spawnRun() {
    this.runCount += 1;
    this.emit('starting', { run: this.runCount });
    // The tap gets a process group of its own: a Ctrl-C or a hang-up at the host's terminal
    // is the host's to handle, and the host stops the tap itself. stdin is never read.
    const child = spawn(this.tapPath, [], { stdio: ['ignore', 'pipe', 'pipe'], detached: true, env: this.env });
    const run = { number: this.runCount, child, capturingAt: null, lastError: null, hint: null, carry: null,
      spawnError: null, ended: false };
    this.run = run;
    child.stdout.on('data', (bytes) => this.pcmArrived(run, bytes));
    const lines = new LineSplitter((line) => this.lineArrived(run, line));
    child.stderr.on('data', (bytes) => lines.push(bytes));
    child.stderr.on('end', () => lines.end());
    child.on('error', (error) => {
      run.spawnError = error;
      // Not started at all: 'close' may not follow.
      if (child.pid === undefined) this.runEnded(run, null, null);
    });
    // 'close', not 'exit': every byte of stdout and stderr has been read by then.
    child.on('close', (status, signal) => this.runEnded(run, status, signal));
  }

  runCapturing(run) {
    if (run.capturingAt !== null) return;
    run.capturingAt = performance.now();
    const fill = this.timeline.runStarted(run.capturingAt);
    if (fill > 0) {
      const from = this.timeline.advance(fill);
      this.queue.pushSilence(from, fill, 'restart');
      this.emit('gap', { from, to: from + fill, reason: 'restart' });
    }
  }

  lineArrived(run, line) {
    const parsed = parseStatusLine(line);
    this.emit('line', line, parsed);
    if (parsed.kind === 'capturing') {
      this.runCapturing(run);
      if (this.state !== 'stopping') this.state = 'capturing';
      this.emit('capturing', { run: run.number, index: this.timeline.index });
      if (this.startWaiter) {
        this.startWaiter.resolve();
        this.startWaiter = null;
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

  pcmArrived(run, bytes) {
    // Audio may come before CAPTURING: the run's time starts with whichever is first.
    this.runCapturing(run);
    if (run.carry) {
      bytes = Buffer.concat([run.carry, bytes]);
      run.carry = null;
    }
    const whole = bytes.length & ~1;
    if (whole < bytes.length) run.carry = Buffer.from(bytes.subarray(whole));
    if (whole === 0) return;
    const samples = new Int16Array(whole / 2);
    Buffer.from(samples.buffer).set(bytes.subarray(0, whole));
    const index = this.timeline.advance(samples.length);
    this.queue.pushAudio(index, samples);
    if (this.firstAudioWaiter) {
      this.firstAudioWaiter.resolve({ index, time: this.timeline.timeOf(index) });
      this.firstAudioWaiter = null;
    }
  }

  runEnded(run, status, signal) {
    if (run.ended) return;
    run.ended = true;
    if (this.run === run) this.run = null;
    const ending = { status, signal, error: run.lastErrorLine || null, hint: run.hint };
    if (run.spawnError) {
      this.finish({ why: 'cannot-start', ...ending, error: run.spawnError.message });
      return;
    }
    const decision = this.policy.decide({
      status,
      signal,
      stopRequested: this.stopRequested,
      lastError: run.lastError,
      capturedForMs: run.capturingAt === null ? null : performance.now() - run.capturingAt,
    });
    if (decision.action === 'stop') {
      this.finish({ why: decision.why, ...ending });
      return;
    }
    this.state = 'restarting';
    this.emit('restarting', { attempt: decision.attempt, delayMs: decision.delayMs, reason: decision.reason });
    this.restartTimer = setTimeout(() => {
      this.restartTimer = null;
      this.spawnRun();
    }, decision.delayMs);
  }

  finish(stopped) {
    if (this.state === 'stopped') return;
    this.state = 'stopped';
    this.queue.end();
    const failure = () => {
      const error = new Error(`the capture ended (${stopped.why})${stopped.error ? `: ${stopped.error}` : ''}`);
      Object.assign(error, stopped);
      return error;
    };
    if (this.startWaiter) {
      this.startWaiter.reject(failure());
      this.startWaiter = null;
    }
    if (this.firstAudioWaiter) {
      this.firstAudioWaiter.reject(failure());
      this.firstAudioWaiter = null;
    }
    this.emit('stopped', stopped);
    this.resolveEnded(stopped);
  }

  // --- the consumer -----------------------------------------------------------------------

  claim(consumer) {
    if (this.consumer !== null && this.consumer !== consumer) {
      throw new Error(`the PCM is read through ${this.consumer} already: one way per capture`);
    }
    this.consumer = consumer;
  }

  pump() {
    for (;;) {
      const entry = this.queue.take();
      if (entry === null) {
        if (this.queue.done) this.readable.push(null);
        else this.queue.whenReady(() => this.pump());
        return;
      }
      const chunk = this.chunkOf(entry);
      if (!this.readable.push(Buffer.from(chunk.samples.buffer, chunk.samples.byteOffset, chunk.samples.byteLength))) {
        return;
      }
    }
  }

  chunkOf(entry) {
    if (entry.samples !== undefined) {
      return { samples: entry.samples, index: entry.index, time: this.timeline.timeOf(entry.index), silence: null };
    }
    if (entry.reason === 'dropped') this.emit('dropped', { from: entry.index, to: entry.index + entry.silence });
    return { samples: new Int16Array(entry.silence), index: entry.index, time: this.timeline.timeOf(entry.index),
      silence: entry.reason };
  }
}

module.exports = { TapCapture };
