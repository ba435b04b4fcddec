#pragma once

// Numpy broadcasting for the element-wise kernels written as loops: each input's
// dimensions align with the output's last ones, and a dimension of 1 repeats.

#include <cstdint>
#include <string>
#include <vector>

#include "kernels/core.h"

namespace norvik::cpurun {

class Broadcast {
 public:
  // False (with `why`) when an input does not broadcast to `out`.
  bool init(const std::vector<std::vector<int64_t>>& inputs, const std::vector<int64_t>& out, std::string* why);

  // Calls f(o, in_offsets, n, in_steps) for runs of n output elements starting at element
  // o, input k starting at in_offsets[k] and advancing by in_steps[k] (0 or 1) per element.
  template <typename F>
  void forRuns(F&& f) const {
    const size_t k = strides_.size();
    const int64_t rows = rows_;
    ParallelFor(rows, [&](int64_t b, int64_t e) {
      std::vector<int64_t> offs(k), steps(k);
      for (size_t j = 0; j < k; ++j) steps[j] = strides_[j].empty() ? 0 : strides_[j].back();
      for (int64_t row = b; row < e; ++row) {
        int64_t rest = row;
        for (size_t j = 0; j < k; ++j) offs[j] = 0;
        for (size_t d = out_.size() - 1; d-- > 0;) {
          const int64_t i = rest % out_[d];
          rest /= out_[d];
          for (size_t j = 0; j < k; ++j) offs[j] += i * strides_[j][d];
        }
        f(row * inner_, offs.data(), inner_, steps.data());
      }
    }, std::max<int64_t>(1, 16384 / std::max<int64_t>(inner_, 1)));
  }
  int64_t numel() const { return rows_ * inner_; }

 private:
  std::vector<int64_t> out_;                 // output dimensions (at least one)
  std::vector<std::vector<int64_t>> strides_;  // per input, per output dimension; 0 broadcasts
  int64_t rows_ = 0, inner_ = 0;
};

}  // namespace norvik::cpurun
