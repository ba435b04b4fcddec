#include "calibration.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

namespace norvik::qt {

void Histogram::add(const float* data, uint64_t count) {
  const size_t n = counts_.size();
  const double bins = static_cast<double>(n), range = range_;
  // The bins of a block of values first (a loop without branches the compiler vectorises),
  // then the counts; a zero goes to slot n, which is not counted. A value at or beyond the
  // range (or any, for a range of 0) has a / range * bins >= bins: the last bin.
  constexpr uint64_t kBlock = 1024;
  int32_t slot[kBlock];
  // Many values are tallied in four interleaved integer tables (slot n of each takes the
  // zeros), so that runs of one bin (the small values most maps hold) do not wait on each
  // other's stores; few go to the counts directly.
  constexpr uint64_t kTallied = 1 << 16;
  const size_t stride = n + 1;
  std::vector<uint64_t> tally(count >= kTallied ? 4 * stride : 0, 0);
  for (uint64_t first = 0; first < count; first += kBlock) {
    const uint64_t m = std::min(kBlock, count - first);
#pragma omp simd
    for (uint64_t i = 0; i < m; ++i) {
      const double a = std::fabs(static_cast<double>(data[first + i]));
      const int32_t bin = static_cast<int32_t>(std::min(bins - 1, a / range * bins));
      slot[i] = a == 0 ? static_cast<int32_t>(n) : bin;
    }
    if (tally.empty()) {
      for (uint64_t i = 0; i < m; ++i)
        if (static_cast<size_t>(slot[i]) < n) counts_[static_cast<size_t>(slot[i])] += 1.0;
    } else {
      for (uint64_t i = 0; i < m; ++i) ++tally[(i & 3) * stride + static_cast<size_t>(slot[i])];
    }
  }
  if (!tally.empty())
    for (size_t j = 0; j < n; ++j)
      counts_[j] += static_cast<double>(tally[j] + tally[stride + j] + tally[2 * stride + j] + tally[3 * stride + j]);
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
  // Chunk c of a threshold of i bins is [c i / L, (c + 1) i / L): each chunk starts where
  // the one before ends, and only the last (c = L - 1) ends at i. A shift divides by L
  // where L is a power of two (8-bit types).
  const bool pow2 = (L & (L - 1)) == 0;
  int shift = 0;
  while (pow2 && (size_t{1} << shift) < L) ++shift;
  for (size_t i = first; i <= bins; ++i) {
    const double outliers = total - mass[i];
    if (total - outliers <= 0) continue;
    const double last = h[i - 1] + outliers;
    double sum = 0.0;
    size_t s = 0;
    for (size_t c = 0; c < L; ++c) {
      const size_t e = pow2 ? ((c + 1) * i) >> shift : (c + 1) * i / L;
      const double q = mass[e] - mass[s];
      double p = q, plogp = hlogh[e] - hlogh[s], nz = nonzero[e] - nonzero[s];
      s = e;
      if (c + 1 == L) {  // the chunk holding the last bin, which takes the outliers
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

std::vector<SaturationChoice> ChooseSaturations(options::Saturation method, const std::vector<const Histogram*>& hists,
                                                const std::vector<double>& absmax, int64_t qmax, int threads) {
  const int64_t n = static_cast<int64_t>(absmax.size());
  std::vector<SaturationChoice> out(absmax.size());
  std::exception_ptr failure;
  // Channels differ in cost (an early threshold, a sparse histogram): taken one at a time.
#pragma omp parallel for schedule(dynamic) num_threads(std::max(1, threads)) if (n > 1 && threads > 1)
  for (int64_t i = 0; i < n; ++i) {
    const auto k = static_cast<size_t>(i);
    try {
      out[k] = hists[k] ? ChooseSaturation(method, *hists[k], absmax[k], qmax)
                        : ChooseSaturation(method, Histogram(1, absmax[k]), absmax[k], qmax);
    } catch (...) {
#pragma omp critical(norvik_saturations)
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  return out;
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
