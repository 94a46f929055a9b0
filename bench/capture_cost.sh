#!/usr/bin/env bash
# What capturing costs: CPU time and peak memory of tolvane-audio-tap over a stretch of
# real capture, beside two peers measured in the same run on the same private server:
#   parec-f32    the sound server's own recorder, taking the same 48 kHz stereo float
#                stream and converting nothing (the floor for "reading the monitor")
#   parec-16k    the same recorder asking the server for 16 kHz mono s16 (the server
#                resamples; its CPU is not counted here, only the client's)
# The machine is shared, so only the ratios mean much. Usage: bench/capture_cost.sh [seconds]
# TAP=path measures another build of the program; PAREC_FRAGMENT_MS=20 gives both parecs the
# tap's fragment (--latency-msec), so that each wakes as often as the tap.
# Today (the mix by time; PAREC_FRAGMENT_MS=20, 15 s): the tap's CPU 2.12 x parec-f32's (1.98
# x parec-16k's), by thread: the sound-server thread 0.35 % of a core at 55 runs a second
# (63 us a run), the capture queue 0.21 % at 49 a second (44 us), parec's one thread 0.27 %
# at 50 a second (54 us). Each fragment wakes two threads where parec wakes one; the queue's
# wake-up alone costs more than half of parec's whole. Peak RSS 6.3 MB against 5.5.
# Before (three runs of 20 s): 2.30, 2.09, 2.10 x parec-f32's; RSS 6.2, 6.1, 6.0 against 5.4-5.5.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
tap=${TAP:-build/tolvane-audio-tap}
[ -x "$tap" ] || { echo "build the program first (cmake --build build)"; exit 1; }

work=$(mktemp -d /tmp/tolvane-bench.XXXXXX)
source scripts/private-pulse.sh
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  private_pulse_stop
  rm -rf "$work"
}
trap cleanup EXIT
private_pulse_start "$work/pulseaudio.log"

# CPU seconds since start and peak RSS (MB) of a live process. The CPU is every thread's
# time on the CPU in nanoseconds (schedstat): /proc/PID/stat counts 10 ms ticks, too coarse
# for a process that runs well under 1 % of a core.
cost_of() {
  local ns
  ns=$(cat /proc/"$1"/task/*/schedstat | awk '{s += $1} END {printf "%.0f", s}')
  awk -v ns="$ns" -v kb="$(awk '/VmHWM/ {print $2}' "/proc/$1/status")" \
    'BEGIN {printf "%.3f %.1f", ns / 1e9, kb / 1024}'
}

sox -n -r 48000 -c 2 -e floating-point -b 32 -t raw "$work/tone.f32" synth "$((seconds + 5))" sine 997 gain -6
pacat --raw --format=float32le --rate=48000 --channels=2 -d tapsink "$work/tone.f32" & pids+=($!)

"$tap" > >(cat >/dev/null) 2>"$work/tap.err" & tap_pid=$!; pids+=("$tap_pid")
fragment=()
[ -n "${PAREC_FRAGMENT_MS:-}" ] && fragment=(--latency-msec="$PAREC_FRAGMENT_MS")
parec --raw --format=float32le --rate=48000 --channels=2 "${fragment[@]}" -d tapsink.monitor > >(cat >/dev/null) & f32_pid=$!; pids+=("$f32_pid")
parec --raw --format=s16le --rate=16000 --channels=1 "${fragment[@]}" -d tapsink.monitor > >(cat >/dev/null) & s16_pid=$!; pids+=("$s16_pid")
sleep "$seconds"

read -r tap_cpu tap_rss <<<"$(cost_of "$tap_pid")"
read -r f32_cpu f32_rss <<<"$(cost_of "$f32_pid")"
read -r s16_cpu s16_rss <<<"$(cost_of "$s16_pid")"
printf '%-20s %10s %12s\n' "over ${seconds} s" "CPU s" "peak RSS MB"
printf '%-20s %10s %12s\n' tolvane-audio-tap "$tap_cpu" "$tap_rss" parec-f32 "$f32_cpu" "$f32_rss" parec-16k "$s16_cpu" "$s16_rss"
awk -v a="$tap_cpu" -v b="$f32_cpu" -v c="$s16_cpu" -v s="$seconds" 'BEGIN {
  printf "tap CPU: %.2f%% of one core; %.2f x parec-f32, %.2f x parec-16k\n", 100 * a / s, (b > 0 ? a / b : 0), (c > 0 ? a / c : 0)
}'
# Where the tap's time goes, thread by thread, beside parec's one thread: CPU and wake-ups
# (schedstat's third field: times the thread was run) over the whole stretch.
per_thread() {
  for task in /proc/"$1"/task/*; do
    printf '%s %s\n' "$(tr ' ' '_' <"$task/comm")" "$(cat "$task/schedstat")"
  done | awk -v s="$seconds" -v who="$2" '{printf "  %-10s %-18s %6.3f%% of a core, %6.1f runs/s, %5.1f us a run\n", who, $1, 100 * $2 / 1e9 / s, $4 / s, ($4 > 0 ? $2 / $4 / 1000 : 0)}'
}
echo "by thread:"
per_thread "$tap_pid" tap
per_thread "$f32_pid" parec-f32
echo "tap status lines: $(tr '\n' '|' <"$work/tap.err")"
