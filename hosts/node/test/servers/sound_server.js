'use strict';
// A private sound server for one test: PulseAudio, or PipeWire with its session manager and
// pulse server, in a scratch directory of its own, never touching another server on the
// machine. Each has a 48 kHz float null sink "tapsink" as the default. Every wait has a
// deadline; every process started here is stopped by stop().

const { spawn, execFile } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { setTimeout: sleep } = require('timers/promises');

const kAnswerDeadlineMs = 15000;

function run(command, args, env, timeoutMs = 10000) {
  return new Promise((resolve) => {
    execFile(command, args, { env, timeout: timeoutMs }, (error, stdout, stderr) => {
      resolve({ ok: !error, stdout, stderr });
    });
  });
}

async function until(condition, deadlineMs, what) {
  const deadline = Date.now() + deadlineMs;
  while (Date.now() < deadline) {
    if (await condition()) return;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

class SoundServer {
  constructor(kind) {
    this.kind = kind;  // 'pulseaudio' or 'pipewire'
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), `tolvane-node-${kind}-`));
    fs.chmodSync(this.dir, 0o700);
    this.processes = [];
    const run = path.join(this.dir, 'run');
    fs.mkdirSync(run, { mode: 0o700 });
    fs.mkdirSync(path.join(this.dir, 'home'));
    // What a client needs to reach this server and no other.
    this.clientEnv = { ...process.env, HOME: path.join(this.dir, 'home'), XDG_RUNTIME_DIR: run,
      PULSE_SERVER: `unix:${path.join(run, 'pulse', 'native')}` };
    delete this.clientEnv.PULSE_COOKIE;
  }

  startProcess(command, args, env) {
    const log = fs.openSync(path.join(this.dir, `${path.basename(command)}.log`), 'a');
    const child = spawn(command, args, { env, stdio: ['ignore', log, log] });
    fs.closeSync(log);
    child.on('error', () => {});
    this.processes.push(child);
    return child;
  }

  async start() {
    if (this.kind === 'pulseaudio') {
      this.server = this.startProcess('pulseaudio', ['--daemonize=no', '--exit-idle-time=-1', '--disallow-exit', '-n',
        '--use-pid-file=no', '--realtime=no', '--high-priority=no',
        '--load=module-null-sink sink_name=tapsink rate=48000 channels=2 format=float32le norewinds=1',
        '--load=module-native-protocol-unix', '--log-target=stderr'], this.clientEnv);
    } else {
      await this.startPipeWire();
    }
    await until(async () => (await this.pactl(['info'])).ok, kAnswerDeadlineMs, `${this.kind} to answer`);
    if (this.kind === 'pipewire') {
      await this.pactl(['unload-module', 'module-always-sink']);
      const loaded = await this.pactl(['load-module', 'module-null-sink', 'sink_name=tapsink', 'rate=48000',
        'channels=2', 'format=float32le']);
      if (!loaded.ok) throw new Error(`could not load the null sink: ${loaded.stderr}`);
    }
    await until(async () => (await this.pactl(['set-default-sink', 'tapsink'])).ok, kAnswerDeadlineMs,
      'tapsink to become the default');
  }

  async startPipeWire() {
    const config = path.join(this.dir, 'config');
    fs.mkdirSync(path.join(config, 'pipewire', 'pipewire.conf.d'), { recursive: true });
    fs.mkdirSync(path.join(config, 'pipewire', 'pipewire-pulse.conf.d'), { recursive: true });
    fs.mkdirSync(path.join(this.dir, 'state'));
    // A virtual machine's null sink cannot keep a 256-frame cycle; a desktop's card runs 1024.
    fs.writeFileSync(path.join(config, 'pipewire', 'pipewire.conf.d', '50-vm.conf'),
      'context.properties = { default.clock.min-quantum = 1024 }\n');
    fs.writeFileSync(path.join(config, 'pipewire', 'pipewire-pulse.conf.d', '50-vm.conf'),
      'pulse.properties = { pulse.min.quantum = 1024/48000 }\n');
    const run = this.clientEnv.XDG_RUNTIME_DIR;
    const env = { ...this.clientEnv, XDG_CONFIG_HOME: config, XDG_STATE_HOME: path.join(this.dir, 'state'),
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${run}/bus` };
    this.startProcess('dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=unix:path=${run}/bus`], env);
    await until(() => fs.existsSync(path.join(run, 'bus')), kAnswerDeadlineMs, 'the session bus');
    this.server = this.startProcess('pipewire', [], env);
    await until(() => fs.existsSync(path.join(run, 'pipewire-0')), kAnswerDeadlineMs, 'pipewire');
    this.startProcess('wireplumber', [], env);
    this.pulseServerEnv = env;
    this.pulseServer = this.startProcess('pipewire-pulse', [], env);
  }

  pactl(args) {
    return run('pactl', args, this.clientEnv);
  }

  // Plays `seconds` of a sine at `hz` and `dbfs` on tapsink; resolves when it has played.
  play(hz, dbfs, seconds) {
    const amplitude = 10 ** (dbfs / 20);
    return run('sh', ['-c', `sox -n -r 48000 -c 2 -b 16 -t wav - synth ${seconds} sine ${hz} vol ${amplitude} | ` +
      'paplay --device=tapsink'], this.clientEnv, (seconds + 20) * 1000);
  }

  // Ends the pulse server at once (SIGKILL), as a crash would. PipeWire's graph stays; its
  // pulse server, which the tap talks to, goes with its null sink.
  kill() {
    const child = this.kind === 'pulseaudio' ? this.server : this.pulseServer;
    child.kill('SIGKILL');
    return new Promise((resolve) => (child.exitCode !== null || child.signalCode !== null ? resolve() : child.once('close', resolve)));
  }

  // Starts the pulse server again after kill(), with tapsink the default again.
  async revive() {
    if (this.kind === 'pulseaudio') {
      this.server = this.startProcess('pulseaudio', this.server.spawnargs.slice(1), this.clientEnv);
    } else {
      this.pulseServer = this.startProcess('pipewire-pulse', [], this.pulseServerEnv);
    }
    await until(async () => (await this.pactl(['info'])).ok, kAnswerDeadlineMs, `${this.kind} to answer again`);
    if (this.kind === 'pipewire') {
      await this.pactl(['unload-module', 'module-always-sink']);
      await this.pactl(['load-module', 'module-null-sink', 'sink_name=tapsink', 'rate=48000', 'channels=2',
        'format=float32le']);
    }
    await until(async () => (await this.pactl(['set-default-sink', 'tapsink'])).ok, kAnswerDeadlineMs,
      'tapsink to become the default again');
  }

  async stop() {
    for (const child of this.processes) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await Promise.all(this.processes.map((child) => (child.exitCode !== null || child.signalCode !== null
      ? null : new Promise((resolve) => child.once('close', resolve)))));
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

module.exports = { SoundServer, until };
