#include "calibration.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace norvik::qt {

void Histogram::add(float x) {
  const double a = std::fabs(static_cast<double>(x));
  if (a == 0) return;
  const size_t n = counts_.size();
  size_t bin = n - 1;
  if (range_ > 0 && a < range_) bin = std::min(n - 1, static_cast<size_t>(a / range_ * static_cast<double>(n)));
  counts_[bin] += 1.0;
}

namespace {

double xlogx(double x) { return x > 0 ? x * std::log(x) : 0.0; }

// The count a bin of the candidate distribution is given where it would be empty.
constexpr double kEmptyCount = 1e-4;

// Sums over the values beyond each bin edge k, each value at its bin's centre: how many,
// their sum and their sum of squares (suffix sums, index k for the bins from k on).
struct Tails {
  std::vector<double> n, x, xx;
  double w = 0.0;
  explicit Tails(const Histogram& hist) : w(hist.binWidth()) {
    const auto& h = hist.counts();
    const size_t bins = h.size();
    n.assign(bins + 1, 0.0);
    x.assign(bins + 1, 0.0);
    xx.assign(bins + 1, 0.0);
    for (size_t j = bins; j-- > 0;) {
      const double c = (static_cast<double>(j) + 0.5) * w;
      n[j] = n[j + 1] + h[j];
      x[j] = x[j + 1] + h[j] * c;
      xx[j] = xx[j + 1] + h[j] * c * c;
    }
  }
  // Squared error of rounding the values inside a threshold of k bins to a step of t / q.
  double rounding(size_t k, double q) const {
    const double t = static_cast<double>(k) * w;
    return (n[0] - n[k]) * (t / q) * (t / q) / 12.0;
  }
  // Squared error of clipping the values beyond k bins to the threshold.
  double clipping(size_t k) const {
    const double t = static_cast<double>(k) * w;
    return xx[k] - 2.0 * t * x[k] + t * t * n[k];
  }
};

// Kullback-Leibler search. For a threshold of i bins the reference P is the first i bins
// with the mass beyond them (the outliers) added to the last; the candidate Q is the first
// i bins alone, merged into `levels` chunks and spread evenly over the bins where P is
// non-empty. Both are normalised. Where Q has no mass but P has some (a chunk of outliers
// only), Q is taken as a tiny count per bin instead of zero, so that such a threshold is
// costly but comparable. With prefix sums of h, h log h and of the non-empty bins each
// candidate costs O(levels):
//   KL = (1/T) sum_c [sum_c P log P - Pmass_c log(Qmass_c / nonzero_c)] - log T + log(T - out).
// The divergence compares shapes only: the outliers count as mass at the threshold however
// far beyond it they lie, so a long tail (a few large values among many small ones, as an
// average pooling or a shortcut carries) would be cut where its values matter most. The
// candidates are therefore the thresholds whose clipping error (the squared distance of the
// values beyond it) does not exceed their rounding error inside: clipping never dominates
// what the threshold costs. That error falls and the rounding error grows with the
// threshold, so the candidates are the thresholds from the first such one up to the maximum.
SaturationChoice searchKld(const Histogram& hist, double absmax, int64_t levels) {
  const auto& h = hist.counts();
  const size_t bins = h.size();
  if (static_cast<int64_t>(bins) <= levels)
    return {static_cast<float>(absmax), fmt::format("kld: {} bins do not exceed {} levels, sat = max", bins, levels)};
  std::vector<double> mass(bins + 1, 0.0), hlogh(bins + 1, 0.0), nonzero(bins + 1, 0.0);
  for (size_t j = 0; j < bins; ++j) {
    mass[j + 1] = mass[j] + h[j];
    hlogh[j + 1] = hlogh[j] + xlogx(h[j]);
    nonzero[j + 1] = nonzero[j] + (h[j] > 0 ? 1.0 : 0.0);
  }
  const double total = mass[bins];
  if (total < static_cast<double>(levels))
    return {static_cast<float>(absmax),
            fmt::format("kld: {} non-zero values are fewer than {} levels, sat = max", total, levels)};
  const size_t L = static_cast<size_t>(levels);
  const Tails tails(hist);
  const double q = static_cast<double>(levels - 1);
  size_t first = L;
  while (first < bins && tails.clipping(first) > tails.rounding(first, q)) ++first;
  const double inf = std::numeric_limits<double>::infinity();
  double best = inf;
  size_t best_i = bins;
  for (size_t i = first; i <= bins; ++i) {
    const double outliers = total - mass[i];
    if (total - outliers <= 0) continue;
    const double last = h[i - 1] + outliers;
    double sum = 0.0;
    for (size_t c = 0; c < L; ++c) {
      const size_t s = c * i / L, e = (c + 1) * i / L;
      const double q = mass[e] - mass[s];
      double p = q, plogp = hlogh[e] - hlogh[s], nz = nonzero[e] - nonzero[s];
      if (e == i) {  // the chunk holding the last bin, which takes the outliers
        p += outliers;
        plogp += xlogx(last) - xlogx(h[i - 1]);
        nz += (last > 0 ? 1.0 : 0.0) - (h[i - 1] > 0 ? 1.0 : 0.0);
      }
      if (p <= 0) continue;
      sum += plogp - p * std::log(q > 0 ? q / nz : kEmptyCount);
    }
    const double divergence = sum / total - std::log(total) + std::log(total - outliers);
    // A later threshold must be better by more than rounding to be taken.
    if (best == inf || divergence < best - 1e-12 * std::fabs(best)) {
      best = divergence;
      best_i = i;
    }
  }
  const double sat = std::min(absmax, static_cast<double>(best_i) * hist.binWidth());
  return {static_cast<float>(sat),
          fmt::format("kld: threshold {} of {} bins (candidates from {}), divergence {:.6g}, sat {:.6g} of max {:.6g}",
                      best_i, bins, first, best, sat, absmax)};
}

// Expected squared error search: for a threshold t (a bin edge), values inside lose about
// (t / qmax)^2 / 12 to rounding, values beyond lose (x - t)^2 to clipping (x the bin
// centre). Suffix sums make each candidate O(1).
SaturationChoice searchEms(const Histogram& hist, double absmax, int64_t qmax) {
  const size_t bins = hist.counts().size();
  const Tails tails(hist);
  const double q = static_cast<double>(qmax);
  double best = std::numeric_limits<double>::infinity();
  size_t best_k = bins;
  for (size_t k = 1; k <= bins; ++k) {
    const double t = static_cast<double>(k) * tails.w;
    const double err = tails.rounding(k, q) + tails.xx[k] - 2.0 * t * tails.x[k] + t * t * tails.n[k];
    if (err < best) {
      best = err;
      best_k = k;
    }
  }
  const double sat = std::min(absmax, static_cast<double>(best_k) * tails.w);
  const double n = tails.n[0];
  return {static_cast<float>(sat), fmt::format("ems: threshold {} of {} bins, mean squared error {:.6g}, sat {:.6g} of max {:.6g}",
                                               best_k, bins, n > 0 ? best / n : 0.0, sat, absmax)};
}

}  // namespace

SaturationChoice ChooseSaturation(options::Saturation method, const Histogram& hist, double absmax, int64_t qmax) {
  if (absmax <= 0) return {0.0f, "all values are zero, sat = 0"};
  switch (method) {
    case options::Saturation::kld: return searchKld(hist, absmax, qmax + 1);
    case options::Saturation::ems: return searchEms(hist, absmax, qmax);
    default: return {static_cast<float>(absmax), fmt::format("null: sat = max = {:.6g}", absmax)};
  }
}

ScaleExp ScaleOf(float sat, int64_t qmax) {
  if (!(sat > 0)) return ScaleExp();
  return ScaleExpOf(static_cast<float>(static_cast<double>(sat) / static_cast<double>(qmax)));
}

ScaleExp ScaleExpOf(float scale) {
  ScaleExp out;
  if (!(scale > 0) || !std::isfinite(scale)) return out;
  out.scale = scale;
  int k = 0;
  const double f = std::frexp(static_cast<double>(out.scale), &k);  // scale = f * 2^k, f in [0.5, 1)
  out.exp = f == 0.5 ? 1 - k : -k;
  out.shift = static_cast<int64_t>(out.exp) + 15;
  out.m = std::llround(std::ldexp(static_cast<double>(out.scale), static_cast<int>(out.shift)));
  return out;
}

}  // namespace norvik::qt
