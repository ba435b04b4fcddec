// Element-wise operators of two or three inputs with numpy broadcasting, and the
// one-input Copy and DivideScalar.
//
// For FP32, oneDNN binary primitives compute Add (unit coefficients), Multiply, Div (true
// division), Maximum, Minimum and the six comparisons whenever one operand has the
// output's shape and the other broadcasts onto it (operands are swapped where the
// operator allows); everything else (both operands broadcast, Add with other
// coefficients, rounded division, Where, and the FP64, SInt32 and SInt64 tensors) is a
// loop over the broadcast runs (loops.h). Add of quantized operands has an integer kernel
// (AddFixed).

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "kernels/broadcast.h"
#include "kernels/core.h"
#include "kernels/fixed_point.h"
#include "kernels/loops.h"
#include "kernels/permute.h"
#include "norvik/gorn/ops/arith.h"

namespace norvik::cpurun {

namespace {

using dt = dnnl::memory::data_type;
using Alg = dnnl::algorithm;

std::vector<int64_t> Aligned(const std::vector<int64_t>& d, size_t rank) {
  std::vector<int64_t> out(rank - std::min(rank, d.size()), 1);
  out.insert(out.end(), d.begin(), d.end());
  return out;
}

// ---------------------------------------------------------------------------------------
// Operand 0 has the output's shape; operand 1 broadcasts onto it. Both take the
// convolutions' activation format where oneDNN has an optimised kernel for it (found when
// the kernel is first built), operand 1 only when it has the output's shape too: the
// primitive runs operand 0 and the output in one format, and a side the plan keeps
// row-major is reordered in the thread's scratch memory. Activations after it are taken in.
class DnnlBinary : public Kernel {
 public:
  DnnlBinary(Alg alg, std::vector<int64_t> dims0, std::vector<int64_t> dims1, bool swap, dt out_type)
      : alg_(alg), dims0_(std::move(dims0)), dims1_(std::move(dims1)), swap_(swap), out_type_(out_type) {}
  dnnl::memory::desc layout(bool output, size_t i) const override {
    if (!own_ok_ || (!output && i == operand(1) && dims1_ != dims0_)) return {};
    return ActivationFormat(dims0_);
  }
  void useLayout(bool output, size_t i, bool use) override {
    if (!output && i == operand(1)) own1_ = use;
    else sides_.use(output, use);
  }
  // Activations after it become eltwise post-ops.
  bool absorb(const OpContext& next, const Kernel& k, size_t chained, size_t) override {
    if (out_type_ != dt::f32 || next.out.size() != 1 || !next.out[0].isF32() || next.out[0].dims != dims0_)
      return false;
    std::vector<float> scale, shift;
    return posts_.take(next, k, chained, dims0_, false, &scale, &shift);
  }
  void build(int) override {
    const auto act = ActivationFormat(dims0_), plain1 = PlainDesc(dims1_, dt::f32);
    if (!probed_) {
      probed_ = true;
      try {
        own_ok_ = out_type_ == dt::f32 && !act.is_zero() && !GenericImpl(primitiveDesc(act, plain1, act));
      } catch (const dnnl::error&) {
        own_ok_ = false;  // no primitive for the format: row-major only
      }
    }
    const bool on_act = sides_.any();
    const auto md0 = on_act ? act : PlainDesc(dims0_, dt::f32), dst = on_act ? act : PlainDesc(dims0_, out_type_);
    const auto md1 = own1_ ? act : plain1;  // in the format only with the output's shape
    prim_.set(dnnl::binary(primitiveDesc(md0, md1, dst)), md0, dst, DNNL_ARG_SRC_0);
    b_ = &prim_.bind(DNNL_ARG_SRC_1, md1);
    if (on_act) sides_.init(act, act);
  }
  void run(const void* const* in, void* const* out) override {
    SetHandle(*b_, in[operand(1)]);
    if (sides_.any()) return sides_.run(prim_, in[operand(0)], out[0]);
    prim_.run(in[operand(0)], out[0]);
  }
  int threadsFor(int configured) const override { return ThreadsForElements(Product(dims0_), configured); }

 private:
  // The input that is operand k.
  size_t operand(size_t k) const { return (k == 1) != swap_ ? 1 : 0; }
  dnnl::binary::primitive_desc primitiveDesc(const dnnl::memory::desc& md0, const dnnl::memory::desc& md1,
                                             const dnnl::memory::desc& dst) const {
    dnnl::primitive_attr attr;
    if (!posts_.empty()) {
      dnnl::post_ops ops;
      posts_.appendTo(ops);
      attr.set_post_ops(ops);
    }
    return dnnl::binary::primitive_desc({alg_, md0, md1, dst}, attr, Engine());
  }

  Alg alg_;
  std::vector<int64_t> dims0_, dims1_;
  bool swap_;
  dt out_type_;
  bool probed_ = false, own_ok_ = false, own1_ = false;
  PostOps posts_;
  UnaryPrim prim_;
  Prim::Arg* b_ = nullptr;
  ActivationSides sides_;
};

// The oneDNN form of a two-input operator, when one operand has the output's shape.
// `swapped` is the algorithm that computes the same with the operands exchanged (none
// when the operator does not allow it).
std::unique_ptr<Kernel> TryDnnl(const OpContext& ctx, Alg alg, std::optional<Alg> swapped, dt out_type) {
  const auto& out = ctx.out[0].dims;
  const size_t rank = std::max<size_t>(out.size(), 1);
  auto o = Aligned(out, rank);
  auto l = Aligned(ctx.in[0].dims, rank), r = Aligned(ctx.in[1].dims, rank);
  if (l.size() != rank || r.size() != rank) return nullptr;
  auto fits = [&](const std::vector<int64_t>& d) {
    for (size_t i = 0; i < rank; ++i)
      if (d[i] != o[i] && d[i] != 1) return false;
    return true;
  };
  if (!fits(l) || !fits(r)) return nullptr;
  if (l == o) return std::make_unique<DnnlBinary>(alg, o, r, false, out_type);
  if (r == o && swapped) return std::make_unique<DnnlBinary>(*swapped, o, l, true, out_type);
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Two-input arithmetic: both inputs and the output have one element type. FP32 takes
// oneDNN's binary primitive where one operand has the output's shape; everything else is
// a loop over T.

// The element type of a two-input operator; comparisons give Bool, the others the inputs'
// type.
Elem CheckBinary(const OpContext& ctx, bool bool_out) {
  ctx.requireArity(2, 2, 1);
  if (!bool_out) return SameNumberType(ctx, 2);
  const auto& a = ctx.in[0];
  if (ctx.in[1].elem != a.elem || a.quantized || ctx.in[1].quantized)
    ctx.refuse(fmt::format("inputs 0 ({}) and 1 ({}) must have one element type",
                           pask::ElementTypeName(a.type->element_dtype),
                           pask::ElementTypeName(ctx.in[1].type->element_dtype)));
  const auto& o = ctx.out[0];
  if (o.elem != Elem::kBool || o.quantized)
    ctx.refuse(fmt::format("the output has element type {}, only Bool is supported",
                           pask::ElementTypeName(o.type->element_dtype)));
  return a.elem;
}

// The kernel of y = f(lhs, rhs) for an operator with a oneDNN form: A, or `swapped` with
// the operands exchanged (none when the operator does not allow it). `Out` is the
// output's C++ type for T (Out = void: T itself).
template <typename Out, typename F>
std::unique_ptr<Kernel> Binary(const OpContext& ctx, Alg alg, std::optional<Alg> swapped, F f) {
  const bool bool_out = !std::is_void_v<Out>;
  const Elem e = CheckBinary(ctx, bool_out);
  if (e == Elem::kF32)
    if (auto k = TryDnnl(ctx, alg, swapped, bool_out ? dt::u8 : dt::f32)) return k;
  return ByNumber(ctx, ctx.in[0], "input 0", [&](auto t) {
    using T = typename decltype(t)::type;
    using Y = std::conditional_t<std::is_void_v<Out>, T, Out>;
    return Loop<Y, T, T>(ctx, [f](T a, T b) { return static_cast<Y>(f(a, b)); });
  });
}

std::unique_ptr<Kernel> MakeMultiply(const OpContext& ctx) {
  return Binary<void>(ctx, Alg::binary_mul, Alg::binary_mul, [](auto a, auto b) { return Times(a, b); });
}

// Of two floats where one is NaN, the other (std::fmax, std::fmin).
std::unique_ptr<Kernel> MakeMaximum(const OpContext& ctx) {
  return Binary<void>(ctx, Alg::binary_max, Alg::binary_max, [](auto a, auto b) {
    if constexpr (std::is_floating_point_v<decltype(a)>) return std::fmax(a, b);
    else return std::max(a, b);
  });
}
std::unique_ptr<Kernel> MakeMinimum(const OpContext& ctx) {
  return Binary<void>(ctx, Alg::binary_min, Alg::binary_min, [](auto a, auto b) {
    if constexpr (std::is_floating_point_v<decltype(a)>) return std::fmin(a, b);
    else return std::min(a, b);
  });
}

// ---------------------------------------------------------------------------------------
// Add: y = alpha * lhs + beta * rhs, each coefficient list empty (1), of one element, or
// one per index of the operand's channel axis. Integer tensors take whole coefficients.

// The coefficients of one operand as a tensor broadcasting onto it: dims and values.
struct Coefficients {
  std::vector<int64_t> dims;
  std::vector<double> values;
  bool unit = true;
};

Coefficients ReadCoefficients(const OpContext& ctx, const gorn::Array<gorn::ScalarImm>& list, size_t operand,
                              const char* name) {
  Coefficients c;
  const bool integer = ctx.in[operand].elem == Elem::kS32 || ctx.in[operand].elem == Elem::kS64;
  for (const auto& s : list) {
    if (!s.defined()) ctx.refuse(fmt::format("{} holds an undefined coefficient", name));
    const double v = ScalarOf(s);
    if (std::isnan(v) && !s.isInstance<gorn::FloatImm>())
      ctx.refuse(fmt::format("{} holds a coefficient that is no number", name));
    if (integer && !(std::trunc(v) == v && std::fabs(v) < 0x1p63))
      ctx.refuse(fmt::format("{} holds the coefficient {}; integer tensors take whole coefficients", name, v));
    c.values.push_back(v);
    c.unit = c.unit && v == 1.0;
  }
  if (c.values.size() <= 1) {
    if (c.values.empty()) c.values = {1.0};
    return c;
  }
  const TensorDesc& d = ctx.in[operand];
  const gorn::Layout& layout = d.type->layout;
  if (!layout.defined() || !layout.has('C') || static_cast<int>(layout.numAxis()) != d.rank())
    ctx.refuse(fmt::format("{} has {} coefficients but operand {} has no channel axis 'C' in its layout", name,
                           c.values.size(), operand));
  const size_t axis = layout.getIndexOf('C');
  if (d.dims[axis] != static_cast<int64_t>(c.values.size()))
    ctx.refuse(fmt::format("{} has {} coefficients for {} channels", name, c.values.size(), d.dims[axis]));
  c.dims.assign(d.dims.size(), 1);
  c.dims[axis] = d.dims[axis];
  return c;
}

template <typename T>
class AddLoop : public Kernel {
 public:
  AddLoop(Broadcast bc, const Coefficients& a, const Coefficients& b)
      : bc_(std::move(bc)), a_(a.values.begin(), a.values.end()), b_(b.values.begin(), b.values.end()) {
    if constexpr (std::is_integral_v<T>) {
      // Whole coefficients as the element type (wrapping around, as the products do).
      for (size_t i = 0; i < a_.size(); ++i) a_[i] = static_cast<T>(static_cast<int64_t>(a.values[i]));
      for (size_t i = 0; i < b_.size(); ++i) b_[i] = static_cast<T>(static_cast<int64_t>(b.values[i]));
    }
  }
  void run(const void* const* in, void* const* out) override {
    const T* l = static_cast<const T*>(in[0]);
    const T* r = static_cast<const T*>(in[1]);
    T* y = static_cast<T*>(out[0]);
    bc_.forRuns([&](int64_t o, const int64_t* off, int64_t n, const int64_t* step) {
      const T *pl = l + off[0], *pr = r + off[1], *pa = a_.data() + off[2], *pb = b_.data() + off[3];
      for (int64_t i = 0; i < n; ++i)
        y[o + i] = Plus(Times(pa[i * step[2]], pl[i * step[0]]), Times(pb[i * step[3]], pr[i * step[1]]));
    });
  }
  int threadsFor(int configured) const override { return ThreadsForElements(bc_.numel(), configured); }

 private:
  Broadcast bc_;
  std::vector<T> a_, b_;
};

std::unique_ptr<Kernel> MakeAdd(const OpContext& ctx) {
  const Elem e = CheckBinary(ctx, false);
  auto& node = ctx.node<gorn::AddNode>();
  Coefficients a = ReadCoefficients(ctx, node.alpha, 0, "alpha");
  Coefficients b = ReadCoefficients(ctx, node.beta, 1, "beta");
  if (e == Elem::kF32 && a.unit && b.unit)
    if (auto k = TryDnnl(ctx, Alg::binary_add, Alg::binary_add, dt::f32)) return k;
  // The coefficients broadcast like their operands (a list per channel has the operand's
  // rank, one coefficient none).
  Broadcast bc;
  std::string why;
  if (!bc.init({ctx.in[0].dims, ctx.in[1].dims, a.dims, b.dims}, ctx.out[0].dims, &why)) ctx.refuse(why);
  return ByNumber(ctx, ctx.in[0], "input 0", [&](auto t) -> std::unique_ptr<Kernel> {
    return std::make_unique<AddLoop<typename decltype(t)::type>>(std::move(bc), a, b);
  });
}

// ---------------------------------------------------------------------------------------
// Division, rounded by rounding_mode: NONE true division, TRUNC towards zero, FLOOR
// downwards. Integers divide exactly with TRUNC and FLOOR; a division by zero fails the
// run.

using DivMode = gorn::DivNode::Mode;

// The kernel of x / divisor for T, with the divisor the second input (Div) or the number
// `scalar` (DivideScalar).
template <typename T>
std::unique_ptr<Kernel> Divide(const OpContext& ctx, DivMode mode, std::optional<T> scalar) {
  if constexpr (std::is_floating_point_v<T>) {
    auto q = [mode](T a, T b) {
      const T v = a / b;
      return mode == DivMode::TRUNC ? std::trunc(v) : mode == DivMode::FLOOR ? std::floor(v) : v;
    };
    if (scalar) return Loop<T, T>(ctx, [q, d = *scalar](T a) { return q(a, d); });
    return Loop<T, T, T>(ctx, q);
  } else {
    if (mode == DivMode::NONE)
      ctx.refuse("integers have no true quotient; rounding_mode TRUNC or FLOOR divides them");
    const bool floor = mode == DivMode::FLOOR;
    if (scalar) return Loop<T, T>(ctx, [floor, d = *scalar](T a) { return IntQuotient(a, d, floor); });
    auto zero = std::make_shared<std::atomic<bool>>(false);
    auto loop = Loop<T, T, T>(ctx, [floor, z = zero.get()](T a, T b) {
      if (b != 0) return IntQuotient(a, b, floor);
      z->store(true, std::memory_order_relaxed);
      return T(0);
    });
    return std::make_unique<FlaggedKernel>(std::move(loop), std::move(zero),
                                           fmt::format("{}: integer division by zero", ctx.type_key));
  }
}

std::unique_ptr<Kernel> MakeDiv(const OpContext& ctx) {
  const Elem e = CheckBinary(ctx, false);
  const auto mode = ctx.node<gorn::DivNode>().rounding_mode;
  if (static_cast<int>(mode) < 0 || static_cast<int>(mode) > 2) ctx.refuse("rounding_mode is no known mode");
  if (e == Elem::kF32 && mode == DivMode::NONE)
    if (auto k = TryDnnl(ctx, Alg::binary_div, std::nullopt, dt::f32)) return k;
  return ByNumber(ctx, ctx.in[0], "input 0",
                  [&](auto t) { return Divide<typename decltype(t)::type>(ctx, mode, std::nullopt); });
}

// y = input / divisor, rounded by rounding_mode; integers take a whole divisor other than 0.
std::unique_ptr<Kernel> MakeDivideScalar(const OpContext& ctx) {
  ctx.requireArity(1, 1, 1);
  SameNumberType(ctx, 1);
  auto& node = ctx.node<gorn::DivideScalarNode>();
  const double d = node.divisor;
  using M = gorn::DivideScalarNode::RoundingMode;
  if (ctx.in[0].dims != ctx.out[0].dims) ctx.refuse("the output's shape must be the input's");
  DivMode mode;
  switch (node.rounding_mode) {
    case M::NONE: mode = DivMode::NONE; break;
    case M::TRUNC: mode = DivMode::TRUNC; break;
    case M::FLOOR: mode = DivMode::FLOOR; break;
    default: ctx.refuse("rounding_mode is no known mode");
  }
  return ByNumber(ctx, ctx.in[0], "the input", [&](auto t) {
    using T = typename decltype(t)::type;
    if constexpr (std::is_integral_v<T>) {
      const double lowest = static_cast<double>(std::numeric_limits<T>::lowest());
      if (!(std::trunc(d) == d && d != 0 && d >= lowest && d < -lowest))
        ctx.refuse(fmt::format("divisor {} is no whole number other than 0, as integers need", d));
    }
    return Divide<T>(ctx, mode, static_cast<T>(d));
  });
}

// ---------------------------------------------------------------------------------------
// Comparisons: one byte per Bool element, 1 where the comparison holds.
template <Alg A, Alg Swapped, typename F>
std::unique_ptr<Kernel> Compare(const OpContext& ctx, F f) {
  return Binary<uint8_t>(ctx, A, Swapped, [f](auto a, auto b) { return f(a, b) ? 1 : 0; });
}

std::unique_ptr<Kernel> MakeEqual(const OpContext& ctx) {
  return Compare<Alg::binary_eq, Alg::binary_eq>(ctx, [](auto a, auto b) { return a == b; });
}
std::unique_ptr<Kernel> MakeNotEqual(const OpContext& ctx) {
  return Compare<Alg::binary_ne, Alg::binary_ne>(ctx, [](auto a, auto b) { return a != b; });
}
std::unique_ptr<Kernel> MakeGreater(const OpContext& ctx) {
  return Compare<Alg::binary_gt, Alg::binary_lt>(ctx, [](auto a, auto b) { return a > b; });
}
std::unique_ptr<Kernel> MakeGreaterEqual(const OpContext& ctx) {
  return Compare<Alg::binary_ge, Alg::binary_le>(ctx, [](auto a, auto b) { return a >= b; });
}
std::unique_ptr<Kernel> MakeLess(const OpContext& ctx) {
  return Compare<Alg::binary_lt, Alg::binary_gt>(ctx, [](auto a, auto b) { return a < b; });
}
std::unique_ptr<Kernel> MakeLessEqual(const OpContext& ctx) {
  return Compare<Alg::binary_le, Alg::binary_ge>(ctx, [](auto a, auto b) { return a <= b; });
}

// ---------------------------------------------------------------------------------------
// Where: y = condition ? lhs : rhs; the condition is Bool or a number (nonzero selects).
template <typename T, typename C>
std::unique_ptr<Kernel> WhereOf(const OpContext& ctx) {
  return Loop<T, T, T, C>(ctx, [](T a, T b, C c) { return c != C(0) ? a : b; });
}

std::unique_ptr<Kernel> MakeWhere(const OpContext& ctx) {
  ctx.requireArity(3, 3, 1);
  SameNumberType(ctx, 2);
  const auto& c = ctx.in[2];
  if (c.quantized) ctx.refuse("the condition must not be quantized");
  return ByNumber(ctx, ctx.in[0], "input 0", [&](auto t) {
    using T = typename decltype(t)::type;
    switch (c.elem) {
      case Elem::kBool:
      case Elem::kU8: return WhereOf<T, uint8_t>(ctx);
      case Elem::kS8: return WhereOf<T, int8_t>(ctx);
      case Elem::kS16: return WhereOf<T, int16_t>(ctx);
      case Elem::kU16: return WhereOf<T, uint16_t>(ctx);
      case Elem::kS32: return WhereOf<T, int32_t>(ctx);
      case Elem::kU32: return WhereOf<T, uint32_t>(ctx);
      case Elem::kS64: return WhereOf<T, int64_t>(ctx);
      case Elem::kU64: return WhereOf<T, uint64_t>(ctx);
      case Elem::kF32: return WhereOf<T, float>(ctx);
      case Elem::kF64: return WhereOf<T, double>(ctx);
      default: ctx.refuse(fmt::format("the condition has element type {}", ElemName(c.elem)));
    }
  });
}

// ---------------------------------------------------------------------------------------
// Copy: the input's bytes.
class CopyKernel : public Kernel {
 public:
  explicit CopyKernel(uint64_t bytes) : bytes_(bytes) {}
  void run(const void* const* in, void* const* out) override {
    if (in[0] != out[0]) std::memcpy(out[0], in[0], bytes_);
  }

 private:
  uint64_t bytes_;
};

std::unique_ptr<Kernel> MakeCopy(const OpContext& ctx) {
  ctx.requireArity(1, 1, 1);
  ctx.requireSameElem(0, 0);
  if (ctx.in[0].dims != ctx.out[0].dims) ctx.refuse("the output's shape must be the input's");
  return std::make_unique<CopyKernel>(ctx.in[0].bytes);
}

// ---------------------------------------------------------------------------------------
// The integer kernel (fixed_point.h).

using namespace fixed;

// The bulk loop of the 8-bit case (vectorised; rounded as fixed_point.h's bulk loops):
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

}  // namespace

void RegisterBinaryKernels() {
  RegisterKernel(gorn::AddNode::TypeKeyStatic(), MakeAdd, AddFixed::Try);
  RegisterKernel(gorn::MultiplyNode::TypeKeyStatic(), MakeMultiply);
  RegisterKernel(gorn::MaximumNode::TypeKeyStatic(), MakeMaximum);
  RegisterKernel(gorn::MinimumNode::TypeKeyStatic(), MakeMinimum);
  RegisterKernel(gorn::DivNode::TypeKeyStatic(), MakeDiv);
  RegisterKernel(gorn::DivideScalarNode::TypeKeyStatic(), MakeDivideScalar);
  RegisterKernel(gorn::EqualNode::TypeKeyStatic(), MakeEqual);
  RegisterKernel(gorn::NotEqualNode::TypeKeyStatic(), MakeNotEqual);
  RegisterKernel(gorn::GreaterNode::TypeKeyStatic(), MakeGreater);
  RegisterKernel(gorn::GreaterEqualNode::TypeKeyStatic(), MakeGreaterEqual);
  RegisterKernel(gorn::LessNode::TypeKeyStatic(), MakeLess);
  RegisterKernel(gorn::LessEqualNode::TypeKeyStatic(), MakeLessEqual);
  RegisterKernel(gorn::WhereNode::TypeKeyStatic(), MakeWhere, QuantizedUse::kMoves);
  RegisterKernel(gorn::CopyNode::TypeKeyStatic(), MakeCopy, QuantizedUse::kMoves);
}

}  // namespace norvik::cpurun
