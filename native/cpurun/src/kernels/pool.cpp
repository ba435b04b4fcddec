// Max and average pooling over 1, 2 or 3 spatial dimensions: oneDNN pooling primitives
// where oneDNN has an optimised kernel for the shape, a plain loop otherwise (dilated max
// pooling, for one). Max pooling pads with -inf; average pooling counts the
// pad samples in the divisor or not (count_include_pad), or divides by divisor_override.
// Pooling of quantized operands has an integer kernel (PoolFixed).

#include <fmt/format.h>

#include <limits>

#include "kernels/core.h"
#include "kernels/fixed_point.h"
#include "kernels/permute.h"
#include "norvik/gorn/ops/pool.h"

namespace norvik::cpurun {

namespace {

using dt = dnnl::memory::data_type;

// Pooling geometry along one spatial dimension; the loop pools three (D, H, W), the
// missing leading ones of unit size.
struct Axis {
  int64_t in = 1, out = 1, k = 1, stride = 1, dil = 1, pad = 0;
  // The input index of tap t of output o; outside [0, in) it is padding.
  int64_t at(int64_t o, int64_t t) const { return o * stride - pad + t * dil; }
};

// The maximum as oneDNN takes it (the running value is kept only while it is greater),
// or the sum.
template <bool Max>
float Fold(float acc, float v) {
  if constexpr (Max) return acc > v ? acc : v;
  else return acc + v;
}

// One output row along W from the `n` input rows under its window (the maximum, or the
// sum): the outputs [lo, hi), whose taps all lie inside the input, in blocks held in
// registers (each tap of each row one vector step), the last block moved back to end at
// hi (an output computed twice comes out the same); the others one by one. `Unit`: the
// stride along W is 1.
template <bool Max, bool Unit>
NORVIK_SIMD_CLONES void PoolRow(const float* const* rows, size_t n, const Axis& w, int64_t lo, int64_t hi,
                                float* __restrict y) {
  constexpr float kInit = Max ? std::numeric_limits<float>::lowest() : 0.0f;
  constexpr int64_t kBlock = 16;
  const int64_t step = Unit ? 1 : w.stride;
  int64_t o = 0;
  auto single = [&](int64_t end) {
    for (; o < end; ++o) {
      float acc = kInit;
      for (size_t r = 0; r < n; ++r)
        for (int64_t t = 0; t < w.k; ++t) {
          const int64_t i = w.at(o, t);
          if (i >= 0 && i < w.in) acc = Fold<Max>(acc, rows[r][i]);
        }
      y[o] = acc;
    }
  };
  single(lo);
  if (hi - lo >= kBlock) {
    for (int64_t next = lo; next < hi; next = o + kBlock) {
      o = std::min(next, hi - kBlock);
      float acc[kBlock];
#pragma omp simd
      for (int64_t k = 0; k < kBlock; ++k) acc[k] = kInit;
      for (size_t r = 0; r < n; ++r)
        for (int64_t t = 0; t < w.k; ++t) {
          const float* __restrict xs = rows[r] + w.at(o, t);
#pragma omp simd
          for (int64_t k = 0; k < kBlock; ++k) acc[k] = Fold<Max>(acc[k], xs[k * step]);
        }
#pragma omp simd
      for (int64_t k = 0; k < kBlock; ++k) y[o + k] = acc[k];
    }
    o = hi;
  }
  single(w.out);
}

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

  // In the convolutions' activation format on both sides, where oneDNN has an optimised
  // kernel for it (found when the kernel is first built).
  dnnl::memory::desc layout(bool output, size_t i) const override {
    if (!own_ok_ || i != 0) return {};
    return ActivationFormat(output ? dst_dims_ : src_dims_);
  }
  void useLayout(bool output, size_t, bool use) override { sides_.use(output, use); }

  void build(int) override {
    if (sides_.any()) return buildOwn();
    if (S > 1 && !probed_) {
      probed_ = true;
      const auto src_b = ActivationFormat(src_dims_);
      try {
        own_ok_ = !src_b.is_zero() && !GenericImpl(primitiveDesc(src_b, ActivationFormat(dst_dims_), postOps()));
      } catch (const dnnl::error&) {
        own_ok_ = false;  // no primitive for the format: row-major only
      }
    }
    // 2x2 max pooling with stride 2 and no padding (the common downsampling step) is a
    // plain loop: oneDNN's row-major max pooling is several times slower.
    halve_ = Max && S == 2 && kernel_ == std::vector<int64_t>{2, 2} && strides_ == std::vector<int64_t>{2, 2} &&
             dilates_ == std::vector<int64_t>{0, 0} && pad_l_ == std::vector<int64_t>{0, 0} &&
             pad_r_ == std::vector<int64_t>{0, 0};
    loop_ = halve_;
    if (loop_) return;
    auto src_md = PlainDesc(View(src_dims_, 1), dt::f32);
    auto dst_md = PlainDesc(View(dst_dims_, 1), dt::f32);
    auto pd = primitiveDesc(src_md, dst_md, postOps());
    // Where oneDNN has only a generic C++ implementation for the shape (dilation, some
    // layouts), the plain loop below is faster.
    loop_ = GenericImpl(pd);
    if (loop_) return prepareLoop();
    prim_.set(dnnl::pooling_v2_forward(pd), src_md, dst_md);
  }

  // The primitive on the activation format; a side the plan keeps row-major is reordered in
  // the thread's scratch memory.
  void buildOwn() {
    halve_ = loop_ = false;
    const auto src_b = ActivationFormat(src_dims_), dst_b = ActivationFormat(dst_dims_);
    prim_.set(dnnl::pooling_v2_forward(primitiveDesc(src_b, dst_b, postOps())), src_b, dst_b);
    sides_.init(src_b, dst_b);
  }

  void run(const void* const* in, void* const* out) override {
    const float* x = static_cast<const float*>(in[0]);
    float* y = static_cast<float*>(out[0]);
    if (halve_) return halve(x, y);
    if (loop_) return pool(x, y);
    if (!sides_.any()) return prim_.run(x, y);
    sides_.run(prim_, x, y);
  }
  int threadsFor(int configured) const override { return ThreadsForElements(Product(src_dims_), configured); }

 private:
  // The scale of a divisor override as a post-op.
  dnnl::primitive_attr postOps() const {
    dnnl::primitive_attr attr;
    if (scale_ != 1.0f) {
      dnnl::post_ops ops;
      ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_linear, scale_, 0.0f);
      attr.set_post_ops(ops);
    }
    return attr;
  }
  // The pooling over src_md into dst_md.
  dnnl::pooling_v2_forward::primitive_desc primitiveDesc(const dnnl::memory::desc& src_md,
                                                         const dnnl::memory::desc& dst_md,
                                                         const dnnl::primitive_attr& attr) const {
    return dnnl::pooling_v2_forward::primitive_desc(
        {dnnl::prop_kind::forward_inference, alg_, src_md, dst_md, View(strides_, 1), View(kernel_, 1),
         View(dilates_, 0), View(pad_l_, 0), View(pad_r_, 0)},
        attr, Engine());
  }
  // One spatial dimension is pooled as two with a unit height (`unit`), which oneDNN's
  // optimised kernels take.
  static std::vector<int64_t> View(std::vector<int64_t> v, int64_t unit) {
    if (S == 1) v.insert(v.end() - 1, unit);
    return v;
  }

  void prepareLoop() {
    for (int i = 0; i < S; ++i)
      ax_[3 - S + i] = {src_dims_[2 + i], dst_dims_[2 + i], kernel_[i], strides_[i], dilates_[i] + 1, pad_l_[i]};
    const Axis& w = ax_[2];
    // Along W: the outputs [inner_lo_, inner_hi_) whose every tap lies inside the input,
    // and per output the number of taps that do.
    inner_lo_ = 0;
    inner_hi_ = w.out;
    valid_w_.assign(w.out, 0);
    for (int64_t t = 0; t < w.k; ++t) {
      const int64_t off = w.at(0, t);
      const int64_t lo = std::min(w.out, off >= 0 ? 0 : (-off + w.stride - 1) / w.stride);
      const int64_t hi = std::max(lo, std::min(w.out, w.in - 1 - off < 0 ? 0 : (w.in - 1 - off) / w.stride + 1));
      inner_lo_ = std::max(inner_lo_, lo);
      inner_hi_ = std::min(inner_hi_, hi);
      for (int64_t o = lo; o < hi; ++o) ++valid_w_[o];
    }
    inner_hi_ = std::max(inner_lo_, inner_hi_);
    if constexpr (!Max) {
      // Including the pads, every window lies inside the padded input: the divisor is the
      // window (or the override, folded into scale_).
      exclude_ = alg_ == dnnl::algorithm::pooling_avg_exclude_padding;
      divisor_ = static_cast<float>(ax_[0].k * ax_[1].k * w.k) / scale_;
    }
  }

  // Each output row (n, c, d, h) from the input rows under its window.
  void pool(const float* x, float* y) const {
    const Axis &ad = ax_[0], &ah = ax_[1], &aw = ax_[2];
    const int64_t rows = dst_dims_[0] * dst_dims_[1] * ad.out * ah.out;
    const int64_t grain = std::max<int64_t>(1, 4096 / std::max<int64_t>(1, aw.out * ad.k * ah.k * aw.k));
    ParallelFor(rows, [&](int64_t b, int64_t e) {
      std::vector<const float*> in_rows;
      in_rows.reserve(ad.k * ah.k);
      for (int64_t r = b; r < e; ++r) {
        const int64_t oh = r % ah.out, od = r / ah.out % ad.out, plane = r / (ah.out * ad.out);
        in_rows.clear();
        for (int64_t td = 0; td < ad.k; ++td) {
          const int64_t id = ad.at(od, td);
          if (id < 0 || id >= ad.in) continue;
          for (int64_t th = 0; th < ah.k; ++th) {
            const int64_t ih = ah.at(oh, th);
            if (ih >= 0 && ih < ah.in) in_rows.push_back(x + ((plane * ad.in + id) * ah.in + ih) * aw.in);
          }
        }
        float* yr = y + r * aw.out;
        if (aw.stride == 1) PoolRow<Max, true>(in_rows.data(), in_rows.size(), aw, inner_lo_, inner_hi_, yr);
        else PoolRow<Max, false>(in_rows.data(), in_rows.size(), aw, inner_lo_, inner_hi_, yr);
        if constexpr (!Max) {
          const int64_t taps = static_cast<int64_t>(in_rows.size());
          for (int64_t k = 0; k < aw.out; ++k) yr[k] /= exclude_ ? static_cast<float>(taps * valid_w_[k]) : divisor_;
        }
      }
    }, grain);
  }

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

  bool halve_ = false, loop_ = false, exclude_ = false;
  // Whether the activation format has an optimised primitive (probed by the first build);
  // which sides the plan keeps in it.
  bool probed_ = false, own_ok_ = false;
  ActivationSides sides_;
  std::vector<int64_t> src_dims_, dst_dims_, kernel_, strides_, dilates_, pad_l_, pad_r_;
  dnnl::algorithm alg_ = dnnl::algorithm::pooling_max;
  float scale_ = 1.0f, divisor_ = 1.0f;
  Axis ax_[3];
  int64_t inner_lo_ = 0, inner_hi_ = 0;
  std::vector<int64_t> valid_w_;
  UnaryPrim prim_;
};

// ---------------------------------------------------------------------------------------
// The integer kernel (fixed_point.h).

using namespace fixed;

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

template <typename X, bool M>
std::unique_ptr<Kernel> Make(const OpContext& ctx) {
  return std::make_unique<PoolKernel<X, M>>(ctx);
}

// The FP32 kernel of a pooling node class and its integer kernel.
template <typename X, bool M>
void RegisterWithFixed() {
  RegisterKernel(X::TypeKeyStatic(), Make<X, M>, PoolFixed<X, M>::Try);
}

}  // namespace

void RegisterPoolKernels() {
  RegisterWithFixed<gorn::MaxPool1dNode, true>();
  RegisterWithFixed<gorn::MaxPool2dNode, true>();
  RegisterWithFixed<gorn::MaxPool3dNode, true>();
  RegisterWithFixed<gorn::AvgPool1dNode, false>();
  RegisterWithFixed<gorn::AvgPool2dNode, false>();
  RegisterWithFixed<gorn::AvgPool3dNode, false>();
}

}  // namespace norvik::cpurun
