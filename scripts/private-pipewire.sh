# Sourced: a private PipeWire (with its session manager and pulse server) for measurements,
# never touching another server on the machine. Its own session bus, runtime and config
# directories live under the directory given.
#
#   private_pipewire_start DIR   starts it in DIR (made if needed); appends the pids to
#                                PRIVATE_PIPEWIRE_PIDS; returns once its pulse server answers
#                                with no sink at all (the caller loads its own)
#   private_pipewire_env DIR     prints the client environment (XDG_RUNTIME_DIR, PULSE_SERVER)
#   private_pipewire_stop        stops every process it started

PRIVATE_PIPEWIRE_PIDS=()

private_pipewire_env() { echo "HOME=$1/home" "XDG_RUNTIME_DIR=$1/run" "PULSE_SERVER=unix:$1/run/pulse/native"; }

private_pipewire_start() {
  local dir=$1
  mkdir -p "$dir/run" "$dir/home" "$dir/state" "$dir/config/pipewire/pipewire.conf.d" \
    "$dir/config/pipewire/pipewire-pulse.conf.d"
  chmod 700 "$dir/run"
  # In a virtual machine PipeWire would let a 10 ms client shrink its cycle to 256 frames,
  # which a null sink cannot keep up with; a desktop's sound card runs at 1024.
  echo 'context.properties = { default.clock.min-quantum = 1024 }' >"$dir/config/pipewire/pipewire.conf.d/50-vm.conf"
  echo 'pulse.properties = { pulse.min.quantum = 1024/48000 }' >"$dir/config/pipewire/pipewire-pulse.conf.d/50-vm.conf"
  local server_env=("HOME=$dir/home" "XDG_RUNTIME_DIR=$dir/run" "XDG_CONFIG_HOME=$dir/config"
    "XDG_STATE_HOME=$dir/state" "DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/run/bus")
  env "${server_env[@]}" dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/run/bus" \
    >"$dir/dbus.log" 2>&1 &
  PRIVATE_PIPEWIRE_PIDS+=($!)
  for _ in $(seq 1 100); do [ -S "$dir/run/bus" ] && break; sleep 0.1; done
  env "${server_env[@]}" pipewire >"$dir/pipewire.log" 2>&1 &
  PRIVATE_PIPEWIRE_PIDS+=($!)
  for _ in $(seq 1 100); do [ -S "$dir/run/pipewire-0" ] && break; sleep 0.1; done
  env "${server_env[@]}" wireplumber >"$dir/wireplumber.log" 2>&1 &
  PRIVATE_PIPEWIRE_PIDS+=($!)
  env "${server_env[@]}" pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 &
  PRIVATE_PIPEWIRE_PIDS+=($!)
  local client_env
  read -r -a client_env <<<"$(private_pipewire_env "$dir")"
  for _ in $(seq 1 100); do env "${client_env[@]}" pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  # Its built-in fallback sink would be one more device than the caller asked for.
  env "${client_env[@]}" pactl unload-module module-always-sink >/dev/null 2>&1 || true
}

private_pipewire_stop() {
  local pid
  for pid in "${PRIVATE_PIPEWIRE_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PRIVATE_PIPEWIRE_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  PRIVATE_PIPEWIRE_PIDS=()
}
