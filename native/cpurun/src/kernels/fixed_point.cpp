// Quantized operations: the integer kernels, the rescaled moves and the dequantizing
// wrapper (fixed_point.h says which runs when).

#include "kernels/fixed_point.h"

#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <limits>
#include <unordered_map>

#include "kernels/broadcast.h"
#include "kernels/cast.h"
#include "norvik/gorn/ops/activation.h"
#include "norvik/gorn/ops/arith.h"
#include "norvik/gorn/ops/conv.h"
#include "norvik/gorn/ops/matrix.h"
#include "norvik/gorn/ops/pool.h"
#include "norvik/gorn/quantized_type.h"

namespace norvik::cpurun {

namespace {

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

std::string Named(const OpContext& ctx, bool input, size_t i) {
  const auto& list = input ? ctx.op->inputs : ctx.op->outputs;
  const gorn::Value v = list[static_cast<int64_t>(i)];
  return fmt::format("{} {} \"{}\"", input ? "input" : "output", i, v.defined() ? std::string(v->name) : "");
}

// The scales of input or output i; refuses a quantized type no kernel computes with.
QInfo ReadQuant(const OpContext& ctx, bool input, size_t i) {
  const TensorDesc& d = input ? ctx.in[i] : ctx.out[i];
  QInfo q;
  q.elem = d.elem;
  if (!d.quantized) return q;
  q.quantized = true;
  const gorn::ScalarType& e = d.type->element_dtype;
  auto bad = [&](const std::string& why) {
    ctx.refuse(fmt::format("{} has type {} stored as {}: {}", Named(ctx, input, i), e.typeKey(), ElemName(d.elem), why));
  };
  if (!e.isInstance<gorn::QuantizedType>()) bad("it has no scales (only a QuantizedType is computed with)");
  const bool storable = d.elem == Elem::kS8 || d.elem == Elem::kS16 || d.elem == Elem::kS32 || d.elem == Elem::kS64 ||
                        (ctx.fake_qf && d.elem == Elem::kF32);
  if (!storable) bad("no host kernel computes with this storage type (SInt8, SInt16, SInt32 or SInt64)");
  const auto* node = static_cast<const gorn::QuantizedTypeNode*>(e.get());
  const gorn::QuantizedScaleArray& sc = node->scale;
  if (!sc.defined() || sc.size() == 0) bad("it has no scales");
  for (float f : sc->origin_scale) {
    if (!(f > 0) || !std::isfinite(f)) bad(fmt::format("scale {} is not a positive finite number", f));
    q.scale.push_back(f);
  }
  if (node->zero_points.defined())
    for (int64_t z : node->zero_points) q.zero.push_back(z);
  const size_t n = std::max(q.scale.size(), q.zero.size());
  if (n > 1) {
    const int rank = d.rank();
    int64_t axis = sc->axis;
    if (axis < -rank || axis >= rank)
      bad(fmt::format("{} scales along axis {}, outside its {} dimensions", n, axis, rank));
    if (axis < 0) axis += rank;
    q.axis = static_cast<int>(axis);
    q.channels = d.dims[static_cast<size_t>(axis)];
    for (size_t size : {q.scale.size(), q.zero.size()})
      if (size > 1 && static_cast<int64_t>(size) != q.channels)
        bad(fmt::format("{} scales or zero points for the {} channels of its axis {}", size, q.channels, axis));
  }
  return q;
}

// An operand of an integer kernel: symmetric, stored in 8 or 16 bits.
bool Operand(const QInfo& q) { return q.quantized && q.symmetric() && (q.elem == Elem::kS8 || q.elem == Elem::kS16); }
// An output of an integer kernel: FP32, or quantized with one scale.
bool Output(const QInfo& q) { return !q.quantized ? q.elem == Elem::kF32 : q.symmetric() && q.perTensor(); }

// ---------------------------------------------------------------------------------------
// Integer arithmetic.

struct Range {
  int64_t lo = 0, hi = 0;
  int64_t clamp(int64_t v) const { return v < lo ? lo : v > hi ? hi : v; }
};

Range RangeOf(Elem e) {
  switch (e) {
    case Elem::kS8: return {-128, 127};
    case Elem::kS16: return {-32768, 32767};
    case Elem::kS64: return {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
    default: return {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
  }
}

int64_t LoadQ(const void* p, Elem e, int64_t i) {
  switch (e) {
    case Elem::kS8: return static_cast<const int8_t*>(p)[i];
    case Elem::kS16: return static_cast<const int16_t*>(p)[i];
    case Elem::kS32: return static_cast<const int32_t*>(p)[i];
    case Elem::kS64: return static_cast<const int64_t*>(p)[i];
    default: return 0;
  }
}

void StoreQ(void* p, Elem e, int64_t i, int64_t v) {
  switch (e) {
    case Elem::kS8: static_cast<int8_t*>(p)[i] = static_cast<int8_t>(v); return;
    case Elem::kS16: static_cast<int16_t*>(p)[i] = static_cast<int16_t>(v); return;
    case Elem::kS32: static_cast<int32_t*>(p)[i] = static_cast<int32_t>(v); return;
    case Elem::kS64: static_cast<int64_t*>(p)[i] = v; return;
    default: return;
  }
}

std::vector<int32_t> LoadInts(const void* p, Elem e, int64_t n) {
  std::vector<int32_t> out(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = static_cast<int32_t>(LoadQ(p, e, i));
  return out;
}

// A positive ratio of scales as m * 2^-n with 2^30 <= m < 2^31: f * 2^e = r with f in
// [0.5, 1), m = floor(f * 2^31 + 1/2), n = 31 - e.
struct Rescale {
  int64_t m = 0;
  int n = 0;
};

Rescale RescaleOf(double r) {
  Rescale s;
  if (!(r > 0) || !std::isfinite(r)) return s;
  int e = 0;
  const double f = std::frexp(r, &e);
  int64_t m = static_cast<int64_t>(std::floor(std::ldexp(f, 31) + 0.5));
  if (m == (int64_t{1} << 31)) {
    m >>= 1;
    ++e;
  }
  s.m = m;
  s.n = 31 - e;
  return s;
}

constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();

// v * 2^-n rounded to nearest, ties to even, saturated to 64 bits.
int64_t ShiftRound(i128 v, int n) {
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
std::vector<int64_t> ByteTable(const Rescale& r, const Range& range) {
  std::vector<int64_t> t(256);
  for (int q = -128; q < 128; ++q) t[static_cast<size_t>(q + 128)] = range.clamp(Apply(q, r));
  return t;
}

// A ByteTable of values within 8 bits, as bytes (LookupBytes).
std::vector<int8_t> AsBytes(const std::vector<int64_t>& table) { return {table.begin(), table.end()}; }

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

// Bulk loops of the common 8-bit case (vectorised, NORVIK_SIMD_CLONES): branch-free 64-bit
// arithmetic, where (v + 2^(n-1) - 1 + odd) >> n, odd the parity of floor(v / 2^n), is
// v * 2^-n rounded to nearest with ties to even (0 < n < 63, |v| < 2^62).

// y[i] = clamp(round((a[i * step_a] * ma * 2^sa + b[i * step_b] * mb * 2^sb) * 2^-n), lo, hi),
// with half = 2^(n-1) - 1; 32-bit multipliers, so the products are 32 x 32 bits. Steps are 1,
// or 0 for an operand that broadcasts along the run.
NORVIK_SIMD_CLONES void SumRescale8(const int8_t* a, int64_t step_a, const int8_t* b, int64_t step_b, int8_t* y,
                                    int64_t count, int32_t ma, int sa, int32_t mb, int sb, int64_t n, int64_t half,
                                    int64_t lo, int64_t hi) {
  if (step_a > step_b) {  // the broadcast operand first
    std::swap(a, b);
    std::swap(step_a, step_b);
    std::swap(ma, mb);
    std::swap(sa, sb);
  }
  // A multiplication by 2^s, not a shift: the product may be negative.
  auto term = [](int8_t x, int32_t m, int s) { return static_cast<int64_t>(x) * m * (int64_t{1} << s); };
  auto put = [&](int64_t i, int64_t v) {
    const int64_t q = (v + half + ((v >> n) & 1)) >> n;
    y[i] = static_cast<int8_t>(q < lo ? lo : q > hi ? hi : q);
  };
  if (step_a == 1) {
    for (int64_t i = 0; i < count; ++i) put(i, term(a[i], ma, sa) + term(b[i], mb, sb));
  } else if (step_b == 1) {
    const int64_t ta = term(a[0], ma, sa);
    for (int64_t i = 0; i < count; ++i) put(i, ta + term(b[i], mb, sb));
  } else {
    const int64_t t = term(a[0], ma, sa) + term(b[0], mb, sb);
    for (int64_t i = 0; i < count; ++i) put(i, t);
  }
}

// y[i] = table[x[i] + 128]: with AVX-512 VBMI 64 bytes at a time, the table in four registers.
NORVIK_AVX512_VBMI void LookupBytesVbmi(const int8_t* x, int8_t* y, int64_t count, const int8_t* table) {
  const __m512i t0 = _mm512_loadu_si512(table), t1 = _mm512_loadu_si512(table + 64);
  const __m512i t2 = _mm512_loadu_si512(table + 128), t3 = _mm512_loadu_si512(table + 192);
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  for (int64_t i = 0; i < count; i += 64) {
    const __mmask64 live = count - i >= 64 ? ~__mmask64{0} : (__mmask64{1} << (count - i)) - 1;
    const __m512i idx = _mm512_xor_si512(_mm512_maskz_loadu_epi8(live, x + i), flip);  // q + 128
    const __m512i low = _mm512_permutex2var_epi8(t0, idx, t1), high = _mm512_permutex2var_epi8(t2, idx, t3);
    _mm512_mask_storeu_epi8(y + i, live, _mm512_mask_blend_epi8(_mm512_movepi8_mask(idx), low, high));
  }
}

void LookupBytes(const int8_t* x, int8_t* y, int64_t count, const int8_t* table) {
  if (HasAvx512Vbmi()) return LookupBytesVbmi(x, y, count, table);
  for (int64_t i = 0; i < count; ++i) y[i] = table[static_cast<uint8_t>(x[i] + 128)];
}

// The constants of a row of channels for RowRescale8: per channel c the bias, the multiplier,
// and, split into even and odd channels of each 16 (nh[2 * c], nh[2 * c + 1]: n and 2^(n-1) - 1
// of channel 16 * (c / 8) + 2 * (c % 8) for c of the even half, ...).
struct RowConstants {
  std::vector<int32_t> bias, m;
  std::vector<int64_t> n, half;          // by channel
  std::vector<int64_t> even_n, odd_n, even_half, odd_half;  // by 16 channels, 8 each
};

// One row of 32-bit sums, channel c: y[c] = clamp(round((acc[c] + bias[c]) * m[c] * 2^-n[c]))
// (acc + bias within 32 bits). With AVX-512 16 channels at a time: the 32 x 32-bit products of
// the even and of the odd channels as two vectors of 64-bit integers.
// GCC 12 takes the intrinsics' undefined masked-off operands for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

NORVIK_AVX512 inline __m512i RoundClamp(__m512i v, const int64_t* n, const int64_t* half, __m512i lo, __m512i hi) {
  const __m512i vn = _mm512_loadu_si512(n);
  const __m512i odd = _mm512_and_si512(_mm512_srav_epi64(v, vn), _mm512_set1_epi64(1));
  const __m512i q = _mm512_srav_epi64(_mm512_add_epi64(_mm512_add_epi64(v, _mm512_loadu_si512(half)), odd), vn);
  return _mm512_min_epi64(_mm512_max_epi64(q, lo), hi);
}

NORVIK_AVX512 void RowRescale8Avx512(const int32_t* acc, int64_t C, const RowConstants& k, int64_t lo, int64_t hi,
                                     int8_t* y) {
  const __m512i vlo = _mm512_set1_epi64(lo), vhi = _mm512_set1_epi64(hi);
  for (int64_t c = 0; c < C; c += 16) {
    const __mmask16 live = C - c >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << (C - c)) - 1);
    const __m512i t = _mm512_add_epi32(_mm512_maskz_loadu_epi32(live, acc + c), _mm512_maskz_loadu_epi32(live, k.bias.data() + c));
    const __m512i m = _mm512_maskz_loadu_epi32(live, k.m.data() + c);
    const __m512i even = RoundClamp(_mm512_mul_epi32(t, m), k.even_n.data() + c / 2, k.even_half.data() + c / 2, vlo, vhi);
    const __m512i odd = RoundClamp(_mm512_mul_epi32(_mm512_srli_epi64(t, 32), _mm512_srli_epi64(m, 32)),
                                   k.odd_n.data() + c / 2, k.odd_half.data() + c / 2, vlo, vhi);
    const __m512i both = _mm512_mask_blend_epi32(0xAAAA, even, _mm512_slli_epi64(odd, 32));
    _mm_mask_storeu_epi8(y + c, live, _mm512_cvtepi32_epi8(both));
  }
}

#pragma GCC diagnostic pop

void RowRescale8(const int32_t* acc, int64_t C, const RowConstants& k, int64_t lo, int64_t hi, int8_t* y) {
  if (HasAvx512()) return RowRescale8Avx512(acc, C, k, lo, hi, y);
  for (int64_t c = 0; c < C; ++c) {
    const int64_t v = static_cast<int64_t>(acc[c] + k.bias[c]) * k.m[c];
    const int64_t q = (v + k.half[c] + ((v >> k.n[c]) & 1)) >> k.n[c];
    y[c] = static_cast<int8_t>(q < lo ? lo : q > hi ? hi : q);
  }
}

// oneDNN's 8-bit convolution and matmul compute exactly what the integer kernels do while
// their sums stay within kExactSum: products of 8-bit operands summed in 32-bit integers
// (with VNNI or AMX; without them it halves the weights, so it is not used). Their 32-bit
// sums then take our own rescale in bulk.
bool ExactInt8Primitives() {
  static const bool exact = [] {
    const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
    auto has = [&](unsigned set) { return (isa & set) == set; };
    return has(dnnl_cpu_isa_avx512_core_vnni) || has(dnnl_cpu_isa_avx2_vnni);
  }();
  return exact;
}

constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();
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
  void init(const OutStep& step, const std::vector<int64_t>& bias, const std::vector<int64_t>& bound) {
    step_ = step;
    bias_ = bias;
    const size_t C = bias.size();
    fast_ = step.quantized && step.elem == Elem::kS8;
    lo_ = step.range.lo;
    hi_ = step.range.hi;
    RowConstants& k = k_;
    for (size_t c = 0; c < C && fast_; ++c) {
      const Rescale& r = step.rs[c];
      fast_ = bound[c] + std::llabs(bias[c]) <= kMax32 && r.n > 0 && r.n < 63;
      k.bias.push_back(static_cast<int32_t>(fast_ ? bias[c] : 0));
      k.m.push_back(static_cast<int32_t>(r.m));
      k.n.push_back(r.n);
      k.half.push_back(fast_ ? (int64_t{1} << (r.n - 1)) - 1 : 0);
    }
    if (!fast_) return;
    // The channels' constants repeated for `group_` rows, whose C * group_ sums are a
    // multiple of 64 (whole vectors, no remainder per row).
    group_ = C ? 64 / std::gcd<int64_t>(static_cast<int64_t>(C), 64) : 1;
    Repeat(k.bias, group_);
    Repeat(k.m, group_);
    Repeat(k.n, group_);
    Repeat(k.half, group_);
    for (size_t c = 0; c < k.n.size(); ++c) {
      (c % 2 ? k.odd_n : k.even_n).push_back(k.n[c]);
      (c % 2 ? k.odd_half : k.even_half).push_back(k.half[c]);
    }
    for (auto* list : {&k.even_n, &k.odd_n, &k.even_half, &k.odd_half}) list->resize(list->size() + 8, 0);
  }

  bool fast() const { return fast_; }

  // The 8-bit results of the fast case passed through `map` (indexed by q + 128) as well:
  // a map that clamps narrows the saturation bounds, any other is looked up after the rows.
  void mapBytes(const int8_t* map) {
    if (map_.empty())
      for (int q = -128; q < 128; ++q) map_.push_back(static_cast<int8_t>(q));
    for (auto& v : map_) v = map[v + 128];
    const int64_t a = map_.front(), b = map_.back();
    bool clamps = a <= b;
    for (int q = -128; q < 128 && clamps; ++q) clamps = map_[static_cast<size_t>(q + 128)] == std::clamp<int64_t>(q, a, b);
    lo_ = std::max(step_.range.lo, clamps ? a : -128);
    hi_ = std::min(step_.range.hi, clamps ? b : 127);
    looked_up_ = !clamps;
  }

  void run(const int32_t* acc, int64_t rows, void* y, bool channels_first) const {
    const auto C = static_cast<int64_t>(bias_.size());
    const int64_t block = group_ * ((32 + group_ - 1) / group_);  // rows per block, whole groups
    ParallelFor((rows + block - 1) / block, [&](int64_t b, int64_t e) {
      for (int64_t r0 = b * block; r0 < std::min(rows, e * block); r0 += block) {
        const int64_t r1 = std::min(rows, r0 + block);
        if (fast_ && !channels_first) {
          auto* y8 = static_cast<int8_t*>(y);
          for (int64_t r = r0; r < r1; r += group_)
            RowRescale8(acc + r * C, C * std::min(group_, r1 - r), k_, lo_, hi_, y8 + r * C);
          if (looked_up_) LookupBytes(y8 + r0 * C, y8 + r0 * C, (r1 - r0) * C, map_.data());
          continue;
        }
        for (int64_t c = 0; c < C; ++c)
          for (int64_t r = r0; r < r1; ++r)
            step_.put(y, channels_first ? c * rows + r : r * C + c, acc[r * C + c] + bias_[static_cast<size_t>(c)], c);
      }
    }, 1);
  }

 private:
  template <typename T>
  static void Repeat(std::vector<T>& list, int64_t times) {
    const size_t n = list.size();
    list.resize(n * static_cast<size_t>(times));
    for (size_t i = n; i < list.size(); ++i) list[i] = list[i - n];
  }

  OutStep step_;
  bool fast_ = false, looked_up_ = false;
  int64_t group_ = 1, lo_ = 0, hi_ = 0;
  std::vector<int8_t> map_;  // mapBytes's composed map
  std::vector<int64_t> bias_;
  RowConstants k_;
};

// A bias of channel c in accumulator units: as stored when its scale is the accumulator's
// (to FP32 precision), else rescaled and rounded (ties to even).
int64_t BiasAcc(int64_t q, double bias_scale, double acc_scale) {
  const double ratio = bias_scale / acc_scale;
  if (std::fabs(ratio - 1.0) <= 1e-6) return q;
  const double v = std::nearbyint(static_cast<double>(q) * ratio);
  return v >= 9.2e18 ? kMax64 : v <= -9.2e18 ? kMin64 : static_cast<int64_t>(v);
}

std::vector<double> AccScales(const QInfo& x, const QInfo& w, int64_t channels) {
  std::vector<double> out(static_cast<size_t>(channels));
  for (int64_t c = 0; c < channels; ++c) out[static_cast<size_t>(c)] = x.s(0) * w.s(w.perTensor() ? 0 : c);
  return out;
}

// Constant weights reordered once into the format a primitive chose.
dnnl::memory PackWeights(const dnnl::memory::desc& plain_md, const dnnl::memory::desc& packed_md, const void* data) {
  dnnl::memory packed(packed_md, Engine());
  dnnl::memory plain(plain_md, Engine(), const_cast<void*>(data));
  dnnl::reorder(plain, packed).execute(Stream(), plain, packed);
  return packed;
}

// ---------------------------------------------------------------------------------------
// Convolution: for each image and group the input windows are laid out as columns
// (input channel and window position by output position), and each output channel sums
// its weights times a column.

template <typename X>
class ConvFixed : public Kernel {
 public:
  static constexpr int S = static_cast<int>(std::tuple_size_v<std::decay_t<decltype(X::Axes())>>);
  // Channels last, the format of the library's 8-bit activations.
  static constexpr auto kLast = S == 1   ? dnnl::memory::format_tag::nwc
                                : S == 2 ? dnnl::memory::format_tag::nhwc
                                         : dnnl::memory::format_tag::ndhwc;

  static std::unique_ptr<Kernel> Try(const OpContext& ctx) {
    const X& n = ctx.node<X>();
    if (n.padding_mode != gorn::PaddingMode::ZEROS) return nullptr;
    for (const auto& ax : X::Axes())
      if (n.*(ax.pad_begin) < 0 || n.*(ax.pad_end) < 0) return nullptr;
    const QInfo x = ReadQuant(ctx, true, 0), w = ReadQuant(ctx, true, 1), y = ReadQuant(ctx, false, 0);
    if (!Operand(x) || !x.perTensor() || !Operand(w) || !(w.perTensor() || w.axis == 0) || !Output(y)) return nullptr;
    QInfo b;
    if (ctx.in.size() == 3) {
      b = ReadQuant(ctx, true, 2);
      if (!b.quantized || !b.symmetric() || !(b.perTensor() || b.axis == 0)) return nullptr;
    }
    return std::unique_ptr<Kernel>(new ConvFixed(ctx, x, w, b, y));
  }

  // The library's primitives (lib_), per chunk of input channels: the chunk reordered to
  // channels last and its 32-bit sums; the chunks' sums added, then the bulk rescale (8-bit
  // outputs channels last, then reordered to channels first).
  void build(int) override {
    if (!lib_) return;
    using dt = dnnl::memory::data_type;
    const int64_t Cout = w_dims_[0], C = in_dims_[1];
    std::vector<int64_t> dst = {in_dims_[0], Cout}, strides, dil, pl, pr;
    std::vector<int64_t> wd = {Cout / groups_, C / groups_};
    if (groups_ > 1) wd.insert(wd.begin(), groups_);
    const size_t w_ic = groups_ > 1 ? 2 : 1;  // the input channel axis of the weights
    for (int a = 3 - S; a < 3; ++a) {
      dst.push_back(o_[a]);
      wd.push_back(k_[a]);
      strides.push_back(stride_[a]);
      dil.push_back(dil_[a] - 1);
      pl.push_back(pad_[a]);
      pr.push_back(pad_end_[a]);
    }
    const dnnl::memory::desc dst_md(dst, dt::s32, kLast);
    const int64_t kernel = k_[0] * k_[1] * k_[2];
    for (Chunk& ch : chunks_) {
      std::vector<int64_t> src = in_dims_, w = wd;
      src[1] = (ch.c1 - ch.c0) * groups_;  // with groups, one chunk of every channel
      w[w_ic] = ch.c1 - ch.c0;
      const dnnl::memory::desc src_md(src, dt::s8, kLast);
      dnnl::convolution_forward::primitive_desc pd(
          {dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src_md,
           dnnl::memory::desc(w, dt::s8, dnnl::memory::format_tag::any), dnnl::memory::desc(), dst_md, strides, dil,
           pl, pr},
          Engine());
      ch.conv = Prim(dnnl::convolution_forward(pd));
      ch.acc_buf = dnnl::memory(dst_md, Engine());
      ch.conv.own(DNNL_ARG_WEIGHTS, PackWeights(StridedDesc(w, dt::s8, Strides(wd)), pd.weights_desc(),
                                                static_cast<const int8_t*>(w_data_) + ch.c0 * kernel));
      ch.conv.own(DNNL_ARG_DST, ch.acc_buf);
      // The chunk's channels of the input reordered to channels last, unless the input
      // comes so (one chunk).
      ch.src_fmt.init(own_src_ ? src_md : StridedDesc(src, dt::s8, Strides(in_dims_)), src_md, true);
      if (ch.src_fmt.needed) ch.conv.own(DNNL_ARG_SRC, ch.src_fmt.memory());
      else ch.src_user = &ch.conv.bind(DNNL_ARG_SRC, src_md);
    }
    const dnnl::memory::desc out_md(dst, dt::s8, kLast);
    if (bulk_.fast()) out_fmt_.init(own_dst_ ? out_md : PlainDesc(dst, dt::s8), out_md, false);
  }

  // With the library's primitives the 8-bit input (in one chunk) and the 8-bit output may
  // stay channels last, as the primitive reads and the bulk rescale writes them.
  dnnl::memory::desc layout(bool output, size_t i) const override {
    if (i != 0 || !lib_ || (output ? !bulk_.fast() : chunks_.size() != 1)) return {};
    std::vector<int64_t> dims = in_dims_;
    if (output) dims[1] = w_dims_[0];
    for (int a = 3 - S; output && a < 3; ++a) dims[static_cast<size_t>(2 + a - (3 - S))] = o_[a];
    return dnnl::memory::desc(dims, dnnl::memory::data_type::s8, kLast);
  }
  void useLayout(bool output, size_t, bool use) override { (output ? own_dst_ : own_src_) = use; }

  // A following 8-bit map of each element (ReLU) joins the bulk rescale.
  bool absorb(const OpContext& next, const Kernel& k, size_t, size_t) override {
    const int8_t* map = k.byteMap();
    if (!map || !lib_ || !bulk_.fast() || next.in.size() != 1) return false;
    bulk_.mapBytes(map);
    return true;
  }

  void run(const void* const* in, void* const* out) override {
    if (lib_) {
      const int64_t Cout = w_dims_[0], P = o_[0] * o_[1] * o_[2], in_plane = i_[0] * i_[1] * i_[2];
      auto* acc = static_cast<int32_t*>(chunks_[0].acc_buf.get_data_handle());
      for (Chunk& ch : chunks_) {
        const int8_t* x = static_cast<const int8_t*>(in[0]) + ch.c0 * in_plane;
        if (ch.src_fmt.needed) ch.src_fmt.exec(x);
        else SetHandle(*ch.src_user, x);
        ch.conv.exec();
        if (&ch == &chunks_[0]) continue;
        const auto* part = static_cast<const int32_t*>(ch.acc_buf.get_data_handle());
        ParallelFor(in_dims_[0] * Cout * P, [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) acc[i] += part[i];
        }, 16384);
      }
      if (bulk_.fast()) {
        bulk_.run(acc, in_dims_[0] * P, out_fmt_.needed ? out_fmt_.memory().get_data_handle() : out[0], false);
        if (out_fmt_.needed) out_fmt_.exec(out[0]);
        return;
      }
      const int64_t image_bytes = Cout * P * ElemBytes(step_.elem);
      for (int64_t n = 0; n < in_dims_[0]; ++n)
        bulk_.run(acc + n * Cout * P, P, static_cast<char*>(out[0]) + n * image_bytes, true);
      return;
    }
    const std::vector<int32_t> x = LoadInts(in[0], x_elem_, Product(in_dims_));
    if (!w_const_) w_ = LoadInts(in[1], w_elem_, Product(w_dims_));
    if (has_bias_ && !b_const_) bias(in[2]);
    const int64_t N = in_dims_[0], C = in_dims_[1], Cout = w_dims_[0];
    const int64_t Cg = C / groups_, Og = Cout / groups_;
    const int64_t P = o_[0] * o_[1] * o_[2];
    const int64_t K = Cg * k_[0] * k_[1] * k_[2];
    const int64_t in_plane = i_[0] * i_[1] * i_[2];
    // One group at a time over every thread (its columns, then its output channels), or
    // with many groups (depthwise) a group per thread: one parallel region either way.
    auto group = [&](int64_t n, int64_t g, int32_t* col, bool parallel) {
      columns(x.data() + (n * C + g * Cg) * in_plane, K, col, parallel);
      auto outputs = [&](int64_t b, int64_t e) {
        std::vector<int64_t> acc(static_cast<size_t>(P));
        for (int64_t oc = b; oc < e; ++oc) {
          const int64_t c = g * Og + oc;
          std::fill(acc.begin(), acc.end(), bias_[static_cast<size_t>(c)]);
          const int32_t* wr = w_.data() + c * K;
          for (int64_t k = 0; k < K; ++k) {
            const int64_t wv = wr[k];
            if (wv == 0) continue;
            const int32_t* cr = col + k * P;
            for (int64_t p = 0; p < P; ++p) acc[static_cast<size_t>(p)] += wv * cr[p];
          }
          const int64_t base = (n * Cout + c) * P;
          for (int64_t p = 0; p < P; ++p) step_.put(out[0], base + p, acc[static_cast<size_t>(p)], c);
        }
      };
      if (parallel)
        ParallelFor(Og, outputs, 1);
      else
        outputs(0, Og);
    };
    for (int64_t n = 0; n < N; ++n) {
      if (groups_ == 1) {
        col_.resize(static_cast<size_t>(K * P));
        group(n, 0, col_.data(), true);
        continue;
      }
      ParallelFor(groups_, [&](int64_t b, int64_t e) {
        std::vector<int32_t> col(static_cast<size_t>(K * P));
        for (int64_t g = b; g < e; ++g) group(n, g, col.data(), false);
      }, 1);
    }
  }

 private:
  ConvFixed(const OpContext& ctx, const QInfo& x, const QInfo& w, const QInfo& b, const QInfo& y)
      : in_dims_(ctx.in[0].dims), w_dims_(ctx.in[1].dims), x_elem_(x.elem), w_elem_(w.elem), b_(b) {
    const X& n = ctx.node<X>();
    groups_ = n.groups;
    int a = 3 - S;
    for (const auto& ax : X::Axes()) {
      i_[a] = in_dims_[static_cast<size_t>(2 + a - (3 - S))];
      k_[a] = w_dims_[static_cast<size_t>(2 + a - (3 - S))];
      o_[a] = ctx.out[0].dims[static_cast<size_t>(2 + a - (3 - S))];
      stride_[a] = n.*(ax.stride);
      pad_[a] = n.*(ax.pad_begin);
      pad_end_[a] = n.*(ax.pad_end);
      dil_[a] = ax.dilation ? n.*(ax.dilation) : 1;
      ++a;
    }
    const int64_t Cout = w_dims_[0];
    acc_scale_ = AccScales(x, w, Cout);
    step_ = OutStep(y, acc_scale_);
    bias_.assign(static_cast<size_t>(Cout), 0);
    has_bias_ = ctx.in.size() == 3;
    if (ctx.params[1].defined()) {
      w_ = LoadInts(ctx.params[1].dataBlock().data(), w_elem_, Product(w_dims_));
      w_const_ = true;
    }
    if (has_bias_ && ctx.params[2].defined()) {
      bias(ctx.params[2].dataBlock().data());
      b_const_ = true;
    }
    // The library's primitives with 8-bit operands, constant weights and bias. |sum| <= 128
    // * sum |w| for each output channel: the input channels are split into chunks whose sums
    // stay within kExactSum (one chunk with groups), and the chunks' total within 32 bits.
    lib_ = ExactInt8Primitives() && x_elem_ == Elem::kS8 && w_elem_ == Elem::kS8 && w_const_ &&
           (!has_bias_ || b_const_);
    for (int a = 0; a < 3 && lib_; ++a) {
      const int64_t span = i_[a] + pad_[a] + pad_end_[a] - dil_[a] * (k_[a] - 1) - 1;
      lib_ = span >= 0 && span / stride_[a] + 1 == o_[a];
    }
    if (lib_) {
      w_data_ = ctx.params[1].dataBlock().data();
      const int64_t Cg = w_dims_[1], kernel = k_[0] * k_[1] * k_[2];
      std::vector<int64_t> part(static_cast<size_t>(Cout), 0), bound(static_cast<size_t>(Cout), 0), column(part);
      chunks_.clear();
      chunks_.emplace_back();
      for (int64_t ci = 0; ci < Cg && lib_; ++ci) {
        bool fits = true;
        for (int64_t c = 0; c < Cout; ++c) {
          int64_t sum = 0;
          for (int64_t k = 0; k < kernel; ++k) sum += std::abs(w_[static_cast<size_t>((c * Cg + ci) * kernel + k)]);
          column[static_cast<size_t>(c)] = 128 * sum;
          fits = fits && part[static_cast<size_t>(c)] + 128 * sum <= kExactSum;
          lib_ = lib_ && 128 * sum <= kExactSum;
        }
        if (!fits) {
          lib_ = lib_ && groups_ == 1;
          chunks_.back().c1 = ci;
          chunks_.emplace_back();
          chunks_.back().c0 = ci;
          std::fill(part.begin(), part.end(), 0);
        }
        for (size_t c = 0; c < part.size(); ++c) {
          part[c] += column[c];
          bound[c] += column[c];
        }
      }
      chunks_.back().c1 = Cg;
      for (int64_t b : bound) lib_ = lib_ && b <= kMax32;
      if (lib_) bulk_.init(step_, bias_, bound);
    }
  }

  void bias(const void* data) {
    for (size_t c = 0; c < bias_.size(); ++c)
      bias_[c] = BiasAcc(LoadQ(data, b_.elem, static_cast<int64_t>(c)), b_.s(b_.perTensor() ? 0 : static_cast<int64_t>(c)),
                         acc_scale_[c]);
  }

  // col[(ci, kd, kh, kw)][(od, oh, ow)]: the input sample under that window position, 0 in
  // the padding.
  void columns(const int32_t* xg, int64_t K, int32_t* col, bool parallel) const {
    const int64_t P = o_[0] * o_[1] * o_[2];
    auto rows = [&](int64_t b, int64_t e) {
      for (int64_t k = b; k < e; ++k) {
        int64_t rest = k;
        const int64_t kw = rest % k_[2];
        rest /= k_[2];
        const int64_t kh = rest % k_[1];
        rest /= k_[1];
        const int64_t kd = rest % k_[0];
        const int64_t ci = rest / k_[0];
        const int32_t* plane = xg + ci * i_[0] * i_[1] * i_[2];
        int32_t* row = col + k * P;
        int64_t p = 0;
        for (int64_t od = 0; od < o_[0]; ++od) {
          const int64_t id = od * stride_[0] - pad_[0] + kd * dil_[0];
          for (int64_t oh = 0; oh < o_[1]; ++oh) {
            const int64_t ih = oh * stride_[1] - pad_[1] + kh * dil_[1];
            const bool inside = id >= 0 && id < i_[0] && ih >= 0 && ih < i_[1];
            const int32_t* line = plane + (id * i_[1] + ih) * i_[2];
            for (int64_t ow = 0; ow < o_[2]; ++ow, ++p) {
              const int64_t iw = ow * stride_[2] - pad_[2] + kw * dil_[2];
              row[p] = inside && iw >= 0 && iw < i_[2] ? line[iw] : 0;
            }
          }
        }
      }
    };
    if (parallel)
      ParallelFor(K, rows, 1);
    else
      rows(0, K);
  }

  std::vector<int64_t> in_dims_, w_dims_;
  Elem x_elem_, w_elem_;
  QInfo b_;
  int64_t groups_ = 1;
  int64_t i_[3] = {1, 1, 1}, k_[3] = {1, 1, 1}, o_[3] = {1, 1, 1};
  int64_t stride_[3] = {1, 1, 1}, pad_[3] = {0, 0, 0}, dil_[3] = {1, 1, 1};
  std::vector<double> acc_scale_;
  OutStep step_;
  std::vector<int32_t> w_, col_;
  std::vector<int64_t> bias_;
  bool has_bias_ = false, w_const_ = false, b_const_ = false;
  int64_t pad_end_[3] = {0, 0, 0};
  bool lib_ = false;
  const void* w_data_ = nullptr;
  BulkStep bulk_;
  // Input channels [c0, c1) and their primitives.
  struct Chunk {
    int64_t c0 = 0, c1 = 0;
    Prim conv;
    Reformat src_fmt;
    Prim::Arg* src_user = nullptr;  // the input as the primitive reads it, without a reorder
    dnnl::memory acc_buf;
  };
  std::vector<Chunk> chunks_;
  Reformat out_fmt_;  // the 8-bit output from channels last to its layout
  bool own_src_ = false, own_dst_ = false;  // the input, the output kept channels last
};

// ---------------------------------------------------------------------------------------
// Matmul of x (..., M, K) by a K x N weight (or by weights with x's batch dimensions),
// one scale per output column, plus a bias of N.

class MatmulFixed : public Kernel {
 public:
  static std::unique_ptr<Kernel> Try(const OpContext& ctx) {
    const auto& xd = ctx.in[0].dims;
    const auto& wd = ctx.in[1].dims;
    if (xd.size() < 2 || wd.size() < 2) return nullptr;
    if (wd.size() > 2 && (wd.size() != xd.size() || !std::equal(wd.begin(), wd.end() - 2, xd.begin()))) return nullptr;
    const QInfo x = ReadQuant(ctx, true, 0), w = ReadQuant(ctx, true, 1), y = ReadQuant(ctx, false, 0);
    if (!Operand(x) || !x.perTensor() || !Operand(w) || !Output(y)) return nullptr;
    if (!w.perTensor() && w.axis != static_cast<int>(wd.size()) - 1) return nullptr;
    QInfo b;
    if (ctx.in.size() == 3) {
      b = ReadQuant(ctx, true, 2);
      if (!b.quantized || !b.symmetric() || ctx.in[2].dims != std::vector<int64_t>{wd.back()}) return nullptr;
    }
    return std::unique_ptr<Kernel>(new MatmulFixed(ctx, x, w, b, y));
  }

  // The library's primitives (lib_): the 32-bit sums of the product, then the bulk rescale.
  void build(int) override {
    if (!lib_) return;
    using dt = dnnl::memory::data_type;
    using tag = dnnl::memory::format_tag;
    const dnnl::memory::desc x_md = PlainDesc({rows_, K_}, dt::s8), acc_md = PlainDesc({rows_, N_}, dt::s32);
    dnnl::matmul::primitive_desc pd({x_md, dnnl::memory::desc({K_, N_}, dt::s8, tag::any), acc_md}, Engine());
    mm_ = Prim(dnnl::matmul(pd));
    acc_buf_ = dnnl::memory(acc_md, Engine());
    x_user_ = &mm_.bind(DNNL_ARG_SRC, x_md);
    mm_.own(DNNL_ARG_WEIGHTS, PackWeights(PlainDesc({K_, N_}, dt::s8), pd.weights_desc(), w_data_));
    mm_.own(DNNL_ARG_DST, acc_buf_);
  }

  void run(const void* const* in, void* const* out) override {
    if (lib_) {
      SetHandle(*x_user_, in[0]);
      mm_.exec();
      bulk_.run(static_cast<const int32_t*>(acc_buf_.get_data_handle()), rows_, out[0], false);
      return;
    }
    const std::vector<int32_t> x = LoadInts(in[0], x_elem_, rows_ * K_);
    if (!w_const_) w_ = LoadInts(in[1], w_elem_, batches_ * K_ * N_);
    if (has_bias_ && !b_const_) bias(in[2]);
    const int64_t per_batch = rows_ / batches_;
    ParallelFor(rows_, [&](int64_t b, int64_t e) {
      std::vector<int64_t> acc(static_cast<size_t>(N_));
      for (int64_t r = b; r < e; ++r) {
        std::copy(bias_.begin(), bias_.end(), acc.begin());
        const int32_t* xr = x.data() + r * K_;
        const int32_t* wb = w_.data() + (r / per_batch) * K_ * N_;
        for (int64_t k = 0; k < K_; ++k) {
          const int64_t a = xr[k];
          if (a == 0) continue;
          const int32_t* wr = wb + k * N_;
          for (int64_t j = 0; j < N_; ++j) acc[static_cast<size_t>(j)] += a * wr[j];
        }
        for (int64_t j = 0; j < N_; ++j) step_.put(out[0], r * N_ + j, acc[static_cast<size_t>(j)], j);
      }
    }, std::max<int64_t>(1, 4096 / std::max<int64_t>(1, K_ * N_)));
  }

 private:
  MatmulFixed(const OpContext& ctx, const QInfo& x, const QInfo& w, const QInfo& b, const QInfo& y)
      : x_elem_(x.elem), w_elem_(w.elem), b_(b) {
    const auto& wd = ctx.in[1].dims;
    K_ = wd[wd.size() - 2];
    N_ = wd.back();
    batches_ = Product(wd, 0, wd.size() - 2);
    rows_ = K_ ? ctx.in[0].numel / K_ : 0;
    acc_scale_ = AccScales(x, w, N_);
    step_ = OutStep(y, acc_scale_);
    bias_.assign(static_cast<size_t>(N_), 0);
    has_bias_ = ctx.in.size() == 3;
    if (ctx.params[1].defined()) {
      w_ = LoadInts(ctx.params[1].dataBlock().data(), w_elem_, batches_ * K_ * N_);
      w_const_ = true;
    }
    if (has_bias_ && ctx.params[2].defined()) {
      bias(ctx.params[2].dataBlock().data());
      b_const_ = true;
    }
    // As ConvFixed: 8-bit operands, one constant K x N weight, sums within kExactSum.
    lib_ = ExactInt8Primitives() && x_elem_ == Elem::kS8 && w_elem_ == Elem::kS8 && w_const_ &&
           (!has_bias_ || b_const_) && batches_ == 1 && rows_ > 0 && K_ > 0 && N_ > 0;
    if (lib_) {
      w_data_ = ctx.params[1].dataBlock().data();
      std::vector<int64_t> bound(static_cast<size_t>(N_), 0);
      for (int64_t k = 0; k < K_; ++k)
        for (int64_t j = 0; j < N_; ++j) bound[static_cast<size_t>(j)] += 128 * std::abs(w_[static_cast<size_t>(k * N_ + j)]);
      for (int64_t b : bound) lib_ = lib_ && b <= kExactSum;
      bulk_.init(step_, bias_, bound);
    }
  }

  void bias(const void* data) {
    for (size_t j = 0; j < bias_.size(); ++j)
      bias_[j] = BiasAcc(LoadQ(data, b_.elem, static_cast<int64_t>(j)), b_.s(b_.perTensor() ? 0 : static_cast<int64_t>(j)),
                         acc_scale_[j]);
  }

  Elem x_elem_, w_elem_;
  QInfo b_;
  int64_t K_ = 0, N_ = 0, batches_ = 1, rows_ = 0;
  std::vector<double> acc_scale_;
  OutStep step_;
  std::vector<int32_t> w_;
  std::vector<int64_t> bias_;
  bool has_bias_ = false, w_const_ = false, b_const_ = false;
  bool lib_ = false;
  const void* w_data_ = nullptr;
  BulkStep bulk_;
  Prim mm_;
  Prim::Arg* x_user_ = nullptr;
  dnnl::memory acc_buf_;
};

// ---------------------------------------------------------------------------------------
// Add with unit coefficients: each operand times its multiplier, both brought to one shift
// n, summed and rescaled once: y = round((qa * ma * 2^(n - na) + qb * mb * 2^(n - nb)) * 2^-n).
// Operands may have one scale per channel; they broadcast as numpy's do.

class AddFixed : public Kernel {
 public:
  static std::unique_ptr<Kernel> Try(const OpContext& ctx) {
    if (!UnitAdd(ctx)) return nullptr;
    const QInfo a = ReadQuant(ctx, true, 0), b = ReadQuant(ctx, true, 1), y = ReadQuant(ctx, false, 0);
    if (!Operand(a) || !Operand(b) || !Output(y)) return nullptr;
    auto k = std::unique_ptr<AddFixed>(new AddFixed(a, b, y));
    auto dims = [&](const QInfo& q, size_t i) {
      std::vector<int64_t> d;
      if (!q.perTensor()) {
        d.assign(ctx.in[i].dims.size(), 1);
        d[static_cast<size_t>(q.axis)] = q.channels;
      }
      return d;
    };
    std::string why;
    if (!k->bc_.init({ctx.in[0].dims, ctx.in[1].dims, dims(a, 0), dims(b, 1)}, ctx.out[0].dims, &why)) return nullptr;
    if (y.quantized) {
      std::vector<Rescale> ra, rb;
      int n = std::numeric_limits<int>::min();
      for (double s : a.scale) ra.push_back(RescaleOf(s / y.s(0)));
      for (double s : b.scale) rb.push_back(RescaleOf(s / y.s(0)));
      for (const auto* list : {&ra, &rb})
        for (const auto& r : *list) n = std::max(n, r.n);
      for (const auto& [list, out] : {std::make_pair(&ra, &k->ma_), std::make_pair(&rb, &k->mb_)})
        for (const auto& r : *list) {
          if (n - r.n > 62) return nullptr;
          out->push_back(static_cast<i128>(r.m) * static_cast<i128>(int64_t{1} << (n - r.n)));
        }
      k->n_ = n;
      // 8-bit operands with one scale each, brought to the common shift by at most 23 bits:
      // |v| < 2 * 2^7 * 2^31 * 2^23 = 2^62, so the sum and its rounding stay in 64 bits.
      k->fast_ = a.elem == Elem::kS8 && b.elem == Elem::kS8 && y.elem == Elem::kS8 && ra.size() == 1 &&
                 rb.size() == 1 && n - ra[0].n <= 23 && n - rb[0].n <= 23 && n > 0 && n < 63;
      if (k->fast_) {
        k->ra_ = ra[0];
        k->rb_ = rb[0];
      }
      k->same_shape_ = ctx.in[0].dims == ctx.out[0].dims && ctx.in[1].dims == ctx.out[0].dims;
    }
    return k;
  }

  void run(const void* const* in, void* const* out) override {
    const void* pa = in[0];
    const void* pb = in[1];
    if (fast_) {
      const auto* a = static_cast<const int8_t*>(pa);
      const auto* b = static_cast<const int8_t*>(pb);
      auto* y = static_cast<int8_t*>(out[0]);
      auto sum = [&](int64_t ia, int64_t step_a, int64_t ib, int64_t step_b, int64_t o, int64_t count) {
        SumRescale8(a + ia, step_a, b + ib, step_b, y + o, count, static_cast<int32_t>(ra_.m), n_ - ra_.n,
                    static_cast<int32_t>(rb_.m), n_ - rb_.n, n_, (int64_t{1} << (n_ - 1)) - 1, range_.lo, range_.hi);
      };
      if (same_shape_) {
        ParallelFor(bc_.numel(), [&](int64_t s, int64_t e) { sum(s, 1, s, 1, s, e - s); }, 16384);
        return;
      }
      bc_.forRuns([&](int64_t o, const int64_t* off, int64_t count, const int64_t* step) {
        sum(off[0], step[0], off[1], step[1], o, count);
      });
      return;
    }
    bc_.forRuns([&](int64_t o, const int64_t* off, int64_t n, const int64_t* step) {
      for (int64_t i = 0; i < n; ++i) {
        const int64_t qa = LoadQ(pa, a_.elem, off[0] + i * step[0]);
        const int64_t qb = LoadQ(pb, b_.elem, off[1] + i * step[1]);
        const auto ca = static_cast<size_t>(off[2] + i * step[2]), cb = static_cast<size_t>(off[3] + i * step[3]);
        if (y_.quantized) {
          const i128 v = qa * ma_[ma_.size() == 1 ? 0 : ca] + qb * mb_[mb_.size() == 1 ? 0 : cb];
          StoreQ(out[0], y_.elem, o + i, range_.clamp(ShiftRound(v, n_)));
        } else {
          static_cast<float*>(out[0])[o + i] = static_cast<float>(static_cast<double>(qa) * a_.s(a_.perTensor() ? 0 : ca) +
                                                                   static_cast<double>(qb) * b_.s(b_.perTensor() ? 0 : cb));
        }
      }
    });
  }
  int threadsFor(int configured) const override { return ThreadsForElements(bc_.numel(), configured); }

 private:
  AddFixed(const QInfo& a, const QInfo& b, const QInfo& y) : a_(a), b_(b), y_(y), range_(RangeOf(y.elem)) {}

  QInfo a_, b_, y_;
  Range range_;
  Broadcast bc_;
  std::vector<i128> ma_, mb_;
  int n_ = 0;
  bool fast_ = false, same_shape_ = false;
  Rescale ra_, rb_;
};

// ---------------------------------------------------------------------------------------
// ReLU without slope or threshold: max(q, 0) rescaled, capped at max_value / output scale.

class ReluFixed : public Kernel {
 public:
  static std::unique_ptr<Kernel> Try(const OpContext& ctx) {
    const auto& node = ctx.node<gorn::ReLUNode>();
    if (node.alpha != 0.0f || node.threshold != 0.0f || !(node.max_value >= 0.0f)) return nullptr;
    const QInfo x = ReadQuant(ctx, true, 0), y = ReadQuant(ctx, false, 0);
    if (!Operand(x) || !x.perTensor() || !y.quantized || !Output(y)) return nullptr;
    auto k = std::unique_ptr<ReluFixed>(new ReluFixed());
    k->x_ = x.elem;
    k->y_ = y.elem;
    k->n_ = ctx.in[0].numel;
    k->rs_ = RescaleOf(x.s(0) / y.s(0));
    k->range_ = RangeOf(y.elem);
    if (std::isfinite(node.max_value)) {
      const double cap = std::nearbyint(static_cast<double>(node.max_value) / y.s(0));
      if (cap < static_cast<double>(k->range_.hi)) k->range_.hi = static_cast<int64_t>(cap);
    }
    std::vector<int64_t> table = ByteTable(k->rs_, k->range_);
    for (size_t q = 0; q < 128; ++q) table[q] = table[128];  // max(q, 0)
    if (k->y_ == Elem::kS8) k->table_ = AsBytes(table);
    return k;
  }
  void run(const void* const* in, void* const* out) override {
    if (x_ == Elem::kS8 && y_ == Elem::kS8) {
      const auto* x = static_cast<const int8_t*>(in[0]);
      auto* y = static_cast<int8_t*>(out[0]);
      ParallelFor(n_, [&](int64_t b, int64_t e) { LookupBytes(x + b, y + b, e - b, table_.data()); }, 16384);
      return;
    }
    ParallelFor(n_, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i)
        StoreQ(out[0], y_, i, range_.clamp(Apply(std::max<int64_t>(LoadQ(in[0], x_, i), 0), rs_)));
    });
  }
  int threadsFor(int configured) const override { return ThreadsForElements(n_, configured); }
  const int8_t* byteMap() const override { return x_ == Elem::kS8 && y_ == Elem::kS8 ? table_.data() : nullptr; }

 private:
  Elem x_ = Elem::kS8, y_ = Elem::kS8;
  int64_t n_ = 0;
  Rescale rs_;
  Range range_;
  std::vector<int8_t> table_;  // the outputs of 8-bit inputs, for an 8-bit output
};

// ---------------------------------------------------------------------------------------
// Pooling: the maximum of the window's samples (padding takes no part), or their sum
// divided by the divisor (divisor_override; else the window's size with count_include_pad,
// the samples inside the input without), folded into the rescale.

template <typename X, bool Max>
class PoolFixed : public Kernel {
 public:
  static constexpr int S = static_cast<int>(std::tuple_size_v<std::decay_t<decltype(X::Axes())>>);

  static std::unique_ptr<Kernel> Try(const OpContext& ctx) {
    const QInfo x = ReadQuant(ctx, true, 0), y = ReadQuant(ctx, false, 0);
    if (!Operand(x) || !x.perTensor() || !y.quantized || !Output(y)) return nullptr;
    return std::unique_ptr<Kernel>(new PoolFixed(ctx, x, y));
  }

  void run(const void* const* in, void* const* out) override {
    if (x_ == Elem::kS8)
      runTyped(static_cast<const int8_t*>(in[0]), out[0]);
    else
      runTyped(static_cast<const int16_t*>(in[0]), out[0]);
  }

  // A line of outputs along the last axis at a time; each window's part inside the input
  // is taken from bounds made once per axis.
  template <typename T>
  void runTyped(const T* x, void* y) const {
    const int64_t I = i_[0] * i_[1] * i_[2], O = o_[0] * o_[1] * o_[2];
    const int64_t lines = Product(in_dims_, 0, 2) * o_[0] * o_[1];
    // 8-bit samples to an 8-bit output: stored directly, a maximum through its byte table.
    const bool bytes = std::is_same_v<T, int8_t> && y_ == Elem::kS8;
    ParallelFor(lines, [&](int64_t b, int64_t e) {
      for (int64_t line = b; line < e; ++line) {
        const int64_t plane = line / (o_[0] * o_[1]), oh = line % o_[1], od = line / o_[1] % o_[0];
        const T* xp = x + plane * I;
        const Span& sd = span_[0][static_cast<size_t>(od)];
        const Span& sh = span_[1][static_cast<size_t>(oh)];
        const int64_t base = plane * O + (od * o_[1] + oh) * o_[2];
        for (int64_t ow = 0; ow < o_[2]; ++ow) {
          const Span& sw = span_[2][static_cast<size_t>(ow)];
          int64_t acc = Max ? std::numeric_limits<int64_t>::min() : 0;
          for (int64_t kd = sd.lo; kd < sd.hi; ++kd)
            for (int64_t kh = sh.lo; kh < sh.hi; ++kh) {
              const T* row = xp + ((sd.at + kd * dil_[0]) * i_[1] + sh.at + kh * dil_[1]) * i_[2] + sw.at;
              for (int64_t kw = sw.lo; kw < sw.hi; ++kw) {
                const int64_t q = row[kw * dil_[2]];
                acc = Max ? std::max(acc, q) : acc + q;
              }
            }
          const int64_t count = (sd.hi - sd.lo) * (sh.hi - sh.lo) * (sw.hi - sw.lo);
          int64_t v;
          if (Max) {
            if (bytes && count) {
              static_cast<int8_t*>(y)[base + ow] = max_bytes_[static_cast<size_t>(acc + 128)];
              continue;
            }
            v = count ? range_.clamp(Apply(acc, rs_[0])) : range_.lo;
          } else {
            const int64_t d = override_ ? 0 : include_pad_ ? window_ : count;
            v = d == 0 && !override_ ? 0 : range_.clamp(Apply(acc, rs_[static_cast<size_t>(d)]));
          }
          if (bytes)
            static_cast<int8_t*>(y)[base + ow] = static_cast<int8_t>(v);
          else
            StoreQ(y, y_, base + ow, v);
        }
      }
    }, std::max<int64_t>(1, 4096 / std::max<int64_t>(1, o_[2] * window_)));
  }
  int threadsFor(int configured) const override { return ThreadsForElements(Product(in_dims_), configured); }

 private:
  PoolFixed(const OpContext& ctx, const QInfo& x, const QInfo& y)
      : in_dims_(ctx.in[0].dims), x_(x.elem), y_(y.elem), range_(RangeOf(y.elem)) {
    const X& n = ctx.node<X>();
    int a = 3 - S;
    for (const auto& ax : X::Axes()) {
      const size_t dim = static_cast<size_t>(2 + a - (3 - S));
      i_[a] = in_dims_[dim];
      o_[a] = ctx.out[0].dims[dim];
      k_[a] = n.*(ax.window);
      stride_[a] = n.*(ax.stride);
      pad_[a] = n.*(ax.pad_begin);
      dil_[a] = ax.dilation ? n.*(ax.dilation) : 1;
      window_ *= k_[a];
      ++a;
    }
    // Per axis and output index: the window's first sample (kernel index 0) and the kernel
    // indices [lo, hi) whose samples lie inside the input.
    for (int ax = 0; ax < 3; ++ax)
      for (int64_t o = 0; o < o_[ax]; ++o) {
        Span sp;
        sp.at = o * stride_[ax] - pad_[ax];
        sp.lo = k_[ax];
        sp.hi = 0;
        for (int64_t k = 0; k < k_[ax]; ++k) {
          const int64_t i = sp.at + k * dil_[ax];
          if (i < 0 || i >= i_[ax]) continue;
          sp.lo = std::min(sp.lo, k);
          sp.hi = k + 1;
        }
        if (sp.hi <= sp.lo) sp.lo = sp.hi = 0;
        span_[ax].push_back(sp);
      }
    const double ratio = x.s(0) / y.s(0);
    if constexpr (Max) {
      rs_ = {RescaleOf(ratio)};
      max_bytes_ = AsBytes(ByteTable(rs_[0], RangeOf(Elem::kS8)));
    } else {
      override_ = n.divisor_override != 0;
      include_pad_ = n.count_include_pad;
      // One rescale per divisor: rs_[d] for d samples; rs_[0] is the override's.
      rs_.push_back(RescaleOf(override_ ? ratio / static_cast<double>(n.divisor_override) : 0.0));
      for (int64_t d = 1; d <= window_; ++d) rs_.push_back(RescaleOf(ratio / static_cast<double>(d)));
    }
  }

  std::vector<int64_t> in_dims_;
  Elem x_, y_;
  Range range_;
  int64_t i_[3] = {1, 1, 1}, k_[3] = {1, 1, 1}, o_[3] = {1, 1, 1};
  int64_t stride_[3] = {1, 1, 1}, pad_[3] = {0, 0, 0}, dil_[3] = {1, 1, 1};
  int64_t window_ = 1;
  bool override_ = false, include_pad_ = false;
  std::vector<Rescale> rs_;
  std::vector<int8_t> max_bytes_;  // a maximum of 8-bit samples, rescaled to an 8-bit output
  struct Span {
    int64_t at = 0, lo = 0, hi = 0;
  };
  std::vector<Span> span_[3];
};

// ---------------------------------------------------------------------------------------
// The integer kernel of each node class whose facts declare one (gorn::OpFacts), by the
// class's type key.

using FixedMaker = std::unique_ptr<Kernel> (*)(const OpContext& ctx);

const std::unordered_map<std::string_view, FixedMaker>& FixedMakers() {
  static const std::unordered_map<std::string_view, FixedMaker> table = {
      {gorn::Conv1dNode::TypeKeyStatic(), &ConvFixed<gorn::Conv1dNode>::Try},
      {gorn::Conv2dNode::TypeKeyStatic(), &ConvFixed<gorn::Conv2dNode>::Try},
      {gorn::Conv3dNode::TypeKeyStatic(), &ConvFixed<gorn::Conv3dNode>::Try},
      {gorn::MatmulNode::TypeKeyStatic(), &MatmulFixed::Try},
      {gorn::AddNode::TypeKeyStatic(), &AddFixed::Try},
      {gorn::ReLUNode::TypeKeyStatic(), &ReluFixed::Try},
      {gorn::MaxPool1dNode::TypeKeyStatic(), &PoolFixed<gorn::MaxPool1dNode, true>::Try},
      {gorn::MaxPool2dNode::TypeKeyStatic(), &PoolFixed<gorn::MaxPool2dNode, true>::Try},
      {gorn::MaxPool3dNode::TypeKeyStatic(), &PoolFixed<gorn::MaxPool3dNode, true>::Try},
      {gorn::AvgPool1dNode::TypeKeyStatic(), &PoolFixed<gorn::AvgPool1dNode, false>::Try},
      {gorn::AvgPool2dNode::TypeKeyStatic(), &PoolFixed<gorn::AvgPool2dNode, false>::Try},
      {gorn::AvgPool3dNode::TypeKeyStatic(), &PoolFixed<gorn::AvgPool3dNode, false>::Try},
  };
  return table;
}

FixedMaker FindFixed(std::string_view type_key) {
  if (!gorn::OpFactsOf(type_key).integer_kernel) return nullptr;
  auto it = FixedMakers().find(type_key);
  return it == FixedMakers().end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------------
// A moving operator whose quantized inputs differ from its output's type: each is rescaled
// to that type first, then the elements move as they are.

gorn::TensorType WithElement(const gorn::TensorType& type, const gorn::ScalarType& element) {
  auto t = gorn::downcastRef<gorn::TensorType>(type.clone(1));
  t.setElementDtype(element);
  return t;
}

class RequantMove : public Kernel {
 public:
  static std::unique_ptr<Kernel> Try(const OpContext& ctx, KernelMaker maker, const std::vector<QInfo>& qi,
                                     const std::vector<QInfo>& qo) {
    if (qo.empty() || !qo[0].quantized || !qo[0].perTensor() || !qo[0].symmetric()) return nullptr;
    for (const auto& q : qo)
      if (!q.sameAs(qo[0])) return nullptr;
    auto k = std::unique_ptr<RequantMove>(new RequantMove());
    OpContext moved = ctx;
    const gorn::ScalarType& element = ctx.out[0].type->element_dtype;
    for (size_t i = 0; i < qi.size(); ++i) {
      if (!qi[i].quantized || qi[i].sameAs(qo[0])) continue;
      if (!qi[i].perTensor() || !qi[i].symmetric()) return nullptr;
      moved.in[i] = Describe(WithElement(ctx.in[i].type, element));
      moved.params[i] = gorn::Params();
      k->steps_.push_back({i, qi[i].elem, RescaleOf(qi[i].s(0) / qo[0].s(0)), ctx.in[i].numel, {}, {}, {}});
      k->steps_.back().buf.resize(static_cast<size_t>(moved.in[i].bytes));
    }
    k->out_ = qo[0].elem;
    k->range_ = RangeOf(qo[0].elem);
    for (auto& s : k->steps_)
      if (s.elem == Elem::kS8) {
        s.table = ByteTable(s.rs, k->range_);
        if (k->out_ == Elem::kS8) s.bytes = AsBytes(s.table);
      }
    k->ptrs_.resize(ctx.in.size());
    try {
      k->inner_ = maker(moved);
    } catch (const Refused&) {
      return nullptr;
    }
    return k;
  }
  void build(int threads) override { inner_->build(threads); }
  void run(const void* const* in, void* const* out) override {
    for (size_t i = 0; i < ptrs_.size(); ++i) ptrs_[i] = in[i];
    for (auto& s : steps_) {
      const void* x = in[s.input];
      if (s.elem == Elem::kS8 && out_ == Elem::kS8) {
        const auto* x8 = static_cast<const int8_t*>(x);
        auto* y8 = reinterpret_cast<int8_t*>(s.buf.data());
        ParallelFor(s.n, [&](int64_t b, int64_t e) { LookupBytes(x8 + b, y8 + b, e - b, s.bytes.data()); }, 16384);
      } else if (s.elem == Elem::kS8) {
        const auto* x8 = static_cast<const int8_t*>(x);
        ParallelFor(s.n, [&](int64_t b, int64_t e) {
          for (int64_t j = b; j < e; ++j) StoreQ(s.buf.data(), out_, j, s.table[static_cast<size_t>(x8[j] + 128)]);
        });
      } else {
        ParallelFor(s.n, [&](int64_t b, int64_t e) {
          for (int64_t j = b; j < e; ++j) StoreQ(s.buf.data(), out_, j, range_.clamp(Apply(LoadQ(x, s.elem, j), s.rs)));
        });
      }
      ptrs_[s.input] = s.buf.data();
    }
    inner_->run(ptrs_.data(), out);
  }
  int threadsFor(int configured) const override { return inner_->threadsFor(configured); }

 private:
  struct Step {
    size_t input;
    Elem elem;
    Rescale rs;
    int64_t n;
    std::vector<uint8_t> buf;
    std::vector<int64_t> table;  // an 8-bit input's rescaled values (ByteTable), made once
    std::vector<int8_t> bytes;   // the same for an 8-bit output
  };
  std::vector<Step> steps_;
  Elem out_ = Elem::kS8;
  Range range_;
  std::vector<const void*> ptrs_;
  std::unique_ptr<Kernel> inner_;
};

// ---------------------------------------------------------------------------------------
// Any operator: quantized inputs dequantized to FP32, the FP32 kernel, quantized outputs
// quantized from FP32 (Converter: round to nearest, ties to even, saturated; with fake
// quantisation the output is stored as FP32 and neither is done).

gorn::TensorType FloatTensor(const gorn::TensorType& type) { return WithElement(type, gorn::FloatType::FP32()); }

OpContext FloatContext(const OpContext& ctx) {
  OpContext f = ctx;
  for (size_t i = 0; i < f.in.size(); ++i)
    if (f.in[i].quantized) {
      f.in[i] = Describe(FloatTensor(ctx.in[i].type));
      f.params[i] = gorn::Params();
    }
  for (auto& d : f.out)
    if (d.quantized) d = Describe(FloatTensor(d.type));
  return f;
}

class DequantKernel : public Kernel {
 public:
  DequantKernel(const OpContext& ctx, const OpContext& fctx, std::unique_ptr<Kernel> inner) : inner_(std::move(inner)) {
    std::string why;
    for (size_t i = 0; i < ctx.in.size(); ++i) {
      Side s;
      s.quantized = ctx.in[i].quantized;
      if (s.quantized) {
        if (!s.conv.init(ctx.in[i], fctx.in[i], false, &why)) ctx.refuse(fmt::format("{}: {}", Named(ctx, true, i), why));
        s.buf.resize(static_cast<size_t>(fctx.in[i].numel));
        if (ctx.params[i].defined()) {
          s.conv.run(ctx.params[i].dataBlock().data(), s.buf.data());
          s.constant = true;
        }
      }
      in_.push_back(std::move(s));
    }
    for (size_t j = 0; j < ctx.out.size(); ++j) {
      Side s;
      s.quantized = ctx.out[j].quantized;
      if (s.quantized) {
        if (!s.conv.init(fctx.out[j], ctx.out[j], false, &why)) ctx.refuse(fmt::format("{}: {}", Named(ctx, false, j), why));
        s.buf.resize(static_cast<size_t>(fctx.out[j].numel));
      }
      out_.push_back(std::move(s));
    }
    ip_.resize(in_.size());
    op_.resize(out_.size());
  }
  void build(int threads) override { inner_->build(threads); }
  void run(const void* const* in, void* const* out) override {
    for (size_t i = 0; i < in_.size(); ++i) {
      Side& s = in_[i];
      if (!s.quantized) {
        ip_[i] = in[i];
        continue;
      }
      if (!s.constant) s.conv.run(in[i], s.buf.data());
      ip_[i] = s.buf.data();
    }
    for (size_t j = 0; j < out_.size(); ++j) op_[j] = out_[j].quantized ? out_[j].buf.data() : out[j];
    inner_->run(ip_.data(), op_.data());
    for (size_t j = 0; j < out_.size(); ++j)
      if (out_[j].quantized) out_[j].conv.run(out_[j].buf.data(), out[j]);
  }
  int threadsFor(int configured) const override { return inner_->threadsFor(configured); }

 private:
  struct Side {
    bool quantized = false, constant = false;
    Converter conv;
    std::vector<float> buf;
  };
  std::vector<Side> in_, out_;
  std::vector<const void*> ip_;
  std::vector<void*> op_;
  std::unique_ptr<Kernel> inner_;
};

bool SameScales(const gorn::QuantizedTypeNode* a, const gorn::QuantizedTypeNode* b) {
  if (a->scale.defined() != b->scale.defined()) return false;
  if (a->scale.defined()) {
    if (a->scale->axis != b->scale->axis || a->scale.size() != b->scale.size()) return false;
    const auto& sa = a->scale->origin_scale;
    const auto& sb = b->scale->origin_scale;
    for (int64_t i = 0; i < sa.size(); ++i)
      if (sa[i] != sb[i]) return false;
  }
  return a->zero_points.vec() == b->zero_points.vec();
}

}  // namespace

bool AnyQuantized(const OpContext& ctx) {
  for (const auto* list : {&ctx.in, &ctx.out})
    for (const auto& d : *list)
      if (d.quantized) return true;
  return false;
}

gorn::TensorType FakeStorage(const gorn::TensorType& type) {
  if (!type.defined() || !type->element_dtype.defined() || !type->element_dtype.isInstance<gorn::BaseQuantizedType>())
    return type;
  auto t = gorn::downcastRef<gorn::TensorType>(type.clone(2));
  t.setStorageType(gorn::FloatType::FP32());
  return t;
}

bool WidensTo(const gorn::ScalarType& e, const gorn::ScalarType& to) {
  if (!e.defined() || !to.defined() || !e.isInstance<gorn::QuantizedType>() || !to.isInstance<gorn::QuantizedType>())
    return false;
  return SameScales(static_cast<const gorn::QuantizedTypeNode*>(e.get()),
                    static_cast<const gorn::QuantizedTypeNode*>(to.get()));
}

void WidenToFloat(const void* src, Elem e, int64_t n, float* dst) {
  ParallelFor(n, [&](int64_t b, int64_t end) {
    for (int64_t i = b; i < end; ++i) dst[i] = static_cast<float>(LoadQ(src, e, i));
  });
}

std::unique_ptr<Kernel> MakeQuantized(const OpContext& ctx, KernelMaker maker, QuantizedUse use) {
  std::vector<QInfo> qi, qo;
  for (size_t i = 0; i < ctx.in.size(); ++i) qi.push_back(ReadQuant(ctx, true, i));
  for (size_t j = 0; j < ctx.out.size(); ++j) qo.push_back(ReadQuant(ctx, false, j));
  if (use == QuantizedUse::kConverts) return maker(ctx);
  if (use == QuantizedUse::kMoves) {
    const QInfo* first = nullptr;
    bool one = true;
    for (const auto* list : {&qi, &qo})
      for (const auto& q : *list)
        if (q.quantized) {
          if (!first) first = &q;
          one = one && q.sameAs(*first);
        }
    if (one) {
      try {
        return maker(ctx);
      } catch (const Refused&) {
      }
    } else if (!ctx.fake_qf) {
      if (auto k = RequantMove::Try(ctx, maker, qi, qo)) return k;
    }
  }
  const OpContext fctx = FloatContext(ctx);
  std::unique_ptr<Kernel> inner = maker(fctx);  // refuses what no kernel computes
  if (!ctx.fake_qf)
    if (FixedMaker fixed = FindFixed(ctx.type_key))
      if (auto k = fixed(ctx)) return k;
  return std::make_unique<DequantKernel>(ctx, fctx, std::move(inner));
}

std::vector<std::string> IntegerKernelKeys() {
  std::vector<std::string> out;
  for (const auto& entry : FixedMakers()) out.emplace_back(entry.first);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace norvik::cpurun
