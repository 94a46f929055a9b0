#!/usr/bin/env bash
# Fuzzes the audio path (tests/fuzz) for as long as asked, starting from the committed seed
# corpus, under AddressSanitizer and UndefinedBehaviorSanitizer. What it learns goes to a
# scratch copy, so the committed corpus changes only by hand; a fault leaves its input in
# the artifacts directory and ends the run with a non-zero status.
# Usage: scripts/fuzz.sh [seconds=60] [work dir=build-fuzz/run]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
work=${2:-build-fuzz/run}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAP_FUZZ=ON \
  -DTAP_SANITIZE=address,undefined -DTAP_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)" -- --no-print-directory >/dev/null

rm -rf "$work" && mkdir -p "$work/corpus" "$work/artifacts"
cp tests/fuzz/corpus/* "$work/corpus/"
# One process: the machine's other core is left to whatever else runs. A generous per-input
# limit: an input may hold 64 buffers of 64 channels under the sanitizers.
timeout $((seconds + 120)) build-fuzz/tests/fuzz/audio_path_fuzzer -max_total_time="$seconds" \
  -timeout=30 -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" 2>"$work/fuzz.log" || {
  status=$?
  tail -40 "$work/fuzz.log"
  echo "fuzzing found a fault (status $status); inputs in $work/artifacts"
  exit 1
}
grep -E "^stat::|DONE|INITED" "$work/fuzz.log" | sed 's/^/  /'
echo "fuzzed the audio path for ${seconds} s: no fault; corpus grew to $(ls "$work/corpus" | wc -l) inputs"
