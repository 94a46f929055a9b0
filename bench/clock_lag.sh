#!/usr/bin/env bash
# The tap's sample clock across the events a desktop's sound server goes through, each case
# on a fresh private server (PulseAudio, or PipeWire with its pulse server) whose default is
# a 48 kHz float null sink "tapsink", with nothing playing. Prints figures; passes nothing.
#
# The lag at monotonic time T is (T - T_CAPTURING) - samples written / 16000, measured from
# outside by bench/clock_lag.py and read as the least of 20 reads about 25 ms apart (0.5 s):
# the pipeline's delay comes and goes, its floor is the clock. The program's rule
# (docs/clock.md) is that sample n is the sound at CAPTURING + n / 16000 s, so the lag should
# stay where it was: a lasting step up is time the PCM no longer covers (samples missing), a
# step down is samples invented or time written twice. A lag below zero is audio written
# before it could have been captured after CAPTURING.
#
# One row per case, figures in ms:
#   0.5s    the lag over 0.5-1.0 s after CAPTURING
#   before  over the 0.5 s just before the event; for the *-early cases (event at 1 s) that
#           is the same 0.5-1.0 s window; start-hogs: 0.5-1.0 s ("at 1 s")
#   after   over the 0.5 s from 3 s after the event's end; start-hogs: 9.5-10 s ("at 10 s")
#   change  after - before: what the event did to the clock
#   end     over the run's last 0.5 s (the event's end + 4.5 s)
#   first   when the tap's first PCM byte arrived, after CAPTURING
# Read a change against the idle row of the same server: on PipeWire the floor itself
# wanders by a few ms from window to window.
#
# Cases (times after CAPTURING; -early at 1 s, every other at 3 s):
#   idle                nothing happens: the control
#   replace-*           the only sink unloaded and another loaded at once (a headset's profile)
#   suspend-*           tapsink suspended for 3 s (pipewire-pulse ignores it: the row says so)
#   switch-*            the default moved to a second sink, loaded before the tap started
#   add-*               another sink loaded
#   switch-x10          ten default switches 300 ms apart, between two sinks
#   suspend-x5          five times: suspended 1 s, running 1 s
#   freeze-1s/3s        the server SIGSTOPped (pulseaudio; on PipeWire the pipewire core,
#                       whose freeze loses audio in the server)
#   tap-stop-3s         the tap itself SIGSTOPped
#   reader-stall-20s    stdout not read for 20 s (the pipe fills, the tap blocks)
#   start-hogs          two CPU hogs running from before the start until the end
#   drift PPM MINUTES   (not in the default list) PulseAudio alone under libfaketime's speed
#                       factor 1 + PPM/1e6, the server only, so its null sink runs that much
#                       fast or slow; the lag every 30 s, and how far it moved from 30 s on
#
# Today (a steady stream's floor steps filled at the step; one run, change in ms): PulseAudio
# -0.5 to +3.7, but add-early +10.6 and add-late +9.5; PipeWire -3.8 to +3.6 (its idle -1.1),
# but suspend-x5 +10.7, where the server ignored the suspends. Every case within 20 ms.
# Before (the mix by time, platform/pulse/mix/timed_mix.h; one run of the default list, change
# in ms): PulseAudio -0.3 to +0.8, but add-early +4.7, add-late +14.2, switch-x10 +5.0, each
# lasting to the end (again: +4.6, +4.8, +0.0); PipeWire -4.5 to +3.5 (its idle -1.1), but
# suspend-late +9.1 and suspend-x5 +26.6 (again: suspend-late -0.2, suspend-x5 +5.9 and
# +14.5), where the server ignored the suspends and tapsink stayed idle.
#
# Usage: bench/clock_lag.sh TAP [pulseaudio|pipewire|both] [case ...]   (default: both, all)
# e.g.   bench/clock_lag.sh build/tolvane-audio-tap pulseaudio drift 1000 5
# A case takes 6-30 s and is ended after 45 s whatever happens (a drift case: its minutes + 1).
# Not run by CI.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
self=$(readlink -f "$0")
bench=$(dirname "$self")
# shellcheck source=bench_servers.sh
source "$bench/bench_servers.sh"

all_cases=(idle replace-early replace-late suspend-early suspend-late switch-early switch-late add-early add-late
  switch-x10 suspend-x5 freeze-1s freeze-3s tap-stop-3s reader-stall-20s start-hogs)
faketime_lib=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1
case_seconds=45

# --- one case, in a process of its own (see run_case) ---------------------------------------

start_server() {
  bench_server_start
  sink_module=$tapsink_module
  if [ "$kind" = pulseaudio ]; then froze=pulseaudio; else froze="pipewire (the core, which loses audio)"; fi
}

stop_all() {
  local pid
  for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  bench_servers_stop
  rm -rf "$work"
}

act() { measure+=(--at "$1" "$2"); }

# Sets the clock_lag.py arguments for one case: its events, its windows, its length.
plan() {
  local ev=3000 ev_end i
  [[ $name == *-early ]] && ev=1000
  ev_end=$ev
  case $name in
    idle) ;;
    replace-early | replace-late)
      act "$ev" "pactl unload-module $sink_module && pactl load-module module-null-sink sink_name=newsink $sink_args" ;;
    suspend-early | suspend-late)
      ev_end=$((ev + 3000))
      act "$ev" "pactl suspend-sink tapsink 1 && pactl list short sinks >$work/sinks-suspended"
      act "$ev_end" "pactl suspend-sink tapsink 0" ;;
    switch-early | switch-late)
      load_sink othersink >/dev/null
      act "$ev" "pactl set-default-sink othersink" ;;
    add-early | add-late)
      act "$ev" "pactl load-module module-null-sink sink_name=addsink $sink_args" ;;
    switch-x10)
      load_sink othersink >/dev/null
      for i in 0 1 2 3 4 5 6 7 8 9; do
        act $((ev + i * 300)) "pactl set-default-sink $([ $((i % 2)) -eq 0 ] && echo othersink || echo tapsink)"
      done
      ev_end=$((ev + 9 * 300)) ;;
    suspend-x5)
      for i in 0 1 2 3 4; do
        act $((ev + i * 2000)) "pactl suspend-sink tapsink 1 && pactl list short sinks >$work/sinks-suspended"
        act $((ev + i * 2000 + 1000)) "pactl suspend-sink tapsink 0"
      done
      ev_end=$((ev + 9000)) ;;
    freeze-1s | freeze-3s)
      ev_end=$((ev + ${name//[!0-9]/} * 1000))
      act "$ev" "kill -STOP $server_pid"
      act "$ev_end" "kill -CONT $server_pid" ;;
    tap-stop-3s)
      ev_end=$((ev + 3000))
      # shellcheck disable=SC2016  # expanded by clock_lag.py's shell, which knows the pid
      act "$ev" 'kill -STOP "$TAP_PID"'
      # shellcheck disable=SC2016
      act "$ev_end" 'kill -CONT "$TAP_PID"' ;;
    reader-stall-20s)
      ev_end=$((ev + 20000))
      measure+=(--stall-reader "$ev" 20000) ;;
    start-hogs)
      for i in 1 2; do timeout 60 sha256sum /dev/zero >/dev/null & hogs+=($!); done
      measure+=(--lag before 500 --lag after 9500 --lag end 11500)
      length=12000
      return ;;
    *) echo "unknown case: $name" >&2; exit 2 ;;
  esac
  measure+=(--lag before $((ev - 500)) --lag after $((ev_end + 3000)) --lag end $((ev_end + 4500)))
  length=$((ev_end + 5000))
}

field() { awk -v k="$1" -v n="${2:-}" '$1 == k && (n == "" || $2 == n) {print $NF; exit}' "$work/result"; }

row() { printf '%-10s %-17s %7s %7s %7s %7s %7s %7s  %s\n' "$@"; }

print_row() {
  local before after change notes=()
  before=$(field lag before) after=$(field lag after)
  change=$(awk -v a="$after" -v b="$before" 'BEGIN {if (a b ~ /n\/a/ || a == "" || b == "") print "n/a"; else printf "%+.1f", a - b}')
  [ "$(field status)" = 0 ] || notes+=("tap status $(field status)")
  [[ $name == freeze-* ]] && notes+=("froze $froze")
  if [ -f "$work/sinks-suspended" ] && ! awk '$2 == "tapsink" && $NF == "SUSPENDED" {found = 1} END {exit !found}' \
    "$work/sinks-suspended"; then
    notes+=("suspend-sink ignored: tapsink stayed $(awk '$2 == "tapsink" {print $NF}' "$work/sinks-suspended")")
  fi
  mapfile -t -O ${#notes[@]} notes < <(sed -n 's/^note //p' "$work/result")
  row "$kind" "$name" "$(field lag at0.5)" "$before" "$after" "$change" "$(field lag end)" \
    "$(field first_audio)" "$(printf '%s\n' "${notes[@]}" | paste -sd '|' | sed 's/|/; /g')"
}

drift_case() {
  local ppm=$1 minutes=$2 factor k
  [ -f "$faketime_lib" ] || { echo "drift needs libfaketime (apt-get install libfaketime)" >&2; exit 2; }
  factor=$(awk -v p="$ppm" 'BEGIN {printf "%.6f", 1 + p / 1e6}')
  # private_pulse_start runs `pulseaudio ... &`: this stands in for that command, so that the
  # server alone runs on the sped-up clock (the tap, pactl and the harness keep the real
  # one), and exec keeps $! the server's own pid.
  # shellcheck disable=SC2317  # called by private_pulse_start
  pulseaudio() { exec env LD_PRELOAD="$faketime_lib" FAKETIME="+0 x$factor" pulseaudio "$@"; }
  private_pulse_start "$work/pulseaudio.log" >>"$work/start.log" 2>&1 || { cat "$work/start.log" >&2; exit 1; }
  unset -f pulseaudio
  for ((k = 1; k <= minutes * 2; k++)); do measure+=(--lag "$((k * 30))" $((k * 30000 - 500))); done
  timeout --foreground -k 5 $((minutes * 60 + 30)) python3 "$bench/clock_lag.py" "$tap" $((minutes * 60000)) \
    "${measure[@]}" >"$work/result"
  echo "drift ${ppm} ppm: PulseAudio's clock x$factor, $minutes min; lag over the 0.5 s before each mark (ms)"
  awk '$1 == "lag" {printf "  %5s s %9s\n", $2, $3} $1 == "note" {sub(/^note /, ""); print "  note: " $0}' "$work/result"
  awk -v ppm="$ppm" '$1 == "lag" && $3 != "n/a" {if (!n++) {t0 = $2; l0 = $3} t = $2; l = $3}
    END {if (n > 1) printf "  moved %+.1f ms from %d s to %d s: %+.0f ppm of the time passed (server clock %+d ppm)\n",
      l - l0, t0, t, 1e3 * (l - l0) / (t - t0), ppm}' "$work/result"
}

one_case() {
  tap=$1 kind=$2 name=$3
  measure=() hogs=()
  work=$(mktemp -d /tmp/tolvane-clock-lag.XXXXXX)
  trap stop_all EXIT
  trap 'exit 143' TERM INT
  if [ "$name" = drift ]; then
    drift_case "$4" "$5"
    return
  fi
  # The servers keep whatever descriptors they start with: not the pipe the caller reads.
  start_server >>"$work/start.log" 2>&1 || { cat "$work/start.log" >&2; exit 1; }
  measure+=(--lag at0.5 500)
  plan
  wait_for 10 is_default tapsink || { echo "tapsink is no longer the default" >&2; exit 1; }
  timeout --foreground -k 5 $((length / 1000 + 30)) python3 "$bench/clock_lag.py" "$tap" "$length" \
    "${measure[@]}" >"$work/result"
  print_row
}

# --- the run --------------------------------------------------------------------------------

# Each case is a process of its own under timeout, which ends the whole process group (its
# servers, hogs, tools and the tap) if anything in it hangs.
run_case() {
  local bound=$case_seconds status=0
  [ "$2" = drift ] && bound=$(($4 * 60 + 60))
  timeout -k 5 "$bound" bash "$self" --one "$tap" "$@" &
  case_pid=$!
  wait "$case_pid" || status=$?
  case_pid=""
  [ "$status" -eq 0 ] || row "$1" "$2" - - - - - - "the case failed (status $status$([ "$status" -eq 124 ] && echo ": over $bound s"))"
}

if [ "${1:-}" = --one ]; then
  shift
  one_case "$@"
  exit 0
fi

[ $# -ge 1 ] || { awk 'NR > 1 && !/^# shellcheck/ {sub(/^# ?/, ""); print} /^# shellcheck/ {exit}' "$self"; exit 2; }
tap=$(readlink -f "$1")
[ -x "$tap" ] || { echo "no program at $1 (build it: cmake --build build --target tolvane-audio-tap)" >&2; exit 2; }
servers=${2:-both}
case $servers in
  both) servers="pulseaudio pipewire" ;;
  pulseaudio | pipewire) ;;
  *) echo "server: pulseaudio, pipewire or both, not $servers" >&2; exit 2 ;;
esac
shift $(($# >= 2 ? 2 : 1))
[ $# -gt 0 ] || set -- "${all_cases[@]}"
# Checked before anything runs: a typo at the end should not cost the cases before it.
jobs=()
while [ $# -gt 0 ]; do
  if [ "$1" = drift ]; then
    [[ ${2:-} =~ ^[+-]?[0-9]+$ && ${3:-} =~ ^[1-9][0-9]*$ ]] || { echo "usage: drift PPM MINUTES" >&2; exit 2; }
    jobs+=("drift $2 $3")
    shift 3
  else
    [[ " ${all_cases[*]} " == *" $1 "* ]] || { echo "unknown case: $1 (cases: ${all_cases[*]}, drift PPM MINUTES)" >&2; exit 2; }
    jobs+=("$1")
    shift
  fi
done

case_pid=""
trap '[ -n "$case_pid" ] && kill "$case_pid" 2>/dev/null; exit 130' INT TERM

header=0
for server in $servers; do
  for job in "${jobs[@]}"; do
    read -r -a job <<<"$job"
    if [ "${job[0]}" = drift ]; then
      if [ "$server" = pulseaudio ]; then
        run_case "$server" "${job[@]}"
      else
        echo "${job[*]}: PulseAudio only (libfaketime speeds up one server process)"
      fi
      continue
    fi
    [ "$header" -eq 1 ] || row server case 0.5s before after change end first note
    header=1
    run_case "$server" "${job[0]}"
  done
done
