'use strict';
// Every error this library makes: an Error with a stable `code` a host can switch on (the
// message is for people and may change), the underlying error as `cause` where there is
// one, and, for a capture that ended, how it ended (`why`, `status`, `signal`, `error`,
// `hint`). The three codes of misuse (TAP_ALREADY_STARTED, TAP_READER_TAKEN,
// TAP_INVALID_OPTION) come apart from any end, so they carry none of those. The codes are
// listed in the README and in index.d.ts; isCaptureError() tells this library's errors
// from any other.

// The code of a capture that ended, by its `why`.
const kCodeOfWhy = {
  'permission': 'TAP_PERMISSION',
  'start-failed': 'TAP_START_FAILED',
  'no-device': 'TAP_NO_DEVICE',
  'stdout-failed': 'TAP_STDOUT_FAILED',
  'user-stopped': 'TAP_USER_STOPPED',
  'failed-to-run': 'TAP_FAILED_TO_RUN',
  'gave-up': 'TAP_GAVE_UP',
  'crashed': 'TAP_CRASHED',
  'cannot-start': 'TAP_BINARY_MISSING',
  'requested': 'TAP_STOPPED',   // only for what waited on a capture stopped before it came
  'aborted': 'ABORT_ERR',       // Node's own code for an aborted operation
};

// Marks this library's errors. A registered symbol: two copies of the package (an app and a
// dependency of it each with its own) still know each other's errors, and an error of
// Node's with the same code (an AbortError of events.once) is not taken for one.
const kBrand = Symbol.for('tolvane-audio-tap.error');

// `ErrorClass`: Error, or TypeError/RangeError for a wrong argument.
function tapError(code, message, { cause, ErrorClass = Error } = {}) {
  const error = cause === undefined ? new ErrorClass(message) : new ErrorClass(message, { cause });
  error.code = code;
  Object.defineProperty(error, kBrand, { value: true });
  return error;
}

// How a capture ended, on an error: `stopped` is the `stopped` event's information.
function withStopped(error, stopped) {
  const { why, status, signal, error: line, hint } = stopped;
  return Object.assign(error, { why, status, signal, error: line, hint });
}

// The error of a capture that ended as `stopped` says (a `stopped` event's information),
// with `cause` when the end had an underlying error (the executable that could not be run,
// the abort signal's reason).
function captureEndedError(stopped, cause) {
  const how = stopped.why === 'crashed' ? `the tap crashed (${stopped.signal})`
    : stopped.why === 'aborted' ? 'the capture was aborted'
      : stopped.why === 'requested' ? 'the capture was stopped'
        : stopped.why === 'user-stopped' ? 'the user stopped the sharing'
          : stopped.why === 'failed-to-run' ? `the tap could not run (status ${stopped.status})`
            : `the capture ended (${stopped.why})`;
  const error = tapError(kCodeOfWhy[stopped.why], `${how}${stopped.error ? `: ${stopped.error}` : ''}`,
    { cause: cause ?? undefined });
  if (stopped.why === 'aborted') error.name = 'AbortError';
  return withStopped(error, stopped);
}

// Whether `value` is an error this library made (of this copy of it or another).
function isCaptureError(value) {
  return typeof value === 'object' && value !== null && value[kBrand] === true;
}

module.exports = { tapError, withStopped, captureEndedError, isCaptureError, kCodeOfWhy };
