'use strict';
// Reading one run of the tap: its stdout as whole s16le samples, its stderr as lines.

const readline = require('readline');

// Calls onPcm(Buffer) with whole samples only. A pipe may split a sample between two reads;
// the odd byte waits for the next read. A run that ends on half a sample loses that byte, so
// the next run's audio stays aligned.
function readPcm(stdout, onPcm) {
  let carry = null;
  stdout.on('data', (chunk) => {
    let bytes = carry ? Buffer.concat([carry, chunk]) : chunk;
    carry = null;
    if (bytes.length % 2 === 1) {
      carry = bytes.subarray(bytes.length - 1);
      bytes = bytes.subarray(0, bytes.length - 1);
    }
    if (bytes.length > 0) onPcm(bytes);
  });
}

// Calls onLine(text) for each status line, without its newline. The tap writes UTF-8
// (the READY line has an arrow, the hint is Chinese); readline decodes across reads.
function readLines(stderr, onLine) {
  readline.createInterface({ input: stderr, crlfDelay: Infinity }).on('line', onLine);
}

module.exports = { readPcm, readLines };
