'use strict';
// Writes 16 kHz mono 16-bit PCM into a WAV file as it arrives, so an hours-long capture
// costs no memory. The header's sizes are written again every few seconds of audio, so a
// host that crashes or is killed leaves a file that plays up to the last rewrite; close()
// writes them a last time. Nothing here blocks: every write is a promise, taken in order.

const fs = require('fs');

const kRateHz = 16000;
const kChannels = 1;
const kBitsPerSample = 16;
const kHeaderBytes = 44;
const kHeaderEverySeconds = 2;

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
  // Opens (truncates) `path`; rejects with what fs rejects with.
  static async open(path) {
    const file = await fs.promises.open(path, 'w');
    await file.write(wavHeader(0), 0, kHeaderBytes, 0);
    return new WavWriter(path, file);
  }

  constructor(path, file) {
    this.path = path;
    this.file = file;
    this.dataBytes = 0;
    this.headerAt = 0;  // the data size the header on disk says
  }

  // `samples`: an Int16Array (little-endian on every platform Node runs on).
  async append(samples) {
    const bytes = Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength);
    await this.file.write(bytes, 0, bytes.length, kHeaderBytes + this.dataBytes);
    this.dataBytes += bytes.length;
    if (this.dataBytes - this.headerAt >= kHeaderEverySeconds * kRateHz * 2) await this.writeHeader();
  }

  seconds() {
    return this.dataBytes / (kRateHz * kChannels * kBitsPerSample / 8);
  }

  async writeHeader() {
    await this.file.write(wavHeader(this.dataBytes), 0, kHeaderBytes, 0);
    this.headerAt = this.dataBytes;
  }

  async close() {
    await this.writeHeader();
    await this.file.close();
  }
}

module.exports = { WavWriter };
