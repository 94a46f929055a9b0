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
//
// A dropped span is reported once, when the consumer reaches it: the piece that begins it
// carries `report` { from, to }, the whole span as it stands then. A span that grows after
// that (the consumer still behind) reports only what it grew by, when the consumer gets
// there, so the reports never overlap and add up to every sample dropped.

const { kSampleRateHz } = require('./pcm_format');

const kSilencePieceSamples = kSampleRateHz;  // silence is handed out a second at a time at most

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

  // The next entry, or null when none waits (check `done` for the end). A piece of dropped
  // silence that begins a span not reported yet carries `report` { from, to }.
  take() {
    if (this.head === this.entries.length) return null;
    const entry = this.entries[this.head];
    const report = this.reportOf(entry);
    if (entry.silence !== undefined && entry.silence > kSilencePieceSamples) {
      const piece = { index: entry.index, silence: kSilencePieceSamples, reason: entry.reason, report };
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
    if (report !== null) entry.report = report;
    return entry;
  }

  // What of the dropped entry at the head is not reported yet, as a span, when the piece
  // about to be handed out reaches it; null if nothing.
  reportOf(entry) {
    if (entry.reason !== 'dropped') return null;
    const end = entry.index + entry.silence;
    const pieceEnd = entry.index + Math.min(entry.silence, kSilencePieceSamples);
    const from = entry.reportedTo ?? entry.index;
    if (from >= end || from >= pieceEnd) return null;
    entry.reportedTo = end;
    return { from, to: end };
  }

  get done() {
    return this.ended && this.head === this.entries.length;
  }

  // Calls `wake` once, when something arrives or the queue ends. One waiter at a time: the
  // capture lets one reader read (a second one is refused before it gets here).
  whenReady(wake) {
    this.waiter = wake;
    if (this.head < this.entries.length || this.ended) this.wake();
  }

  // Forgets the waiter: its reader is gone.
  cancelWait() {
    this.waiter = null;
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
