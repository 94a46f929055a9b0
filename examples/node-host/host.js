#!/usr/bin/env node
'use strict';
// An example host for tolvane-audio-tap: what a meeting application does with it, on a
// terminal. Starts the tap, shows a live level meter with the tap's status lines above it,
// restarts the tap when its stream breaks, and on Ctrl-C stops it and saves everything it
// captured as a WAV file.
//
//   node examples/node-host/host.js [--tap PATH] [--out FILE.wav]
//
// Exit status: 0 when stopped by Ctrl-C (SIGINT) or SIGTERM; 1 when capture could not go on.

const os = require('os');
const path = require('path');
const { LevelMeter } = require('./level_meter');
const { TapSupervisor } = require('./tap_supervisor');
const { WavWriter } = require('./wav_writer');

function parseOptions(argv) {
  const options = {
    tap: path.join(__dirname, '..', '..', 'build', 'tolvane-audio-tap'),
    out: path.join(os.tmpdir(), `tolvane-capture-${new Date().toISOString().replace(/[:.]/g, '-')}.wav`),
  };
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i].replace(/^--/, '');
    if (!(name in options) || argv[i + 1] === undefined) {
      process.stderr.write('usage: host.js [--tap PATH] [--out FILE.wav]\n');
      process.exit(2);
    }
    options[name] = path.resolve(argv[i + 1]);
  }
  return options;
}

// What each way the supervisor gave up means to the person at the computer.
function explain(end) {
  switch (end.outcome) {
    case 'permission':
      return [
        'The tap was not allowed to listen to this computer\'s sound (status 10).',
        'The user has to grant access; the tap\'s hint for them says where:',
        `  ${end.hint || '(no hint given)'}`,
        'A meeting application shows this hint and waits for the user before trying again.',
      ];
    case 'start-failed':
      return ['The tap could not start capturing (status 2); see its ERR line above.'];
    case 'no-device':
      return ['There is no output device to listen to (status 3).'];
    case 'gave-up':
      return ['The sound server did not come back; capture stopped.'];
    case 'stdout-failed':
      return ['The tap could not write its audio to this host (see its ERR line above); a restart would not help.'];
    default:
      return [`The tap ended unexpectedly (${end.status === null ? 'see above' : `status ${end.status}`}).`];
  }
}

function main() {
  const options = parseOptions(process.argv.slice(2));
  const wav = new WavWriter(options.out);
  const meter = new LevelMeter(process.stdout);
  const tap = new TapSupervisor(options.tap);
  let exitStatus = 1;

  tap.on('line', (line) => meter.print(`tap: ${line}`));
  tap.on('note', (text) => meter.print(`host: ${text}`));
  tap.on('pcm', (pcm) => {
    wav.append(pcm);
    meter.add(pcm);
  });
  tap.on('end', (end) => {
    if (end.outcome === 'stopped') {
      exitStatus = 0;
    } else {
      for (const line of explain(end)) meter.print(`host: ${line}`);
    }
    meter.stop();
    wav.close();
    process.stdout.write(`host: saved ${wav.seconds().toFixed(1)} s of 16 kHz mono audio to ${wav.path}\n`);
    process.exitCode = exitStatus;
    // Nothing else keeps the process alive once the tap is gone and the meter stopped.
    process.removeListener('SIGINT', onSignal);
    process.removeListener('SIGTERM', onSignal);
  });

  function onSignal() {
    if (tap.stopping) return;  // a second Ctrl-C while the tap is stopping changes nothing
    meter.print('host: stopping the tap');
    tap.stop();
  }
  process.on('SIGINT', onSignal);
  process.on('SIGTERM', onSignal);

  meter.print(`host: starting ${options.tap}`);
  meter.start();
  tap.start();
}

main();
