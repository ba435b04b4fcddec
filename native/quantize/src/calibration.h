#pragma once

// The arithmetic of calibration: histograms of absolute values, the three ways of
// choosing a saturation from them, and the scale and power-of-two exponent a saturation
// gives in a signed integer type.

#include <cstdint>
#include <string>
#include <vector>

#include "norvik/quantize/options.h"

namespace norvik::qt {

// Histogram of |x| over [0, range] in equal bins; values at or above range fall in the
// last bin. Exact zeros are left out: any scale stores them exactly, so they take no part
// in choosing one (a ReLU's output, half zeros, would otherwise pull the threshold down).
// The most bins a histogram has (bin_num's upper bound): 2^17, four bins per level of a
// 16-bit type, 1 MiB per histogram.
inline constexpr int32_t kMaxBins = 1 << 17;

class Histogram {
 public:
  Histogram(int32_t bins, double range) : counts_(static_cast<size_t>(bins), 0.0), range_(range) {}
  void add(const float* data, uint64_t count);
  const std::vector<double>& counts() const { return counts_; }
  double range() const { return range_; }
  double binWidth() const { return range_ / static_cast<double>(counts_.size()); }

 private:
  std::vector<double> counts_;
  double range_;
};

// What a saturation search found: the saturation and a line for the autotuning log.
struct SaturationChoice {
  float sat = 0.0f;
  std::string detail;
};

// The saturation of a histogram over [0, absmax] for a type with `qmax` as its largest
// magnitude: kld keeps the threshold whose clipped and requantised distribution is
// closest to the original one (Kullback-Leibler divergence over qmax + 1 levels), ems the
// threshold with the least expected squared error (rounding inside, clipping beyond).
// Fewer values than levels make no distribution to compare: kld keeps the maximum then.
// `null` is the absolute maximum and needs no histogram.
SaturationChoice ChooseSaturation(options::Saturation method, const Histogram& hist, double absmax, int64_t qmax);
// The saturations of several blocks or channels, searched in parallel on `threads` threads;
// hists[i] may be null for `null`.
std::vector<SaturationChoice> ChooseSaturations(options::Saturation method, const std::vector<const Histogram*>& hists,
                                                const std::vector<double>& absmax, int64_t qmax, int threads);

// The scale (sat / qmax) and the power-of-two exponent e with 2^-e >= scale > 2^-(e+1).
// A saturation of 0 (all values zero) gives scale 1 and exponent 0.
struct ScaleExp {
  float scale = 1.0f;
  int32_t exp = 0;
  // The scale as m * 2^-shift with m on 15 bits (2^14 < m <= 2^15): shift = exp + 15.
  int64_t m = 1 << 15;
  int64_t shift = 15;
};
ScaleExp ScaleOf(float sat, int64_t qmax);
// The exponent and 15-bit form of a scale itself.
ScaleExp ScaleExpOf(float scale);

}  // namespace norvik::qt
