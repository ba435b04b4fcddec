#pragma once

// Copies of a row-major tensor with its dimensions permuted (any element size): output
// dimension i is input dimension perm[i].

#include <cstdint>
#include <vector>

namespace norvik::cpurun {

class Permute {
 public:
  Permute() = default;
  Permute(const std::vector<int64_t>& dims, const std::vector<int>& perm, uint32_t elem_bytes);
  const std::vector<int64_t>& outDims() const { return out_dims_; }
  // True when the permutation keeps the element order (a plain copy).
  bool identity() const { return identity_; }
  void run(const void* src, void* dst) const;

 private:
  std::vector<int64_t> out_dims_, src_strides_;  // src strides in output dimension order
  uint32_t elem_ = 0;
  bool identity_ = true;
};

}  // namespace norvik::cpurun
