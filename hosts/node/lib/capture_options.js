'use strict';
// A capture's options, checked once and with their defaults filled in (`??`: a value given
// as 0 is a value, not a wish for the default). A wrong one is a TypeError or RangeError
// with code TAP_INVALID_OPTION, thrown by the constructor, before anything runs.

const { kSampleRateHz } = require('./pcm_format');
const { tapError } = require('./capture_error');

const kOptionNames = ['tapPath', 'env', 'maxQueuedSeconds', 'highWaterMarkBytes', 'restart', 'signal'];
const kRestartNames = ['backoffMs', 'healthyRunMs'];
const kDefaultMaxQueuedSeconds = 10;
const kDefaultHighWaterMarkBytes = 64 * 1024;

function invalid(ErrorClass, what) {
  return tapError('TAP_INVALID_OPTION', what, { ErrorClass });
}

// A name the library does not know is refused, not passed over: a misspelt option
// (`maxQueuedSecs`) would otherwise leave its default in place without a word.
function refuseUnknown(object, names, what) {
  const unknown = Object.keys(object).filter((name) => !names.includes(name));
  if (unknown.length > 0) {
    throw invalid(TypeError, `unknown ${what} ${unknown.join(', ')} (the ${what}s are ${names.join(', ')})`);
  }
}

function readOptions(options) {
  if (options === null || typeof options !== 'object') throw invalid(TypeError, 'the options must be an object');
  refuseUnknown(options, kOptionNames, 'option');
  const { tapPath, env, maxQueuedSeconds, highWaterMarkBytes, restart, signal } = options;
  if (tapPath !== undefined && typeof tapPath !== 'string') throw invalid(TypeError, 'tapPath must be a string');
  if (env !== undefined && (env === null || typeof env !== 'object')) throw invalid(TypeError, 'env must be an object');
  const seconds = maxQueuedSeconds ?? kDefaultMaxQueuedSeconds;
  // A queue of nothing would drop every sample the moment it came, even for a reader
  // waiting for it: refused rather than quietly made something else.
  if (typeof seconds !== 'number' || !(seconds > 0) || !Number.isFinite(seconds)) {
    throw invalid(RangeError, `maxQueuedSeconds must be a number of seconds above 0 (got ${String(maxQueuedSeconds)})`);
  }
  const hwm = highWaterMarkBytes ?? kDefaultHighWaterMarkBytes;
  if (!Number.isSafeInteger(hwm) || hwm < 0) {
    throw invalid(RangeError, `highWaterMarkBytes must be a whole number of bytes, 0 or more (got ${String(highWaterMarkBytes)})`);
  }
  if (restart !== undefined) {
    const { backoffMs, healthyRunMs } = restart ?? {};
    if (restart === null || typeof restart !== 'object' ||
        (backoffMs !== undefined && (!Array.isArray(backoffMs) || !backoffMs.every((ms) => Number.isFinite(ms) && ms >= 0))) ||
        (healthyRunMs !== undefined && !(Number.isFinite(healthyRunMs) && healthyRunMs >= 0))) {
      throw invalid(TypeError, 'restart must be { backoffMs: an array of delays in ms, healthyRunMs: a time in ms }');
    }
    refuseUnknown(restart, kRestartNames, 'restart option');
  }
  if (signal !== undefined && !(signal instanceof AbortSignal)) throw invalid(TypeError, 'signal must be an AbortSignal');
  return {
    tapPath,
    env: env ?? process.env,
    maxQueuedSamples: Math.max(1, Math.round(seconds * kSampleRateHz)),
    highWaterMarkBytes: hwm,
    restart: restart === undefined ? undefined : {
      ...(restart.backoffMs !== undefined && { backoffMs: restart.backoffMs }),
      ...(restart.healthyRunMs !== undefined && { healthyRunMs: restart.healthyRunMs }),
    },
    signal,
  };
}

module.exports = { readOptions };
