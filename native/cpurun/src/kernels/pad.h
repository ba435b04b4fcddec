#pragma once

// Padding and cropping of a row-major tensor of any element size: the kernel of Pad and
// AlignAxis, and the step before a convolution whose pads are not plain zeros.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace norvik::cpurun {

enum class PadMode { kConstant, kReflect, kReplicate, kSymmetric, kCircular };

class PadPlan {
 public:
  // before[d] and after[d] elements are added to dimension d (negative ones crop). `fill`
  // holds the bytes of one element of the constant mode. Returns false (with `why`) when
  // a non-constant mode would read from an empty dimension.
  bool init(const std::vector<int64_t>& dims, const std::vector<int64_t>& before, const std::vector<int64_t>& after,
            PadMode mode, uint32_t elem_bytes, std::vector<uint8_t> fill, std::string* why);
  const std::vector<int64_t>& outDims() const { return out_dims_; }
  // Writes the padded copy of `src` (dims) to `dst` (outDims).
  void run(const void* src, void* dst) const;

 private:
  std::vector<int64_t> dims_, out_dims_, src_strides_;
  std::vector<std::vector<int64_t>> maps_;  // per dimension: output index -> input index or -1
  uint32_t elem_ = 0;
  std::vector<uint8_t> fill_;
};

}  // namespace norvik::cpurun
