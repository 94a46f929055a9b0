'use strict';
// The one reader of a capture's PCM: a byte stream (`pcm`) or an async iterator of chunks
// (`chunks()`), whichever the host asks for first. A second reader is refused at once
// (TAP_READER_TAKEN): two readers of one queue would each get part of the audio, and the
// timeline would be whole for neither.
//
// Both follow Node's conventions:
//  1. The end. A capture stopped on request ends the reader after everything that waits. A
//     capture that failed gives its error after everything that waits: the stream is
//     destroyed with it (a pipeline rejects), the iterator throws it. An abort gives its
//     AbortError at once, and what waits is dropped, as an aborted stream in Node is.
//  2. The reader's own end stops the capture: the stream's destroy() (a pipeline whose
//     destination failed, a `break` out of `for await` over `pcm`) and the iterator's
//     return() (a `break` out of `for await` over `chunks()`). Each finishes once the tap
//     has ended (the stream's 'close' and the return() of its own async iterator, the
//     chunks iterator's return()), so a host that leaves the loop has no tap left behind.
//
// Everything runs on the capture's thread.

const { Readable } = require('stream');
const { tapError } = require('./capture_error');

const kDone = Object.freeze({ done: true, value: undefined });
// A failed stream still holding bytes for its consumer is destroyed once they are read
// (destroy() would throw them away); how often that is looked at.
const kDrainPollMs = 10;

class PcmReader {
  #queue;
  #chunkOf;             // (queue entry) => { samples, index, time, silence }
  #onGone;              // () => Promise: the reader ended by itself; stops the capture
  #highWaterMarkBytes;
  #kind = null;         // 'pcm' or 'chunks', once claimed
  #stream = null;
  #failure = null;      // the error the reader gets after what waits, or null for a clean end
  #failNow = false;     // true: the reader gets #failure at once (an abort)
  #iteratorDone = false;
  #wakeIterator = null; // resolves the iterator's pending wait

  constructor({ queue, chunkOf, onGone, highWaterMarkBytes }) {
    this.#queue = queue;
    this.#chunkOf = chunkOf;
    this.#onGone = onGone;
    this.#highWaterMarkBytes = highWaterMarkBytes;
  }

  // The byte stream (the same one on every call). Throws TAP_READER_TAKEN when chunks()
  // has the PCM.
  get stream() {
    if (this.#stream !== null) return this.#stream;
    this.#claim('pcm');
    const stream = new Readable({
      highWaterMark: this.#highWaterMarkBytes,
      read: () => this.#pump(),
      // 'close' comes once the capture has stopped: the tap has ended by then.
      destroy: (error, callback) => {
        this.#queue.cancelWait();
        this.#onGone().then(() => callback(error), () => callback(error));
      },
    });
    const closed = new Promise((resolve) => stream.once('close', resolve));
    const iterate = stream[Symbol.asyncIterator];
    stream[Symbol.asyncIterator] = () => finishingOnClose(iterate.call(stream), closed);
    this.#stream = stream;
    return stream;
  }

  // An async iterator of chunks. Throws TAP_READER_TAKEN when another reader has the PCM.
  iterator() {
    this.#claim('chunks');
    let chain = Promise.resolve();
    const iterator = {
      // Calls made before the last one settled wait their turn: one waiter on the queue.
      next: () => {
        const result = chain.then(() => this.#nextChunk());
        chain = result.catch(() => {});
        return result;
      },
      return: async () => {
        const wasDone = this.#iteratorDone;
        this.#iteratorDone = true;
        this.#queue.cancelWait();
        if (this.#wakeIterator !== null) this.#wakeIterator();
        if (!wasDone) await this.#onGone();
        return kDone;
      },
      [Symbol.asyncIterator]: () => iterator,
    };
    return iterator;
  }

  // The capture is over. `failure`: the Error the reader gets after what waits (at once
  // with `now`), or null for a clean end after it.
  end(failure, { now = false } = {}) {
    this.#failure = failure;
    this.#failNow = now && failure !== null;
    if (this.#failNow && this.#stream !== null && !this.#stream.destroyed) this.#stream.destroy(failure);
    this.#queue.end();
  }

  #claim(kind) {
    if (this.#kind !== null) {
      throw tapError('TAP_READER_TAKEN', `the PCM of this capture is read through ${this.#kind === 'pcm'
        ? '`pcm`' : 'chunks()'} already: a capture has one reader`);
    }
    this.#kind = kind;
  }

  async #nextChunk() {
    for (;;) {
      if (this.#iteratorDone) return kDone;
      if (this.#failNow) return this.#throwOnce();
      const entry = this.#queue.take();
      if (entry !== null) return { done: false, value: this.#chunkOf(entry) };
      if (this.#queue.done) {
        if (this.#failure !== null) return this.#throwOnce();
        this.#iteratorDone = true;
        return kDone;
      }
      await new Promise((resolve) => {
        this.#wakeIterator = resolve;
        this.#queue.whenReady(resolve);
      });
      this.#wakeIterator = null;
    }
  }

  // Like a generator that threw: the error once, then done.
  #throwOnce() {
    this.#iteratorDone = true;
    throw this.#failure;
  }

  #pump() {
    const stream = this.#stream;
    for (;;) {
      if (stream.destroyed) return;
      if (this.#failNow) {
        stream.destroy(this.#failure);
        return;
      }
      const entry = this.#queue.take();
      if (entry === null) {
        if (this.#queue.done) this.#endStream();
        else this.#queue.whenReady(() => this.#pump());
        return;
      }
      const { samples } = this.#chunkOf(entry);
      if (!stream.push(Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength))) return;
    }
  }

  #endStream() {
    const stream = this.#stream;
    if (this.#failure === null) {
      stream.push(null);
      return;
    }
    const fail = () => {
      if (stream.destroyed) return;
      if (stream.readableLength > 0) setTimeout(fail, kDrainPollMs).unref();
      else stream.destroy(this.#failure);
    };
    fail();
  }
}

// Node's iterator over a Readable destroys the stream when the loop is left (`break`, a
// throw) but returns at once, while the destroy is still under way. This one's return() and
// throw() finish at the stream's 'close' as well: a host that left its `for await` over
// `pcm` has no tap left, as with chunks().
function finishingOnClose(inner, closed) {
  const iterator = {
    next: () => inner.next(),
    return: async (value) => {
      try {
        return await inner.return(value);
      } finally {
        await closed;
      }
    },
    throw: async (error) => {
      try {
        return await inner.throw(error);
      } finally {
        await closed;
      }
    },
    [Symbol.asyncIterator]: () => iterator,
  };
  return iterator;
}

module.exports = { PcmReader };
