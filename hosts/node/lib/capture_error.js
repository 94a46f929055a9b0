'use strict';
// Every error this library makes: an Error with a stable `code` a host can switch on (the
// message is for people and may change), the underlying error as `cause` where there is
// one, and, for a capture that ended, how it ended (`why`, `status`, `signal`, `error`,
// `hint`). The codes are listed in the README and in index.d.ts.

// The code of a capture that ended without being asked to, by its `why`.
const kCodeOfWhy = {
  'permission': 'TAP_PERMISSION',
  'start-failed': 'TAP_START_FAILED',
  'no-device': 'TAP_NO_DEVICE',
  'stdout-failed': 'TAP_STDOUT_FAILED',
  'gave-up': 'TAP_GAVE_UP',
  'crashed': 'TAP_CRASHED',
  'cannot-start': 'TAP_BINARY_MISSING',
  'requested': 'TAP_STOPPED',   // only for what waited on a capture stopped before it came
  'aborted': 'ABORT_ERR',       // Node's own code for an aborted operation
};

// `ErrorClass`: Error, or TypeError/RangeError for a wrong argument.
function tapError(code, message, { cause, ErrorClass = Error } = {}) {
  const error = cause === undefined ? new ErrorClass(message) : new ErrorClass(message, { cause });
  error.code = code;
  return error;
}

// The error of a capture that ended as `stopped` says (a `stopped` event's information),
// with `cause` when the end had an underlying error (the executable that could not be run,
// the abort signal's reason).
function captureEndedError(stopped, cause) {
  const how = stopped.why === 'crashed' ? `the tap crashed (${stopped.signal})`
    : stopped.why === 'aborted' ? 'the capture was aborted'
      : stopped.why === 'requested' ? 'the capture was stopped'
        : `the capture ended (${stopped.why})`;
  const error = tapError(kCodeOfWhy[stopped.why], `${how}${stopped.error ? `: ${stopped.error}` : ''}`,
    { cause: cause ?? undefined });
  if (stopped.why === 'aborted') error.name = 'AbortError';
  Object.assign(error, stopped);
  return error;
}

module.exports = { tapError, captureEndedError, kCodeOfWhy };
