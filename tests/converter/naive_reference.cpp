#include "naive_reference.h"

std::vector<double> naiveReference(const FilterPrototype& prototype, const std::vector<float>& x, long up, long down) {
  const long points = prototype.pointCount();
  double sum = 0.0;
  for (long i = 0; i < points; ++i) sum += prototype.at(static_cast<std::uint32_t>(i));
  const double gain = static_cast<double>(up) / sum;  // unit gain at DC after zero-stuffing
  std::vector<double> y;
  for (long j = 0; j / up < static_cast<long>(x.size()); j += down) {
    double acc = 0.0;
    // Only the grid points that land on a stuffed input sample contribute.
    for (long i = j % up; i < points && i <= j; i += up) {
      acc += prototype.at(static_cast<std::uint32_t>(i)) * x[static_cast<std::size_t>((j - i) / up)];
    }
    y.push_back(acc * gain * 32768.0);
  }
  return y;
}
