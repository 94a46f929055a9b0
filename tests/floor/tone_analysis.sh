#!/usr/bin/env bash
# Measures the one tone in a mono s16le recording: prints
#   "<rms dBFS> <peak dBFS> <frequency Hz> <tone share> <seconds>"
# over the stretch that is not silent (10 ms blocks above -50 dBFS RMS, first to last, less
# 20 ms at either end for the fades). The frequency comes from the rising zero crossings
# (interpolated between samples); the tone share is the power of a sine at that frequency,
# fitted over the stretch by least squares on its two phases, over all the stretch's power:
# 1 for a pure tone, about 0 for noise. Prints "silent" when no stretch is loud enough.
# Usage: tests/floor/tone_analysis.sh FILE RATE
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: tone_analysis.sh FILE RATE" >&2; exit 2; }
od -An -v -t d2 -w2 "$1" | awk -v rate="$2" '
  { x[n++] = $1 / 32768 }
  END {
    block = int(rate / 100)
    first = -1
    for (b = 0; (b + 1) * block <= n; b++) {
      power = 0
      for (i = b * block; i < (b + 1) * block; i++) power += x[i] * x[i]
      if (power / block > 1e-5) { if (first < 0) first = b; last = b }
    }
    if (first < 0) { print "silent"; exit }
    edge = int(rate / 50)
    from = first * block + edge; to = (last + 1) * block - edge
    if (to - from < rate / 10) { print "silent"; exit }
    power = 0; peak = 0; crossings = 0
    for (i = from; i < to; i++) {
      power += x[i] * x[i]
      if (x[i] > peak) peak = x[i]; if (-x[i] > peak) peak = -x[i]
      if (i > from && x[i - 1] < 0 && x[i] >= 0) {
        at = i - 1 + x[i - 1] / (x[i - 1] - x[i])
        if (crossings == 0) start = at
        end = at; crossings++
      }
    }
    count = to - from
    frequency = crossings > 1 ? (crossings - 1) * rate / (end - start) : 0
    # The sine at that frequency that fits best: a cos + b sin (the normal equations).
    pi = atan2(0, -1); cc = ss = cs = xc = xs = 0
    for (i = from; i < to; i++) {
      c = cos(2 * pi * frequency * i / rate); s = sin(2 * pi * frequency * i / rate)
      cc += c * c; ss += s * s; cs += c * s; xc += x[i] * c; xs += x[i] * s
    }
    det = cc * ss - cs * cs
    a = det > 0 ? (xc * ss - xs * cs) / det : 0; b = det > 0 ? (xs * cc - xc * cs) / det : 0
    fitted = 0
    for (i = from; i < to; i++) {
      y = a * cos(2 * pi * frequency * i / rate) + b * sin(2 * pi * frequency * i / rate)
      fitted += y * y
    }
    share = power > 0 ? fitted / power : 0
    printf("%.2f %.2f %.1f %.4f %.2f\n", 10 * log(power / count) / log(10), 20 * log(peak) / log(10),
      frequency, share, count / rate)
  }'
