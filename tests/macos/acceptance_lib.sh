# The helpers of tests/macos/acceptance.sh, sourced by it: the result table, time limits,
# starting and stopping the tap, questions to the person at the Mac. Bash 3.2, as macOS
# ships it: no associative arrays, no mapfile, no ${x,,}, no `wait -n`.
# shellcheck shell=bash
# The sourcing script sets $work (a scratch directory), $tap (the program), $limit
# (tests/macos/with_limit.pl), $entitlements and $identity (for codesign), and reads
# tap_status: unknown to a linter reading this file alone.
# shellcheck disable=SC2154,SC2034

# The table: one row per check, whatever became of it. Results: PASS and FAIL are judged;
# SEEN is recorded for a person to read; SKIPPED says why the check did not run.
row_count=0
failures=0

# row <check> <PASS|FAIL|SEEN|SKIPPED> <what was seen>: its lines joined by " / ", and "|"
# escaped so that the table stays a table.
row() {
  local text
  text=$(printf '%s\n' "$3" | sed 's/|/\\|/g' | awk 'NR > 1 { printf " / " } { printf "%s", $0 }')
  row_check[row_count]=$1
  row_result[row_count]=$2
  row_text[row_count]=$text
  row_count=$((row_count + 1))
  [ "$2" != FAIL ] || failures=$((failures + 1))
  echo "   $2: $1: $text"
}

print_table() {
  local i=0
  echo "| check | result | seen |"
  echo "| --- | --- | --- |"
  while [ "$i" -lt "$row_count" ]; do
    echo "| ${row_check[i]} | ${row_result[i]} | ${row_text[i]} |"
    i=$((i + 1))
  done
}

# ended <status> [limit]: a status as a shell reports it, in words.
ended() {
  if [ "$1" -eq 124 ]; then
    echo "killed at its time limit${2:+ of $2 s}"
  elif [ "$1" -gt 128 ] && [ "$1" -lt 160 ]; then
    local name
    name=$(kill -l $(($1 - 128)))
    echo "ended by SIG${name#SIG} ($1)"
  else
    echo "status $1"
  fi
}

# lines_of <file>: its first eight lines, or "no lines".
lines_of() {
  if [ -s "$1" ]; then head -n 8 "$1"; else echo "no lines"; fi
}

size_of() { if [ -f "$1" ]; then wc -c <"$1" | tr -d ' '; else echo 0; fi; }

# ask <question>: 0 when the person at the terminal answers yes (within 5 minutes), 1 for
# anything else, 2 when there is no terminal to ask at. Never fails the run.
ask() {
  local answer=
  [ -t 0 ] || return 2
  printf '   %s [y/N] ' "$1"
  read -r -t 300 answer || return 1
  case $answer in y | Y | yes | Yes) return 0 ;; esac
  return 1
}

# asked <check> <what ask returned>: true to go on; else the row says why not.
asked() {
  case $2 in
    0) return 0 ;;
    2) row "$1" SKIPPED "no terminal: it needs a person at the Mac" ;;
    *) row "$1" SKIPPED "declined at the terminal" ;;
  esac
  return 1
}

# wait_for <seconds> <pid> <test ...>: polls the test every 0.1 s until it holds (0), the
# process ends (1) or the time is up (1).
wait_for() {
  local tenths=$(($1 * 10)) pid=$2
  shift 2
  until "$@"; do
    kill -0 "$pid" 2>/dev/null || return 1
    [ "$tenths" -gt 0 ] || return 1
    sleep 0.1
    tenths=$((tenths - 1))
  done
}
has_line() { grep -q -- "$2" "$1" 2>/dev/null; }
has_bytes() { [ "$(size_of "$1")" -ge "$2" ]; }
woken_since() { [ "$(seconds_of kern.waketime)" != "$1" ]; }

# The running tap, or none. Each runs under with_limit.pl, whose pid this is: signals sent
# to it reach the tap.
tap_pid=
tap_status=

# start_tap <name> <limit s>: the tap in the background, stdout to $work/<name>.pcm and
# stderr to $work/<name>.err; true once it said CAPTURING (within 20 s).
start_tap() {
  "$limit" "$2" "$tap" </dev/null >"$work/$1.pcm" 2>"$work/$1.err" &
  tap_pid=$!
  wait_for 20 "$tap_pid" has_line "$work/$1.err" '^CAPTURING$'
}

# stop_tap: SIGTERM, then its status in tap_status (its limit bounds the wait).
stop_tap() {
  [ -n "$tap_pid" ] || return 0
  kill -TERM "$tap_pid" 2>/dev/null
  tap_status=0
  wait "$tap_pid" || tap_status=$?
  tap_pid=
}

# tap_ends <seconds>: true with tap_status set when the tap ends by itself within that
# time; false with it still running.
tap_ends() {
  wait_for "$1" "$tap_pid" false
  kill -0 "$tap_pid" 2>/dev/null && return 1
  tap_status=0
  wait "$tap_pid" || tap_status=$?
  tap_pid=
}

# play <seconds>: the 1 kHz tone at −12 dBFS with afplay in the background, so that PCM
# flows whatever ScreenCaptureKit does with silence; stop_playing ends it.
player_pid=
play() {
  [ -f "$work/tone-$1.wav" ] || perl tests/macos/tone.pl wav "$work/tone-$1.wav" "$1" -12
  "$limit" $(($1 + 30)) afplay -v 1 "$work/tone-$1.wav" &
  player_pid=$!
}
stop_playing() {
  [ -n "$player_pid" ] || return 0
  kill -TERM "$player_pid" 2>/dev/null
  wait "$player_pid" 2>/dev/null
  player_pid=
}

# seconds_of <sysctl name>: the seconds of a timeval sysctl ("{ sec = N, usec = M } …"),
# empty if it has none.
seconds_of() {
  sysctl -n "$1" 2>/dev/null | sed -n 's/^{ sec = \([0-9]*\),.*/\1/p'
}

# make_host_app <bundle> <bundle id>: a minimal app bundle around tests/macos/acceptance_host.c
# with a copy of the tap beside it in Contents/MacOS/, where a host ships it; both signed
# with the hardened runtime and the entitlements file, inside out (the nested tap first,
# then the bundle, which signs its main executable), and verified.
make_host_app() {
  local macos=$1/Contents/MacOS
  mkdir -p "$macos" || return
  cat >"$1/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>$2</string>
  <key>CFBundleName</key><string>TolvaneAcceptanceHost</string>
  <key>CFBundleExecutable</key><string>TolvaneAcceptanceHost</string>
  <key>CFBundlePackageType</key><string>APPL</string>
  <key>CFBundleVersion</key><string>1</string>
  <key>LSUIElement</key><true/>
</dict></plist>
PLIST
  cp "$tap" "$macos/tolvane-audio-tap" &&
    "$limit" 120 clang -O2 -Wall -o "$macos/TolvaneAcceptanceHost" tests/macos/acceptance_host.c &&
    "$limit" 60 codesign --force --options runtime --timestamp=none --entitlements "$entitlements" \
      --sign "$identity" "$macos/tolvane-audio-tap" &&
    "$limit" 60 codesign --force --options runtime --timestamp=none --entitlements "$entitlements" \
      --sign "$identity" "$1" &&
    "$limit" 60 codesign --verify --strict --verbose=2 "$1"
}

# run_host <bundle> <name>: the bundle started by `open` (so that it is its own responsible
# process, not the terminal), its tap given 8 s with the tone playing; says what came, from
# $work/<name>.{pcm,err,status}.
run_host() {
  local opened
  : >"$work/$2.pcm"
  : >"$work/$2.err"
  play 10
  "$limit" 60 open -W -n --stdout "$work/$2.pcm" --stderr "$work/$2.err" "$1" \
    --args "$1/Contents/MacOS/tolvane-audio-tap" 8 "$work/$2.status" >"$work/$2.open" 2>&1
  opened=$?
  stop_playing
  [ "$opened" -eq 0 ] || echo "open: $(ended "$opened" 60): $(lines_of "$work/$2.open");"
  echo "the tap: $(cat "$work/$2.status" 2>/dev/null || echo "no status written"); $(size_of "$work/$2.pcm") bytes of PCM; stderr: $(lines_of "$work/$2.err")"
}
