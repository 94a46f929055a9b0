'use strict';
// Run by `npm pack` and `npm publish` before they read the files (the prepack script):
// brings in what the package ships from elsewhere in the repository, then checks the
// binaries (tools/check-binaries.js). The entitlements the macOS tap is signed with live in
// packaging/macos/, the one copy the repository keeps; the package carries them as
// macos/tolvane-audio-tap.entitlements for an app's signing step.
// Usage: node tools/prepack.js

const fs = require('fs');
const path = require('path');

const kEntitlements = 'tolvane-audio-tap.entitlements';
const packageDir = path.join(__dirname, '..');
const source = path.join(packageDir, '..', '..', 'packaging', 'macos', kEntitlements);
const target = path.join(packageDir, 'macos', kEntitlements);

if (fs.existsSync(source)) {
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.copyFileSync(source, target);
} else if (!fs.existsSync(target)) {
  process.stderr.write(`no ${kEntitlements}: packaging/macos/ is not beside this package, and macos/ has no copy\n`);
  process.exit(1);
}
require('./check-binaries').main();
