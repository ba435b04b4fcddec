#pragma once

// Copies of a row-major tensor with its dimensions permuted (any element size): output
// dimension i is input dimension perm[i].

#include <cstdint>
#include <vector>

#include "kernels/core.h"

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
  std::vector<int64_t> out_dims_;
  // The dimensions the copy walks (see the constructor) and their strides in the input.
  std::vector<int64_t> run_dims_, run_strides_;
  uint32_t elem_ = 0;
  bool identity_ = true;
};

// An FP32 tensor moved into scratch with its dimensions permuted (dimension i of the
// moved tensor is dimension perm[i] of the original), and back, by oneDNN's reorders: for
// primitives that have optimised kernels only for some dimension orders (softmax along
// the last dimension, reductions of the trailing ones).
class MovedDims {
 public:
  // The dimensions of the moved tensor, before anything is made.
  static std::vector<int64_t> Moved(const std::vector<int64_t>& dims, const std::vector<int>& perm);
  // Makes the reorders (the one back when `back`) and the scratch.
  void build(const std::vector<int64_t>& dims, const std::vector<int>& perm, bool back);
  float* scratch() { return scratch_.data(); }
  // Copies `src` (the original order) into the scratch.
  void in(const void* src) { to_.run(src, scratch_.data()); }
  // Copies the scratch back into `dst` in the original order.
  void out(void* dst) { from_.run(scratch_.data(), dst); }

 private:
  std::vector<float> scratch_;
  UnaryPrim to_, from_;
};

// True when oneDNN serves a primitive descriptor only with generic C++ code (its
// reference implementations, and plain-layout pooling) rather than an optimised kernel.
bool GenericImpl(const dnnl::primitive_desc_base& pd);

}  // namespace norvik::cpurun
