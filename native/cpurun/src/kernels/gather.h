#pragma once

// Copies of a row-major tensor (any element size) in which every output dimension reads
// its input dimension through an index map: output index o of dimension d reads input
// index maps[d][o], or the fill element where that is -1. Padding and cropping, slicing,
// rolling, reordering along an axis, channel shuffles and nearest-neighbour resampling are
// all such maps.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace norvik::cpurun {

enum class PadMode { kConstant, kReflect, kReplicate, kSymmetric, kCircular };

// The maps of padding: before[d] and after[d] elements added to dimension d (negative
// ones crop), filled as `mode` says. False (with `why`) when the pads remove more than the
// dimension holds or a mode other than constant would read from an empty dimension.
bool PadMaps(const std::vector<int64_t>& dims, const std::vector<int64_t>& before, const std::vector<int64_t>& after,
             PadMode mode, std::vector<std::vector<int64_t>>* maps, std::string* why);

// The identity map of a dimension of n elements.
std::vector<int64_t> IdentityMap(int64_t n);

class Gather {
 public:
  // `fill` holds the bytes of one fill element (zeros when shorter).
  void init(const std::vector<int64_t>& dims, std::vector<std::vector<int64_t>> maps, uint32_t elem_bytes,
            std::vector<uint8_t> fill = {});
  const std::vector<int64_t>& outDims() const { return out_dims_; }
  // Writes the copy of `src` (dims) to `dst` (outDims).
  void run(const void* src, void* dst) const;

 private:
  std::vector<int64_t> dims_, out_dims_, src_strides_;
  std::vector<std::vector<int64_t>> maps_;  // per dimension: output index -> input index or -1
  uint32_t elem_ = 0;
  std::vector<uint8_t> fill_;
};

}  // namespace norvik::cpurun
