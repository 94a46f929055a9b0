#!/usr/bin/env bash
# What hearing every sink costs: the tap's own CPU on a desktop with one sink, beside the
# same tap on a desktop with three (the default idle, one playing, one idle and suspended),
# each on its own private server (PulseAudio, or PipeWire with its pulse server), both
# measured at the same time so that the machine's noise falls on both. CPU from
# /proc/PID/task/*/schedstat (nanoseconds).
# Usage: bench/sink_count_cost.sh [seconds] [pulseaudio|pipewire]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
kind=${2:-pulseaudio}
source scripts/private-pipewire.sh
tap=${TAP:-build/tolvane-audio-tap}
[ -x "$tap" ] || { echo "build the program first (cmake --build build)"; exit 1; }

work=$(mktemp -d /tmp/tolvane-sinks-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  private_pipewire_stop
  rm -rf "$work"
}
trap cleanup EXIT

# start_server DIR: a private server with idle sinks suspending as on a desktop (after 1 s on
# PulseAudio; PipeWire's session manager waits 5 s).
start_server() {
  if [ "$kind" = pipewire ]; then private_pipewire_start "$1"; return; fi
  mkdir -p "$1" && chmod 700 "$1"
  XDG_RUNTIME_DIR=$1 pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n --use-pid-file=no \
    --realtime=no --high-priority=no --load=module-native-protocol-unix \
    --load="module-suspend-on-idle timeout=1" --log-target=file:"$1/pulseaudio.log" &
  pids+=($!)
  for _ in $(seq 1 100); do PULSE_SERVER=unix:$1/pulse/native pactl info >/dev/null 2>&1 && break; sleep 0.1; done
}
# The environment for a process started in the background, whose own pid is wanted.
client_env() {
  if [ "$kind" = pipewire ]; then private_pipewire_env "$1"; else echo "XDG_RUNTIME_DIR=$1" "PULSE_SERVER=unix:$1/pulse/native"; fi
}
on() { local dir=$1; shift; env $(client_env "$dir") "$@"; }
null_sink() { on "$1" pactl load-module module-null-sink sink_name="$2" rate=48000 channels=2 format=float32le norewinds=1 >/dev/null; }

# Nanoseconds on the CPU, every thread of a live process together.
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{sum += $1} END {printf "%.0f", sum}'; }

one=$work/one three=$work/three
start_server "$one"; null_sink "$one" tapsink; on "$one" pactl set-default-sink tapsink
start_server "$three"; for sink in tapsink othersink thirdsink; do null_sink "$three" "$sink"; done
on "$three" pactl set-default-sink tapsink

sox -n -r 48000 -c 2 -e floating-point -b 32 -t raw "$work/tone.f32" synth "$((seconds + 10))" sine 997 gain -6
env $(client_env "$one") pacat --raw --format=float32le --rate=48000 --channels=2 -d tapsink "$work/tone.f32" & pids+=($!)
env $(client_env "$three") pacat --raw --format=float32le --rate=48000 --channels=2 -d othersink "$work/tone.f32" & pids+=($!)

env $(client_env "$one") "$tap" > >(cat >/dev/null) 2>"$work/one.err" & one_pid=$!; pids+=("$one_pid")
env $(client_env "$three") "$tap" > >(cat >/dev/null) 2>"$work/three.err" & three_pid=$!; pids+=("$three_pid")
sleep 7  # start-up and the idle sink's suspension are not what is measured
one_start=$(cpu_ns "$one_pid") three_start=$(cpu_ns "$three_pid")
sleep "$seconds"
one_ns=$(( $(cpu_ns "$one_pid") - one_start )) three_ns=$(( $(cpu_ns "$three_pid") - three_start ))

echo "$kind: thirdsink (nobody plays to it): $(on "$three" pactl list short sinks | awk '$2 == "thirdsink" {print $NF}')"
awk -v a="$one_ns" -v b="$three_ns" -v s="$seconds" 'BEGIN {
  printf "%-34s %8.3f s CPU (%.2f%% of a core)\n", "one sink, playing:", a / 1e9, 100 * a / 1e9 / s
  printf "%-34s %8.3f s CPU (%.2f%% of a core)\n", "three sinks, a non-default playing:", b / 1e9, 100 * b / 1e9 / s
  printf "three sinks cost %.2f x one sink\n", (a > 0 ? b / a : 0)
}'
echo "status lines: one: $(tr '\n' '|' <"$work/one.err") three: $(tr '\n' '|' <"$work/three.err")"
