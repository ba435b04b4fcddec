// Max and average pooling over 1, 2 or 3 spatial dimensions: oneDNN pooling primitives
// (with dilation for max pooling). Max pooling pads with -inf; average pooling counts the
// pad samples in the divisor or not (count_include_pad), or divides by divisor_override.

#include <fmt/format.h>

#include <limits>

#include "kernels/core.h"
#include "norvik/gorn/ops/pool.h"

namespace norvik::cpurun {

namespace {

using dt = dnnl::memory::data_type;

template <typename X, bool Max>
class PoolKernel : public Kernel {
 public:
  static constexpr int S = static_cast<int>(std::tuple_size_v<std::decay_t<decltype(X::Axes())>>);

  explicit PoolKernel(const OpContext& ctx) {
    ctx.requireArity(1, 1, 1);
    ctx.requireF32();
    const X& n = ctx.node<X>();
    const auto& in = ctx.in[0].dims;
    if (static_cast<int>(in.size()) != S + 2) ctx.refuse(fmt::format("the input needs {} dimensions (N, C, spatial)", S + 2));
    dst_dims_ = {in[0], in[1]};
    int64_t window = 1;
    for (const auto& ax : X::Axes()) {
      const int64_t k = n.*(ax.window), stride = n.*(ax.stride), pb = n.*(ax.pad_begin), pe = n.*(ax.pad_end);
      const int64_t dil = ax.dilation ? n.*(ax.dilation) : 1;
      if (k < 1 || stride < 1 || dil < 1)
        ctx.refuse(fmt::format("window {}, stride {} and dilation {} along {} must be at least 1", k, stride, dil, ax.axis));
      if (pb < 0 || pe < 0) ctx.refuse(fmt::format("negative pads along {} are not supported by the host kernel", ax.axis));
      const int64_t i = in[2 + dst_dims_.size() - 2];
      const int64_t span = i + pb + pe - dil * (k - 1) - 1;
      if (span < 0) ctx.refuse(fmt::format("the window is larger than the padded input along {}", ax.axis));
      dst_dims_.push_back(span / stride + 1);
      kernel_.push_back(k);
      strides_.push_back(stride);
      dilates_.push_back(dil - 1);
      pad_l_.push_back(pb);
      pad_r_.push_back(pe);
      window *= k;
    }
    if (ctx.out[0].dims != dst_dims_)
      ctx.refuse(fmt::format("the output type's shape {} is not the computed {}", fmt::join(ctx.out[0].dims, "x"),
                             fmt::join(dst_dims_, "x")));
    src_dims_ = in;
    if constexpr (Max) {
      alg_ = dnnl::algorithm::pooling_max;
    } else {
      alg_ = n.count_include_pad ? dnnl::algorithm::pooling_avg_include_padding
                                 : dnnl::algorithm::pooling_avg_exclude_padding;
      if (n.divisor_override != 0) {
        // The sum over the window divided by the override: the average over the whole
        // window (every window lies inside the padded input) times window / override.
        alg_ = dnnl::algorithm::pooling_avg_include_padding;
        scale_ = static_cast<float>(window) / static_cast<float>(n.divisor_override);
      }
    }
  }

  void build(int) override {
    // 2x2 max pooling with stride 2 and no padding (the common downsampling step) is a
    // plain loop: oneDNN's row-major max pooling is several times slower.
    halve_ = Max && S == 2 && kernel_ == std::vector<int64_t>{2, 2} && strides_ == std::vector<int64_t>{2, 2} &&
             dilates_ == std::vector<int64_t>{0, 0} && pad_l_ == std::vector<int64_t>{0, 0} &&
             pad_r_ == std::vector<int64_t>{0, 0};
    if (halve_) return;
    auto src_md = PlainDesc(src_dims_, dt::f32);
    auto dst_md = PlainDesc(dst_dims_, dt::f32);
    dnnl::primitive_attr attr;
    if (scale_ != 1.0f) {
      dnnl::post_ops ops;
      ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_linear, scale_, 0.0f);
      attr.set_post_ops(ops);
    }
    dnnl::pooling_v2_forward::primitive_desc pd({dnnl::prop_kind::forward_inference, alg_, src_md, dst_md, strides_,
                                                 kernel_, dilates_, pad_l_, pad_r_},
                                                attr, Engine());
    prim_.set(dnnl::pooling_v2_forward(pd), src_md, dst_md);
  }

  void run(const void* const* in, void* const* out) override {
    if (halve_) return halve(static_cast<const float*>(in[0]), static_cast<float*>(out[0]));
    prim_.run(in[0], out[0]);
  }
  int threadsFor(int configured) const override { return ThreadsForElements(Product(src_dims_), configured); }

 private:
  // Each output row from two input rows; the maximum is taken as oneDNN takes it (the
  // running value is kept only while it is greater, starting from the lowest float).
  void halve(const float* __restrict x, float* __restrict y) const {
    const int64_t planes = dst_dims_[0] * dst_dims_[1], oh = dst_dims_[2], ow = dst_dims_[3];
    const int64_t ih = src_dims_[2], iw = src_dims_[3];
    ParallelFor(planes * oh, [=](int64_t b, int64_t e) {
      for (int64_t r = b; r < e; ++r) {
        const int64_t plane = r / oh, row = r % oh;
        const float* a = x + (plane * ih + 2 * row) * iw;
        const float* c = a + iw;
        float* d = y + r * ow;
        for (int64_t j = 0; j < ow; ++j) {
          float m = std::numeric_limits<float>::lowest();
          m = m > a[2 * j] ? m : a[2 * j];
          m = m > a[2 * j + 1] ? m : a[2 * j + 1];
          m = m > c[2 * j] ? m : c[2 * j];
          m = m > c[2 * j + 1] ? m : c[2 * j + 1];
          d[j] = m;
        }
      }
    }, 64);
  }

  bool halve_ = false;
  std::vector<int64_t> src_dims_, dst_dims_, kernel_, strides_, dilates_, pad_l_, pad_r_;
  dnnl::algorithm alg_ = dnnl::algorithm::pooling_max;
  float scale_ = 1.0f;
  UnaryPrim prim_;
};

template <typename X, bool M>
std::unique_ptr<Kernel> Make(const OpContext& ctx) {
  return std::make_unique<PoolKernel<X, M>>(ctx);
}

}  // namespace

void RegisterPoolKernels() {
  RegisterKernel(gorn::MaxPool1dNode::TypeKeyStatic(), Make<gorn::MaxPool1dNode, true>);
  RegisterKernel(gorn::MaxPool2dNode::TypeKeyStatic(), Make<gorn::MaxPool2dNode, true>);
  RegisterKernel(gorn::MaxPool3dNode::TypeKeyStatic(), Make<gorn::MaxPool3dNode, true>);
  RegisterKernel(gorn::AvgPool1dNode::TypeKeyStatic(), Make<gorn::AvgPool1dNode, false>);
  RegisterKernel(gorn::AvgPool2dNode::TypeKeyStatic(), Make<gorn::AvgPool2dNode, false>);
  RegisterKernel(gorn::AvgPool3dNode::TypeKeyStatic(), Make<gorn::AvgPool3dNode, false>);
}

}  // namespace norvik::cpurun
