'use strict';
// The one place where PCM waits for a consumer that fell behind, and the one place where it
// is dropped. The tap's stdout is read as fast as it comes (so the tap's own 10 s backlog
// stays the last resort); what the consumer has not taken waits here up to a bound. Beyond
// it the oldest audio goes, and silence of its length takes its place: memory stays
// bounded, and the consumer still gets every sample index, so its timeline stays whole.
//
// Entries are { index, samples } (audio, an Int16Array) or { index, silence, reason }
// (a count of zero samples: 'dropped' where the consumer fell behind, 'restart' where no
// tap was running).

const kSilencePieceSamples = 16000;  // silence is handed out a second at a time at most

class PcmQueue {
  constructor(maxQueuedSamples, onDrop) {
    this.maxQueuedSamples = maxQueuedSamples;
    this.onDrop = onDrop;       // (from, to): called as audio is dropped
    this.entries = [];
    this.head = 0;              // entries before it are taken
    this.queuedAudio = 0;       // audio samples waiting
    this.ended = false;
    this.waiter = null;         // called once when an entry or the end arrives
  }

  pushAudio(index, samples) {
    this.entries.push({ index, samples });
    this.queuedAudio += samples.length;
    while (this.queuedAudio > this.maxQueuedSamples) this.dropOldestAudio();
    this.wake();
  }

  pushSilence(index, count, reason) {
    if (count <= 0) return;
    const last = this.entries[this.entries.length - 1];
    if (this.entries.length > this.head && last.silence !== undefined && last.reason === reason &&
        last.index + last.silence === index) {
      last.silence += count;
    } else {
      this.entries.push({ index, silence: count, reason });
    }
    this.wake();
  }

  end() {
    this.ended = true;
    this.wake();
  }

  // The next entry, or null when none waits (check `done` for the end).
  take() {
    if (this.head === this.entries.length) return null;
    const entry = this.entries[this.head];
    if (entry.silence !== undefined && entry.silence > kSilencePieceSamples) {
      const piece = { index: entry.index, silence: kSilencePieceSamples, reason: entry.reason };
      entry.index += kSilencePieceSamples;
      entry.silence -= kSilencePieceSamples;
      return piece;
    }
    this.entries[this.head] = undefined;
    this.head += 1;
    if (entry.samples !== undefined) this.queuedAudio -= entry.samples.length;
    if (this.head > 64 && this.head * 2 > this.entries.length) {
      this.entries = this.entries.slice(this.head);
      this.head = 0;
    }
    return entry;
  }

  get done() {
    return this.ended && this.head === this.entries.length;
  }

  // Calls `wake` once, when something arrives or the queue ends.
  whenReady(wake) {
    this.waiter = wake;
    if (this.head < this.entries.length || this.ended) this.wake();
  }

  wake() {
    const waiter = this.waiter;
    this.waiter = null;
    if (waiter) waiter();
  }

  dropOldestAudio() {
    for (let i = this.head; i < this.entries.length; i += 1) {
      const entry = this.entries[i];
      if (entry.samples === undefined) continue;
      const count = entry.samples.length;
      this.queuedAudio -= count;
      this.entries[i] = { index: entry.index, silence: count, reason: 'dropped' };
      this.mergeSilence(i);
      this.onDrop(entry.index, entry.index + count);
      return;
    }
  }

  // Joins the silence at `i` with the dropped silence just before it, so that a long stall
  // costs one entry, not one per chunk.
  mergeSilence(i) {
    if (i === this.head) return;
    const before = this.entries[i - 1];
    const entry = this.entries[i];
    if (before.silence === undefined || before.reason !== entry.reason || before.index + before.silence !== entry.index) {
      return;
    }
    before.silence += entry.silence;
    this.entries.splice(i, 1);
  }
}

module.exports = { PcmQueue, kSilencePieceSamples };
