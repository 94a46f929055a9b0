'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { RestartPolicy } = require('../../lib/restart_policy');

// A run's end, as the capture reports it to the policy.
function end({ status = null, signal = null, stopRequested = false, error = null, capturedForMs = null } = {}) {
  return { status, signal, stopRequested, lastError: error, capturedForMs };
}
const streamStopped = { kind: 'error', reason: 'stream', description: 'Connection terminated' };
const stdoutRefused = { kind: 'error', reason: 'stdout', description: 'standard output: Broken pipe' };
const userStopped = { kind: 'error', reason: 'user-stopped',
  description: 'The user stopped the stream. (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3817)' };

test('what each end leads to, run after run', () => {
  const cases = [
    { name: 'the server died, came back on the third try',
      ends: [end({ status: 11, error: streamStopped, capturedForMs: 5000 }), end({ status: 2 }), end({ status: 3 }),
        end({ status: 0, stopRequested: true, capturedForMs: 9000 })],
      expect: ['restart 1 after 1000', 'restart 2 after 2000', 'restart 3 after 4000', 'stop requested'] },
    { name: 'never back: four tries, then it gives up',
      ends: [end({ status: 11, error: streamStopped, capturedForMs: 100 }), end({ status: 2 }), end({ status: 2 }),
        end({ status: 2 }), end({ status: 2 })],
      expect: ['restart 1 after 1000', 'restart 2 after 2000', 'restart 3 after 4000', 'restart 4 after 8000',
        'stop gave-up'] },
    { name: 'a run of 30 s since CAPTURING starts the count again',
      ends: [end({ status: 11, capturedForMs: 1000 }), end({ status: 11, capturedForMs: 29999 }),
        end({ status: 11, capturedForMs: 30000 }), end({ status: 11, capturedForMs: 10 })],
      expect: ['restart 1 after 1000', 'restart 2 after 2000', 'restart 1 after 1000', 'restart 2 after 2000'] },
    { name: 'an exit 0, a hang-up, an out-of-memory kill, a crash: none asked for',
      ends: [end({ status: 0, capturedForMs: 40000 }), end({ signal: 'SIGHUP', capturedForMs: 40000 }),
        end({ signal: 'SIGKILL', capturedForMs: 40000 }), end({ signal: 'SIGSEGV', capturedForMs: 40000 })],
      expect: ['restart 1 after 1000', 'restart 1 after 1000', 'restart 1 after 1000', 'restart 1 after 1000'] },
    { name: 'a first start that fails is reported, not retried',
      ends: [end({ status: 2 })], expect: ['stop start-failed'] },
    { name: 'no device at first', ends: [end({ status: 3 })], expect: ['stop no-device'] },
    { name: 'no permission, even during a restart',
      ends: [end({ status: 11, capturedForMs: 100 }), end({ status: 10 })], expect: ['restart 1 after 1000', 'stop permission'] },
    { name: 'stdout refused: a new run would meet it again',
      ends: [end({ status: 11, error: stdoutRefused, capturedForMs: 100 })], expect: ['stop stdout-failed'] },
    { name: 'a signal the host sent itself', ends: [end({ signal: 'SIGKILL', stopRequested: true })], expect: ['stop requested'] },
    { name: 'the user stopped sharing: their decision, never restarted',
      ends: [end({ status: 11, error: userStopped, capturedForMs: 60000 })], expect: ['stop user-stopped'] },
    { name: 'the user stopped sharing right after a restart, and at the very start',
      ends: [end({ status: 11, error: streamStopped, capturedForMs: 100 }), end({ status: 11, error: userStopped })],
      expect: ['restart 1 after 1000', 'stop user-stopped'] },
    { name: 'the user stopped sharing with every try used up: still theirs, not gave-up',
      ends: [end({ status: 11, capturedForMs: 10 }), end({ status: 2 }), end({ status: 2 }), end({ status: 2 }),
        end({ status: 11, error: userStopped, capturedForMs: 10 })],
      expect: ['restart 1 after 1000', 'restart 2 after 2000', 'restart 3 after 4000', 'restart 4 after 8000',
        'stop user-stopped'] },
    ...[127, 126, 1, 4, 255].map((status) => ({ name: `status ${status} at the first start: it never ran, no retry`,
      ends: [end({ status })], expect: ['stop failed-to-run'] })),
    { name: 'a status of none of the protocol\'s while restarting is a try; the last try\'s says how it ended',
      ends: [end({ status: 11, error: streamStopped, capturedForMs: 100 }), end({ status: 127 }), end({ status: 127 }),
        end({ status: 127 }), end({ status: 127 })],
      expect: ['restart 1 after 1000', 'restart 2 after 2000', 'restart 3 after 4000', 'restart 4 after 8000',
        'stop failed-to-run'] },
    { name: 'a status of none of the protocol\'s after CAPTURING: the tap ran, so restarted by the rules',
      ends: [end({ status: 1, capturedForMs: 5000 }), end({ status: 0, stopRequested: true, capturedForMs: 100 })],
      expect: ['restart 1 after 1000', 'stop requested'] },
    { name: 'tries that run out on a server, not on a tap that would not run: gave-up',
      ends: [end({ status: 11, capturedForMs: 10 }), end({ status: 127 }), end({ status: 2 }), end({ status: 2 }),
        end({ status: 2 })],
      expect: ['restart 1 after 1000', 'restart 2 after 2000', 'restart 3 after 4000', 'restart 4 after 8000',
        'stop gave-up'] },
  ];
  for (const c of cases) {
    const policy = new RestartPolicy();
    const got = c.ends.map((e) => {
      const d = policy.decide(e);
      return d.action === 'restart' ? `restart ${d.attempt} after ${d.delayMs}` : `stop ${d.why}`;
    });
    assert.deepEqual(got, c.expect, c.name);
  }
});

test('the reason given for a restart names how the run ended', () => {
  const policy = new RestartPolicy();
  assert.equal(policy.decide(end({ status: 11, error: streamStopped })).reason, 'status 11');
  assert.equal(policy.decide(end({ signal: 'SIGKILL' })).reason, 'signal SIGKILL');
  assert.equal(policy.decide(end({ status: 127 })).reason, 'status 127');
});
