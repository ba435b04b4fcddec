// Activations: one input, one output of its shape, element by element.
//
// oneDNN eltwise primitives compute those it has (abs, sqrt, tanh, logistic, elu,
// erf-gelu, swish, log, logsigmoid, mish, hardswish, clip, relu, soft_relu); the
// others are plain loops. PReLU uses oneDNN's prelu primitive (relu for one slope). All take FP32; Neg and Abs
// also FP64, SInt32 and SInt64. ReLU of quantized operands has an integer kernel (ReluFixed).

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "kernels/core.h"
#include "kernels/fixed_point.h"
#include "kernels/loops.h"
#include "norvik/gorn/ops/activation.h"

namespace norvik::cpurun {

namespace {

using Alg = dnnl::algorithm;

// ---------------------------------------------------------------------------------------
class EltwiseKernel : public Kernel {
 public:
  EltwiseKernel(const OpContext& ctx, Alg alg, float alpha, float beta)
      : alg_(alg), alpha_(alpha), beta_(beta), n_(ctx.in[0].numel) {}

  void build(int) override {
    auto md = PlainDesc({n_}, dnnl::memory::data_type::f32);
    dnnl::eltwise_forward::primitive_desc pd(
        {dnnl::prop_kind::forward_inference, alg_, md, alpha_, beta_}, Engine());
    prim_.set(dnnl::eltwise_forward(pd), md, md);
  }
  void run(const void* const* in, void* const* out) override {
    prim_.run(in[0], out[0]);
  }
  int threadsFor(int configured) const override { return ThreadsForElements(n_, configured); }
  size_t eltwise(EltwiseStep steps[2]) const override {
    steps[0] = {alg_, alpha_, beta_};
    return 1;
  }

 private:
  Alg alg_;
  float alpha_, beta_;
  int64_t n_;
  UnaryPrim prim_;
};

// A plain loop over the elements with the function F (a callable object holding the
// operator's coefficients).
template <typename F>
class MapKernel : public Kernel {
 public:
  MapKernel(const OpContext& ctx, F f) : f_(f), n_(ctx.in[0].numel) {}
  void run(const void* const* in, void* const* out) override {
    const float* __restrict x = static_cast<const float*>(in[0]);
    float* __restrict y = static_cast<float*>(out[0]);
    // A local copy of the function: the stores through y cannot change it, so the loop
    // vectorises.
    const F f = f_;
    ParallelFor(n_, [x, y, f](int64_t b, int64_t e) {
      const F g = f;
#pragma omp simd
      for (int64_t i = b; i < e; ++i) y[i] = g(x[i]);
    });
  }
  int threadsFor(int configured) const override { return ThreadsForElements(n_, configured); }

 protected:
  F f_;
  int64_t n_;
};

template <typename F>
std::unique_ptr<Kernel> Map(const OpContext& ctx, F f) {
  return std::make_unique<MapKernel<F>>(ctx, f);
}

// A loop giving what one or two oneDNN eltwise operations give (to float rounding), which
// it names to the kernel before it (that may take them in). Run alone, a loop costs far
// less per call than executing a primitive, which counts on small tensors.
template <typename F>
class EltwiseLoop : public MapKernel<F> {
 public:
  EltwiseLoop(const OpContext& ctx, F f, EltwiseStep first, EltwiseStep second = {})
      : MapKernel<F>(ctx, f), steps_{first, second} {}
  size_t eltwise(EltwiseStep steps[2]) const override {
    steps[0] = steps_[0];
    steps[1] = steps_[1];
    return steps_[1].alg == Alg::undef ? 1 : 2;
  }

 private:
  EltwiseStep steps_[2];
};

void checkUnary(const OpContext& ctx) {
  ctx.requireArity(1, 1, 1);
  ctx.requireF32();
  if (ctx.in[0].numel != ctx.out[0].numel)
    ctx.refuse(fmt::format("output has {} elements, the input {}", ctx.out[0].numel, ctx.in[0].numel));
}

template <Alg A>
std::unique_ptr<Kernel> MakeDnnl(const OpContext& ctx) {
  checkUnary(ctx);
  return std::make_unique<EltwiseKernel>(ctx, A, 0.0f, 0.0f);
}

template <float (*F)(float)>
std::unique_ptr<Kernel> MakeMath(const OpContext& ctx) {
  checkUnary(ctx);
  return Map(ctx, [](float x) { return F(x); });
}

float Acos(float x) { return std::acos(x); }
float Acosh(float x) { return std::acosh(x); }
float Asin(float x) { return std::asin(x); }
float Asinh(float x) { return std::asinh(x); }
float Atan(float x) { return std::atan(x); }
float Atanh(float x) { return std::atanh(x); }
float Cos(float x) { return std::cos(x); }
float Cosh(float x) { return std::cosh(x); }
float Sin(float x) { return std::sin(x); }
float Sinh(float x) { return std::sinh(x); }
float Tan(float x) { return std::tan(x); }
float Softsign(float x) { return x / (1.0f + std::fabs(x)); }
float Tanhshrink(float x) { return x - std::tanh(x); }

// ---------------------------------------------------------------------------------------
// Activations with attributes.

// Neg of FP32 is a loop, Abs of FP32 oneDNN's; of FP64, SInt32 and SInt64 loops (an integer's
// lowest value is its own negation and absolute value).
bool AllF32(const OpContext& ctx) {
  return ctx.in.size() == 1 && ctx.out.size() == 1 && ctx.in[0].isF32() && ctx.out[0].isF32();
}

template <typename F>
std::unique_ptr<Kernel> SignLoop(const OpContext& ctx, F f) {
  ctx.requireArity(1, 1, 1);
  SameNumberType(ctx, 1);
  if (ctx.in[0].dims != ctx.out[0].dims) ctx.refuse("the output's shape must be the input's");
  return ByNumber(ctx, ctx.in[0], "the input", [&](auto t) {
    using T = typename decltype(t)::type;
    return Loop<T, T>(ctx, [f](T x) { return static_cast<T>(f(x)); });
  });
}

std::unique_ptr<Kernel> MakeNeg(const OpContext& ctx) {
  if (!AllF32(ctx)) return SignLoop(ctx, [](auto x) { return Negate(x); });
  checkUnary(ctx);
  // -x + (-0): the sign of a zero flips too, as negation does.
  auto neg = [](float x) { return x * -1.0f + -0.0f; };
  return std::make_unique<EltwiseLoop<decltype(neg)>>(ctx, neg, EltwiseStep{Alg::eltwise_linear, -1.0f, -0.0f});
}

std::unique_ptr<Kernel> MakeAbs(const OpContext& ctx) {
  if (AllF32(ctx)) return MakeDnnl<Alg::eltwise_abs>(ctx);
  return SignLoop(ctx, [](auto x) {
    if constexpr (std::is_floating_point_v<decltype(x)>) return std::fabs(x);
    else return x < 0 ? Negate(x) : x;
  });
}

std::unique_ptr<Kernel> MakeSiLU(const OpContext& ctx) {
  checkUnary(ctx);
  return std::make_unique<EltwiseKernel>(ctx, Alg::eltwise_swish, 1.0f, 0.0f);
}

std::unique_ptr<Kernel> MakeELU(const OpContext& ctx) {
  checkUnary(ctx);
  return std::make_unique<EltwiseKernel>(ctx, Alg::eltwise_elu, ctx.node<gorn::ELUNode>().alpha, 0.0f);
}

// y = min(max(x, lo), hi); with lo > hi every element is hi, as clamping to lo first and
// then to hi gives.
std::unique_ptr<Kernel> clamp(const OpContext& ctx, float lo, float hi) {
  checkUnary(ctx);
  if (std::isnan(lo) || std::isnan(hi) || lo > hi)
    return Map(ctx, [lo, hi](float x) { return std::fmin(std::fmax(x, lo), hi); });
  // clip_v2 keeps x when lo < x <= hi, and gives lo at or below lo: the same values.
  return std::make_unique<EltwiseKernel>(ctx, Alg::eltwise_clip_v2, lo, hi);
}

std::unique_ptr<Kernel> MakeClampScalar(const OpContext& ctx) {
  auto& n = ctx.node<gorn::ClampScalarNode>();
  return clamp(ctx, n.min, n.max);
}

std::unique_ptr<Kernel> MakeHardtanh(const OpContext& ctx) {
  auto& n = ctx.node<gorn::HardtanhNode>();
  return clamp(ctx, n.min_val, n.max_val);
}

std::unique_ptr<Kernel> MakeHardsigmoid(const OpContext& ctx) {
  checkUnary(ctx);
  auto& n = ctx.node<gorn::HardsigmoidNode>();
  const float a = n.alpha, b = n.beta;
  auto f = [a, b](float x) { return std::fmin(std::fmax(a * x + b, 0.0f), 1.0f); };
  // Taken into the operation before it: oneDNN's linear, then its clip to [0, 1].
  return std::make_unique<EltwiseLoop<decltype(f)>>(ctx, f, EltwiseStep{Alg::eltwise_linear, a, b},
                                                    EltwiseStep{Alg::eltwise_clip_v2, 0.0f, 1.0f});
}

// y = log(1 + exp(beta * x)) / beta, and x itself where beta * x > threshold.
std::unique_ptr<Kernel> MakeSoftplus(const OpContext& ctx) {
  checkUnary(ctx);
  auto& n = ctx.node<gorn::SoftplusNode>();
  const float beta = n.beta, threshold = n.threshold;
  // Above 20 log(1 + exp(x)) and x are the same float, so oneDNN's soft_relu computes
  // the default form exactly.
  if (beta == 1.0f && threshold >= 20.0f) return std::make_unique<EltwiseKernel>(ctx, Alg::eltwise_soft_relu, 0.0f, 0.0f);
  return Map(ctx, [beta, threshold](float x) {
    const float bx = beta * x;
    return bx > threshold ? x : std::log1p(std::exp(bx)) / beta;
  });
}

std::unique_ptr<Kernel> MakeHardshrink(const OpContext& ctx) {
  checkUnary(ctx);
  const float l = ctx.node<gorn::HardshrinkNode>().lambda;
  return Map(ctx, [l](float x) { return (x > l || x < -l) ? x : 0.0f; });
}

std::unique_ptr<Kernel> MakeSoftshrink(const OpContext& ctx) {
  checkUnary(ctx);
  const float l = ctx.node<gorn::SoftshrinkNode>().lambda;
  return Map(ctx, [l](float x) { return x > l ? x - l : (x < -l ? x + l : 0.0f); });
}

// ReLU with a slope below the threshold and a ceiling:
//   y = max_value                 where x >= max_value
//   y = x                         where threshold <= x < max_value
//   y = alpha * (x - threshold)   otherwise
// A loop rather than oneDNN's relu, which turns NaN into 0; adding +0 makes a zero result
// +0, as the runtime's reference kernel gives it.
struct ReLUFn {
  float alpha, hi, t;
  // Both branches computed, then selected: the loop vectorises.
  float operator()(float x) const {
    const float below = alpha * (x - t) + 0.0f, from = x + 0.0f;
    const float r = x >= t ? from : below;
    return x >= hi ? hi : r;
  }
};

// Taken into the operation before it, a ReLU without threshold or ceiling is oneDNN's relu
// (with its slope), one with a ceiling and no slope its clip.
class ReLUKernel : public MapKernel<ReLUFn> {
 public:
  using MapKernel::MapKernel;
  size_t eltwise(EltwiseStep steps[2]) const override {
    if (f_.t != 0.0f || std::isnan(f_.hi) || std::isnan(f_.alpha)) return 0;
    if (std::isinf(f_.hi) && f_.hi > 0) {
      steps[0] = {Alg::eltwise_relu, f_.alpha, 0.0f};
      return 1;
    }
    if (f_.alpha != 0.0f || f_.hi < 0) return 0;
    steps[0] = {Alg::eltwise_clip_v2, 0.0f, f_.hi};
    return 1;
  }
};

std::unique_ptr<Kernel> MakeReLU(const OpContext& ctx) {
  checkUnary(ctx);
  auto& n = ctx.node<gorn::ReLUNode>();
  return std::make_unique<ReLUKernel>(ctx, ReLUFn{n.alpha, n.max_value, n.threshold});
}

// ---------------------------------------------------------------------------------------
// PReLU: y = x where x >= 0, alpha * x otherwise. `alpha` holds one coefficient per
// channel (dimension 1 of the input) or one per element; one coefficient is a leaky ReLU.
// The input is viewed with the dimensions after the channel merged ((N, C, rest), or flat
// with one slope per element), which oneDNN's optimised prelu takes at any rank.
class PReLUKernel : public Kernel {
 public:
  PReLUKernel(std::vector<int64_t> dims, std::vector<int64_t> wdims, std::vector<float> weights)
      : dims_(std::move(dims)), wdims_(std::move(wdims)), weights_(std::move(weights)), n_(Product(dims_)) {}
  void build(int) override {
    auto dt = dnnl::memory::data_type::f32;
    auto md = PlainDesc(dims_, dt);
    auto wmd = PlainDesc(wdims_, dt);
    dnnl::prelu_forward::primitive_desc pd({dnnl::prop_kind::forward_inference, md, wmd}, Engine());
    prim_.set(dnnl::prelu_forward(pd), md, md);
    prim_.own(DNNL_ARG_WEIGHTS, dnnl::memory(wmd, Engine(), weights_.data()));
  }
  void run(const void* const* in, void* const* out) override {
    prim_.run(in[0], out[0]);
  }
  int threadsFor(int configured) const override { return ThreadsForElements(n_, configured); }

 private:
  std::vector<int64_t> dims_, wdims_;
  std::vector<float> weights_;
  int64_t n_ = 0;
  UnaryPrim prim_;
};

std::unique_ptr<Kernel> MakePReLU(const OpContext& ctx) {
  checkUnary(ctx);
  gorn::Params alpha = ctx.node<gorn::PReLUNode>().alpha;
  if (!alpha.defined() || !alpha.hasData()) ctx.refuse("alpha holds no data");
  TensorDesc a = Describe(alpha.tensorType());
  if (!a.isF32()) ctx.refuse("alpha must be an FP32 parameter block");
  if (alpha.dataBlock().size < a.bytes) ctx.refuse("alpha holds fewer bytes than its type");
  const float* w = static_cast<const float*>(static_cast<const void*>(alpha.dataBlock().data()));
  std::vector<float> weights(w, w + a.numel);
  const auto& dims = ctx.in[0].dims;
  const int64_t n = ctx.in[0].numel;
  if (a.numel == 1) return std::make_unique<EltwiseKernel>(ctx, Alg::eltwise_relu, weights[0], 0.0f);
  if (a.numel == n) return std::make_unique<PReLUKernel>(std::vector<int64_t>{n}, std::vector<int64_t>{n}, weights);
  if (dims.size() >= 2 && a.numel == dims[1])
    return std::make_unique<PReLUKernel>(std::vector<int64_t>{dims[0], dims[1], Product(dims, 2)},
                                         std::vector<int64_t>{1, dims[1], 1}, weights);
  ctx.refuse(fmt::format("the slope has {} values; 1, one per element or one per channel are supported", a.numel));
}

// ---------------------------------------------------------------------------------------
// The integer kernel (fixed_point.h).

using namespace fixed;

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

template <typename N>
void reg(KernelMaker maker) {
  RegisterKernel(N::TypeKeyStatic(), maker);
}

}  // namespace

void RegisterEltwiseKernels() {
  reg<gorn::AbsNode>(MakeAbs);
  reg<gorn::SqrtNode>(MakeDnnl<Alg::eltwise_sqrt>);
  reg<gorn::TanhNode>(MakeDnnl<Alg::eltwise_tanh>);
  reg<gorn::SigmoidNode>(MakeDnnl<Alg::eltwise_logistic>);
  reg<gorn::GELUNode>(MakeDnnl<Alg::eltwise_gelu_erf>);
  reg<gorn::LogNode>(MakeDnnl<Alg::eltwise_log>);
  reg<gorn::LogSigmoidNode>(MakeDnnl<Alg::eltwise_logsigmoid>);
  reg<gorn::MishNode>(MakeDnnl<Alg::eltwise_mish>);
  reg<gorn::HardswishNode>(MakeDnnl<Alg::eltwise_hardswish>);
  reg<gorn::NegNode>(MakeNeg);
  reg<gorn::SiLUNode>(MakeSiLU);
  reg<gorn::ELUNode>(MakeELU);
  reg<gorn::ACosNode>(MakeMath<Acos>);
  reg<gorn::ACoshNode>(MakeMath<Acosh>);
  reg<gorn::ASinNode>(MakeMath<Asin>);
  reg<gorn::ASinhNode>(MakeMath<Asinh>);
  reg<gorn::ATanNode>(MakeMath<Atan>);
  reg<gorn::ATanhNode>(MakeMath<Atanh>);
  reg<gorn::CosNode>(MakeMath<Cos>);
  reg<gorn::CoshNode>(MakeMath<Cosh>);
  reg<gorn::SinNode>(MakeMath<Sin>);
  reg<gorn::SinhNode>(MakeMath<Sinh>);
  reg<gorn::TanNode>(MakeMath<Tan>);
  reg<gorn::SoftsignNode>(MakeMath<Softsign>);
  reg<gorn::TanhshrinkNode>(MakeMath<Tanhshrink>);
  reg<gorn::ClampScalarNode>(MakeClampScalar);
  reg<gorn::HardtanhNode>(MakeHardtanh);
  reg<gorn::HardsigmoidNode>(MakeHardsigmoid);
  reg<gorn::SoftplusNode>(MakeSoftplus);
  reg<gorn::HardshrinkNode>(MakeHardshrink);
  reg<gorn::SoftshrinkNode>(MakeSoftshrink);
  RegisterKernel(gorn::ReLUNode::TypeKeyStatic(), MakeReLU, ReluFixed::Try);
  reg<gorn::PReLUNode>(MakePReLU);
}

}  // namespace norvik::cpurun
