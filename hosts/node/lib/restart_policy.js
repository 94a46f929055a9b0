'use strict';
// What to do when a run of the tap ends: the rules of docs/protocol.md ("Exit statuses and
// what a host should do", "Restarting"), as a pure function of how the run ended, so that
// they can be tested without a process.

const kBackoffMs = [1000, 2000, 4000, 8000];
// A run that reached CAPTURING and lasted this long (monotonic) was healthy.
const kHealthyRunMs = 30000;
// The signals a process gets from its own fault. SIGKILL is not one: it is the
// out-of-memory killer's or someone's kill -9, and SIGTERM, SIGINT, SIGHUP, SIGPIPE come
// from outside too.
const kCrashSignals = new Set(['SIGSEGV', 'SIGBUS', 'SIGILL', 'SIGFPE', 'SIGABRT', 'SIGSYS', 'SIGTRAP']);
// The statuses the tap itself exits with (docs/protocol.md). Any other (127 from the loader
// that could not load a library, 126 for a file it could not execute, 1 from a wrapper
// script) is not the tap speaking: it never ran.
const kProtocolStatuses = new Set([0, 2, 3, 10, 11]);

class RestartPolicy {
  constructor({ backoffMs = kBackoffMs, healthyRunMs = kHealthyRunMs } = {}) {
    this.backoffMs = backoffMs;
    this.healthyRunMs = healthyRunMs;
    this.tries = 0;  // restarts since the last healthy run
  }

  // `end`: { status (number or null), signal (string or null), stopRequested,
  //          lastError (the parsed ERR line or null), capturedForMs (from CAPTURING to the
  //          end on the monotonic clock, or null when the run never said CAPTURING) }.
  // Returns { action: 'restart', attempt, delayMs, reason, crashed } or
  // { action: 'stop', why }. `why` is one of: 'requested', 'permission', 'start-failed',
  // 'no-device', 'stdout-failed', 'user-stopped', 'failed-to-run', 'gave-up', 'crashed'.
  //
  // The user's "Stop sharing" (macOS; status 11 with the stream's error -3817) is their
  // decision, at any time: never restarted, whatever the tries so far.
  //
  // A status that is none of the protocol's, at the first start before CAPTURING, ends the
  // capture at once as 'failed-to-run': the executable did not run at all (a library the
  // loader cannot load, a file that is not executable), and it fails the same way every
  // time. While restarting it counts as a try, and tries that run out on one end as
  // 'failed-to-run' too, for the same reason as a crash below.
  //
  // A crash is restarted by the same rules as any end not asked for, and said to be one
  // (`crashed`, and the reason names the signal), with two exceptions:
  //  - a crash at the first start, before CAPTURING, is reported at once like status 2 there:
  //    a binary that dies before it has captured anything (a broken or truncated build)
  //    dies the same way every time, and four more tries would only put 15 s between the
  //    user and the message;
  //  - when the tries run out and the last run crashed, the capture ends as 'crashed', not
  //    'gave-up', so the host reports a fault of the tap's rather than a missing server.
  decide(end) {
    if (end.stopRequested) return { action: 'stop', why: 'requested' };
    if (end.capturedForMs !== null && end.capturedForMs >= this.healthyRunMs) this.tries = 0;
    const crashed = end.signal !== null && kCrashSignals.has(end.signal);
    const how = crashed ? `crashed (${end.signal})` : end.signal ? `signal ${end.signal}` : `status ${end.status}`;
    if (end.status === 10) return { action: 'stop', why: 'permission' };
    if (end.status === 11 && end.lastError && end.lastError.reason === 'stdout') {
      return { action: 'stop', why: 'stdout-failed' };
    }
    if (end.status === 11 && end.lastError && end.lastError.reason === 'user-stopped') {
      return { action: 'stop', why: 'user-stopped' };
    }
    const didNotRun = end.signal === null && end.status !== null && !kProtocolStatuses.has(end.status);
    const restarting = this.tries > 0;
    if (!restarting && end.status === 2) return { action: 'stop', why: 'start-failed' };
    if (!restarting && end.status === 3) return { action: 'stop', why: 'no-device' };
    if (!restarting && crashed && end.capturedForMs === null) return { action: 'stop', why: 'crashed' };
    if (!restarting && didNotRun && end.capturedForMs === null) return { action: 'stop', why: 'failed-to-run' };
    // 0 not asked for, a signal not asked for, 11, 2/3 while coming back, or a status of
    // none of the protocol's after the tap had run: restart.
    if (this.tries >= this.backoffMs.length) {
      return { action: 'stop', why: crashed ? 'crashed' : didNotRun ? 'failed-to-run' : 'gave-up' };
    }
    const delayMs = this.backoffMs[this.tries];
    this.tries += 1;
    return { action: 'restart', attempt: this.tries, delayMs, reason: how, crashed };
  }
}

module.exports = { RestartPolicy, kBackoffMs, kHealthyRunMs, kCrashSignals, kProtocolStatuses };
