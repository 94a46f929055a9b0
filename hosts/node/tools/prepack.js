'use strict';
// Run by `npm pack` and `npm publish` before they read the files (the prepack script):
// brings in what the package ships from elsewhere in the repository, then checks the
// binaries (tools/check-binaries.js). The entitlements the macOS tap is signed with live in
// packaging/macos/, the one copy the repository keeps; the package carries them in macos/
// for an app's signing step.
// Usage: node tools/prepack.js

const fs = require('fs');
const path = require('path');

// The hardened runtime's four, and the sandboxed host's pair (docs/macos-hosts.md).
const kEntitlements = ['tolvane-audio-tap.entitlements', 'tolvane-audio-tap.sandboxed.entitlements'];
const packageDir = path.join(__dirname, '..');

for (const name of kEntitlements) {
  const source = path.join(packageDir, '..', '..', 'packaging', 'macos', name);
  const target = path.join(packageDir, 'macos', name);
  if (fs.existsSync(source)) {
    fs.mkdirSync(path.dirname(target), { recursive: true });
    fs.copyFileSync(source, target);
  } else if (!fs.existsSync(target)) {
    process.stderr.write(`no ${name}: packaging/macos/ is not beside this package, and macos/ has no copy\n`);
    process.exit(1);
  }
}
require('./check-binaries').main();
