// The textbook resampler, written plainly and in double precision, as the yardstick for
// the converter's own arithmetic: zero-stuff the input by `up` onto the prototype's grid,
// run the whole causal grid filter, keep every `down`-th point. Slow by design.
#pragma once

#include <vector>

#include "platform/convert/filter_prototypes.h"

// Output samples in s16 units (full scale 32768), not yet rounded.
std::vector<double> naiveReference(const FilterPrototype& prototype, const std::vector<float>& x, long up, long down);
