'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { parseStatusLine, LineSplitter } = require('../../lib/status_line');

test('every line the tap writes, by its exact bytes', () => {
  const hint = '请在 系统设置 › 隐私与安全性 › 屏幕录制 中允许 Tolvane，然后重新开始会议';
  const cases = [
    ['CAPTURING', { kind: 'capturing' }],
    ['READY in=48000.0Hz/2ch \u2192 out=16000Hz/1ch/s16le', { kind: 'ready', inRateHz: 48000, inChannels: 2 }],
    ['READY in=44100.0Hz/1ch \u2192 out=16000Hz/1ch/s16le', { kind: 'ready', inRateHz: 44100, inChannels: 1 }],
    ['copy pcm err -12731', { kind: 'copyError', status: -12731 }],
    ['convert err bad format', { kind: 'convertError', description: 'bad format' }],
    ['convert err ', { kind: 'convertError', description: '' }],
    ['convert err ?', { kind: 'convertError', description: null }],
    ['ERR no screen-recording permission', { kind: 'error', reason: 'permission', description: '' }],
    ['ERR no display available', { kind: 'error', reason: 'no-device', description: '' }],
    ['ERR start capture: Connection refused', { kind: 'error', reason: 'start', description: 'Connection refused' }],
    ['ERR start capture: ', { kind: 'error', reason: 'start', description: '' }],
    ['ERR stream stopped: Connection terminated', { kind: 'error', reason: 'stream', description: 'Connection terminated' }],
    ['ERR stream stopped: ', { kind: 'error', reason: 'stream', description: '' }],
    ['ERR stream stopped: standard output: No space left on device',
      { kind: 'error', reason: 'stdout', description: 'standard output: No space left on device' }],
    // The user's "Stop sharing" on macOS, known by the error's domain and code at the end,
    // whatever the text in the user's language says before it.
    ['ERR stream stopped: Der Benutzer hat den Stream angehalten. (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3817)',
      { kind: 'error', reason: 'user-stopped',
        description: 'Der Benutzer hat den Stream angehalten. (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3817)' }],
    ['ERR stream stopped:  (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3817)',
      { kind: 'error', reason: 'user-stopped', description: ' (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3817)' }],
    [`HINT ${hint}`, { kind: 'hint', text: hint }],
    // Near misses are not taken for what they resemble.
    ['READY in=48000.0Hz/2ch -> out=16000Hz/1ch/s16le', { kind: 'unknown', line: 'READY in=48000.0Hz/2ch -> out=16000Hz/1ch/s16le' }],
    ['ERR start capture:', { kind: 'unknown', line: 'ERR start capture:' }],
    ['CAPTURING ', { kind: 'unknown', line: 'CAPTURING ' }],
    ['copy pcm err x', { kind: 'unknown', line: 'copy pcm err x' }],
    // Another code of the same domain, the code not at the end, another domain: the stream's.
    ...['The display went. (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3815)',
      'stopped (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3817) then more',
      'x (com.apple.ScreenCaptureKit.SCStreamErrorDomain -38170)',
      'x (NSOSStatusErrorDomain -3817)']
      .map((d) => [`ERR stream stopped: ${d}`, { kind: 'error', reason: 'stream', description: d }]),
    // Only a stream that stopped is the user's decision; a start refused with that code is not.
    ['ERR start capture: x (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3817)',
      { kind: 'error', reason: 'start', description: 'x (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3817)' }],
  ];
  for (const [line, expected] of cases) assert.deepEqual(parseStatusLine(line), expected, JSON.stringify(line));
});

test('lines cut from reads that split characters and lines anywhere', () => {
  const text = 'CAPTURING\nREADY in=48000.0Hz/2ch \u2192 out=16000Hz/1ch/s16le\nHINT 声音服务器拒绝了\nERR stream stopped: ';
  const bytes = Buffer.from(text, 'utf8');
  for (let cut = 1; cut < bytes.length; cut += 1) {
    const lines = [];
    const splitter = new LineSplitter((line) => lines.push(line));
    splitter.push(bytes.subarray(0, cut));
    splitter.push(bytes.subarray(cut));
    splitter.end();  // the last line had no line feed: the tap was killed while writing it
    assert.deepEqual(lines, text.split('\n'), `cut at byte ${cut}`);
  }
});
