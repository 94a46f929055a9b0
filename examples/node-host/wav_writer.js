'use strict';
// Writes the tap's PCM into a WAV file as it arrives, so an hours-long capture costs no
// memory. The header is written by hand: 16 kHz, mono, 16-bit PCM, the tap's fixed format.

const fs = require('fs');

const kRateHz = 16000;
const kChannels = 1;
const kBitsPerSample = 16;
const kHeaderBytes = 44;

function wavHeader(dataBytes) {
  const blockAlign = kChannels * kBitsPerSample / 8;
  const header = Buffer.alloc(kHeaderBytes);
  header.write('RIFF', 0, 'ascii');
  header.writeUInt32LE(36 + dataBytes, 4);  // what follows this field
  header.write('WAVE', 8, 'ascii');
  header.write('fmt ', 12, 'ascii');
  header.writeUInt32LE(16, 16);  // size of a plain PCM fmt chunk
  header.writeUInt16LE(1, 20);   // 1: integer PCM
  header.writeUInt16LE(kChannels, 22);
  header.writeUInt32LE(kRateHz, 24);
  header.writeUInt32LE(kRateHz * blockAlign, 28);  // bytes per second
  header.writeUInt16LE(blockAlign, 32);
  header.writeUInt16LE(kBitsPerSample, 34);
  header.write('data', 36, 'ascii');
  header.writeUInt32LE(dataBytes, 40);
  return header;
}

class WavWriter {
  // Opens (truncates) `path` at once, so a path that cannot be written fails before any
  // capture starts. Throws what fs throws.
  constructor(path) {
    this.path = path;
    this.dataBytes = 0;
    this.fd = fs.openSync(path, 'w');
    // The sizes are not known yet; close() fills them in. Until then players see an empty file.
    fs.writeSync(this.fd, wavHeader(0));
  }

  // `pcm`: s16le samples, whole samples only.
  append(pcm) {
    fs.writeSync(this.fd, pcm);
    this.dataBytes += pcm.length;
  }

  seconds() {
    return this.dataBytes / (kRateHz * kChannels * kBitsPerSample / 8);
  }

  close() {
    fs.writeSync(this.fd, wavHeader(this.dataBytes), 0, kHeaderBytes, 0);
    fs.closeSync(this.fd);
  }
}

module.exports = { WavWriter };
