// The Cast operator and the conversions it shares with the tensor helpers.

#include "kernels/cast.h"
#include "kernels/fixed_point.h"

#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "norvik/gorn/ops/arith.h"
#include "norvik/gorn/quantized_type.h"

namespace norvik::cpurun {

namespace {

// Reads one element at p through memcpy, so p need not be aligned, and widens it to double; 64-bit
// integers beyond 2^53 come out rounded to the nearest double, and types without a case read as 0.
double Load(const uint8_t* p, Elem e) {
  switch (e) {
    case Elem::kF32: { float v; std::memcpy(&v, p, 4); return v; }
    case Elem::kF64: { double v; std::memcpy(&v, p, 8); return v; }
    case Elem::kS8: return static_cast<int8_t>(*p);
    case Elem::kU8: return *p;
    case Elem::kBool: return *p ? 1.0 : 0.0;
    case Elem::kS16: { int16_t v; std::memcpy(&v, p, 2); return v; }
    case Elem::kU16: { uint16_t v; std::memcpy(&v, p, 2); return v; }
    case Elem::kS32: { int32_t v; std::memcpy(&v, p, 4); return v; }
    case Elem::kU32: { uint32_t v; std::memcpy(&v, p, 4); return v; }
    case Elem::kS64: { int64_t v; std::memcpy(&v, p, 8); return static_cast<double>(v); }
    case Elem::kU64: { uint64_t v; std::memcpy(&v, p, 8); return static_cast<double>(v); }
    default: return 0;
  }
}

// A number stored as the integer type T, saturating to its range: a double rounded half
// to even (NaN is 0), or a whole number (int64).
template <typename T>
void StoreInt(uint8_t* p, double v) {
  T out;
  if (std::isnan(v)) out = 0;
  else {
    // nearbyint rounds in the current rounding mode, half to even by default: 2.5 gives 2, -3.5
    // gives -4.
    const double r = std::nearbyint(v);
    // The bounds are compared as doubles before any cast: for Int8, 200.4 rounds to 200 and stores
    // 127, and values at or above 2^63 saturate for Int64 instead of reaching the cast.
    if (r <= static_cast<double>(std::numeric_limits<T>::lowest())) out = std::numeric_limits<T>::lowest();
    else if (r >= static_cast<double>(std::numeric_limits<T>::max())) out = std::numeric_limits<T>::max();
    else out = static_cast<T>(r);
  }
  std::memcpy(p, &out, sizeof(T));
}

// The int64 overload clamps in int64; UInt64's maximum does not fit there, so for UInt64 only
// negatives change (to 0) and every other value keeps its bits.
template <typename T>
void StoreInt(uint8_t* p, int64_t v) {
  T out;
  if constexpr (std::is_same_v<T, uint64_t>) out = v < 0 ? 0 : static_cast<uint64_t>(v);
  else out = static_cast<T>(std::min<int64_t>(std::max<int64_t>(v, std::numeric_limits<T>::lowest()),
                                               std::numeric_limits<T>::max()));
  std::memcpy(p, &out, sizeof(T));
}

// V is double or int64_t.
template <typename V>
void Store(uint8_t* p, Elem e, V v) {
  // V selects the StoreInt overload: a double is rounded and saturated, an int64 only clamped.
  // Bool stores 1 for any nonzero value, NaN included, and element types without a case leave p
  // untouched.
  switch (e) {
    case Elem::kF32: { float f = static_cast<float>(v); std::memcpy(p, &f, 4); return; }
    case Elem::kF64: { double d = static_cast<double>(v); std::memcpy(p, &d, 8); return; }
    case Elem::kBool: *p = v != 0 ? 1 : 0; return;
    case Elem::kS8: StoreInt<int8_t>(p, v); return;
    case Elem::kU8: StoreInt<uint8_t>(p, v); return;
    case Elem::kS16: StoreInt<int16_t>(p, v); return;
    case Elem::kU16: StoreInt<uint16_t>(p, v); return;
    case Elem::kS32: StoreInt<int32_t>(p, v); return;
    case Elem::kU32: StoreInt<uint32_t>(p, v); return;
    case Elem::kS64: StoreInt<int64_t>(p, v); return;
    case Elem::kU64: StoreInt<uint64_t>(p, v); return;
    default: return;
  }
}

// F16, BF16 and kOther have no Load or Store case, so side() refuses them up front.
bool Loadable(Elem e) { return e != Elem::kOther && e != Elem::kF16 && e != Elem::kBF16; }

// Integer and Bool types: those that run() converts through LoadWhole without a detour through
// double.
bool Whole(Elem e) { return Loadable(e) && e != Elem::kF32 && e != Elem::kF64; }

// Integers convert among themselves exactly, through int64 (a UInt64 above its range
// saturates, which only a conversion to UInt64 itself, a copy, would notice).
int64_t LoadWhole(const uint8_t* p, Elem e) {
  switch (e) {
    case Elem::kS64: { int64_t v; std::memcpy(&v, p, 8); return v; }
    case Elem::kU64: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                             : static_cast<int64_t>(v);
    }
    default: return static_cast<int64_t>(Load(p, e));  // exact below 64 bits
  }
}

// GCC 12 takes the intrinsics' undefined masked-off operands for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// FP32 to 8-bit integers at one scale and zero point, as Store does it element by element:
// x / scale + zero in FP64, rounded half to even, saturated, NaN to 0. With AVX-512 eight at
// a time (the same FP64 operations, so the same results).
NORVIK_AVX512 void QuantizeToS8Avx512(const float* x, int8_t* y, int64_t n, double scale, double zero) {
  const __m512d s = _mm512_set1_pd(scale), z = _mm512_set1_pd(zero);
  const __m512d lo = _mm512_set1_pd(-128.0), hi = _mm512_set1_pd(127.0);
  for (int64_t i = 0; i < n; i += 8) {
    // Lanes past n are masked off: with n - i = 3 the mask is 0b111, so the last block reads three
    // floats and writes three bytes, touching nothing beyond the arrays.
    const __mmask8 live = n - i >= 8 ? __mmask8(0xFF) : static_cast<__mmask8>((1u << (n - i)) - 1);
    const __m512d v = _mm512_add_pd(_mm512_div_pd(_mm512_cvtps_pd(_mm256_maskz_loadu_ps(live, x + i)), s), z);
    __m512d r = _mm512_roundscale_pd(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // Clamped to [-128, 127] before the 32-bit conversion, so the narrowing to bytes, which keeps
    // the low byte, sees only in-range values.
    r = _mm512_min_pd(_mm512_max_pd(r, lo), hi);
    r = _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(v, v, _CMP_ORD_Q), r);  // NaN: 0
    _mm_mask_storeu_epi8(y + i, live, _mm256_cvtepi32_epi8(_mm512_cvtpd_epi32(r)));
  }
}

#pragma GCC diagnostic pop

}  // namespace

std::vector<uint8_t> ValueBytes(double v, Elem e) {
  std::vector<uint8_t> out(ElemBytes(e), 0);
  // When ElemBytes(e) is 0 the empty vector is returned without a Store.
  if (!out.empty()) Store(out.data(), e, v);
  return out;
}

// Fills a Side from a tensor description: its element type and quantized flag, and for a quantized
// tensor the scales, zero points and channel geometry that run() uses to find each element's
// scale.
bool Converter::side(const TensorDesc& d, Side* s, std::string* why) const {
  s->elem = d.elem;
  s->quantized = d.quantized;
  if (!Loadable(d.elem)) {
    *why = fmt::format("element type {} is not supported by the conversion", ElemName(d.elem));
    return false;
  }
  if (!d.quantized) return true;
  gorn::ScalarType e = d.type->element_dtype;
  if (!e.isInstance<gorn::QuantizedType>()) {
    *why = fmt::format("{} has no scales to convert through", e.typeKey());
    return false;
  }
  auto* q = static_cast<const gorn::QuantizedTypeNode*>(e.get());
  const auto& sc = q->scale;
  const int64_t n = sc.defined() ? static_cast<int64_t>(sc.size()) : 0;
  if (n == 0) {
    *why = "the quantized type has no scale";
    return false;
  }
  for (float f : sc->origin_scale) s->scale.push_back(f);
  for (int64_t z : q->zero_points) s->zero_point.push_back(static_cast<double>(z));
  // A quantized type without zero points is treated as zero point 0.
  if (s->zero_point.empty()) s->zero_point = {0.0};
  const int64_t k = std::max<int64_t>(n, static_cast<int64_t>(s->zero_point.size()));
  // Per-tensor quantisation leaves channels and inner at 1, so run()'s index (i / 1) % 1 is always
  // 0.
  if (k > 1) {
    const int rank = d.rank();
    int64_t axis = sc->axis;
    if (axis < -rank || axis >= rank) {
      *why = fmt::format("the scale axis {} is outside the {} dimensions", axis, rank);
      return false;
    }
    // A negative axis counts from the end. For dims (2, 8, 4, 4) and axis -3: axis 1, channels 8,
    // inner 16, so element i takes channel (i / 16) % 8.
    if (axis < 0) axis += rank;
    s->channels = d.dims[axis];
    s->inner = Product(d.dims, axis + 1);
    for (auto* v : {&s->scale, &s->zero_point})
      if (v->size() != 1 && static_cast<int64_t>(v->size()) != s->channels) {
        *why = fmt::format("{} scales or zero points for {} channels", v->size(), s->channels);
        return false;
      }
  }
  return true;
}

// Both shapes must match, since the conversion pairs elements by index; init then fills both
// Sides, and the first failure leaves its reason in why.
bool Converter::init(const TensorDesc& from, const TensorDesc& to, bool fake_quant, std::string* why) {
  if (from.dims != to.dims) {
    *why = fmt::format("the shapes ({}) and ({}) differ", fmt::join(from.dims, ", "), fmt::join(to.dims, ", "));
    return false;
  }
  if (!side(from, &from_, why) || !side(to, &to_, why)) return false;
  numel_ = from.numel;
  result_ = to.type;
  // Stored as FP32, a quantized result is written unrounded and unsaturated.
  if (fake_quant && to_.quantized) {
    to_.elem = Elem::kF32;
    result_ = FakeStorage(to.type);
  }
  // Six elements converted to Int8 take 6 bytes, or 24 once fake quantisation stores them as FP32.
  result_bytes_ = static_cast<uint64_t>(numel_) * ElemBytes(to_.elem);
  return true;
}

// Picks the cheapest path for the pair of sides: a plain copy, an exact integer conversion, the
// AVX-512 FP32 to Int8 quantisation, or the general path through double.
void Converter::run(const void* src_v, void* dst_v) const {
  const auto* src = static_cast<const uint8_t*>(src_v);
  auto* dst = static_cast<uint8_t*>(dst_v);
  const uint32_t si = ElemBytes(from_.elem), di = ElemBytes(to_.elem);
  if (!from_.quantized && !to_.quantized) {
    if (from_.elem == to_.elem) {
      if (dst != src) std::memcpy(dst, src, numel_ * si);
      return;
    }
    if (Whole(from_.elem) && Whole(to_.elem)) {
      ParallelFor(numel_, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) Store(dst + i * di, to_.elem, LoadWhole(src + i * si, from_.elem));
      });
      return;
    }
  }
  // The vector path needs a single scale and zero point; per-channel scales and other type pairs
  // take the general loop below.
  if (from_.elem == Elem::kF32 && !from_.quantized && to_.quantized && to_.elem == Elem::kS8 &&
      to_.scale.size() == 1 && to_.zero_point.size() == 1 && HasAvx512()) {
    ParallelFor(numel_, [&](int64_t b, int64_t e) {
      QuantizeToS8Avx512(reinterpret_cast<const float*>(src) + b, reinterpret_cast<int8_t*>(dst) + b, e - b,
                         to_.scale[0], to_.zero_point[0]);
    }, 16384);
    return;
  }
  ParallelFor(numel_, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      double v = Load(src + i * si, from_.elem);
      if (from_.quantized) {
        const int64_t c = (i / from_.inner) % from_.channels;
        // Dequantised as (q - zero) * scale: q = 10, zero 3, scale 0.5 gives 3.5.
        v = (v - from_.zero_point[from_.zero_point.size() == 1 ? 0 : c]) * from_.scale[from_.scale.size() == 1 ? 0 : c];
      }
      if (to_.quantized) {
        const int64_t c = (i / to_.inner) % to_.channels;
        // Then requantised as v / scale + zero, which Store rounds and saturates: 3.5 at scale
        // 0.25 and zero 1 gives 15; under fake quantisation to_.elem is FP32 and 15 is stored as
        // is.
        v = v / to_.scale[to_.scale.size() == 1 ? 0 : c] + to_.zero_point[to_.zero_point.size() == 1 ? 0 : c];
      }
      Store(dst + i * di, to_.elem, v);
    }
  });
}

namespace {

// The Cast operator: the input converted to the output's type (target_dtype).
class CastKernel : public Kernel {
 public:
  // Holds the Converter that MakeCast initialised; each run converts input 0 into output 0.
  explicit CastKernel(Converter c) : c_(std::move(c)) {}
  void run(const void* const* in, void* const* out) override { c_.run(in[0], out[0]); }

 private:
  Converter c_;
};

std::unique_ptr<Kernel> MakeCast(const OpContext& ctx) {
  ctx.requireArity(1, 1, 1);
  Converter c;
  std::string why;
  // Under fake quantisation the context describes a quantized output stored as FP32, so
  // the conversion then neither rounds nor saturates.
  if (!c.init(ctx.in[0], ctx.out[0], false, &why)) ctx.refuse(why);
  return std::make_unique<CastKernel>(std::move(c));
}

}  // namespace

void RegisterCastKernels() {
  // Registers MakeCast as the kernel factory for the Cast node type.
  RegisterKernel(gorn::CastNode::TypeKeyStatic(), MakeCast, QuantizedUse::kConverts);
}

}  // namespace norvik::cpurun
