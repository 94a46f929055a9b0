'use strict';
// The tap's status lines (stderr), parsed into what they say. Every line the tap writes is
// recognised by its exact opening; anything else is passed on as `unknown` rather than
// guessed at (a future line, or a description that held a line feed).

const { kSampleRateHz } = require('./pcm_format');

// macOS: the stream stopped because the user ended the sharing (the system's "Stop sharing").
// Every description made from an NSError ends with " (<domain> <code>)": that end is the
// stable mark, whatever the text before it says in the user's language.
const kUserStoppedEnd = ' (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3817)';

const kReady = new RegExp(`^READY in=(\\d+(?:\\.\\d+)?)Hz/(\\d+)ch \u2192 out=${kSampleRateHz}Hz/1ch/s16le$`);

// One line, without its line feed, into { kind, ... }:
//   capturing                                  CAPTURING
//   ready { inRateHz, inChannels }             READY in=48000.0Hz/2ch → out=16000Hz/1ch/s16le
//   copyError { status }                       copy pcm err -12731
//   convertError { description }               convert err <d>   (null for "convert err ?")
//   error { reason, description }              ERR ...; reason: 'permission', 'start',
//                                              'no-device', 'stream', 'stdout' (the stream
//                                              stopped because stdout refused the PCM), or
//                                              'user-stopped' (macOS: the user chose "Stop
//                                              sharing")
//   hint { text }                              HINT <text for the user>
//   unknown { line }
function parseStatusLine(line) {
  if (line === 'CAPTURING') return { kind: 'capturing' };
  const ready = kReady.exec(line);
  if (ready) return { kind: 'ready', inRateHz: Number(ready[1]), inChannels: Number(ready[2]) };
  if (line.startsWith('copy pcm err ')) {
    const status = Number(line.slice('copy pcm err '.length));
    if (Number.isInteger(status)) return { kind: 'copyError', status };
  }
  if (line === 'convert err ?') return { kind: 'convertError', description: null };
  if (line.startsWith('convert err ')) return { kind: 'convertError', description: line.slice('convert err '.length) };
  if (line === 'ERR no screen-recording permission') return { kind: 'error', reason: 'permission', description: '' };
  if (line === 'ERR no display available') return { kind: 'error', reason: 'no-device', description: '' };
  if (line.startsWith('ERR start capture: ')) {
    return { kind: 'error', reason: 'start', description: line.slice('ERR start capture: '.length) };
  }
  if (line.startsWith('ERR stream stopped: ')) {
    const description = line.slice('ERR stream stopped: '.length);
    const reason = description.startsWith('standard output: ') ? 'stdout'
      : description.endsWith(kUserStoppedEnd) ? 'user-stopped' : 'stream';
    return { kind: 'error', reason, description };
  }
  if (line.startsWith('HINT ')) return { kind: 'hint', text: line.slice('HINT '.length) };
  return { kind: 'unknown', line };
}

// Cuts a byte stream into lines. The tap writes UTF-8 (the READY line's arrow, the hint's
// Chinese), and a read may end inside a character or a line: both wait for the next read.
// A last line without its line feed (the tap killed mid-write) comes out at end().
class LineSplitter {
  constructor(onLine) {
    this.onLine = onLine;
    this.decoder = new (require('string_decoder').StringDecoder)('utf8');
    this.partial = '';
  }

  push(bytes) {
    const text = this.partial + this.decoder.write(bytes);
    const lines = text.split('\n');
    this.partial = lines.pop();
    for (const line of lines) this.onLine(line);
  }

  end() {
    const rest = this.partial + this.decoder.end();
    this.partial = '';
    if (rest.length > 0) this.onLine(rest);
  }
}

module.exports = { parseStatusLine, LineSplitter };
