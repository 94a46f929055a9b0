'use strict';
// Captures a second of audio where it is started (a worker thread or a child process) and
// reports what it got to whoever started it.
const { isMainThread, parentPort, workerData } = require('worker_threads');
const { startCapture } = require('../..');

const options = isMainThread ? JSON.parse(process.argv[2]) : workerData;
const report = (message) => (isMainThread ? process.send(message) : parentPort.postMessage(message));

(async () => {
  const capture = await startCapture({ tapPath: options.tapPath, env: options.env });
  const first = await capture.firstAudio;
  let samples = 0;
  for await (const chunk of capture.chunks()) {
    samples += chunk.samples.length;
    if (samples >= 16000) break;
  }
  const stopped = await capture.stop();
  report({ why: stopped.why, samples, firstIndex: first.index });
  if (isMainThread) process.disconnect();
})().catch((error) => report({ why: `failed: ${error.message}`, samples: 0, firstIndex: -1 }));
