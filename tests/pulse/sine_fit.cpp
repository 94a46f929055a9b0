#include "sine_fit.h"

#include <cmath>
#include <complex>
#include <numbers>

namespace pulse_test {
namespace {

using Matrix = std::vector<std::vector<double>>;

// Solves the normal equations a x = b by Cholesky: a is symmetric and positive definite
// (a sum of outer products of independent columns), so no pivoting is needed.
std::vector<double> solve(Matrix a, std::vector<double> b) {
  const std::size_t n = b.size();
  for (std::size_t j = 0; j < n; ++j) {  // a becomes L, lower triangular, with L L^T = a
    for (std::size_t k = 0; k < j; ++k) a[j][j] -= a[j][k] * a[j][k];
    a[j][j] = std::sqrt(a[j][j]);
    for (std::size_t i = j + 1; i < n; ++i) {
      for (std::size_t k = 0; k < j; ++k) a[i][j] -= a[i][k] * a[j][k];
      a[i][j] /= a[j][j];
    }
  }
  for (std::size_t i = 0; i < n; ++i) {  // L y = b
    for (std::size_t k = 0; k < i; ++k) b[i] -= a[i][k] * b[k];
    b[i] /= a[i][i];
  }
  for (std::size_t i = n; i-- > 0;) {  // L^T x = y
    for (std::size_t k = i + 1; k < n; ++k) b[i] -= a[k][i] * b[k];
    b[i] /= a[i][i];
  }
  return b;
}

// Least squares of y against the columns that row(t, columns) writes for each sample;
// t runs from the middle of the block, which keeps the equations well conditioned.
template <typename Row>
std::vector<double> leastSquares(const float* y, std::size_t count, std::size_t stride, std::size_t terms, Row row) {
  Matrix normal(terms, std::vector<double>(terms, 0.0));
  std::vector<double> rhs(terms, 0.0), columns(terms);
  const double middle = 0.5 * static_cast<double>(count - 1);
  for (std::size_t n = 0; n < count; ++n) {
    row(static_cast<double>(n) - middle, columns.data());
    const double value = y[n * stride];
    for (std::size_t i = 0; i < terms; ++i) {
      rhs[i] += columns[i] * value;
      for (std::size_t j = 0; j < terms; ++j) normal[i][j] += columns[i] * columns[j];
    }
  }
  return solve(normal, rhs);
}

struct Estimate {
  double cosine = 0.0, sine = 0.0, offset = 0.0;  // y ≈ cosine cos(w t) + sine sin(w t) + offset
  double omega = 0.0;                              // radians per sample
};

// One Gauss-Newton step of the four-parameter fit (IEEE 1057): linear in the amplitudes
// and, to first order, in the change of frequency; or, with moveFrequency false, the exact
// three-parameter fit at the current frequency.
Estimate refine(const float* y, std::size_t count, std::size_t stride, const Estimate& e, bool moveFrequency) {
  const double middle = 0.5 * static_cast<double>(count - 1);
  const std::complex<double> turn = std::polar(1.0, e.omega);
  std::complex<double> phasor = std::polar(1.0, -e.omega * middle);
  const std::vector<double> x =
      leastSquares(y, count, stride, moveFrequency ? 4 : 3, [&](double t, double* columns) {
        const double c = phasor.real(), s = phasor.imag();
        columns[0] = c;
        columns[1] = s;
        columns[2] = 1.0;
        if (moveFrequency) columns[3] = t * (e.sine * c - e.cosine * s);  // d/dw of the sine
        phasor *= turn;
      });
  return Estimate{x[0], x[1], x[2], e.omega + (moveFrequency ? x[3] : 0.0)};
}

double residualRms(const float* y, std::size_t count, std::size_t stride, const Estimate& e) {
  const double middle = 0.5 * static_cast<double>(count - 1);
  double sum = 0.0;
  for (std::size_t n = 0; n < count; ++n) {
    const double w = e.omega * (static_cast<double>(n) - middle);
    const double error = y[n * stride] - (e.cosine * std::cos(w) + e.sine * std::sin(w) + e.offset);
    sum += error * error;
  }
  return std::sqrt(sum / static_cast<double>(count));
}

}  // namespace

double SineFit::thdPlusNoiseDb() const {
  return 20.0 * std::log10(residualRms / (amplitude / std::numbers::sqrt2));
}

double SineFit::levelErrorDb(double expectedAmplitude) const {
  return 20.0 * std::log10(amplitude / expectedAmplitude);
}

SineFit fitSine(const float* samples, std::size_t count, std::size_t stride, double rateHz, double guessHz) {
  constexpr int kFrequencySteps = 4;
  Estimate e{0.0, 0.0, 0.0, 2.0 * std::numbers::pi * guessHz / rateHz};
  e = refine(samples, count, stride, e, false);  // amplitudes first: the frequency step needs them
  for (int i = 0; i < kFrequencySteps; ++i) e = refine(samples, count, stride, e, true);
  e = refine(samples, count, stride, e, false);  // amplitudes at the final frequency
  return SineFit{std::hypot(e.cosine, e.sine), e.omega * rateHz / (2.0 * std::numbers::pi),
                 residualRms(samples, count, stride, e)};
}

std::vector<double> toneAmplitudes(const float* samples, std::size_t count, std::size_t stride, double rateHz,
                                   const std::vector<double>& frequenciesHz) {
  const std::size_t tones = frequenciesHz.size();
  const std::vector<double> x =
      leastSquares(samples, count, stride, 2 * tones + 1, [&](double t, double* columns) {
        for (std::size_t k = 0; k < tones; ++k) {
          const double w = 2.0 * std::numbers::pi * frequenciesHz[k] / rateHz * t;
          columns[2 * k] = std::cos(w);
          columns[2 * k + 1] = std::sin(w);
        }
        columns[2 * tones] = 1.0;
      });
  std::vector<double> amplitudes(tones);
  for (std::size_t k = 0; k < tones; ++k) amplitudes[k] = std::hypot(x[2 * k], x[2 * k + 1]);
  return amplitudes;
}

std::vector<std::size_t> ClickFinder::feed(const float* samples, std::size_t count, std::size_t stride) {
  std::vector<std::size_t> ended;
  for (std::size_t i = 0; i < count; ++i, ++frame_) {
    const float magnitude = std::fabs(samples[i * stride]);
    if (magnitude >= threshold_) {
      if (!inClick_ || magnitude > loudest_) {
        loudest_ = magnitude;
        loudestFrame_ = frame_;
      }
      inClick_ = true;
      lastLoudFrame_ = frame_;
    } else if (inClick_ && frame_ - lastLoudFrame_ >= quietFrames_) {
      inClick_ = false;
      ended.push_back(loudestFrame_);
    }
  }
  return ended;
}

}  // namespace pulse_test
