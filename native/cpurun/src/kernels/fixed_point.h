#pragma once

// Operations on quantized tensors. A quantized element q of a QuantizedType stands for
// (q - zero point) * scale, with one scale for the tensor or one per index of the scale
// array's axis. The host computes such operations as a device does:
//
// - Integer kernels (registered beside an operator's FP32 kernel in its family's file,
//   RegisterKernel; IntegerKernelKeys lists them): 8- or 16-bit operands, products summed
//   in 64-bit integers (so no sum overflows), a 32-bit bias added at the scale input *
//   weight, then the sum rescaled to the output's scale by an integer multiplier m
//   (2^30 <= m < 2^31) and a right shift n (m * 2^-n is the ratio of the scales), rounded
//   to nearest with ties to even, and saturated to the output's storage type. An FP32
//   output gets sum * (input scale * weight scale). Convolutions and matmuls with 8-bit
//   operands and constant weights take their sums from oneDNN's int8 primitives where the
//   weights bound them within what those compute exactly; the rescale is always ours
//   (oneDNN's scales round in FP32).
// - Operators that only move elements (shape and layout operators, Copy) take quantized
//   tensors as they are when all share one type; otherwise each input is first rescaled
//   to the output's type by the same integer step.
// - Every other operator (and a quantized operation its integer kernel does not take)
//   dequantizes its inputs, computes in FP32 and quantizes its outputs (round to nearest,
//   ties to even, saturated).
//
// With fake quantisation every quantized operation runs the dequantize-compute-requantize
// steps without rounding or saturation: its quantized outputs keep their exact value in
// units of the scale, stored as FP32 (the quantized type with FP32 storage).
//
// Namespace `fixed` holds what the integer kernels share: the scales of a tensor, the
// integer rescale, and the bulk loops of the common 8-bit case.

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kernels/core.h"

namespace norvik::cpurun {

namespace fixed {

using i128 = __int128;

// ---------------------------------------------------------------------------------------
// The scales of one tensor.

struct QInfo {
  bool quantized = false;
  Elem elem = Elem::kOther;
  std::vector<double> scale;
  std::vector<int64_t> zero;  // empty: zero
  int axis = -1;              // the channel axis, -1 for one scale
  int64_t channels = 1;

  double s(int64_t c) const { return scale.size() == 1 ? scale[0] : scale[static_cast<size_t>(c)]; }
  bool perTensor() const { return scale.size() == 1; }
  bool symmetric() const {
    for (int64_t z : zero)
      if (z != 0) return false;
    return true;
  }
  bool sameAs(const QInfo& o) const {
    return quantized == o.quantized && elem == o.elem && scale == o.scale && symmetric() == o.symmetric() &&
           (zero.size() <= 1 || zero == o.zero) && (perTensor() || axis == o.axis);
  }
};

// The scales of input or output i; refuses a quantized type no kernel computes with.
QInfo ReadQuant(const OpContext& ctx, bool input, size_t i);

// An operand of an integer kernel: symmetric, stored in 8 or 16 bits.
inline bool Operand(const QInfo& q) {
  return q.quantized && q.symmetric() && (q.elem == Elem::kS8 || q.elem == Elem::kS16);
}
// An output of an integer kernel: FP32, or quantized with one scale.
inline bool Output(const QInfo& q) { return !q.quantized ? q.elem == Elem::kF32 : q.symmetric() && q.perTensor(); }

// ---------------------------------------------------------------------------------------
// Integer arithmetic.

struct Range {
  int64_t lo = 0, hi = 0;
  int64_t clamp(int64_t v) const { return v < lo ? lo : v > hi ? hi : v; }
};

inline Range RangeOf(Elem e) {
  switch (e) {
    case Elem::kS8: return {-128, 127};
    case Elem::kS16: return {-32768, 32767};
    case Elem::kS64: return {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
    default: return {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
  }
}

inline int64_t LoadQ(const void* p, Elem e, int64_t i) {
  switch (e) {
    case Elem::kS8: return static_cast<const int8_t*>(p)[i];
    case Elem::kS16: return static_cast<const int16_t*>(p)[i];
    case Elem::kS32: return static_cast<const int32_t*>(p)[i];
    case Elem::kS64: return static_cast<const int64_t*>(p)[i];
    default: return 0;
  }
}

inline void StoreQ(void* p, Elem e, int64_t i, int64_t v) {
  switch (e) {
    case Elem::kS8: static_cast<int8_t*>(p)[i] = static_cast<int8_t>(v); return;
    case Elem::kS16: static_cast<int16_t*>(p)[i] = static_cast<int16_t>(v); return;
    case Elem::kS32: static_cast<int32_t*>(p)[i] = static_cast<int32_t>(v); return;
    case Elem::kS64: static_cast<int64_t*>(p)[i] = v; return;
    default: return;
  }
}

std::vector<int32_t> LoadInts(const void* p, Elem e, int64_t n);

// A positive ratio of scales as m * 2^-n with 2^30 <= m < 2^31: f * 2^e = r with f in
// [0.5, 1), m = floor(f * 2^31 + 1/2), n = 31 - e.
struct Rescale {
  int64_t m = 0;
  int n = 0;
};

Rescale RescaleOf(double r);

constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();

// v * 2^-n rounded to nearest, ties to even, saturated to 64 bits.
inline int64_t ShiftRound(i128 v, int n) {
  const i128 big = static_cast<i128>(kMax64);
  if (n <= 0) {
    if (v == 0) return 0;
    if (n < -62 || v > big || v < -big) return v > 0 ? kMax64 : kMin64;
    v *= static_cast<i128>(int64_t{1} << -n);
  } else if (n >= 120) {
    return 0;  // |v| < 2^118: below one half
  } else {
    i128 q = v >> n;  // floor
    const i128 rem = v - q * (static_cast<i128>(1) << n);
    const i128 half = static_cast<i128>(1) << (n - 1);
    if (rem > half || (rem == half && (q & 1))) ++q;
    v = q;
  }
  return v > big ? kMax64 : v < -big - 1 ? kMin64 : static_cast<int64_t>(v);
}

// Inlined: the integer kernels call it once per output.
inline __attribute__((always_inline)) int64_t Apply(int64_t acc, const Rescale& r) {
  // The common case in 64 bits: |acc| < 2^32 and m < 2^31 keep the product below 2^63.
  constexpr int64_t kLimit = int64_t{1} << 32;
  if (acc > -kLimit && acc < kLimit && r.n > 0 && r.n < 63) {
    const int64_t v = acc * r.m;
    int64_t q = v >> r.n;                              // floor
    const int64_t rem = v & ((int64_t{1} << r.n) - 1);  // v - q * 2^n
    const int64_t half = int64_t{1} << (r.n - 1);
    if (rem > half || (rem == half && (q & 1))) ++q;
    return q;
  }
  return ShiftRound(static_cast<i128>(acc) * r.m, r.n);
}

// The rescaled, saturated value of every 8-bit integer, indexed by q + 128.
std::vector<int64_t> ByteTable(const Rescale& r, const Range& range);

// A ByteTable of values within 8 bits, as bytes (LookupBytes).
inline std::vector<int8_t> AsBytes(const std::vector<int64_t>& table) { return {table.begin(), table.end()}; }

// The last step of an integer kernel: an accumulator of channel c, whose unit is worth
// acc_scale[c], written to the output.
struct OutStep {
  bool quantized = false;
  Elem elem = Elem::kF32;
  Range range;
  std::vector<Rescale> rs;
  std::vector<double> real;

  OutStep() = default;
  OutStep(const QInfo& out, const std::vector<double>& acc_scale)
      : quantized(out.quantized), elem(out.elem), range(RangeOf(out.elem)), real(acc_scale) {
    if (quantized)
      for (double a : acc_scale) rs.push_back(RescaleOf(a / out.s(0)));
  }
  void put(void* y, int64_t i, int64_t acc, int64_t c) const {
    if (quantized)
      StoreQ(y, elem, i, range.clamp(Apply(acc, rs[static_cast<size_t>(c)])));
    else
      static_cast<float*>(y)[i] = static_cast<float>(static_cast<double>(acc) * real[static_cast<size_t>(c)]);
  }
};

// ---------------------------------------------------------------------------------------
// Bulk loops of the common 8-bit case (vectorised: NORVIK_SIMD_CLONES or AVX-512): branch-free
// 64-bit arithmetic, where (v + 2^(n-1) - 1 + odd) >> n, odd the parity of floor(v / 2^n), is
// v * 2^-n rounded to nearest with ties to even (0 < n < 63, |v| < 2^62).

// y[i] = table[x[i] + 128] (a ByteTable as bytes); x and y may be the same.
void LookupBytes(const int8_t* x, int8_t* y, int64_t count, const int8_t* table);

// The constants of a row of channels for RowRescale8: per channel c the bias, the multiplier,
// and, split into even and odd channels of each 16 (nh[2 * c], nh[2 * c + 1]: n and 2^(n-1) - 1
// of channel 16 * (c / 8) + 2 * (c % 8) for c of the even half, ...).
struct RowConstants {
  std::vector<int32_t> bias, m;
  std::vector<int64_t> n, half;          // by channel
  std::vector<int64_t> even_n, odd_n, even_half, odd_half;  // by 16 channels, 8 each
};

// One row of 32-bit sums, channel c: y[c] = clamp(round((acc[c] + bias[c]) * m[c] * 2^-n[c]))
// (acc + bias within 32 bits).
void RowRescale8(const int32_t* acc, int64_t C, const RowConstants& k, int64_t lo, int64_t hi, int8_t* y);

// ---------------------------------------------------------------------------------------
// What the integer convolutions and matmul share.

// oneDNN's 8-bit convolution and matmul compute exactly what the integer kernels do while
// their sums stay within kExactSum: products of 8-bit operands summed in 32-bit integers
// (with VNNI or AMX; without them it halves the weights, so it is not used). Their 32-bit
// sums then take our own rescale in bulk.
bool ExactInt8Primitives();

// Some of oneDNN's kernels pass their 32-bit sums through FP32 on the way out (even with
// nothing to apply): a sum is exact while it stays within 2^24.
constexpr int64_t kExactSum = int64_t{1} << 24;

// 32-bit sums plus each channel's bias, rescaled as OutStep does: acc[r * C + c] (row r,
// channel c) written to y[c * rows + r] (channels first) or y[r * C + c]. The common case
// (fast(): 8-bit output, every |sum + bias| below 2^31, 0 < n < 63) by RowRescale8, rows
// only (a channels-first output is reordered by the caller).
class BulkStep {
 public:
  // `bound[c]`: the largest |sum| of channel c.
  void init(const OutStep& step, const std::vector<int64_t>& bias, const std::vector<int64_t>& bound);

  bool fast() const { return fast_; }

  // The 8-bit results of the fast case passed through `map` (indexed by q + 128) as well:
  // a map that clamps narrows the saturation bounds, any other is looked up after the rows.
  void mapBytes(const int8_t* map);

  void run(const int32_t* acc, int64_t rows, void* y, bool channels_first) const;

 private:
  OutStep step_;
  bool fast_ = false, looked_up_ = false;
  int64_t group_ = 1, lo_ = 0, hi_ = 0;
  std::vector<int8_t> map_;  // mapBytes's composed map
  std::vector<int64_t> bias_;
  RowConstants k_;
};

// A bias of channel c in accumulator units: as stored when its scale is the accumulator's
// (to FP32 precision), else rescaled and rounded (ties to even).
int64_t BiasAcc(int64_t q, double bias_scale, double acc_scale);

// The accumulator's scale of each output channel: input scale times the weight's.
std::vector<double> AccScales(const QInfo& x, const QInfo& w, int64_t channels);

// Constant weights reordered once into the format a primitive chose.
dnnl::memory PackWeights(const dnnl::memory::desc& plain_md, const dnnl::memory::desc& packed_md, const void* data);

}  // namespace fixed

// ---------------------------------------------------------------------------------------
// The choice of a kernel for a quantized operation.

// Whether any input or output of the operation has a quantized type.
bool AnyQuantized(const OpContext& ctx);

// A quantized tensor type with FP32 storage (the same type when it is not quantized).
gorn::TensorType FakeStorage(const gorn::TensorType& type);

// Whether a quantized element type `e` is `to` but for its storage (the same scales and
// zero points).
bool WidensTo(const gorn::ScalarType& e, const gorn::ScalarType& to);

// Integers of storage type `e` as FP32.
void WidenToFloat(const void* src, Elem e, int64_t n, float* dst);

// The kernel of an operation with a quantized input or output, after checking that every
// quantized type has scales a kernel can use (refused by input or output and type): the
// entry's integer kernel when it takes the operation, else by the entry's QuantizedUse.
std::unique_ptr<Kernel> MakeQuantized(const OpContext& ctx, const KernelEntry& entry);

}  // namespace norvik::cpurun
