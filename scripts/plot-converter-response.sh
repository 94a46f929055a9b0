#!/usr/bin/env bash
# Draws docs/converter-response.png from the converter's own measurements: the level of every
# tone to 8 kHz and the alias every tone from 8.5 kHz to the input's Nyquist leaves behind,
# at 48 and 44.1 kHz, with the quality floor drawn in (ripple within 0.1 dB to 7 kHz, every
# alias at least 100 dB down). Installs gnuplot if needed and builds the measuring tool.
# Usage: scripts/plot-converter-response.sh [output.png]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/converter-response.png}
scripts/install-deps.sh docs
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target converter_response -- --no-print-directory >/dev/null

data=$(mktemp -d /tmp/tolvane-response.XXXXXX)
trap 'rm -rf "$data"' EXIT
build/bench/converter_response >"$data/all.csv"
for rate in 48000.0 44100.0; do
  for kind in pass alias; do
    awk -F, -v r="$rate" -v k="$kind" '$1 == r && $3 == k {print $2 / 1000, $4}' "$data/all.csv" >"$data/$kind-$rate.dat"
  done
done
worst=$(awk -F, '$3 == "alias" {if (w == "" || $4 > w) w = $4} END {print w}' "$data/all.csv")
ripple=$(awk -F, '$3 == "pass" && $2 <= 7000 {if (lo == "" || $4 < lo) lo = $4; if (hi == "" || $4 > hi) hi = $4} END {printf "%.3f", hi - lo}' "$data/all.csv")

gnuplot <<PLOT
set terminal pngcairo size 1100,1000 font "DejaVu Sans,11"
set output "$out"
set datafile separator " "
set multiplot layout 3,1 title "tolvane-audio-tap converter, measured (int16 output, 10 ms buffers)"
set grid
set key top right
set xlabel "input tone (kHz)"

set title sprintf("Pass band, detail: ripple %s dB peak to peak to 7 kHz", "$ripple")
set ylabel "level (dB)"
set xrange [0:8]
set yrange [-0.2:0.1]
set arrow from 0,-0.1 to 7,-0.1 nohead dt 2 lw 2 lc rgb "red"
set arrow from 7,-0.2 to 7,0.1 nohead dt 3 lc rgb "gray"
set label "floor: 0.1 dB ripple to 7 kHz" at 0.2,-0.13 tc rgb "red"
plot "$data/pass-48000.0.dat" with lines lw 2 title "48 kHz in", \
     "$data/pass-44100.0.dat" with lines lw 2 dt 2 title "44.1 kHz in"
unset arrow; unset label

set title "Pass band and transition to the 8 kHz output Nyquist"
set key bottom left
set yrange [-60:5]
plot "$data/pass-48000.0.dat" with lines lw 2 title "48 kHz in", \
     "$data/pass-44100.0.dat" with lines lw 2 dt 2 title "44.1 kHz in"

set title sprintf("Stop band: the alias each tone leaves below 8 kHz (worst %s dB)", "$worst")
set ylabel "alias level (dB re the tone)"
set key top right
set xrange [8:24]
set yrange [-140:-80]
set arrow from 8,-100 to 24,-100 nohead dt 2 lw 2 lc rgb "red"
set label "floor: every alias at least 100 dB down" at 8.2,-97 tc rgb "red"
plot "$data/alias-48000.0.dat" with linespoints pt 7 ps 0.4 title "48 kHz in", \
     "$data/alias-44100.0.dat" with linespoints pt 7 ps 0.4 dt 2 title "44.1 kHz in"
unset multiplot
PLOT
echo "wrote $out (worst alias $worst dB, ripple $ripple dB to 7 kHz)"
