// Quantized operations: what the integer kernels share, the rescaled moves and the
// dequantizing wrapper (fixed_point.h says which runs when). The integer kernels live with
// their operators' FP32 kernels.

#include "kernels/fixed_point.h"

#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "kernels/cast.h"
#include "norvik/gorn/quantized_type.h"

namespace norvik::cpurun {

namespace fixed {

namespace {

// Builds the label used in refusal messages, the operand's kind, index and quoted value name; an
// undefined value gives empty quotes.
std::string Named(const OpContext& ctx, bool input, size_t i) {
  const auto& list = input ? ctx.op->inputs : ctx.op->outputs;
  const gorn::Value v = list[static_cast<int64_t>(i)];
  return fmt::format("{} {} \"{}\"", input ? "input" : "output", i, v.defined() ? std::string(v->name) : "");
}

// LookupBytes with AVX-512 VBMI: 64 bytes at a time, the table in four registers.
NORVIK_AVX512_VBMI void LookupBytesVbmi(const int8_t* x, int8_t* y, int64_t count, const int8_t* table) {
  // The 256-byte table sits in four registers: t0 and t1 hold entries 0 to 127, t2 and t3 entries
  // 128 to 255.
  const __m512i t0 = _mm512_loadu_si512(table), t1 = _mm512_loadu_si512(table + 64);
  const __m512i t2 = _mm512_loadu_si512(table + 128), t3 = _mm512_loadu_si512(table + 192);
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  for (int64_t i = 0; i < count; i += 64) {
    // The last chunk keeps only the remaining bytes. For example, with count = 100 the second pass
    // has 36 left, so the low 36 mask bits are set. Masked-off lanes load as zero and are not
    // stored.
    const __mmask64 live = count - i >= 64 ? ~__mmask64{0} : (__mmask64{1} << (count - i)) - 1;
    const __m512i idx = _mm512_xor_si512(_mm512_maskz_loadu_epi8(live, x + i), flip);  // q + 128
    // permutex2var_epi8 uses the low 7 bits of each index to pick from a 128-byte pair, so both
    // halves of the table are looked up for every byte.
    const __m512i low = _mm512_permutex2var_epi8(t0, idx, t1), high = _mm512_permutex2var_epi8(t2, idx, t3);
    // Bit 7 of the index (index >= 128) chooses the result from the upper half of the table.
    _mm512_mask_storeu_epi8(y + i, live, _mm512_mask_blend_epi8(_mm512_movepi8_mask(idx), low, high));
  }
}

// RowRescale8 with AVX-512, 16 channels at a time: the 32 x 32-bit products of the even and
// of the odd channels as two vectors of 64-bit integers.
// GCC 12 takes the intrinsics' undefined masked-off operands for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

NORVIK_AVX512 inline __m512i RoundClamp(__m512i v, const int64_t* n, const int64_t* half, __m512i lo, __m512i hi) {
  // Shifts each 64-bit lane right by its own count n, rounding half to even when half = 2^(n-1) -
  // 1, as BulkStep::init stores it. With n = 2 and half = 1: v = 6 (1.5) gives (6 + 1 + 1) >> 2 =
  // 2, and v = 2 (0.5) gives (2 + 1 + 0) >> 2 = 0.
  const __m512i vn = _mm512_loadu_si512(n);
  const __m512i odd = _mm512_and_si512(_mm512_srav_epi64(v, vn), _mm512_set1_epi64(1));
  const __m512i q = _mm512_srav_epi64(_mm512_add_epi64(_mm512_add_epi64(v, _mm512_loadu_si512(half)), odd), vn);
  return _mm512_min_epi64(_mm512_max_epi64(q, lo), hi);
}

// _mm512_mul_epi32 multiplies only the low 32 bits of each 64-bit lane, which are the even
// channels. Shifting t and m right by 32 brings the odd channels there. Their shift counts and
// halves are read at c / 2 from the split lists that BulkStep::init builds.
NORVIK_AVX512 void RowRescale8Avx512(const int32_t* acc, int64_t C, const RowConstants& k, int64_t lo, int64_t hi,
                                     int8_t* y) {
  const __m512i vlo = _mm512_set1_epi64(lo), vhi = _mm512_set1_epi64(hi);
  for (int64_t c = 0; c < C; c += 16) {
    const __mmask16 live = C - c >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << (C - c)) - 1);
    // The sum is 32-bit; BulkStep::init takes this path only when bound + |bias| stays within
    // kMax32 for every channel.
    const __m512i t = _mm512_add_epi32(_mm512_maskz_loadu_epi32(live, acc + c), _mm512_maskz_loadu_epi32(live, k.bias.data() + c));
    const __m512i m = _mm512_maskz_loadu_epi32(live, k.m.data() + c);
    const __m512i even = RoundClamp(_mm512_mul_epi32(t, m), k.even_n.data() + c / 2, k.even_half.data() + c / 2, vlo, vhi);
    const __m512i odd = RoundClamp(_mm512_mul_epi32(_mm512_srli_epi64(t, 32), _mm512_srli_epi64(m, 32)),
                                   k.odd_n.data() + c / 2, k.odd_half.data() + c / 2, vlo, vhi);
    // In mask 0xAAAA the odd 32-bit positions take the odd results, which were shifted into the
    // upper halves. The even positions keep the low halves of the even results, so the channels
    // return to their original order.
    const __m512i both = _mm512_mask_blend_epi32(0xAAAA, even, _mm512_slli_epi64(odd, 32));
    // The clamped values lie in [lo, hi], so truncating each 32-bit lane to a byte keeps them when
    // that range is an 8-bit one.
    _mm_mask_storeu_epi8(y + c, live, _mm512_cvtepi32_epi8(both));
  }
}

#pragma GCC diagnostic pop

// `list` repeated `times` times.
template <typename T>
void Repeat(std::vector<T>& list, int64_t times) {
  // Copies forward from i - n, so {a, b} repeated 3 times becomes {a, b, a, b, a, b}. A times
  // value of 1 leaves the list unchanged.
  const size_t n = list.size();
  list.resize(n * static_cast<size_t>(times));
  for (size_t i = n; i < list.size(); ++i) list[i] = list[i - n];
}

}  // namespace

// An operand that is not quantized returns with only elem set. A quantized one must carry a
// QuantizedType with finite positive scales and integer storage (FP32 only under fake
// quantisation), or bad() refuses the operator.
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
    // !(f > 0) also rejects NaN.
    if (!(f > 0) || !std::isfinite(f)) bad(fmt::format("scale {} is not a positive finite number", f));
    q.scale.push_back(f);
  }
  if (node->zero_points.defined())
    for (int64_t z : node->zero_points) q.zero.push_back(z);
  // Scales or zero points are per channel when either list has more than one entry. Each list must
  // then hold one value or one per channel; a single value is allowed alongside a per-channel
  // list.
  const size_t n = std::max(q.scale.size(), q.zero.size());
  if (n > 1) {
    const int rank = d.rank();
    int64_t axis = sc->axis;
    if (axis < -rank || axis >= rank)
      bad(fmt::format("{} scales along axis {}, outside its {} dimensions", n, axis, rank));
    // A negative axis counts from the end: with rank 4, axis -3 becomes 1, and channels is
    // dims[1].
    if (axis < 0) axis += rank;
    q.axis = static_cast<int>(axis);
    q.channels = d.dims[static_cast<size_t>(axis)];
    for (size_t size : {q.scale.size(), q.zero.size()})
      if (size > 1 && static_cast<int64_t>(size) != q.channels)
        bad(fmt::format("{} scales or zero points for the {} channels of its axis {}", size, q.channels, axis));
  }
  return q;
}

std::vector<int32_t> LoadInts(const void* p, Elem e, int64_t n) {
  std::vector<int32_t> out(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = static_cast<int32_t>(LoadQ(p, e, i));
  return out;
}

// Writes r as m * 2^-n with m in [2^30, 2^31). frexp gives r = f * 2^e with f in [0.5, 1), and m
// is f * 2^31 rounded. For r = 0.75, m = 1610612736 and n = 31; for r = 3, f = 0.75, e = 2 and n =
// 29. A zero, negative, NaN or infinite r gives a default Rescale.
Rescale RescaleOf(double r) {
  Rescale s;
  if (!(r > 0) || !std::isfinite(r)) return s;
  int e = 0;
  const double f = std::frexp(r, &e);
  int64_t m = static_cast<int64_t>(std::floor(std::ldexp(f, 31) + 0.5));
  // Rounding f up to 1.0 would give a 32-bit m; halving m and raising e keeps m within 31 bits at
  // the same value.
  if (m == (int64_t{1} << 31)) {
    m >>= 1;
    ++e;
  }
  s.m = m;
  s.n = 31 - e;
  return s;
}

// Entry q + 128 holds the rescaled, clamped result for the signed byte q. Entries are 64-bit, so
// callers can store them to any output type or narrow them to bytes.
std::vector<int64_t> ByteTable(const Rescale& r, const Range& range) {
  std::vector<int64_t> t(256);
  for (int q = -128; q < 128; ++q) t[static_cast<size_t>(q + 128)] = range.clamp(Apply(q, r));
  return t;
}

// BulkStep::run passes the same buffer as x and y. In both paths each element is read before its
// output is written.
void LookupBytes(const int8_t* x, int8_t* y, int64_t count, const int8_t* table) {
  if (HasAvx512Vbmi()) return LookupBytesVbmi(x, y, count, table);
  for (int64_t i = 0; i < count; ++i) y[i] = table[static_cast<uint8_t>(x[i] + 128)];
}

// Computes what RowRescale8Avx512 computes, one channel at a time: (acc + bias) * m, shifted right
// by n with ties to even, then clamped to [lo, hi].
void RowRescale8(const int32_t* acc, int64_t C, const RowConstants& k, int64_t lo, int64_t hi, int8_t* y) {
  if (HasAvx512()) return RowRescale8Avx512(acc, C, k, lo, hi, y);
  for (int64_t c = 0; c < C; ++c) {
    const int64_t v = static_cast<int64_t>(acc[c] + k.bias[c]) * k.m[c];
    const int64_t q = (v + k.half[c] + ((v >> k.n[c]) & 1)) >> k.n[c];
    y[c] = static_cast<int8_t>(q < lo ? lo : q > hi ? hi : q);
  }
}

// Evaluated once per process from the ISA that oneDNN reports as effective. It is true when that
// ISA includes the AVX-512 or AVX2 VNNI instruction sets.
bool ExactInt8Primitives() {
  static const bool exact = [] {
    const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
    auto has = [&](unsigned set) { return (isa & set) == set; };
    return has(dnnl_cpu_isa_avx512_core_vnni) || has(dnnl_cpu_isa_avx2_vnni);
  }();
  return exact;
}

// The fast path needs a quantized SInt8 output. Every channel must also satisfy bound + |bias| <=
// kMax32 and 0 < n < 63. The first channel that fails clears fast_ and ends the loop, and the
// caller then uses step_.put for all elements.
void BulkStep::init(const OutStep& step, const std::vector<int64_t>& bias, const std::vector<int64_t>& bound) {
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
  // Splits the repeated constants by even and odd position, matching the even and odd lanes of
  // RowRescale8Avx512, which reads them at index c / 2.
  for (size_t c = 0; c < k.n.size(); ++c) {
    (c % 2 ? k.odd_n : k.even_n).push_back(k.n[c]);
    (c % 2 ? k.odd_half : k.even_half).push_back(k.half[c]);
  }
  // Each split list gets eight zero entries past its end, the width of one 8-lane load.
  for (auto* list : {&k.even_n, &k.odd_n, &k.even_half, &k.odd_half}) list->resize(list->size() + 8, 0);
}

// Composes a byte map onto the output: map_ starts as the identity and each call applies map after
// the earlier ones. If the result equals clamp(q, a, b) for its end values a and b, only lo_ and
// hi_ narrow; for example, max(q, 0) capped at 100 gives lo_ = max(range.lo, 0) and hi_ =
// min(range.hi, 100). Otherwise looked_up_ is set and a lookup follows each block.
void BulkStep::mapBytes(const int8_t* map) {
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

void BulkStep::run(const int32_t* acc, int64_t rows, void* y, bool channels_first) const {
  const auto C = static_cast<int64_t>(bias_.size());
  // Blocks are whole groups of at least 32 rows: group_ = 8 gives 32 rows, group_ = 64 gives 64,
  // and group_ = 1 gives 32. Each group therefore starts at the first repeated constant.
  const int64_t block = group_ * ((32 + group_ - 1) / group_);  // rows per block, whole groups
  ParallelFor((rows + block - 1) / block, [&](int64_t b, int64_t e) {
    for (int64_t r0 = b * block; r0 < std::min(rows, e * block); r0 += block) {
      const int64_t r1 = std::min(rows, r0 + block);
      // The fast path writes only row-major SInt8. Channels-first output goes through step_.put
      // with the index c * rows + r, while acc is always read as r * C + c.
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

// Moves a bias from bias_scale to acc_scale: q * ratio is rounded in the current rounding mode and
// saturated near the int64 limits. For example, q = 10 with scales 0.02 and 0.01 gives 20. A ratio
// within 1e-6 of 1 returns q unchanged.
int64_t BiasAcc(int64_t q, double bias_scale, double acc_scale) {
  const double ratio = bias_scale / acc_scale;
  if (std::fabs(ratio - 1.0) <= 1e-6) return q;
  const double v = std::nearbyint(static_cast<double>(q) * ratio);
  return v >= 9.2e18 ? kMax64 : v <= -9.2e18 ? kMin64 : static_cast<int64_t>(v);
}

// For x scale 0.5 and per-channel w scales {0.1, 0.2}, the result is {0.05, 0.1}. A per-tensor w
// repeats its single scale.
std::vector<double> AccScales(const QInfo& x, const QInfo& w, int64_t channels) {
  std::vector<double> out(static_cast<size_t>(channels));
  for (int64_t c = 0; c < channels; ++c) out[static_cast<size_t>(c)] = x.s(0) * w.s(w.perTensor() ? 0 : c);
  return out;
}

// The plain memory wraps data without allocating; the reorder writes into packed, which is newly
// allocated and returned.
dnnl::memory PackWeights(const dnnl::memory::desc& plain_md, const dnnl::memory::desc& packed_md, const void* data) {
  dnnl::memory packed(packed_md, Engine());
  dnnl::memory plain(plain_md, Engine(), const_cast<void*>(data));
  dnnl::reorder(plain, packed).execute(Stream(), plain, packed);
  return packed;
}

}  // namespace fixed

namespace {

using namespace fixed;

// ---------------------------------------------------------------------------------------
// A moving operator whose quantized inputs differ from its output's type: each is rescaled
// to that type first, then the elements move as they are.

gorn::TensorType WithElement(const gorn::TensorType& type, const gorn::ScalarType& element) {
  auto t = gorn::downcastRef<gorn::TensorType>(type.clone(1));
  t.setElementDtype(element);
  return t;
}

// Rescales each quantized input whose type differs from the output's into a buffer of the output's
// type, then runs the operator's own kernel on those buffers.
class RequantMove : public Kernel {
 public:
  static std::unique_ptr<Kernel> Try(const OpContext& ctx, KernelMaker maker, const std::vector<QInfo>& qi,
                                     const std::vector<QInfo>& qo) {
    // Requires every output to share one symmetric per-tensor quantization, and every input that
    // is rescaled to be symmetric and per-tensor. Otherwise it returns nullptr, and MakeQuantized
    // falls back to dequantizing.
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
      // With its params cleared, the inner kernel is built for a runtime input and reads the
      // rescaled buffer that run supplies.
      moved.params[i] = gorn::Params();
      k->steps_.push_back({i, qi[i].elem, RescaleOf(qi[i].s(0) / qo[0].s(0)), ctx.in[i].numel, {}, {}, {}});
      k->steps_.back().buf.resize(static_cast<size_t>(moved.in[i].bytes));
    }
    k->out_ = qo[0].elem;
    k->range_ = RangeOf(qo[0].elem);
    // An 8-bit input's table is built once here. Its byte form is kept only when the output is
    // also 8-bit.
    for (auto& s : k->steps_)
      if (s.elem == Elem::kS8) {
        s.table = ByteTable(s.rs, k->range_);
        if (k->out_ == Elem::kS8) s.bytes = AsBytes(s.table);
      }
    k->ptrs_.resize(ctx.in.size());
    // If the inner kernel refuses the retyped operands, Try returns nullptr rather than refusing
    // the operator.
    try {
      k->inner_ = maker(moved);
    } catch (const Refused&) {
      return nullptr;
    }
    return k;
  }
  void build(int threads) override { inner_->build(threads); }
  void run(const void* const* in, void* const* out) override {
    // Inputs without a step are passed through unchanged; each step then replaces its slot with
    // its buffer.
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

// Redescribes each quantized operand as FP32 of the same shape. Quantized inputs also lose their
// params, so the FP32 kernel does not read the quantized constant bytes. Other operands keep their
// descriptions.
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
  // Converter setup failures refuse the operator, naming the operand. A quantized constant input
  // is converted once here and marked constant, so run skips converting it.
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
  // Quantized inputs reach the inner kernel as FP32 buffers. Quantized outputs are written to FP32
  // buffers first and converted into the caller's memory after the inner kernel runs.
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

// Scales match only when the axis, the count and each value are equal; the zero-point lists must
// also be equal.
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

// Only types whose element is a BaseQuantizedType get FP32 storage; any other type, including an
// undefined one, is returned unchanged.
gorn::TensorType FakeStorage(const gorn::TensorType& type) {
  if (!type.defined() || !type->element_dtype.defined() || !type->element_dtype.isInstance<gorn::BaseQuantizedType>())
    return type;
  auto t = gorn::downcastRef<gorn::TensorType>(type.clone(2));
  t.setStorageType(gorn::FloatType::FP32());
  return t;
}

// Compares only scales, axis and zero points, so two QuantizedTypes with different storage widths
// still return true.
bool WidensTo(const gorn::ScalarType& e, const gorn::ScalarType& to) {
  if (!e.defined() || !to.defined() || !e.isInstance<gorn::QuantizedType>() || !to.isInstance<gorn::QuantizedType>())
    return false;
  return SameScales(static_cast<const gorn::QuantizedTypeNode*>(e.get()),
                    static_cast<const gorn::QuantizedTypeNode*>(to.get()));
}

// Converts the stored integers to float as they are, with no scale or zero point applied.
void WidenToFloat(const void* src, Elem e, int64_t n, float* dst) {
  ParallelFor(n, [&](int64_t b, int64_t end) {
    for (int64_t i = b; i < end; ++i) dst[i] = static_cast<float>(LoadQ(src, e, i));
  });
}

// ReadQuant runs on every operand first, so malformed quantization refuses before any kernel is
// made.
std::unique_ptr<Kernel> MakeQuantized(const OpContext& ctx, const KernelEntry& entry) {
  std::vector<QInfo> qi, qo;
  for (size_t i = 0; i < ctx.in.size(); ++i) qi.push_back(ReadQuant(ctx, true, i));
  for (size_t j = 0; j < ctx.out.size(); ++j) qo.push_back(ReadQuant(ctx, false, j));
  if (entry.use == QuantizedUse::kConverts) return entry.maker(ctx);
  if (entry.use == QuantizedUse::kMoves) {
    const QInfo* first = nullptr;
    bool one = true;
    for (const auto* list : {&qi, &qo})
      for (const auto& q : *list)
        if (q.quantized) {
          if (!first) first = &q;
          // one stays true when at most one distinct quantization occurs, including when nothing
          // is quantized.
          one = one && q.sameAs(*first);
        }
    if (one) {
      try {
        return entry.maker(ctx);
      } catch (const Refused&) {
      }
    } else if (!ctx.fake_qf) {
      if (auto k = RequantMove::Try(ctx, entry.maker, qi, qo)) return k;
    }
  }
  const OpContext fctx = FloatContext(ctx);
  // The FP32 kernel is built even when an integer kernel is then chosen, so an operator with no
  // FP32 kernel is refused on every path that reaches here.
  std::unique_ptr<Kernel> inner = entry.maker(fctx);  // refuses what no kernel computes
  // Fake quantisation skips integer kernels and always wraps the FP32 kernel.
  if (!ctx.fake_qf && entry.integer)
    if (auto k = entry.integer(ctx)) return k;
  return std::make_unique<DequantKernel>(ctx, fctx, std::move(inner));
}

}  // namespace norvik::cpurun
