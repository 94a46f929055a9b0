'use strict';
// Run before `npm pack` (the prepack script): the package must not go out with a binary that
// would not run where it is installed, or that carries its symbol tables (a build's tap is
// 7.6 MB with them, 0.7 MB without). Checks every slot in bin/:
//   linux-x64, linux-arm64   an ELF executable for that machine, stripped (no .symtab)
//   darwin-universal          a universal Mach-O holding both arm64 and x86_64
// and fails, saying what to do, on anything else or on no binary at all.
// Usage: node tools/check-binaries.js [binDir]

const fs = require('fs');
const path = require('path');

const kName = 'tolvane-audio-tap';
const kElfMachine = { x64: 62, arm64: 183 };             // EM_X86_64, EM_AARCH64
const kMachCpu = { arm64: 0x0100000c, x86_64: 0x01000007 };  // CPU_TYPE_ARM64, CPU_TYPE_X86_64

// An ELF file's machine and whether it still has a symbol table (section .symtab).
function readElf(bytes) {
  if (bytes.readUInt32BE(0) !== 0x7f454c46 || bytes[4] !== 2 || bytes[5] !== 1) return null;  // 64-bit little-endian
  const machine = bytes.readUInt16LE(18);
  const sectionsAt = Number(bytes.readBigUInt64LE(40));
  const sectionSize = bytes.readUInt16LE(58);
  const sectionCount = bytes.readUInt16LE(60);
  const namesIndex = bytes.readUInt16LE(62);
  const section = (i) => sectionsAt + i * sectionSize;
  const namesAt = Number(bytes.readBigUInt64LE(section(namesIndex) + 24));
  let symbols = false;
  for (let i = 0; i < sectionCount; i += 1) {
    const nameAt = namesAt + bytes.readUInt32LE(section(i));
    if (bytes.toString('latin1', nameAt, nameAt + 8) === '.symtab\0') symbols = true;
  }
  return { machine, symbols };
}

// The CPU types of a universal (fat) Mach-O, or null for anything else.
function readUniversal(bytes) {
  if (bytes.readUInt32BE(0) !== 0xcafebabe) return null;
  const count = bytes.readUInt32BE(4);
  const cpus = [];
  for (let i = 0; i < count; i += 1) cpus.push(bytes.readUInt32BE(8 + i * 20));
  return cpus;
}

function problemsOf(slot, file) {
  const bytes = fs.readFileSync(file);
  const [platform, arch] = slot.split('-');
  if (platform === 'linux' && kElfMachine[arch] !== undefined) {
    const elf = readElf(bytes);
    if (elf === null) return ['not a 64-bit ELF executable'];
    const problems = [];
    if (elf.machine !== kElfMachine[arch]) problems.push(`built for ELF machine ${elf.machine}, not ${arch}`);
    if (elf.symbols) problems.push(`not stripped: run strip --strip-all ${file}`);
    return problems;
  }
  if (slot === 'darwin-universal') {
    const cpus = readUniversal(bytes);
    if (cpus === null) return ['not a universal Mach-O: join the two builds with lipo -create'];
    return Object.entries(kMachCpu).filter(([, cpu]) => !cpus.includes(cpu)).map(([name]) => `no ${name} slice`);
  }
  return [`no such slot: the package serves linux-x64, linux-arm64 and darwin-universal`];
}

function main() {
  const binDir = process.argv[2] ?? path.join(__dirname, '..', 'bin');
  const slots = fs.readdirSync(binDir, { withFileTypes: true }).filter((e) => e.isDirectory()).map((e) => e.name);
  let failed = false;
  let found = 0;
  for (const slot of slots) {
    const file = path.join(binDir, slot, kName);
    if (!fs.existsSync(file)) continue;
    found += 1;
    const problems = problemsOf(slot, file);
    for (const problem of problems) process.stderr.write(`bin/${slot}/${kName}: ${problem}\n`);
    if (problems.length === 0) process.stdout.write(`bin/${slot}/${kName}: ${fs.statSync(file).size} bytes, ready\n`);
    failed ||= problems.length > 0;
  }
  if (found === 0) {
    process.stderr.write('bin/ has no tolvane-audio-tap: copy a build into bin/<slot>/ first (bin/README.md)\n');
    failed = true;
  }
  process.exitCode = failed ? 1 : 0;
}

if (require.main === module) main();

module.exports = { readElf, readUniversal, problemsOf, main };
