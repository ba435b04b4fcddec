/*
 * Broadcast::init checks each input shape against the output and builds the per-input strides and
 * the row split that forRuns then walks in parallel.
 */
#include "kernels/broadcast.h"

#include <fmt/format.h>

namespace norvik::cpurun {

bool Broadcast::init(const std::vector<std::vector<int64_t>>& inputs, const std::vector<int64_t>& out,
                     std::string* why) {
  out_ = out.empty() ? std::vector<int64_t>{1} : out;
  const size_t r = out_.size();
  strides_.clear();
  for (size_t k = 0; k < inputs.size(); ++k) {
    const auto& d = inputs[k];
    if (d.size() > r) {
      *why = fmt::format("input {} has more dimensions than the output", k);
      return false;
    }
    // Inputs are left-padded with 1s: shape (3) against output (2,3) becomes (1,3), strides (3,1),
    // then (0,1) once the repeated dimension is zeroed.
    std::vector<int64_t> full(r - d.size(), 1);
    full.insert(full.end(), d.begin(), d.end());
    std::vector<int64_t> s = Strides(full);
    for (size_t i = 0; i < r; ++i) {
      if (full[i] == out_[i]) continue;
      if (full[i] != 1) {
        *why = fmt::format("input {} of shape ({}) does not broadcast to ({})", k, fmt::join(d, ", "),
                           fmt::join(out, ", "));
        return false;
      }
      s[i] = 0;
    }
    for (size_t i = 0; i < r; ++i)
      if (full[i] == 1) s[i] = 0;
    strides_.push_back(std::move(s));
  }
  inner_ = out_.back();
  // Rows are all output dimensions but the last; an output (2,3) gives 2 rows of 3.
  rows_ = Product(out_, 0, r - 1);
  return true;
}

}  // namespace norvik::cpurun
