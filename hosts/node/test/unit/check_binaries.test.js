'use strict';
// What `npm pack` lets into the package (tools/check-binaries.js, the prepack script), on
// the smallest files that show each fault: an ELF header with its section table, and a
// universal Mach-O's header.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { problemsOf } = require('../../tools/check-binaries');

// A 64-bit little-endian ELF file for `machine` whose sections are a name table and, with
// `symbols`, a .symtab.
function elf(machine, symbols) {
  const names = Buffer.from('\0.shstrtab\0.symtab\0', 'latin1');
  const sections = symbols ? 3 : 2;
  const bytes = Buffer.alloc(64 + names.length + sections * 64);
  bytes.writeUInt32BE(0x7f454c46, 0);
  bytes[4] = 2;   // 64-bit
  bytes[5] = 1;   // little-endian
  bytes.writeUInt16LE(machine, 18);
  const sectionsAt = 64 + names.length;
  bytes.writeBigUInt64LE(BigInt(sectionsAt), 40);
  bytes.writeUInt16LE(64, 58);
  bytes.writeUInt16LE(sections, 60);
  bytes.writeUInt16LE(1, 62);
  names.copy(bytes, 64);
  bytes.writeUInt32LE(1, sectionsAt + 64);                   // section 1: .shstrtab
  bytes.writeBigUInt64LE(64n, sectionsAt + 64 + 24);
  if (symbols) bytes.writeUInt32LE(11, sectionsAt + 128);    // section 2: .symtab
  return bytes;
}

function universal(cpus) {
  const bytes = Buffer.alloc(8 + cpus.length * 20);
  bytes.writeUInt32BE(0xcafebabe, 0);
  bytes.writeUInt32BE(cpus.length, 4);
  cpus.forEach((cpu, i) => bytes.writeUInt32BE(cpu, 8 + i * 20));
  return bytes;
}

test('only stripped binaries for the slot\'s own machine, and one universal binary for macOS', () => {
  const arm64 = 0x0100000c;
  const x8664 = 0x01000007;
  const cases = [
    ['linux-x64', elf(62, false), []],
    ['linux-arm64', elf(183, false), []],
    ['linux-x64', elf(62, true), [/not stripped/]],
    ['linux-x64', elf(183, false), [/machine 183, not x64/]],
    ['linux-arm64', Buffer.from('#!/bin/sh\n'), [/not a 64-bit ELF/]],
    ['darwin-universal', universal([x8664, arm64]), []],
    ['darwin-universal', universal([arm64]), [/no x86_64 slice/]],
    ['darwin-universal', elf(62, false), [/not a universal Mach-O/]],
    ['darwin-arm64', universal([x8664, arm64]), [/no such slot/]],
    ['win32-x64', elf(62, false), [/no such slot/]],
  ];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-check-'));
  try {
    for (const [slot, bytes, expected] of cases) {
      const file = path.join(dir, 'tap');
      fs.writeFileSync(file, bytes);
      const problems = problemsOf(slot, file);
      assert.equal(problems.length, expected.length, `${slot}: ${problems}`);
      expected.forEach((pattern, i) => assert.match(problems[i], pattern, slot));
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
