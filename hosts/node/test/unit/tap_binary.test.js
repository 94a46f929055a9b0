'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { packagedTapPath } = require('../..');

test('each platform\'s slot in bin/: one universal binary for both Macs, an .exe where Windows would look', () => {
  const bin = path.join(__dirname, '..', '..', 'bin');
  const cases = [
    ['linux', 'x64', 'linux-x64/tolvane-audio-tap'],
    ['linux', 'arm64', 'linux-arm64/tolvane-audio-tap'],
    ['darwin', 'arm64', 'darwin-universal/tolvane-audio-tap'],
    ['darwin', 'x64', 'darwin-universal/tolvane-audio-tap'],
    ['win32', 'x64', 'win32-x64/tolvane-audio-tap.exe'],
  ];
  for (const [platform, arch, slot] of cases) {
    assert.equal(packagedTapPath(platform, arch), path.join(bin, ...slot.split('/')), `${platform}-${arch}`);
  }
});
