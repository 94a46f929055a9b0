#!/usr/bin/env bash
# The macOS backend's acceptance run: what no Linux machine can show, against the real
# ScreenCaptureKit, for a person at a Mac to run once (and again after a change to
# platform/macos/). Every step runs under a time limit and ends as a row of the table
# printed at the end, whatever happens (a failed or skipped step says why); questions are
# asked only at a terminal. The rows:
#   suites            scripts/test.sh builds the universal program and runs every suite
#   tone              a 1 kHz tone at −12 dBFS played with afplay: 1000 ± 2 Hz carrying
#                     90 % of the energy, the level within 3 dB, a READY line, status 0
#   SIGTERM           status 0 and no line added
#   stdout closed     a reader that closes stdout ends the tap by SIGPIPE
#   stderr closed     with stderr closed (2>&-), and with it a pipe whose reader has gone:
#                     PCM still flows and SIGTERM still gives status 0 (not SIGPIPE)
#   device switch     the output device changed during capture (recorded)      [terminal]
#   across a sleep    a capture running while the Mac sleeps (recorded)        [terminal]
#   after a sleep     once the Mac has slept since boot: 0.9 to 1.1 s of PCM a second
#   signed host app   a bundle around a small host that runs the tap, signed with the
#                     entitlements file, started with `open` (recorded)
#   Stop sharing      the menu bar's Stop sharing: status 11 and the user-stopped line [terminal]
#   permission        after tccutil reset: the two permission lines, status 10     [terminal]
# Needs Xcode's command line tools, CMake and GoogleTest (scripts/install-deps.sh says how);
# the tone is made and measured by tests/macos/tone.pl (perl is on every Mac).
#
#   tests/macos/acceptance.sh [--bundle-id ID] [--identity IDENTITY]
#
# --bundle-id: the app whose Screen Recording permission the tap runs under, for the
# permission row (default: the terminal's, from __CFBundleIdentifier). --identity: the
# codesign identity for the host app (default "-", ad hoc).
set -u
cd "$(dirname "$0")/../.." || exit 2
# shellcheck source=tests/macos/acceptance_lib.sh
. tests/macos/acceptance_lib.sh

bundle_id=${__CFBundleIdentifier:-com.apple.Terminal}
identity=-
while [ $# -gt 0 ]; do
  case $1 in
    --bundle-id) bundle_id=${2:?--bundle-id needs an ID}; shift 2 ;;
    --identity) identity=${2:?--identity needs a codesign identity}; shift 2 ;;
    *) echo "usage: tests/macos/acceptance.sh [--bundle-id ID] [--identity IDENTITY]" >&2; exit 2 ;;
  esac
done

work=$(mktemp -d /tmp/tolvane-acceptance.XXXXXX) || exit 2
tap=$PWD/build/tolvane-audio-tap
limit=$PWD/tests/macos/with_limit.pl
entitlements=$PWD/packaging/macos/tolvane-audio-tap.entitlements
hint='HINT 请在 系统设置 › 隐私与安全性 › 屏幕录制 中允许 Tolvane，然后重新开始会议'
user_stopped=' (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3817)'
host_id=com.tolvane.acceptance-host

finish() {
  stop_tap
  stop_playing
  [ -z "${interrupted:-}" ] || row "the run" FAIL "interrupted by a signal; the rows after the last one did not run"
  echo
  echo "The result, to paste where this run is recorded:"
  echo
  cat "$work/about.txt" 2>/dev/null
  echo
  print_table
  echo
  echo "captures and logs: $work"
  [ "$failures" -eq 0 ] && exit 0
  exit 1
}
trap finish EXIT
trap 'interrupted=1; exit 130' INT TERM HUP

about() {
  echo "uname -m: $(uname -m)"
  echo "kern.osversion: $(sysctl -n kern.osversion 2>&1)"
  "$limit" 30 sw_vers 2>&1
  "$limit" 30 xcodebuild -version 2>&1 | head -n 2
  "$limit" 30 clang --version 2>&1 | head -n 1
  echo "commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
}

# need_tap <check>: true when the program was built; else the row says so.
need_tap() {
  [ -x "$tap" ] && return 0
  row "$1" SKIPPED "no program at build/tolvane-audio-tap: the build did not make one"
  return 1
}

suites() {
  local status log=$work/suites.log started=$SECONDS
  echo "== suites: scripts/test.sh"
  "$limit" 3600 scripts/test.sh </dev/null 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  if [ "$status" -eq 0 ]; then
    row suites PASS "scripts/test.sh passed in $((SECONDS - started)) s; build/tolvane-audio-tap: $(lipo -archs "$tap" 2>&1)"
  else
    row suites FAIL "scripts/test.sh: $(ended "$status" 3600); its last lines: $(tail -n 3 "$log")"
  fi
}

tone() {
  local figures judged ready
  echo "== tone: 1 kHz at -12 dBFS through afplay"
  need_tap tone || return
  if ! start_tap tone 60; then
    stop_tap
    row tone FAIL "no CAPTURING within 20 s; $(ended "$tap_status" 60); stderr: $(lines_of "$work/tone.err")"
    return
  fi
  play 4
  wait "$player_pid"
  player_pid=
  sleep 0.5
  stop_tap
  figures=$(perl tests/macos/tone.pl check "$work/tone.pcm" -12)
  judged=$?
  ready=$(grep -c '^READY in=' "$work/tone.err")
  figures="$figures; READY lines: $ready ($(grep -m 1 '^READY' "$work/tone.err")); $(ended "$tap_status" 60)"
  if [ "$judged" -eq 0 ] && [ "$ready" -ge 1 ] && [ "$tap_status" -eq 0 ]; then
    row tone PASS "$figures"
  else
    row tone FAIL "$figures"
  fi
}

sigterm() {
  echo "== SIGTERM during capture"
  need_tap SIGTERM || return
  if ! start_tap term 60; then
    stop_tap
    row SIGTERM FAIL "no CAPTURING within 20 s; $(ended "$tap_status" 60)"
    return
  fi
  sleep 1
  cp "$work/term.err" "$work/term.before"
  stop_tap
  if [ "$tap_status" -eq 0 ] && cmp -s "$work/term.err" "$work/term.before"; then
    row SIGTERM PASS "status 0, stderr unchanged; $(size_of "$work/term.pcm") bytes of PCM"
  else
    row SIGTERM FAIL "$(ended "$tap_status" 60); stderr after: $(lines_of "$work/term.err")"
  fi
}

stdout_closed() {
  local status bytes
  echo "== a reader that closes stdout after 1 s of PCM"
  need_tap "stdout closed" || return
  play 8
  "$limit" 20 "$tap" </dev/null 2>"$work/pipe.err" | head -c 32000 >"$work/pipe.pcm"
  status=${PIPESTATUS[0]}
  stop_playing
  bytes=$(size_of "$work/pipe.pcm")
  if [ "$status" -eq 141 ]; then
    row "stdout closed" PASS "ended by SIGPIPE after $bytes bytes"
  else
    row "stdout closed" FAIL "$(ended "$status" 20); $bytes of the 32000 bytes came; stderr: $(lines_of "$work/pipe.err")"
  fi
}

# stderr_closed <closed|pipe>: the tap with stderr closed, or a pipe whose reader has gone.
stderr_closed() {
  local check="stderr closed (2>&-)" out=$work/stderr-$1.pcm flowed=no
  [ "$1" = closed ] || check="stderr a pipe without reader"
  echo "== $check"
  need_tap "$check" || return
  play 10
  if [ "$1" = closed ]; then
    # Closed for the tap itself (sh's exec), not for with_limit.pl, whose own start-up
    # would take descriptor 2 for a file of its own. The $0 is sh's.
    # shellcheck disable=SC2016
    "$limit" 30 /bin/sh -c 'exec "$0" </dev/null 2>&-' "$tap" >"$out" &
  else
    # Writes to the pipe until a write fails (its reader, true, is gone), then becomes the
    # tap with the default SIGPIPE action.
    (
      trap '' PIPE
      tries=0
      while printf . >&2 2>/dev/null; do
        tries=$((tries + 1))
        [ "$tries" -lt 100 ] || exit 125
        sleep 0.1
      done
      trap - PIPE
      exec "$limit" 30 "$tap" </dev/null >"$out"
    ) 2> >(true) &
  fi
  tap_pid=$!
  wait_for 20 "$tap_pid" has_bytes "$out" 64000 && flowed=yes
  stop_tap
  stop_playing
  if [ "$flowed" = yes ] && [ "$tap_status" -eq 0 ]; then
    row "$check" PASS "2 s of PCM within 20 s; SIGTERM gave status 0"
  else
    row "$check" FAIL "$(size_of "$out") bytes of PCM (64000 = 2 s) within 20 s; then $(ended "$tap_status" 30)"
  fi
}

device_switch() {
  local check="device switch" at after how
  echo "== the output device changed during capture"
  need_tap "$check" || return
  [ -t 0 ] || { row "$check" SKIPPED "no terminal: it needs a person to switch the device"; return; }
  if ! start_tap switch 150; then
    stop_tap
    row "$check" FAIL "no CAPTURING within 20 s; $(ended "$tap_status" 150)"
    return
  fi
  play 40
  echo "   a tone plays: switch the output device now (Control Centre › Sound, or plug in headphones),"
  printf '   then press Enter once it plays on the new one (within 60 s) '
  read -r -t 60 _ || echo "(no Enter: measured now)"
  at=$(size_of "$work/switch.pcm")
  sleep 3
  after=$(size_of "$work/switch.pcm")
  stop_playing
  if kill -0 "$tap_pid" 2>/dev/null; then
    stop_tap
    how="still capturing, then SIGTERM: $(ended "$tap_status" 150)"
  else
    tap_ends 1
    how="ended by itself: $(ended "$tap_status" 150)"
  fi
  row "$check" SEEN "$how; $((after - at)) bytes in the 3 s after (96000 is all of it); stderr: $(lines_of "$work/switch.err")"
}

sleeps() {
  local booted slept woke at
  echo "== sleep"
  if ! need_tap "across a sleep"; then
    need_tap "after a sleep"
    return
  fi
  booted=$(seconds_of kern.boottime)
  ask "Put the Mac to sleep now (pmset sleepnow) with a capture running, and wake it after 10 s or so?"
  if asked "across a sleep" $?; then
    woke=$(seconds_of kern.waketime)
    if start_tap across 900; then
      play 600
      "$limit" 30 pmset sleepnow
      echo "   waiting for the sleep and the wake"
      # Polling stops while the Mac sleeps: two minutes awake without a wake say it never slept.
      wait_for 120 "$tap_pid" woken_since "$woke"
      sleep 5
      at=$(size_of "$work/across.pcm")
      sleep 5
      stop_playing
      stop_tap
      row "across a sleep" SEEN "$(($(size_of "$work/across.pcm") - at)) bytes in 5 s after the wake (160000 is all of it); $(ended "$tap_status" 900); stderr: $(lines_of "$work/across.err")"
    else
      stop_tap
      row "across a sleep" FAIL "no CAPTURING within 20 s; $(ended "$tap_status" 900)"
    fi
  fi
  slept=$(seconds_of kern.sleeptime)
  woke=$(seconds_of kern.waketime)
  local times
  times="kern.boottime ${booted:-?}; kern.sleeptime $(sysctl -n kern.sleeptime 2>&1); kern.waketime $(sysctl -n kern.waketime 2>&1)"
  if [ -z "$slept" ] || [ -z "$booted" ] || [ "$slept" -le "$booted" ]; then
    row "after a sleep" SKIPPED "the Mac has not slept since it booted ($times): sleep it once and run again"
    return
  fi
  if ! start_tap after 60; then
    stop_tap
    row "after a sleep" FAIL "no CAPTURING within 20 s; $(ended "$tap_status" 60); $times"
    return
  fi
  play 14
  sleep 2
  at=$(size_of "$work/after.pcm")
  sleep 10
  local rate
  rate=$(echo "$at $(size_of "$work/after.pcm")" | awk '{ printf "%.3f", ($2 - $1) / 320000 }')
  stop_playing
  stop_tap
  if awk -v r="$rate" 'BEGIN { exit !(r >= 0.9 && r <= 1.1) }'; then
    row "after a sleep" PASS "$rate s of PCM a second over 10 s; $times"
  else
    row "after a sleep" FAIL "$rate s of PCM a second over 10 s (0.9 to 1.1 expected); $(ended "$tap_status" 60); $times"
  fi
}

host_app() {
  local check="signed host app" app=$work/TolvaneAcceptanceHost.app first second=
  echo "== launched from a signed host app"
  need_tap "$check" || return
  if ! make_host_app "$app" "$host_id" >"$work/host-build.log" 2>&1; then
    row "$check" FAIL "building or signing the bundle failed: $(tail -n 3 "$work/host-build.log")"
    return
  fi
  first=$(run_host "$app" host1)
  if grep -q '^status 10$' "$work/host1.status" 2>/dev/null &&
    ask "The system should have asked about TolvaneAcceptanceHost: allow it in Privacy & Security › Screen & System Audio Recording (macOS 14: Screen Recording), then answer y to run it again"; then
    second="; second run: $(run_host "$app" host2)"
  fi
  "$limit" 30 tccutil reset ScreenCapture "$host_id" >/dev/null 2>&1
  row "$check" SEEN "signed with $identity (verified); first run: $first$second; its permission entry reset afterwards"
}

stop_sharing() {
  local check="Stop sharing" last
  echo "== Stop sharing from the menu bar"
  need_tap "$check" || return
  ask "Check Stop sharing? A capture starts; then choose Stop sharing in the menu bar's screen-recording item (within 2 minutes)"
  asked "$check" $? || return
  if ! start_tap stop 300; then
    stop_tap
    row "$check" FAIL "no CAPTURING within 20 s; $(ended "$tap_status" 300)"
    return
  fi
  echo "   capturing: choose Stop sharing now"
  if ! tap_ends 120; then
    stop_tap
    row "$check" FAIL "still capturing 2 minutes after the request, then $(ended "$tap_status" 300)"
    return
  fi
  last=$(grep '^ERR ' "$work/stop.err" | tail -n 1)
  case $last in
    "ERR stream stopped: "*"$user_stopped")
      [ "$tap_status" -eq 11 ] && { row "$check" PASS "status 11; $last"; return; } ;;
  esac
  row "$check" FAIL "$(ended "$tap_status" 300); stderr: $(lines_of "$work/stop.err")"
}

permission() {
  local check=permission status
  echo "== the permission path"
  need_tap "$check" || return
  ask "Reset the Screen Recording permission of $bundle_id (tccutil), to check the permission path? You allow it again afterwards"
  asked "$check" $? || return
  if ! "$limit" 30 tccutil reset ScreenCapture "$bundle_id" >"$work/tccutil.log" 2>&1; then
    row "$check" FAIL "tccutil reset ScreenCapture $bundle_id failed: $(lines_of "$work/tccutil.log")"
    return
  fi
  "$limit" 30 "$tap" </dev/null >/dev/null 2>"$work/permission.err"
  status=$?
  printf '%s\n%s\n' "ERR no screen-recording permission" "$hint" >"$work/permission.expected"
  if [ "$status" -eq 10 ] && cmp -s "$work/permission.err" "$work/permission.expected"; then
    row "$check" PASS "status 10 and the two lines; the system's prompt should be showing"
  else
    row "$check" FAIL "$(ended "$status" 30); stderr: $(lines_of "$work/permission.err")"
  fi
  echo "   allow $bundle_id again under Privacy & Security › Screen & System Audio Recording (it may ask to reopen)"
}

if [ "$(uname -s)" != Darwin ]; then
  row platform FAIL "acceptance.sh runs on a Mac; this is $(uname -s)"
  exit 1
fi
about >"$work/about.txt"
cat "$work/about.txt"
suites
tone
sigterm
stdout_closed
stderr_closed closed
stderr_closed pipe
device_switch
sleeps
host_app
stop_sharing
permission
