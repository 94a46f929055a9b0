'use strict';
// Runs the tap and keeps it running, the way a meeting application would.
//
// What each way of ending means, and what is done about it (docs/protocol.md, "Exit
// statuses and what a host should do"):
//   11            the stream broke (sound server died or froze, device gone): restart after
//                 a back-off of 1, 2, 4, 8 s; the count starts over after a run that stayed
//                 up 30 s since CAPTURING, so an occasional break an hour apart never runs
//                 out of tries
//   11 "standard output: ..."
//                 our own end of the pipe refused the PCM: a new run would meet it again;
//                 reported, not retried
//   2, 3 after an unexpected end
//                 the server is still coming back (refused, or no device loaded yet): the
//                 same back-off, as part of that restart
//   2, 3 at first a real start failure: reported, not retried
//   10            no permission: the user has to act; reported, not retried
//   0 or a signal after stop()
//                 stopped, as asked
//   0 or a signal we did not ask for (someone else's SIGTERM, SIGHUP, SIGKILL from the
//                 out-of-memory killer, a crash): unexpected, restarted like 11
// The tap runs in a process group of its own, so a Ctrl-C at the host's terminal reaches
// the host, which stops the tap itself, and never the tap directly.
//
// Events (all on the main thread):
//   'line'  (text)    a status line of the tap, as it wrote it
//   'pcm'   (Buffer)  s16le, 16 kHz mono, whole samples
//   'note'  (text)    what the supervisor itself decided, for the user
//   'end'   ({ outcome, status, hint })   the supervisor stopped; outcome is one of
//           'stopped', 'permission', 'start-failed', 'no-device', 'stdout-failed', 'gave-up',
//           'unexpected'

const { spawn } = require('child_process');
const { EventEmitter } = require('events');
const { readPcm, readLines } = require('./tap_output');

const kBackoffSeconds = [1, 2, 4, 8];
const kHealthyRunMs = 30000;     // a run up this long since CAPTURING resets the back-off
const kStopGraceMs = 5000;       // then SIGKILL: the tap ends within milliseconds of SIGTERM

class TapSupervisor extends EventEmitter {
  constructor(tapPath) {
    super();
    this.tapPath = tapPath;
    this.child = null;
    this.retryTimer = null;
    this.tries = 0;          // restarts since the last healthy run
    this.stopping = false;
  }

  start() {
    this.stopping = false;
    this.capturingAt = null;  // when this run said CAPTURING, on the monotonic clock
    this.stdoutFailed = false;
    this.hint = null;
    // The environment passes through: libpulse finds the server from PULSE_SERVER or
    // XDG_RUNTIME_DIR. stdin is not the tap's business.
    const child = spawn(this.tapPath, [], { stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    this.child = child;
    readPcm(child.stdout, (pcm) => this.emit('pcm', pcm));
    readLines(child.stderr, (line) => {
      if (line === 'CAPTURING') this.capturingAt = performance.now();
      if (line.startsWith('ERR stream stopped: standard output: ')) this.stdoutFailed = true;
      if (line.startsWith('HINT ')) this.hint = line.slice(5);
      this.emit('line', line);
    });
    child.on('error', (error) => {
      // Not startable at all (no such file, not executable). Whichever of 'error' and
      // 'close' comes first reports it.
      if (this.child !== child) return;
      this.child = null;
      this.emit('note', `cannot start ${this.tapPath}: ${error.message}`);
      this.emit('end', { outcome: 'unexpected', status: null });
    });
    // 'close', not 'exit': every PCM byte and status line has been read by then.
    child.on('close', (status, signal) => {
      if (this.child === child) this.ended(status, signal);
    });
  }

  // Resolves once no tap runs and none is scheduled. The tap gets SIGTERM, its way of
  // stopping cleanly; 'end' with 'stopped' follows.
  stop() {
    this.stopping = true;
    if (this.retryTimer) {
      clearTimeout(this.retryTimer);
      this.retryTimer = null;
      this.emit('end', { outcome: 'stopped', status: null });
    }
    if (!this.child) return Promise.resolve();
    const child = this.child;
    return new Promise((resolve) => {
      const force = setTimeout(() => child.kill('SIGKILL'), kStopGraceMs);
      child.once('close', () => {
        clearTimeout(force);
        resolve();
      });
      child.kill('SIGTERM');
    });
  }

  ended(status, signal) {
    this.child = null;
    const how = signal ? `signal ${signal}` : `status ${status}`;
    if (this.stopping) {
      this.emit('end', { outcome: 'stopped', status });
      return;
    }
    if (this.capturingAt !== null && performance.now() - this.capturingAt >= kHealthyRunMs) this.tries = 0;
    if (status === 11 && this.stdoutFailed) {
      this.emit('end', { outcome: 'stdout-failed', status });
      return;
    }
    const comingBack = this.tries > 0 && (status === 2 || status === 3);
    if (status === 11 || status === 0 || signal || comingBack) {
      this.retry(how);
      return;
    }
    const outcome = { 10: 'permission', 2: 'start-failed', 3: 'no-device' }[status] || 'unexpected';
    this.emit('end', { outcome, status, hint: this.hint });
  }

  retry(how) {
    if (this.tries >= kBackoffSeconds.length) {
      this.emit('note', `the tap ended with ${how} again; giving up after ${this.tries} restarts`);
      this.emit('end', { outcome: 'gave-up', status: null });
      return;
    }
    const seconds = kBackoffSeconds[this.tries];
    this.tries += 1;
    this.emit('note', `the tap ended with ${how}; restart ${this.tries} of ${kBackoffSeconds.length} in ${seconds} s`);
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      this.emit('note', `restarting the tap (restart ${this.tries})`);
      this.start();
    }, seconds * 1000);
  }
}

module.exports = { TapSupervisor };
