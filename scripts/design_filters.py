#!/usr/bin/python3
"""Designs the converter's anti-alias and anti-imaging filters and writes them as data.

Run from the repository root:
    /usr/bin/python3 scripts/design_filters.py
It rewrites platform/convert/filter_prototypes.cpp and prints the design figures. Needs
numpy and scipy (Debian: python3-numpy, python3-scipy). The build never runs this script;
the generated file is committed.

Each prototype is a continuous, symmetric impulse response h(t) kept as samples on a fine
grid, so the converter can take exact polyphase tables from it for rates that land on the
grid and interpolate between grid points for the rest:

    h(t) = sum_j c[j] * g(t - j)

c is an equiripple (Parks-McClellan) design at a base rate; g is a Kaiser-windowed sinc
that is zero at every non-zero integer, so h at the base-rate instants equals c exactly,
and whose stopband removes the images of c's spectrum around multiples of the base rate.

Decimator (input rates of 16 kHz and up): base rate 48 kHz, time unit one 48 kHz sample,
147 grid points per unit. 147 * 48 kHz = 160 * 44.1 kHz = 7.056 MHz, so 48 kHz input reads
every 147th grid point and 44.1 kHz input every 160th: both are exact tables.

Interpolator (input rates below 16 kHz): base rate twice the input rate, time unit one
input sample, 256 grid points per unit (a power of two, so 8 and 12 kHz land on the grid).
"""
import os
import sys

import numpy as np
from scipy import signal

DECIMATOR = dict(
    name="kDecimatorPrototype",
    base_rate=48000.0,      # Hz; the unit of time is one sample at this rate
    unit_rate=48000.0,      # what one time unit is, as a rate in Hz (0 = the input rate)
    taps=149,               # (149 - 1) / 2 = 74 samples = 1.54 ms of the 1.69 ms delay
    bands=[0.0, 7000.0, 8500.0, 24000.0],
    weight=[1.0, 1000.0],
    kaiser_half=7,          # units each side of g
    kaiser_db=130.0,        # images of c around 48 kHz multiples land on 44.1 kHz aliases
    grid_per_unit=147,
)
INTERPOLATOR = dict(
    name="kInterpolatorPrototype",
    base_rate=2.0,          # in cycles per input sample: c runs at twice the input rate
    unit_rate=0.0,
    taps=71,
    bands=[0.0, 0.42, 0.58, 1.0],
    weight=[1.0, 300.0],
    kaiser_half=11,         # base samples (half input samples) each side of g
    kaiser_db=130.0,
    grid_per_unit=256,
)


def kaiser_sinc(t, half_width, atten_db):
    """Nyquist interpolator: sinc with zeros at the integers, Kaiser window over +-half_width."""
    beta = 0.1102 * (atten_db - 8.7)
    inside = np.abs(t) < half_width
    window = np.zeros_like(t)
    window[inside] = np.i0(beta * np.sqrt(1.0 - (t[inside] / half_width) ** 2)) / np.i0(beta)
    return np.sinc(t) * window


def design(p):
    """Returns the full symmetric grid response and its centre index."""
    c = signal.remez(p["taps"], p["bands"], [1.0, 0.0], weight=p["weight"], fs=p["base_rate"],
                     maxiter=200)
    c = c / c.sum()
    base_half = (p["taps"] - 1) // 2
    per_base = p["grid_per_unit"] * (p["unit_rate"] / p["base_rate"] if p["unit_rate"] else
                                     1.0 / p["base_rate"])
    # per_base: grid points per base-rate sample (147 for the decimator, 128 for the interpolator).
    per_base = int(round(per_base))
    half_base = base_half + p["kaiser_half"]
    centre = half_base * per_base
    t = (np.arange(2 * centre + 1) - centre) / per_base   # in base-rate samples
    h = np.zeros_like(t)
    for j in range(p["taps"]):
        h += c[j] * kaiser_sinc(t - (j - base_half), p["kaiser_half"], p["kaiser_db"])
    return h, centre, per_base


def figures(h, per_base, p):
    """Pass-band ripple and worst stop-band level of the grid filter with float32 values."""
    h32 = h.astype(np.float32).astype(np.float64)
    grid_rate = p["base_rate"] * per_base
    n_fft = 1 << 23
    spectrum = np.abs(np.fft.rfft(h32, n_fft)) / per_base
    f = np.arange(len(spectrum)) * grid_rate / n_fft
    pass_db = 20 * np.log10(spectrum[f <= p["bands"][1]])
    stop_db = 20 * np.log10(np.max(spectrum[f >= p["bands"][2]]))
    return pass_db.max() - pass_db.min(), stop_db


def literal(v):
    text = f"{float(v):.9g}"
    return text + ("f" if ("." in text or "e" in text) else ".0f")


def emit_array(p, h, centre):
    """The half of the grid response up to and including the centre; the rest mirrors it."""
    half = h[: centre + 1].astype(np.float32)
    lines = [f"const float {p['name']}Half[{centre + 1}] = {{"]
    for i in range(0, len(half), 6):
        lines.append("    " + " ".join(literal(v) + "," for v in half[i : i + 6]))
    lines.append("};")
    return lines


def emit_definition(p, centre):
    unit = "kUnitIs48kHzSample" if p["unit_rate"] else "kUnitIsInputSample"
    return [f"const FilterPrototype {p['name']}{{{p['name']}Half, {centre}, "
            f"{p['grid_per_unit']}, FilterPrototype::{unit}}};"]


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    target = os.path.join(root, "platform", "convert", "filter_prototypes.cpp")
    out = ["// GENERATED by scripts/design_filters.py -- do not edit by hand.",
           "// Regenerate: /usr/bin/python3 scripts/design_filters.py (from the repository root).",
           "//"]
    arrays, definitions = [], []
    for p in (DECIMATOR, INTERPOLATOR):
        h, centre, per_base = design(p)
        ripple, stop = figures(h, per_base, p)
        line = (f"{p['name']}: {p['taps']} equiripple taps, grid {p['grid_per_unit']}/unit, "
                f"{2 * centre + 1} grid points, pass-band ripple {ripple:.4f} dB p-p, "
                f"stop band {stop:.1f} dB")
        print(line)
        out.append("// " + line)
        arrays += emit_array(p, h, centre)
        definitions += emit_definition(p, centre)
    text = "\n".join(out + ["", '#include "platform/convert/filter_prototypes.h"', "",
                            "namespace {", ""] + arrays + ["", "}  // namespace", ""] +
                     definitions) + "\n"
    with open(target, "w") as f:
        f.write(text)
    print("wrote", os.path.relpath(target, root))
    return 0


if __name__ == "__main__":
    sys.exit(main())
