// Normalisations and the softmax family.
//
// BatchNorm (folded factors, y = x * variance[c] + mean[c]) is a oneDNN binary multiply
// with a fused add; InstanceNorm is a plain loop over the rows n * C + c of the input
// viewed as (N * C, spatial), each normalised by its own statistics; LayerNorm over
// trailing dimensions is oneDNN layer normalisation; Softmax and LogSoftmax are oneDNN
// softmax. LayerNorm over other dimensions and Normalize are plain loops over offset
// tables.

#include <fmt/format.h>

#include <cmath>
#include <numeric>

#include "kernels/core.h"
#include "kernels/permute.h"
#include "norvik/gorn/ops/normalization.h"

namespace norvik::cpurun {

namespace {

using dt = dnnl::memory::data_type;

// The FP32 data of a parameter attribute, which must hold `count` elements.
std::vector<float> ParamsData(const OpContext& ctx, const gorn::Params& p, const char* name, int64_t count) {
  if (!p.defined() || !p.hasData()) ctx.refuse(fmt::format("{} holds no data", name));
  TensorDesc d = Describe(p.tensorType());
  if (!d.isF32()) ctx.refuse(fmt::format("{} must be an FP32 parameter block", name));
  if (d.numel != count) ctx.refuse(fmt::format("{} has {} elements; expected {}", name, d.numel, count));
  if (p.dataBlock().size < d.bytes) ctx.refuse(fmt::format("{} holds fewer bytes than its type", name));
  const float* f = reinterpret_cast<const float*>(p.dataBlock().data());
  return std::vector<float>(f, f + count);
}

void checkSame(const OpContext& ctx) {
  ctx.requireArity(1, 1, 1);
  ctx.requireF32();
  if (ctx.in[0].dims != ctx.out[0].dims) ctx.refuse("the output's shape must be the input's");
}

// ---------------------------------------------------------------------------------------
// BatchNorm: y = x * variance[c] + mean[c], c the index along dimension 1.
template <typename N>
class BatchNormKernel : public Kernel {
 public:
  explicit BatchNormKernel(const OpContext& ctx) : dims_(ctx.in[0].dims) {
    checkSame(ctx);
    if (dims_.size() < 2) ctx.refuse("the input needs at least 2 dimensions (N, C, ...)");
    auto& n = ctx.node<N>();
    scale_ = ParamsData(ctx, n.variance, "variance", dims_[1]);
    shift_ = ParamsData(ctx, n.mean, "mean", dims_[1]);
  }
  // The convolutions' activation format on either side.
  dnnl::memory::desc layout(bool, size_t i) const override { return i == 0 ? ActivationFormat(dims_) : dnnl::memory::desc(); }
  void useLayout(bool output, size_t, bool use) override { sides_.use(output, use); }
  void build(int) override {
    auto md = sides_.any() ? ActivationFormat(dims_) : PlainDesc(dims_, dt::f32);
    std::vector<int64_t> cdims(dims_.size(), 1);
    cdims[1] = dims_[1];
    auto cmd = PlainDesc(cdims, dt::f32);
    dnnl::post_ops ops;
    ops.append_binary(dnnl::algorithm::binary_add, cmd);
    posts_.appendTo(ops);
    dnnl::primitive_attr attr;
    attr.set_post_ops(ops);
    dnnl::binary::primitive_desc pd({dnnl::algorithm::binary_mul, md, cmd, md}, attr, Engine());
    prim_.set(dnnl::binary(pd), md, md, DNNL_ARG_SRC_0);
    prim_.own(DNNL_ARG_SRC_1, dnnl::memory(cmd, Engine(), scale_.data()));
    prim_.own(DNNL_ARG_ATTR_MULTIPLE_POST_OP(0) | DNNL_ARG_SRC_1, dnnl::memory(cmd, Engine(), shift_.data()));
    if (sides_.any()) sides_.init(md, md);
  }
  void run(const void* const* in, void* const* out) override {
    if (sides_.any()) return sides_.run(prim_, in[0], out[0]);
    prim_.run(in[0], out[0]);
  }
  int threadsFor(int configured) const override { return ThreadsForElements(Product(dims_), configured); }
  bool channelAffine(std::vector<float>* scale, std::vector<float>* shift) const override {
    if (!posts_.empty()) return false;
    *scale = scale_;
    *shift = shift_;
    return true;
  }
  // Per-channel affine steps after it fold into its factors while no activation follows
  // yet; activations become eltwise post-ops.
  bool absorb(const OpContext& next, const Kernel& k, size_t chained, size_t) override {
    if (next.out.size() != 1 || !next.out[0].isF32() || next.out[0].dims != dims_) return false;
    return posts_.take(next, k, chained, dims_, true, &scale_, &shift_);
  }

 private:
  std::vector<int64_t> dims_;
  std::vector<float> scale_, shift_;
  PostOps posts_;
  UnaryPrim prim_;
  ActivationSides sides_;
};

// ---------------------------------------------------------------------------------------
// y = (x - mean) * gamma / sqrt(variance + eps) + beta over one row of m > 0 floats, with
// the row's own mean and variance (about the mean). The sums are vector reductions in
// float over blocks, added up in double so that long rows keep their precision.
NORVIK_SIMD_CLONES void NormalizeRow(const float* __restrict x, float* __restrict y, int64_t m, float eps,
                                     float gamma, float beta) {
  constexpr int64_t kBlock = 2048;
  double sum = 0, sq = 0;
  for (int64_t b = 0; b < m; b += kBlock) {
    const int64_t e = std::min(m, b + kBlock);
    float s = 0;
#pragma omp simd reduction(+ : s)
    for (int64_t i = b; i < e; ++i) s += x[i];
    sum += s;
  }
  const float mean = static_cast<float>(sum / m);
  for (int64_t b = 0; b < m; b += kBlock) {
    const int64_t e = std::min(m, b + kBlock);
    float s = 0;
#pragma omp simd reduction(+ : s)
    for (int64_t i = b; i < e; ++i) s += (x[i] - mean) * (x[i] - mean);
    sq += s;
  }
  const float scale = gamma * static_cast<float>(1.0 / std::sqrt(sq / m + eps));
#pragma omp simd
  for (int64_t i = 0; i < m; ++i) y[i] = (x[i] - mean) * scale + beta;
}

// InstanceNorm over `S` spatial dimensions; the sample dimension may be absent. Each row
// n * C + c of the input viewed as (N * C, spatial) is normalised by its own mean and
// variance: a loop per row (the mean, the variance about it, then the affine map), which
// vectorises; oneDNN has only its reference batch normalisation for this plain layout.
template <typename N, int S>
class InstanceNormKernel : public Kernel {
 public:
  explicit InstanceNormKernel(const OpContext& ctx) {
    checkSame(ctx);
    const auto& d = ctx.in[0].dims;
    if (static_cast<int>(d.size()) != S + 1 && static_cast<int>(d.size()) != S + 2)
      ctx.refuse(fmt::format("the input needs {} or {} dimensions, it has {}", S + 1, S + 2, d.size()));
    const int c_axis = static_cast<int>(d.size()) - S - 1;
    const int64_t n = c_axis == 1 ? d[0] : 1;
    c_ = d[c_axis];
    rows_ = n * c_;
    inner_ = Product(d, c_axis + 1);
    auto& node = ctx.node<N>();
    eps_ = node.eps;
    if (!(eps_ >= 0.0f)) ctx.refuse(fmt::format("eps {} is negative or NaN; the host kernel needs eps >= 0", eps_));
    gamma_.assign(c_, 1.0f);
    beta_.assign(c_, 0.0f);
    if (node.gamma.has_value()) gamma_ = ParamsData(ctx, node.gamma.value(), "gamma", c_);
    if (node.beta.has_value()) beta_ = ParamsData(ctx, node.beta.value(), "beta", c_);
  }
  void run(const void* const* in, void* const* out) override {
    const float* x = static_cast<const float*>(in[0]);
    float* y = static_cast<float*>(out[0]);
    const int64_t m = inner_;
    if (m == 0) return;
    ParallelFor(rows_, [&](int64_t b, int64_t e) {
      for (int64_t r = b; r < e; ++r) NormalizeRow(x + r * m, y + r * m, m, eps_, gamma_[r % c_], beta_[r % c_]);
    }, std::max<int64_t>(1, 8192 / m));
  }
  int threadsFor(int configured) const override { return ThreadsForElements(rows_ * inner_, configured); }

 private:
  int64_t c_ = 0, rows_ = 0, inner_ = 0;
  float eps_ = 0;
  std::vector<float> gamma_, beta_;
};

// ---------------------------------------------------------------------------------------
// Offsets of the positions of a tensor split into the listed dimensions ("inner") and the
// others ("outer"): element (o, r) is at outer[o] + inner[r]. Inner positions run in
// row-major order over the listed dimensions in increasing order.
struct Split {
  std::vector<int64_t> outer, inner;

  // Calls f(x + base, y + base) for each outer position `base`, spread over the threads: f
  // reads and writes the inner ones.
  template <typename F>
  void forEachOuter(const void* x, void* y, F&& f) const {
    ParallelFor(static_cast<int64_t>(outer.size()), [&](int64_t b, int64_t e) {
      for (int64_t o = b; o < e; ++o) f(static_cast<const float*>(x) + outer[o], static_cast<float*>(y) + outer[o]);
    }, 64);
  }
};

Split SplitOffsets(const std::vector<int64_t>& dims, const std::vector<bool>& listed) {
  auto strides = Strides(dims);
  Split s;
  s.outer = {0};
  s.inner = {0};
  for (size_t d = 0; d < dims.size(); ++d) {
    auto& list = listed[d] ? s.inner : s.outer;
    std::vector<int64_t> next;
    next.reserve(list.size() * dims[d]);
    for (int64_t base : list)
      for (int64_t i = 0; i < dims[d]; ++i) next.push_back(base + i * strides[d]);
    list.swap(next);
  }
  return s;
}

std::vector<bool> ListedAxes(const OpContext& ctx, const gorn::Array<int64_t>& axes, int rank) {
  if (axes.empty()) ctx.refuse("axis lists no dimension");
  std::vector<bool> listed(rank, false);
  for (int64_t a : axes) {
    int k = ctx.normAxis(a, rank, "axis");
    if (listed[k]) ctx.refuse(fmt::format("axis lists dimension {} twice", k));
    listed[k] = true;
  }
  return listed;
}

// Layer normalisation over listed dimensions that are not all trailing: plain loops.
class LayerNormLoops : public Kernel {
 public:
  LayerNormLoops(Split split, float eps, std::vector<float> gamma, std::vector<float> beta)
      : s_(std::move(split)), eps_(eps), gamma_(std::move(gamma)), beta_(std::move(beta)) {}
  void run(const void* const* in, void* const* out) override {
    const int64_t m = static_cast<int64_t>(s_.inner.size());
    const int64_t* at = s_.inner.data();
    s_.forEachOuter(in[0], out[0], [&](const float* x, float* y) {
      double sum = 0;
      for (int64_t r = 0; r < m; ++r) sum += x[at[r]];
      const double mean = sum / m;
      double sq = 0;
      for (int64_t r = 0; r < m; ++r) {
        const double v = x[at[r]] - mean;
        sq += v * v;
      }
      const float inv = static_cast<float>(1.0 / std::sqrt(sq / m + eps_));
      for (int64_t r = 0; r < m; ++r)
        y[at[r]] = (x[at[r]] - static_cast<float>(mean)) * inv * (gamma_.empty() ? 1.0f : gamma_[r]) +
                   (beta_.empty() ? 0.0f : beta_[r]);
    });
  }

 private:
  Split s_;
  float eps_;
  std::vector<float> gamma_, beta_;
};

class LayerNormKernel : public Kernel {
 public:
  LayerNormKernel(int64_t outer, int64_t inner, float eps, std::vector<float> gamma, std::vector<float> beta)
      : outer_(outer), inner_(inner), eps_(eps), gamma_(std::move(gamma)), beta_(std::move(beta)),
        mean_(outer), var_(outer) {}
  void build(int) override {
    auto md = PlainDesc({outer_, inner_}, dt::f32);
    auto smd = PlainDesc({outer_}, dt::f32);
    auto wmd = PlainDesc({inner_}, dt::f32);
    auto flags = dnnl::normalization_flags::none;
    if (!gamma_.empty()) flags |= dnnl::normalization_flags::use_scale;
    if (!beta_.empty()) flags |= dnnl::normalization_flags::use_shift;
    dnnl::layer_normalization_forward::primitive_desc pd(
        {dnnl::prop_kind::forward_inference, md, smd, eps_, flags}, Engine());
    prim_.set(dnnl::layer_normalization_forward(pd), md, md);
    if (!gamma_.empty()) prim_.own(DNNL_ARG_SCALE, dnnl::memory(wmd, Engine(), gamma_.data()));
    if (!beta_.empty()) prim_.own(DNNL_ARG_SHIFT, dnnl::memory(wmd, Engine(), beta_.data()));
    prim_.own(DNNL_ARG_MEAN, dnnl::memory(smd, Engine(), mean_.data()));
    prim_.own(DNNL_ARG_VARIANCE, dnnl::memory(smd, Engine(), var_.data()));
  }
  void run(const void* const* in, void* const* out) override {
    prim_.run(in[0], out[0]);
  }
  int threadsFor(int configured) const override { return ThreadsForElements(outer_ * inner_, configured); }

 private:
  int64_t outer_, inner_;
  float eps_;
  std::vector<float> gamma_, beta_, mean_, var_;
  UnaryPrim prim_;
};

std::unique_ptr<Kernel> MakeLayerNorm(const OpContext& ctx) {
  checkSame(ctx);
  auto& node = ctx.node<gorn::LayerNormNode>();
  const auto& dims = ctx.in[0].dims;
  const int rank = static_cast<int>(dims.size());
  std::vector<bool> listed = ListedAxes(ctx, node.axis, rank);
  int64_t inner = 1;
  for (int d = 0; d < rank; ++d)
    if (listed[d]) inner *= dims[d];
  const float eps = node.eps;
  if (!(eps >= 0.0f)) ctx.refuse(fmt::format("eps {} is negative or NaN; the host kernel needs eps >= 0", eps));
  std::vector<float> gamma, beta;
  if (node.gamma.has_value()) gamma = ParamsData(ctx, node.gamma.value(), "gamma", inner);
  if (node.beta.has_value()) beta = ParamsData(ctx, node.beta.value(), "beta", inner);
  int first = rank;
  while (first > 0 && listed[first - 1]) --first;
  bool trailing = true;
  for (int d = 0; d < first; ++d) trailing = trailing && !listed[d];
  if (trailing && inner > 0)
    return std::make_unique<LayerNormKernel>(Product(dims, 0, first), inner, eps, std::move(gamma), std::move(beta));
  return std::make_unique<LayerNormLoops>(SplitOffsets(dims, listed), eps, std::move(gamma), std::move(beta));
}

// ---------------------------------------------------------------------------------------
// Softmax and LogSoftmax along one dimension. oneDNN's optimised softmax takes the last
// dimension; along another one the input is moved so that it is last (a jit reorder),
// normalised in place and moved back, where oneDNN would run its reference code.
class SoftmaxKernel : public Kernel {
 public:
  SoftmaxKernel(const OpContext& ctx, int64_t axis, dnnl::algorithm alg) : dims_(ctx.in[0].dims), alg_(alg) {
    checkSame(ctx);
    if (dims_.empty()) dims_ = {1};
    axis_ = ctx.normAxis(axis, static_cast<int>(dims_.size()), "axis");
  }
  void build(int) override {
    auto md = PlainDesc(dims_, dt::f32);
    dnnl::softmax_v2_forward::primitive_desc pd({dnnl::prop_kind::forward_inference, alg_, md, md, axis_}, Engine());
    moved_ = false;
    const int last = static_cast<int>(dims_.size()) - 1;
    if (axis_ != last && Product(dims_) > 0 && GenericImpl(pd)) {
      std::vector<int> perm;
      for (int d = 0; d <= last; ++d)
        if (d != axis_) perm.push_back(d);
      perm.push_back(axis_);
      auto mmd = PlainDesc(MovedDims::Moved(dims_, perm), dt::f32);
      dnnl::softmax_v2_forward::primitive_desc mpd({dnnl::prop_kind::forward_inference, alg_, mmd, mmd, last},
                                                   Engine());
      if (!GenericImpl(mpd)) {
        dims_moved_.build(dims_, perm, true);
        moved_ = true;
        return prim_.set(dnnl::softmax_v2_forward(mpd), mmd, mmd);
      }
    }
    prim_.set(dnnl::softmax_v2_forward(pd), md, md);
  }
  void run(const void* const* in, void* const* out) override {
    if (!moved_) return prim_.run(in[0], out[0]);
    dims_moved_.in(in[0]);
    prim_.run(dims_moved_.scratch(), dims_moved_.scratch());
    dims_moved_.out(out[0]);
  }
  int threadsFor(int configured) const override { return ThreadsForElements(Product(dims_), configured); }

 private:
  std::vector<int64_t> dims_;
  dnnl::algorithm alg_;
  int axis_ = 0;
  bool moved_ = false;
  MovedDims dims_moved_;
  UnaryPrim prim_;
};

// ---------------------------------------------------------------------------------------
// Normalize: y = x / max(norm, eps), norm the p-norm over the listed dimensions.
class NormalizeKernel : public Kernel {
 public:
  NormalizeKernel(Split split, float p, float eps) : s_(std::move(split)), p_(p), eps_(eps) {}
  void run(const void* const* in, void* const* out) override {
    const int64_t m = static_cast<int64_t>(s_.inner.size());
    const int64_t* at = s_.inner.data();
    s_.forEachOuter(in[0], out[0], [&](const float* x, float* y) {
      double sum = 0;
      if (p_ == 2.0f) {
        for (int64_t r = 0; r < m; ++r) {
          const double v = x[at[r]];
          sum += v * v;
        }
        sum = std::sqrt(sum);
      } else if (p_ == 1.0f) {
        for (int64_t r = 0; r < m; ++r) sum += std::fabs(x[at[r]]);
      } else {
        for (int64_t r = 0; r < m; ++r) sum += std::pow(std::fabs(static_cast<double>(x[at[r]])), p_);
        sum = std::pow(sum, 1.0 / p_);
      }
      const float d = std::fmax(static_cast<float>(sum), eps_);
      for (int64_t r = 0; r < m; ++r) y[at[r]] = x[at[r]] / d;
    });
  }

 private:
  Split s_;
  float p_, eps_;
};

std::unique_ptr<Kernel> MakeNormalize(const OpContext& ctx) {
  checkSame(ctx);
  auto& node = ctx.node<gorn::NormalizeNode>();
  const auto& dims = ctx.in[0].dims;
  std::vector<bool> listed = ListedAxes(ctx, node.axis, static_cast<int>(dims.size()));
  return std::make_unique<NormalizeKernel>(SplitOffsets(dims, listed), node.p, node.eps);
}

template <typename N>
std::unique_ptr<Kernel> MakeBatchNorm(const OpContext& ctx) {
  return std::make_unique<BatchNormKernel<N>>(ctx);
}
template <typename N, int S>
std::unique_ptr<Kernel> MakeInstanceNorm(const OpContext& ctx) {
  return std::make_unique<InstanceNormKernel<N, S>>(ctx);
}
std::unique_ptr<Kernel> MakeSoftmax(const OpContext& ctx) {
  return std::make_unique<SoftmaxKernel>(ctx, ctx.node<gorn::SoftmaxNode>().axis, dnnl::algorithm::softmax_accurate);
}
std::unique_ptr<Kernel> MakeLogSoftmax(const OpContext& ctx) {
  return std::make_unique<SoftmaxKernel>(ctx, ctx.node<gorn::LogSoftmaxNode>().axis, dnnl::algorithm::softmax_log);
}

}  // namespace

void RegisterNormKernels() {
  RegisterKernel(gorn::BatchNorm1dNode::TypeKeyStatic(), MakeBatchNorm<gorn::BatchNorm1dNode>);
  RegisterKernel(gorn::BatchNorm2dNode::TypeKeyStatic(), MakeBatchNorm<gorn::BatchNorm2dNode>);
  RegisterKernel(gorn::BatchNorm3dNode::TypeKeyStatic(), MakeBatchNorm<gorn::BatchNorm3dNode>);
  RegisterKernel(gorn::InstanceNorm1dNode::TypeKeyStatic(), MakeInstanceNorm<gorn::InstanceNorm1dNode, 1>);
  RegisterKernel(gorn::InstanceNorm2dNode::TypeKeyStatic(), MakeInstanceNorm<gorn::InstanceNorm2dNode, 2>);
  RegisterKernel(gorn::InstanceNorm3dNode::TypeKeyStatic(), MakeInstanceNorm<gorn::InstanceNorm3dNode, 3>);
  RegisterKernel(gorn::LayerNormNode::TypeKeyStatic(), MakeLayerNorm);
  RegisterKernel(gorn::SoftmaxNode::TypeKeyStatic(), MakeSoftmax);
  RegisterKernel(gorn::LogSoftmaxNode::TypeKeyStatic(), MakeLogSoftmax);
  RegisterKernel(gorn::NormalizeNode::TypeKeyStatic(), MakeNormalize);
}

}  // namespace norvik::cpurun
