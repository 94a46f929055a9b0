'use strict';
// A level meter on the terminal: one bar, redrawn a few times a second from the PCM that
// arrived since the last redraw, with status lines printed above it.
//
// On a terminal the bar is redrawn in place (ANSI: carriage return, erase line). Anywhere
// else (a log, a pipe, a test) every redraw is a line of its own, in ASCII, so it can be read
// back: "meter  -6.0 dBFS |####...----| 0:03.2".

const kFloorDb = -60;   // the bar's left end
const kBarChars = 40;
const kRedrawMs = 250;

function formatClock(seconds) {
  const minutes = Math.floor(seconds / 60);
  return `${minutes}:${(seconds - minutes * 60).toFixed(1).padStart(4, '0')}`;
}

class LevelMeter {
  // `out`: a writable stream (process.stdout). Its isTTY decides how the bar is drawn.
  constructor(out) {
    this.out = out;
    this.inPlace = Boolean(out.isTTY);
    this.sumSquares = 0;
    this.samples = 0;
    this.totalSamples = 0;
    this.timer = null;
    this.bar = '';
  }

  start() {
    this.timer = setInterval(() => this.redraw(), kRedrawMs);
  }

  // `samples`: an Int16Array of captured audio.
  add(samples) {
    for (const sample of samples) {
      const x = sample / 32768;
      this.sumSquares += x * x;
    }
    this.samples += samples.length;
    this.totalSamples += samples.length;
  }

  // Silence the library put in where nothing was captured: on the clock, not on the bar.
  skip(count) {
    this.totalSamples += count;
  }

  // A status line, printed above the bar.
  print(text) {
    if (this.inPlace) {
      this.out.write(`\r\x1b[2K${text}\n${this.bar}`);
    } else {
      this.out.write(`${text}\n`);
    }
  }

  redraw() {
    this.bar = this.render();
    this.sumSquares = 0;
    this.samples = 0;
    this.out.write(this.inPlace ? `\r\x1b[2K${this.bar}` : `${this.bar}\n`);
  }

  // Leaves the last bar on screen and the cursor on a fresh line.
  stop() {
    clearInterval(this.timer);
    if (this.inPlace && this.bar) this.out.write('\n');
    this.bar = '';
  }

  render() {
    const clock = formatClock(this.totalSamples / 16000);
    if (this.samples === 0) {
      return `meter   --.- dBFS |${'-'.repeat(kBarChars)}| ${clock} no audio`;
    }
    // Read as a sine's peak (RMS + 3 dB), so a tone shows the level it was played at.
    const db = 10 * Math.log10((2 * this.sumSquares) / this.samples);
    const shown = db === -Infinity ? '-inf' : Math.max(db, -99.9).toFixed(1);
    const filled = Math.round(kBarChars * Math.min(Math.max((db - kFloorDb) / -kFloorDb, 0), 1));
    const [full, empty] = this.inPlace ? ['\u2588', '\u00b7'] : ['#', '-'];
    return `meter ${shown.padStart(6)} dBFS |${full.repeat(filled)}${empty.repeat(kBarChars - filled)}| ${clock}`;
  }
}

module.exports = { LevelMeter };
