# Sourced by the benchmarks that stage events on a private sound server (clock_lag.sh,
# click_spacing.sh): the server helpers and pactl calls they share. The caller sets `kind`
# (pulseaudio or pipewire), `work` (its scratch directory) and may set `sink_args`.
# shellcheck shell=bash source-path=SCRIPTDIR
# The caller's variables are read here, and the ones set here are the caller's to read.
# shellcheck disable=SC2034,SC2154

# shellcheck source=../scripts/private-pulse.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/private-pulse.sh"
# shellcheck source=../scripts/private-pipewire.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/private-pipewire.sh"

sink_args=${sink_args:-"rate=48000 channels=2 format=float32le norewinds=1"}

pa() { timeout 10 pactl "$@"; }

wait_for() {  # wait_for SECONDS COMMAND...: until COMMAND succeeds, false once the time is up
  local deadline=$((SECONDS + $1))
  until "${@:2}"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

sink_listed() { pa list short sinks | awk -v n="$1" '$2 == n {found = 1} END {exit !found}'; }
is_default() { [ "$(pa get-default-sink 2>/dev/null)" = "$1" ]; }
# PipeWire's pulse server answers "Not supported" until its session manager is ready.
try_default() { pa set-default-sink "$1" 2>/dev/null && is_default "$1"; }
load_sink() {  # prints the module's index once the sink is listed
  # shellcheck disable=SC2086  # one argument per word
  pa load-module module-null-sink sink_name="$1" $sink_args
  wait_for 10 sink_listed "$1"
}

# Starts the server of `kind` in `work` with a null sink "tapsink" as its default. Sets
# server_pid (the process to freeze: pulseaudio, or PipeWire's core) and tapsink_module.
bench_server_start() {
  if [ "$kind" = pulseaudio ]; then
    private_pulse_start "$work/pulseaudio.log"
    server_pid=$PRIVATE_PULSE_PID
    tapsink_module=$(pa list short modules | awk '$2 == "module-null-sink" && /sink_name=tapsink/ {print $1; exit}')
  else
    private_pipewire_start "$work/pw"
    local client_env
    read -r -a client_env <<<"$(private_pipewire_env "$work/pw")"
    export "${client_env[@]}"
    tapsink_module=$(load_sink tapsink)
    # dbus, pipewire, wireplumber, pipewire-pulse, in the order the helper starts them.
    server_pid=${PRIVATE_PIPEWIRE_PIDS[1]}
  fi
  wait_for 10 try_default tapsink
}

# Stops whichever server was started; a frozen one holds SIGTERM until it is let go.
bench_servers_stop() {
  local pid
  for pid in ${PRIVATE_PULSE_PID:-} "${PRIVATE_PIPEWIRE_PIDS[@]}"; do kill -CONT "$pid" 2>/dev/null || true; done
  private_pulse_stop
  private_pipewire_stop
}
