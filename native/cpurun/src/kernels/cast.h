#pragma once

// Conversions between element types, through the scale and zero point of quantized types:
// a quantized element stands for (q - zero_point) * scale; converting to one rounds
// half to even and saturates to the storage type's range. With fake quantisation the
// quantized values are neither rounded nor saturated, so they are kept as FP32: the result
// type is the quantized type with FP32 storage.

#include <cstdint>
#include <string>
#include <vector>

#include "kernels/core.h"

namespace norvik::cpurun {

class Converter {
 public:
  // False (with `why`) when a type is not one the conversion handles.
  bool init(const TensorDesc& from, const TensorDesc& to, bool fake_quant, std::string* why);
  // The type of the result: `to`, or for fake quantisation `to` stored as FP32.
  const gorn::TensorType& resultType() const { return result_; }
  uint64_t resultBytes() const { return result_bytes_; }
  void run(const void* src, void* dst) const;

 private:
  struct Side {
    Elem elem = Elem::kOther;
    bool quantized = false;
    std::vector<double> scale;        // one, or one per index of `axis`
    std::vector<double> zero_point;   // one, or one per index of `axis`
    int64_t inner = 1;                // elements after the axis (the axis's stride)
    int64_t channels = 1;             // length of the scale axis
  };
  bool side(const TensorDesc& d, Side* s, std::string* why) const;
  Side from_, to_;
  int64_t numel_ = 0;
  gorn::TensorType result_;
  uint64_t result_bytes_ = 0;
};

// The bytes of one element of type `e` holding v (rounded half to even and saturated for
// integer types; 0 or 1 for Bool).
std::vector<uint8_t> ValueBytes(double v, Elem e);

}  // namespace norvik::cpurun
