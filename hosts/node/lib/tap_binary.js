'use strict';
// Where the tap's executable is: the one built for this platform inside the package, or
// the path the host gives. Checked without blocking.
//
// The package's slots: bin/linux-x64/, bin/linux-arm64/ (one binary per architecture, as
// Linux builds them), and bin/darwin-universal/ for macOS: one universal binary holding
// arm64 and x86_64, signed once, which is what a Mac app ships inside its bundle.

const fs = require('fs');
const path = require('path');

const { tapError, withStopped } = require('./capture_error');

const kExecutableName = 'tolvane-audio-tap';

// The slot of a platform: its folder under bin/ and the executable's name there. Windows
// has no tap (there is no Windows backend) and the package does not install there; were
// one built, it would be the .exe a Windows host expects.
function slotOf(platform, arch) {
  if (platform === 'darwin') return { folder: 'darwin-universal', name: kExecutableName };
  if (platform === 'win32') return { folder: `win32-${arch}`, name: `${kExecutableName}.exe` };
  return { folder: `${platform}-${arch}`, name: kExecutableName };
}

function packagedTapPath(platform = process.platform, arch = process.arch) {
  const slot = slotOf(platform, arch);
  const inPackage = path.join(__dirname, '..', 'bin', slot.folder, slot.name);
  // Inside an Electron app's asar archive a file cannot be executed: the packager is told to
  // keep bin/ unpacked beside the archive (README), and that copy is the one to run.
  return inPackage.replace(`app.asar${path.sep}`, `app.asar.unpacked${path.sep}`);
}

// Resolves with the executable's path; rejects with an Error saying what was looked for
// (TAP_BINARY_MISSING, as a capture that could not start: `why` 'cannot-start').
async function findTapBinary(tapPath) {
  const candidate = tapPath !== undefined ? tapPath : packagedTapPath();
  try {
    await fs.promises.access(candidate, fs.constants.X_OK);
  } catch (cause) {
    const what = tapPath !== undefined
      ? `the tap given as tapPath (${candidate}) cannot be run`
      : `this package has no tolvane-audio-tap for ${process.platform}-${process.arch} (looked for ${candidate}); ` +
        'build it for this platform (scripts/pack-node-binaries.sh places it there) or pass its path as tapPath';
    const message = `${what}: ${cause.code ?? cause.message}`;
    throw withStopped(tapError('TAP_BINARY_MISSING', message, { cause }),
      { why: 'cannot-start', status: null, signal: null, error: message, hint: null });
  }
  return candidate;
}

module.exports = { findTapBinary, packagedTapPath };
