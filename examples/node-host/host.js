#!/usr/bin/env node
'use strict';
// An example host for tolvane-audio-tap: what a meeting application does with it, on a
// terminal, through the Node package (hosts/node, a `file:` dependency of this folder's
// package.json, imported by its name as an app does). Captures, shows a live level meter with
// the tap's status lines above it, lets the package restart the tap when its stream breaks,
// and writes everything into a WAV file that stays playable even if the host is killed.
//
//   node examples/node-host/host.js [--tap PATH] [--out FILE.wav]
//
// --tap: the executable; by default the package's own for this platform (its bin/ slot,
// filled by scripts/pack-node-binaries.sh).
//
// Exit status: 0 when stopped by Ctrl-C (SIGINT) or SIGTERM; 1 when capture could not go on.

const os = require('os');
const path = require('path');
const { TapCapture } = require('tolvane-audio-tap');
const { LevelMeter } = require('./level_meter');
const { WavWriter } = require('./wav_writer');

function parseOptions(argv) {
  const options = {
    tap: undefined,  // the package's own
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

// What each way the capture ended means to the person at the computer.
function explain(stopped) {
  switch (stopped.why) {
    case 'permission':
      return [
        'The tap was not allowed to listen to this computer\'s sound (status 10).',
        'The user has to grant access; the tap\'s hint for them says where:',
        `  ${stopped.hint || '(no hint given)'}`,
        'A meeting application shows this hint and waits for the user before trying again.',
      ];
    case 'start-failed':
      return ['The tap could not start capturing (status 2); see its ERR line above.'];
    case 'no-device':
      return ['There is no output device to listen to (status 3).'];
    case 'gave-up':
      return ['The sound server did not come back; capture stopped.'];
    case 'user-stopped':
      return ['You stopped the sharing; capture stopped. Start it again when you want it.'];
    case 'failed-to-run':
      return [`The tap could not run at all (status ${stopped.status}): ${stopped.error ?? 'it said nothing'}`];
    case 'crashed':
      return [`The tap crashed (${stopped.signal}): a fault of the tap's, worth a bug report.`];
    case 'stdout-failed':
      return ['The tap could not write its audio to this host (see its ERR line above); a restart would not help.'];
    case 'cannot-start':
      return [`The tap could not be run: ${stopped.error}`];
    default:
      return [`The tap ended unexpectedly (${stopped.status === null ? 'see above' : `status ${stopped.status}`}).`];
  }
}

async function main() {
  const options = parseOptions(process.argv.slice(2));
  const wav = await WavWriter.open(options.out);
  const meter = new LevelMeter(process.stdout);
  const capture = new TapCapture({ ...(options.tap !== undefined && { tapPath: options.tap }) });
  let attempt = 0;

  capture.on('line', (line) => meter.print(`tap: ${line}`));
  capture.on('restarting', (restart) => {
    attempt = restart.attempt;
    meter.print(`host: the tap ended with ${restart.reason}; restart ${attempt} of 4 in ${restart.delayMs / 1000} s`);
  });
  capture.on('starting', ({ run }) => {
    if (run > 1) meter.print(`host: restarting the tap (restart ${attempt})`);
  });
  capture.on('dropped', ({ from, to }) => meter.print(`host: fell behind: ${(to - from) / 16000} s of audio dropped`));

  let stopAsked = false;
  const onSignal = () => {
    if (stopAsked) return;  // a second Ctrl-C while the tap is stopping changes nothing
    stopAsked = true;
    meter.print('host: stopping the tap');
    capture.stop();
  };
  process.on('SIGINT', onSignal);
  process.on('SIGTERM', onSignal);

  meter.print(`host: starting ${options.tap ?? 'the package\'s tap'}`);
  meter.start();
  capture.start().catch(() => {});  // how it ended is in `ended`, below
  // The WAV is written as fast as it takes: while it waits, the audio waits in the
  // package's bounded queue, never in this process's memory beyond it. A capture that
  // failed makes the loop throw its error once everything captured has been read; how it
  // ended is in `ended`, below, either way.
  try {
    for await (const chunk of capture.chunks()) {
      if (chunk.silence === null) meter.add(chunk.samples);
      else meter.skip(chunk.samples.length);
      await wav.append(chunk.samples);
    }
  } catch (error) {
    meter.print(`host: ${error.code}: ${error.message}`);
  }
  const stopped = await capture.ended;
  if (stopped.why !== 'requested') for (const line of explain(stopped)) meter.print(`host: ${line}`);
  meter.stop();
  await wav.close();
  process.stdout.write(`host: saved ${wav.seconds().toFixed(1)} s of 16 kHz mono audio to ${wav.path}\n`);
  process.exitCode = stopped.why === 'requested' ? 0 : 1;
  process.removeListener('SIGINT', onSignal);
  process.removeListener('SIGTERM', onSignal);
}

main().catch((error) => {
  process.stderr.write(`host: ${error.message}\n`);
  process.exitCode = 1;
});
