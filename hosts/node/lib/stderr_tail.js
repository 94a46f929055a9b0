'use strict';
// What a run of the tap wrote on stderr, its last lines kept within a bound. Only read when
// the run ended with a status that is none of the protocol's: the text is then the loader's
// or a wrapper's (`error while loading shared libraries: ...`), the only word on why it did
// not run. On the capture's thread.

// Enough for any loader's message several times over; little to hold for every run.
const kKeptChars = 4096;

class StderrTail {
  #text = '';
  #cut = false;

  // `line`: one line, without its line feed.
  add(line) {
    this.#text += `${line}\n`;
    if (this.#text.length > kKeptChars) {
      this.#text = this.#text.slice(-kKeptChars);
      this.#cut = true;
    }
  }

  // The lines kept, without the last line feed, `…` first if older ones were let go; null
  // if the run wrote nothing.
  text() {
    const text = this.#text.replace(/\n$/, '');
    if (text.length === 0) return null;
    return this.#cut ? `\u2026${text}` : text;
  }
}

module.exports = { StderrTail, kKeptChars };
