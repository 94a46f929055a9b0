# Sourced: a private PulseAudio server for demos and measurements, never touching another
# server on the machine. 48 kHz float null sink "tapsink" as the default sink.
#
#   private_pulse_start LOGFILE   exports XDG_RUNTIME_DIR and PULSE_SERVER, sets
#                                 PRIVATE_PULSE_PID, returns once the server answers
#   private_pulse_stop            stops it by pid and removes its directory

private_pulse_start() {
  PRIVATE_PULSE_DIR=$(mktemp -d /tmp/tolvane-pulse.XXXXXX)
  chmod 700 "$PRIVATE_PULSE_DIR"
  export XDG_RUNTIME_DIR=$PRIVATE_PULSE_DIR PULSE_SERVER=unix:$PRIVATE_PULSE_DIR/pulse/native
  # A child of the caller, not a daemon, so it is stopped by its pid.
  pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n --use-pid-file=no \
    --realtime=no --high-priority=no \
    --load="module-null-sink sink_name=tapsink rate=48000 channels=2 format=float32le norewinds=1" \
    --load="module-native-protocol-unix" --log-target=file:"$1" &
  PRIVATE_PULSE_PID=$!
  for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl set-default-sink tapsink
}

private_pulse_stop() {
  [ -n "${PRIVATE_PULSE_PID:-}" ] && { kill "$PRIVATE_PULSE_PID" 2>/dev/null; wait "$PRIVATE_PULSE_PID" 2>/dev/null; }
  [ -n "${PRIVATE_PULSE_DIR:-}" ] && rm -rf "$PRIVATE_PULSE_DIR"
  PRIVATE_PULSE_PID="" PRIVATE_PULSE_DIR=""
  return 0
}
