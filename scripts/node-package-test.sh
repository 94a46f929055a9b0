#!/usr/bin/env bash
# The Node package as a user gets it: packed with the tap built in build/, installed from
# the tarball into a scratch project, and used there, as its README shows, to capture a
# tone played on a private PulseAudio server. Prints the level heard; fails unless it is
# the level played (within 0.5 dB).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
scratch=$(mktemp -d /tmp/tolvane-node-package.XXXXXX)
source scripts/private-pulse.sh
cleanup() { private_pulse_stop; rm -rf "$scratch"; rm -rf "$repo/hosts/node/bin/linux-x64"; }
trap cleanup EXIT

mkdir -p hosts/node/bin/linux-x64
cp build/tolvane-audio-tap hosts/node/bin/linux-x64/
tarball=$(cd hosts/node && npm pack --silent --pack-destination "$scratch")
echo "packed $tarball: $(tar -tzf "$scratch/$tarball" | tr '\n' ' ')"

mkdir "$scratch/app"
cd "$scratch/app"
npm init -y >/dev/null
npm install --no-audit --no-fund "$scratch/$tarball" >/dev/null
cat >capture.js <<'JS'
const { startCapture } = require('tolvane-audio-tap');
(async () => {
  const capture = await startCapture();
  let peak = 0, samples = 0;
  for await (const chunk of capture.chunks()) {
    for (const s of chunk.samples) peak = Math.max(peak, Math.abs(s));
    if ((samples += chunk.samples.length) >= 3 * 16000) break;
  }
  await capture.stop();
  console.log(`peak ${(20 * Math.log10(peak / 32768)).toFixed(2)} dBFS`);
})();
JS

private_pulse_start "$scratch/pulse.log"
timeout 60 node capture.js >"$scratch/heard.txt" &
capturing=$!
# The tone plays once the tap records (its stream is on the server), within 10 s.
for _ in $(seq 1 100); do [ -n "$(pactl list short source-outputs 2>/dev/null)" ] && break; sleep 0.1; done
sox -V1 -n -r 48000 -c 2 -b 16 -t wav - synth 1.5 sine 1000 vol 0.25 | timeout 30 paplay --device=tapsink
wait "$capturing"
heard=$(cat "$scratch/heard.txt")
echo "scratch project: $heard (played: -12.04 dBFS)"
node -e 'const level = Number(process.argv[1].split(" ")[1]); process.exit(Math.abs(level + 12.04) < 0.5 ? 0 : 1)' "$heard"
