#!/usr/bin/env bash
# The Node package as a user gets it: the shipped tap (build-floor/, built against Debian 11
# by scripts/floor-build.sh; or TOLVANE_TAP) copied stripped into
# its slot, packed (the prepack check included), installed from the tarball into a scratch
# project, and used there through the README's own TypeScript example, compiled under
# tsc --strict --exactOptionalPropertyTypes, to capture a tone played on a private
# PulseAudio server. Prints the tarball's size and the level heard; fails unless it is the
# level played (within 0.5 dB), the example stopped on its own and its tap is gone.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
tap=${TOLVANE_TAP:-$repo/build-floor/tolvane-audio-tap}
[ -x "$tap" ] || { echo "no tap at $tap: scripts/floor-build.sh builds it" >&2; exit 1; }
scratch=$(mktemp -d /tmp/tolvane-node-package.XXXXXX)
source scripts/private-pulse.sh
cleanup() { private_pulse_stop; rm -rf "$scratch"; rm -rf "$repo/hosts/node/bin/linux-x64"; }
trap cleanup EXIT

mkdir -p hosts/node/bin/linux-x64
strip --strip-all -o hosts/node/bin/linux-x64/tolvane-audio-tap "$tap"
tarball=$(cd hosts/node && npm pack --silent --pack-destination "$scratch" | tail -n 1)
echo "packed $tarball: $(stat -c %s "$scratch/$tarball") bytes ($(stat -c %s "$tap") bytes unstripped tap," \
  "$(stat -c %s hosts/node/bin/linux-x64/tolvane-audio-tap) stripped): $(tar -tzf "$scratch/$tarball" | tr '\n' ' ')"

mkdir "$scratch/app"
cd "$scratch/app"
npm init -y >/dev/null
npm install --no-audit --no-fund "$scratch/$tarball" >/dev/null
npm install --no-audit --no-fund --save-dev 'typescript@^5.4' '@types/node@^20.12' >/dev/null
# The README's TypeScript example, as written there.
awk '/^```ts$/ { inside = 1; next } /^```$/ { if (inside) exit } inside' "$repo/hosts/node/README.md" >capture.ts
[ -s capture.ts ] || { echo "no TypeScript example in the README" >&2; exit 1; }
cat >tsconfig.json <<'JSON'
{ "compilerOptions": { "strict": true, "exactOptionalPropertyTypes": true, "target": "ES2022",
  "module": "commonjs", "moduleResolution": "node", "types": ["node"], "skipLibCheck": false },
  "files": ["capture.ts"] }
JSON
npx tsc -p tsconfig.json
echo "the README's example compiled under tsc --strict --exactOptionalPropertyTypes"

private_pulse_start "$scratch/pulse.log"
timeout 60 node capture.js >"$scratch/heard.txt" &
capturing=$!
# The tone plays once the tap records (its stream is on the server), within 10 s.
for _ in $(seq 1 100); do [ -n "$(pactl list short source-outputs 2>/dev/null)" ] && break; sleep 0.1; done
sox -V1 -n -r 48000 -c 2 -b 16 -t wav - synth 1.5 sine 1000 vol 0.25 | timeout 30 paplay --device=tapsink
wait "$capturing"  # the example ends by itself: leaving its loop stops the tap
sed 's/^/scratch project: /' "$scratch/heard.txt"
pid=$(sed -n 's/^tap run 1: pid \([0-9]*\)$/\1/p' "$scratch/heard.txt")
[ -n "$pid" ] || { echo "the example did not say its tap's pid" >&2; exit 1; }
if kill -0 "$pid" 2>/dev/null; then echo "the tap $pid is still there" >&2; exit 1; fi
echo "the tap ($pid) is gone"
grep -Eq '^stopped: requested *$' "$scratch/heard.txt" || { echo "the capture did not stop as asked" >&2; exit 1; }
heard=$(grep '^peak ' "$scratch/heard.txt")
echo "played: -12.04 dBFS"
node -e 'const level = Number(process.argv[1].split(" ")[1]); process.exit(Math.abs(level + 12.04) < 0.5 ? 0 : 1)' "$heard"
