#!/usr/bin/env bash
# The Node package as a user gets it: the shipped tap (build-floor/, built against Debian 11
# by scripts/floor-build.sh; or TOLVANE_TAP) placed stripped in its slot and packed by
# scripts/pack-node-binaries.sh (the prepack check included), installed from the tarball
# by a `file:` dependency into a scratch project, and used there through the README's own TypeScript example, compiled under tsc --strict --exactOptionalPropertyTypes
# three ways (moduleResolution node, and node16 as CommonJS and as an ES module: the exports
# map's `require` and `import` conditions), then run as CommonJS to capture a tone played on
# a private PulseAudio server and as an ES module (`import` of the package by its name).
# Prints the tarball's size and contents and the level heard; fails unless the tarball holds
# the macOS entitlements, the level is the one played (within 0.5 dB), each run stopped on
# its own and its tap (by pid) is gone.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
tap=${TOLVANE_TAP:-$repo/build-floor/tolvane-audio-tap}
[ -x "$tap" ] || { echo "no tap at $tap: scripts/floor-build.sh builds it (or set TOLVANE_TAP)" >&2; exit 1; }
scratch=$(mktemp -d /tmp/tolvane-node-package.XXXXXX)
source scripts/private-pulse.sh
cleanup() { private_pulse_stop; rm -rf "$scratch"; rm -rf "$repo/hosts/node/bin/linux-x64"; }
trap cleanup EXIT

packing=$(TOLVANE_TAP=$tap scripts/pack-node-binaries.sh --pack "$scratch")
sed '$d' <<<"$packing"
tarball=$(tail -n 1 <<<"$packing")
echo "packed $(basename "$tarball"): $(stat -c %s "$tarball") bytes ($(stat -c %s "$tap") bytes unstripped tap):" \
  "$(tar -tzf "$tarball" | tr '\n' ' ')"
for entitlements in tolvane-audio-tap.entitlements tolvane-audio-tap.sandboxed.entitlements; do
  tar -xzOf "$tarball" "package/macos/$entitlements" | cmp - "packaging/macos/$entitlements"
  echo "the package ships packaging/macos/$entitlements as macos/$entitlements"
done

mkdir "$scratch/app"
cd "$scratch/app"
npm init -y >/dev/null
npm install --no-audit --no-fund "tolvane-audio-tap@file:$tarball" >/dev/null
grep -q '"tolvane-audio-tap": "file:' package.json || { echo "not installed as a file: dependency" >&2; exit 1; }
npm install --no-audit --no-fund --save-dev 'typescript@^5.4' '@types/node@^20.12' >/dev/null
node -e 'const fs = require("fs");
  const file = require.resolve("tolvane-audio-tap/macos/tolvane-audio-tap.entitlements");
  if (!fs.readFileSync(file, "utf8").includes("com.apple.security.device.audio-input")) process.exit(1);
  console.log(`an app finds the entitlements at ${file.replace(process.cwd() + "/", "")}`);'

# The README's TypeScript example, as written there, as a CommonJS file and as an ES module.
awk '/^```ts$/ { inside = 1; next } /^```$/ { if (inside) exit } inside' "$repo/hosts/node/README.md" >capture.ts
[ -s capture.ts ] || { echo "no TypeScript example in the README" >&2; exit 1; }
cp capture.ts capture.mts
options='"strict": true, "exactOptionalPropertyTypes": true, "target": "ES2022", "types": ["node"], "skipLibCheck": false'
cat >tsconfig.node10.json <<JSON
{ "compilerOptions": { $options, "module": "commonjs", "moduleResolution": "node", "noEmit": true },
  "files": ["capture.ts"] }
JSON
cat >tsconfig.json <<JSON
{ "compilerOptions": { $options, "module": "node16", "moduleResolution": "node16" },
  "files": ["capture.ts", "capture.mts"] }
JSON
npx tsc -p tsconfig.node10.json
npx tsc -p tsconfig.json
[ -s capture.js ] && [ -s capture.mjs ] || { echo "tsc wrote no capture.js or capture.mjs" >&2; exit 1; }
grep -q "from 'tolvane-audio-tap'" capture.mjs || { echo "capture.mjs does not import the package" >&2; exit 1; }
echo "the README's example compiled under tsc --strict --exactOptionalPropertyTypes" \
  "(moduleResolution node; node16 as CommonJS and as an ES module)"

# Checks one run's output: it said its tap's pid, stopped as asked, and the tap is gone.
check_run() {
  local out=$1 pid
  sed "s/^/scratch project ($2): /" "$out"
  pid=$(sed -n 's/^tap run 1: pid \([0-9]*\)$/\1/p' "$out")
  [ -n "$pid" ] || { echo "$2: the example did not say its tap's pid" >&2; exit 1; }
  if kill -0 "$pid" 2>/dev/null; then echo "$2: the tap $pid is still there" >&2; exit 1; fi
  echo "$2: the tap ($pid) is gone"
  grep -Eq '^stopped: requested *$' "$out" || { echo "$2: the capture did not stop as asked" >&2; exit 1; }
}

private_pulse_start "$scratch/pulse.log"
timeout 60 node capture.js >"$scratch/heard.txt" &
capturing=$!
# The tone plays once the tap records (its stream is on the server), within 10 s.
for _ in $(seq 1 100); do [ -n "$(pactl list short source-outputs 2>/dev/null)" ] && break; sleep 0.1; done
sox -V1 -n -r 48000 -c 2 -b 16 -t wav - synth 1.5 sine 1000 vol 0.25 | timeout 30 paplay --device=tapsink
wait "$capturing"  # the example ends by itself: leaving its loop stops the tap
check_run "$scratch/heard.txt" CommonJS
heard=$(grep '^peak ' "$scratch/heard.txt")
echo "played: -12.04 dBFS"
node -e 'const level = Number(process.argv[1].split(" ")[1]); process.exit(Math.abs(level + 12.04) < 0.5 ? 0 : 1)' "$heard"

# The same example as an ES module: `import` of the package by its name, through its
# exports map, to the same end (nothing plays: the level is not looked at).
timeout 60 node capture.mjs >"$scratch/esm.txt"
check_run "$scratch/esm.txt" "ES module"
