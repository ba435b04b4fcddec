// Element-wise operators of two or three inputs with numpy broadcasting, and the
// one-input Copy and DivideScalar.
//
// oneDNN binary primitives compute Add (unit coefficients), Multiply, Div (true division),
// Maximum, Minimum and the six comparisons whenever one operand has the output's shape
// and the other broadcasts onto it (operands are swapped where the operator allows);
// everything else (both operands broadcast, Add with other coefficients, rounded
// division, Where) is a loop over the broadcast runs.

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <optional>

#include "kernels/broadcast.h"
#include "kernels/core.h"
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
class DnnlBinary : public Kernel {
 public:
  DnnlBinary(Alg alg, std::vector<int64_t> dims0, std::vector<int64_t> dims1, bool swap, dt out_type)
      : alg_(alg), dims0_(std::move(dims0)), dims1_(std::move(dims1)), swap_(swap), out_type_(out_type) {}
  void build(int) override {
    auto md0 = PlainDesc(dims0_, dt::f32);
    auto md1 = PlainDesc(dims1_, dt::f32);
    auto mdd = PlainDesc(dims0_, out_type_);
    dnnl::binary::primitive_desc pd({alg_, md0, md1, mdd}, Engine());
    prim_ = Prim(dnnl::binary(pd));
    a_ = &prim_.bind(DNNL_ARG_SRC_0, md0);
    b_ = &prim_.bind(DNNL_ARG_SRC_1, md1);
    d_ = &prim_.bind(DNNL_ARG_DST, mdd);
  }
  void run(const void* const* in, void* const* out) override {
    SetHandle(*a_, in[swap_ ? 1 : 0]);
    SetHandle(*b_, in[swap_ ? 0 : 1]);
    SetHandle(*d_, out[0]);
    prim_.exec();
  }
  int threadsFor(int configured) const override { return ThreadsForElements(Product(dims0_), configured); }

 private:
  Alg alg_;
  std::vector<int64_t> dims0_, dims1_;
  bool swap_;
  dt out_type_;
  Prim prim_;
  dnnl::memory *a_ = nullptr, *b_ = nullptr, *d_ = nullptr;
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
// A loop over the broadcast runs of inputs of type In, writing Out: y = f(x0, x1, ...).
template <typename Out, typename F, typename... In>
class LoopKernel : public Kernel {
 public:
  LoopKernel(Broadcast bc, F f) : bc_(std::move(bc)), f_(f) {}
  void run(const void* const* in, void* const* out) override {
    Out* y = static_cast<Out*>(out[0]);
    bc_.forRuns([&](int64_t o, const int64_t* off, int64_t n, const int64_t* step) {
      call(in, y + o, off, n, step, std::index_sequence_for<In...>{});
    });
  }
  int threadsFor(int configured) const override { return ThreadsForElements(bc_.numel(), configured); }

 private:
  template <size_t... I>
  void call(const void* const* in, Out* y, const int64_t* off, int64_t n, const int64_t* step,
            std::index_sequence<I...>) {
    const std::tuple<const In*...> p{static_cast<const In*>(in[I]) + off[I]...};
    for (int64_t i = 0; i < n; ++i) y[i] = f_(std::get<I>(p)[i * step[I]]...);
  }
  Broadcast bc_;
  F f_;
};

template <typename Out, typename... In, typename F>
std::unique_ptr<Kernel> Loop(const OpContext& ctx, F f) {
  Broadcast bc;
  std::vector<std::vector<int64_t>> dims;
  for (size_t i = 0; i < sizeof...(In); ++i) dims.push_back(ctx.in[i].dims);
  std::string why;
  if (!bc.init(dims, ctx.out[0].dims, &why)) ctx.refuse(why);
  return std::make_unique<LoopKernel<Out, F, In...>>(std::move(bc), f);
}

void checkBinary(const OpContext& ctx, bool bool_out) {
  ctx.requireArity(2, 2, 1);
  for (size_t i = 0; i < 2; ++i)
    if (!ctx.in[i].isF32())
      ctx.refuse(fmt::format("input {} has element type {}, only FP32 is supported", i, ElemName(ctx.in[i].elem)));
  const auto& o = ctx.out[0];
  if (bool_out ? (o.elem != Elem::kBool) : !o.isF32())
    ctx.refuse(fmt::format("the output has element type {}, only {} is supported", ElemName(o.elem),
                           bool_out ? "Bool" : "FP32"));
}

template <Alg A, typename F>
std::unique_ptr<Kernel> Commutative(const OpContext& ctx, F f) {
  checkBinary(ctx, false);
  if (auto k = TryDnnl(ctx, A, A, dt::f32)) return k;
  return Loop<float, float, float>(ctx, f);
}

std::unique_ptr<Kernel> MakeMultiply(const OpContext& ctx) {
  return Commutative<Alg::binary_mul>(ctx, [](float a, float b) { return a * b; });
}
std::unique_ptr<Kernel> MakeMaximum(const OpContext& ctx) {
  return Commutative<Alg::binary_max>(ctx, [](float a, float b) { return std::fmax(a, b); });
}
std::unique_ptr<Kernel> MakeMinimum(const OpContext& ctx) {
  return Commutative<Alg::binary_min>(ctx, [](float a, float b) { return std::fmin(a, b); });
}

// ---------------------------------------------------------------------------------------
// Add: y = alpha * lhs + beta * rhs, each coefficient list empty (1), of one element, or
// one per index of the operand's channel axis.

float ScalarValue(const gorn::ScalarImm& s) {
  if (s.isInstance<gorn::FloatImm>()) return static_cast<const gorn::FloatImmNode*>(s.get())->value;
  if (s.isInstance<gorn::IntImm>()) return static_cast<float>(static_cast<const gorn::IntImmNode*>(s.get())->value);
  if (s.isInstance<gorn::Bool>()) return static_cast<const gorn::BoolNode*>(s.get())->value ? 1.0f : 0.0f;
  return NAN;
}

// The coefficients of one operand as a tensor broadcasting onto it: dims and values.
struct Coefficients {
  std::vector<int64_t> dims;
  std::vector<float> values;
  bool unit = true;
};

Coefficients ReadCoefficients(const OpContext& ctx, const gorn::Array<gorn::ScalarImm>& list, size_t operand,
                              const char* name) {
  Coefficients c;
  for (const auto& s : list) {
    if (!s.defined()) ctx.refuse(fmt::format("{} holds an undefined coefficient", name));
    const float v = ScalarValue(s);
    if (std::isnan(v) && !s.isInstance<gorn::FloatImm>())
      ctx.refuse(fmt::format("{} holds a coefficient that is no number", name));
    c.values.push_back(v);
    c.unit = c.unit && v == 1.0f;
  }
  if (c.values.size() <= 1) {
    if (c.values.empty()) c.values = {1.0f};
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

class AddLoop : public Kernel {
 public:
  AddLoop(Broadcast bc, Coefficients a, Coefficients b) : bc_(std::move(bc)), a_(std::move(a)), b_(std::move(b)) {}
  void run(const void* const* in, void* const* out) override {
    const float* l = static_cast<const float*>(in[0]);
    const float* r = static_cast<const float*>(in[1]);
    float* y = static_cast<float*>(out[0]);
    bc_.forRuns([&](int64_t o, const int64_t* off, int64_t n, const int64_t* step) {
      const float *pl = l + off[0], *pr = r + off[1], *pa = a_.values.data() + off[2], *pb = b_.values.data() + off[3];
      for (int64_t i = 0; i < n; ++i)
        y[o + i] = pa[i * step[2]] * pl[i * step[0]] + pb[i * step[3]] * pr[i * step[1]];
    });
  }
  int threadsFor(int configured) const override { return ThreadsForElements(bc_.numel(), configured); }

 private:
  Broadcast bc_;
  Coefficients a_, b_;
};

std::unique_ptr<Kernel> MakeAdd(const OpContext& ctx) {
  checkBinary(ctx, false);
  auto& node = ctx.node<gorn::AddNode>();
  Coefficients a = ReadCoefficients(ctx, node.alpha, 0, "alpha");
  Coefficients b = ReadCoefficients(ctx, node.beta, 1, "beta");
  if (a.unit && b.unit)
    if (auto k = TryDnnl(ctx, Alg::binary_add, Alg::binary_add, dt::f32)) return k;
  // The coefficients broadcast like their operands (a list per channel has the operand's
  // rank, one coefficient none).
  Broadcast bc;
  std::string why;
  if (!bc.init({ctx.in[0].dims, ctx.in[1].dims, a.dims, b.dims}, ctx.out[0].dims, &why)) ctx.refuse(why);
  return std::make_unique<AddLoop>(std::move(bc), std::move(a), std::move(b));
}

// ---------------------------------------------------------------------------------------
// Division, rounded by rounding_mode: NONE true division, TRUNC towards zero, FLOOR
// downwards.
std::unique_ptr<Kernel> MakeDiv(const OpContext& ctx) {
  checkBinary(ctx, false);
  const auto mode = ctx.node<gorn::DivNode>().rounding_mode;
  if (static_cast<int>(mode) < 0 || static_cast<int>(mode) > 2) ctx.refuse("rounding_mode is no known mode");
  if (mode == gorn::DivNode::Mode::NONE) {
    if (auto k = TryDnnl(ctx, Alg::binary_div, std::nullopt, dt::f32)) return k;
    return Loop<float, float, float>(ctx, [](float a, float b) { return a / b; });
  }
  if (mode == gorn::DivNode::Mode::TRUNC)
    return Loop<float, float, float>(ctx, [](float a, float b) { return std::trunc(a / b); });
  return Loop<float, float, float>(ctx, [](float a, float b) { return std::floor(a / b); });
}

// y = input / divisor, rounded by rounding_mode.
std::unique_ptr<Kernel> MakeDivideScalar(const OpContext& ctx) {
  ctx.requireArity(1, 1, 1);
  ctx.requireF32();
  auto& node = ctx.node<gorn::DivideScalarNode>();
  const float d = node.divisor;
  using M = gorn::DivideScalarNode::RoundingMode;
  if (ctx.in[0].numel != ctx.out[0].numel) ctx.refuse("the output's shape must be the input's");
  switch (node.rounding_mode) {
    case M::NONE: return Loop<float, float>(ctx, [d](float a) { return a / d; });
    case M::TRUNC: return Loop<float, float>(ctx, [d](float a) { return std::trunc(a / d); });
    case M::FLOOR: return Loop<float, float>(ctx, [d](float a) { return std::floor(a / d); });
  }
  ctx.refuse("rounding_mode is no known mode");
}

// ---------------------------------------------------------------------------------------
// Comparisons: one byte per Bool element, 1 where the comparison holds.
template <Alg A, Alg Swapped, typename F>
std::unique_ptr<Kernel> Compare(const OpContext& ctx, F f) {
  checkBinary(ctx, true);
  if (auto k = TryDnnl(ctx, A, Swapped, dt::u8)) return k;
  return Loop<uint8_t, float, float>(ctx, [f](float a, float b) { return static_cast<uint8_t>(f(a, b) ? 1 : 0); });
}

std::unique_ptr<Kernel> MakeEqual(const OpContext& ctx) {
  return Compare<Alg::binary_eq, Alg::binary_eq>(ctx, [](float a, float b) { return a == b; });
}
std::unique_ptr<Kernel> MakeNotEqual(const OpContext& ctx) {
  return Compare<Alg::binary_ne, Alg::binary_ne>(ctx, [](float a, float b) { return a != b; });
}
std::unique_ptr<Kernel> MakeGreater(const OpContext& ctx) {
  return Compare<Alg::binary_gt, Alg::binary_lt>(ctx, [](float a, float b) { return a > b; });
}
std::unique_ptr<Kernel> MakeGreaterEqual(const OpContext& ctx) {
  return Compare<Alg::binary_ge, Alg::binary_le>(ctx, [](float a, float b) { return a >= b; });
}
std::unique_ptr<Kernel> MakeLess(const OpContext& ctx) {
  return Compare<Alg::binary_lt, Alg::binary_gt>(ctx, [](float a, float b) { return a < b; });
}
std::unique_ptr<Kernel> MakeLessEqual(const OpContext& ctx) {
  return Compare<Alg::binary_le, Alg::binary_ge>(ctx, [](float a, float b) { return a <= b; });
}

// ---------------------------------------------------------------------------------------
// Where: y = condition ? lhs : rhs; the condition is Bool or a number (nonzero selects).
template <typename C>
std::unique_ptr<Kernel> WhereOf(const OpContext& ctx) {
  return Loop<float, float, float, C>(ctx, [](float a, float b, C c) { return c != C(0) ? a : b; });
}

std::unique_ptr<Kernel> MakeWhere(const OpContext& ctx) {
  ctx.requireArity(3, 3, 1);
  for (size_t i = 0; i < 2; ++i)
    if (!ctx.in[i].isF32())
      ctx.refuse(fmt::format("input {} has element type {}, only FP32 is supported", i, ElemName(ctx.in[i].elem)));
  if (!ctx.out[0].isF32()) ctx.refuse("the output must be FP32");
  const auto& c = ctx.in[2];
  if (c.quantized) ctx.refuse("the condition must not be quantized");
  switch (c.elem) {
    case Elem::kBool:
    case Elem::kU8: return WhereOf<uint8_t>(ctx);
    case Elem::kS8: return WhereOf<int8_t>(ctx);
    case Elem::kS16: return WhereOf<int16_t>(ctx);
    case Elem::kU16: return WhereOf<uint16_t>(ctx);
    case Elem::kS32: return WhereOf<int32_t>(ctx);
    case Elem::kU32: return WhereOf<uint32_t>(ctx);
    case Elem::kS64: return WhereOf<int64_t>(ctx);
    case Elem::kU64: return WhereOf<uint64_t>(ctx);
    case Elem::kF32: return WhereOf<float>(ctx);
    case Elem::kF64: return WhereOf<double>(ctx);
    default: ctx.refuse(fmt::format("the condition has element type {}", ElemName(c.elem)));
  }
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

}  // namespace

void RegisterBinaryKernels() {
  RegisterKernel(gorn::AddNode::TypeKeyStatic(), MakeAdd);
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
