'use strict';
// Where the tap's executable is: the one built for this platform inside the package
// (bin/<platform>-<arch>/), or the path the host gives. Checked without blocking.

const fs = require('fs');
const path = require('path');

const kExecutableName = 'tolvane-audio-tap';

function packagedTapPath(platform = process.platform, arch = process.arch) {
  const inPackage = path.join(__dirname, '..', 'bin', `${platform}-${arch}`, kExecutableName);
  // Inside an Electron app's asar archive a file cannot be executed: the packager is told to
  // keep bin/ unpacked beside the archive (README), and that copy is the one to run.
  return inPackage.replace(`app.asar${path.sep}`, `app.asar.unpacked${path.sep}`);
}

// Resolves with the executable's path; rejects with an Error saying what was looked for.
async function findTapBinary(tapPath) {
  const candidate = tapPath !== undefined ? tapPath : packagedTapPath();
  try {
    await fs.promises.access(candidate, fs.constants.X_OK);
  } catch (cause) {
    const what = tapPath !== undefined
      ? `the tap given as tapPath (${candidate}) cannot be run`
      : `this package has no tolvane-audio-tap for ${process.platform}-${process.arch} (looked for ${candidate}); ` +
        'build it for this platform and pass its path as tapPath';
    const error = new Error(`${what}: ${cause.code || cause.message}`);
    error.code = 'TAP_BINARY_MISSING';
    throw error;
  }
  return candidate;
}

module.exports = { findTapBinary, packagedTapPath };
