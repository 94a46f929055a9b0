/*
 * Fits sines plus a constant to a signal by least squares and derives level figures in dB. The fit
 * adds up the normal equations sample by sample, solves them, and turns each sine and cosine pair
 * of coefficients into an amplitude and a phase. The SINAD figure builds on that fit and counts
 * what the sine leaves over as noise, while the power figure works on the raw samples.
 */
#include "signal_measure.h"

#include <cmath>
#include <limits>
#include <numbers>

namespace measure {
namespace {

// Gaussian elimination with partial pivoting; the normal equations here are small.
std::vector<double> solve(std::vector<std::vector<double>> a, std::vector<double> b) {
  const std::size_t n = b.size();
  for (std::size_t col = 0; col < n; ++col) {
    std::size_t pivot = col;
    for (std::size_t r = col + 1; r < n; ++r) {
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    }
    std::swap(a[col], a[pivot]);
    std::swap(b[col], b[pivot]);
    for (std::size_t r = col + 1; r < n; ++r) {
      // The pivot must not be zero, so the frequencies have to be distinct and above 0 Hz: a
      // repeated one gives two equal pairs of columns, and 0 Hz a sine column of zeros.
      const double f = a[r][col] / a[col][col];
      for (std::size_t c = col; c < n; ++c) a[r][c] -= f * a[col][c];
      b[r] -= f * b[col];
    }
  }
  std::vector<double> x(n);
  for (std::size_t i = n; i-- > 0;) {
    double s = b[i];
    for (std::size_t c = i + 1; c < n; ++c) s -= a[i][c] * x[c];
    x[i] = s / a[i][i];
  }
  return x;
}

std::vector<double> basisAt(std::size_t n, double rateHz, const std::vector<double>& frequenciesHz) {
  std::vector<double> row;
  for (double f : frequenciesHz) {
    const double w = 2.0 * std::numbers::pi * f * static_cast<double>(n) / rateHz;
    row.push_back(std::sin(w));
    row.push_back(std::cos(w));
  }
  row.push_back(1.0);
  return row;
}

}  // namespace

std::vector<Sine> fitSines(const std::vector<double>& y, double rateHz, const std::vector<double>& frequenciesHz) {
  // Unknowns in the order basisAt lays them out: sine and cosine for each frequency, then the
  // constant. Two frequencies make five, with the constant at index 4.
  const std::size_t k = 2 * frequenciesHz.size() + 1;
  std::vector<std::vector<double>> normal(k, std::vector<double>(k, 0.0));
  std::vector<double> rhs(k, 0.0);
  for (std::size_t n = 0; n < y.size(); ++n) {
    const std::vector<double> row = basisAt(n, rateHz, frequenciesHz);
    for (std::size_t i = 0; i < k; ++i) {
      rhs[i] += row[i] * y[n];
      for (std::size_t j = 0; j < k; ++j) normal[i][j] += row[i] * row[j];
    }
  }
  const std::vector<double> x = solve(normal, rhs);
  std::vector<Sine> sines;
  for (std::size_t i = 0; i < frequenciesHz.size(); ++i) {
    // a sin + b cos = A sin(w + phi) with A = hypot(a, b), phi = atan2(b, a).
    sines.push_back({std::hypot(x[2 * i], x[2 * i + 1]), std::atan2(x[2 * i + 1], x[2 * i])});
  }
  return sines;
}

double sinadDb(const std::vector<double>& y, double rateHz, double frequencyHz) {
  const Sine s = fitSines(y, rateHz, {frequencyHz})[0];
  double noise = 0.0;
  for (std::size_t n = 0; n < y.size(); ++n) {
    const double w = 2.0 * std::numbers::pi * frequencyHz * static_cast<double>(n) / rateHz;
    // Only the sine is taken away, not the fitted constant, so a DC offset in y counts as noise.
    const double e = y[n] - s.amplitude * std::sin(w + s.phase);
    noise += e * e;
  }
  noise /= static_cast<double>(y.size());
  return 10.0 * std::log10(s.amplitude * s.amplitude / 2.0 / noise);
}

double powerDbfs(const std::vector<double>& y) {
  double power = 0.0;
  for (double v : y) power += v * v;
  power /= static_cast<double>(y.size());
  if (power == 0.0) return -std::numeric_limits<double>::infinity();
  // The reference is the power of a full-scale sine, half its squared amplitude, so a constant at
  // full scale reads about +3 dB.
  return 10.0 * std::log10(power / (kFullScale * kFullScale / 2.0));
}

double amplitudeDbfs(double amplitude) { return 20.0 * std::log10(amplitude / kFullScale); }

std::vector<double> tail(const std::vector<std::int16_t>& samples, std::size_t skip) {
  std::vector<double> out;
  for (std::size_t i = skip; i < samples.size(); ++i) out.push_back(samples[i]);
  return out;
}

}  // namespace measure
