// Reductions: Sum, Mean, Max and Min of FP32 are oneDNN reduction primitives, of FP64,
// SInt32 and SInt64 loops; Argmax and Argmin are loops over any of them (oneDNN has no
// index reduction).

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "kernels/core.h"
#include "kernels/loops.h"
#include "kernels/permute.h"
#include "norvik/gorn/ops/reduce.h"

namespace norvik::cpurun {

namespace {

using dt = dnnl::memory::data_type;

// The reduced dimensions (true per dimension) of a list; an empty list reduces all.
std::vector<bool> Reduced(const OpContext& ctx, const std::vector<int64_t>& dims, int rank) {
  std::vector<bool> r(rank, dims.empty());
  for (int64_t d : dims) {
    int k = ctx.normAxis(d, rank, "dim");
    if (r[k] && !dims.empty()) ctx.refuse(fmt::format("dim lists dimension {} twice", k));
    r[k] = true;
  }
  return r;
}

// The output shape: reduced dimensions become 1 (keepdim) or disappear.
std::vector<int64_t> ReducedShape(const std::vector<int64_t>& in, const std::vector<bool>& r, bool keep) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < in.size(); ++i)
    if (!r[i]) out.push_back(in[i]);
    else if (keep) out.push_back(1);
  return out;
}

enum class Fold { kSum, kMean, kMax, kMin };

// y[j] = the fold over k < r of x[k * b + j], for j < n (FP32; NaN wins a maximum or
// minimum): the input rows are folded in order into the output, a vector step each.
template <Fold K>
NORVIK_SIMD_CLONES void FoldRows(const float* __restrict x, float* __restrict y, int64_t r, int64_t b, int64_t n) {
  std::copy(x, x + n, y);
  for (int64_t k = 1; k < r; ++k) {
    const float* __restrict xr = x + k * b;
#pragma omp simd
    for (int64_t j = 0; j < n; ++j) {
      const float v = xr[j], acc = y[j];
      if constexpr (K == Fold::kMax) y[j] = v > acc || v != v ? v : acc;
      else if constexpr (K == Fold::kMin) y[j] = v < acc || v != v ? v : acc;
      else y[j] = acc + v;
    }
  }
  if constexpr (K == Fold::kMean) {
    const float count = static_cast<float>(r);
#pragma omp simd
    for (int64_t j = 0; j < n; ++j) y[j] /= count;
  }
}

// A reduction of one run of adjacent dimensions followed by kept ones: the input viewed as
// (outer, reduced, inner) with inner > 1, which oneDNN has only reference code for. The
// output is split into (outer, inner block) pieces, each folded from its input rows.
template <Fold K>
class FoldMiddleKernel : public Kernel {
 public:
  FoldMiddleKernel(int64_t outer, int64_t reduced, int64_t inner) : outer_(outer), reduced_(reduced), inner_(inner) {}
  void run(const void* const* in, void* const* out) override {
    const float* x = static_cast<const float*>(in[0]);
    float* y = static_cast<float*>(out[0]);
    constexpr int64_t kBlock = 512;
    const int64_t blocks = (inner_ + kBlock - 1) / kBlock;
    ParallelFor(outer_ * blocks, [&](int64_t b, int64_t e) {
      for (int64_t p = b; p < e; ++p) {
        const int64_t o = p / blocks, j = p % blocks * kBlock;
        FoldRows<K>(x + o * reduced_ * inner_ + j, y + o * inner_ + j, reduced_, inner_, std::min(kBlock, inner_ - j));
      }
    }, std::max<int64_t>(1, 16384 / (kBlock * reduced_)));
  }
  int threadsFor(int configured) const override { return ThreadsForElements(outer_ * reduced_ * inner_, configured); }

 private:
  int64_t outer_, reduced_, inner_;
};

// oneDNN's optimised reduction takes the trailing dimensions; reducing others, the input
// is first moved (a jit reorder) so that the reduced dimensions come last, the kept ones
// keeping their order (which is the output's).
class ReductionKernel : public Kernel {
 public:
  ReductionKernel(dnnl::algorithm alg, std::vector<int64_t> src, std::vector<int64_t> dst)
      : alg_(alg), src_dims_(std::move(src)), dst_dims_(std::move(dst)) {}
  void build(int) override {
    auto smd = PlainDesc(src_dims_, dt::f32);
    auto dmd = PlainDesc(dst_dims_, dt::f32);
    dnnl::reduction::primitive_desc pd({alg_, smd, dmd, 0.0f, 0.0f}, Engine());
    moved_ = false;
    if (Product(src_dims_) > 0 && GenericImpl(pd)) {
      std::vector<int> kept, reduced;
      for (size_t d = 0; d < src_dims_.size(); ++d) (src_dims_[d] == dst_dims_[d] ? kept : reduced).push_back(d);
      kept.insert(kept.end(), reduced.begin(), reduced.end());
      auto msmd = PlainDesc(MovedDims::Moved(src_dims_, kept), dt::f32);
      auto mdmd = PlainDesc(MovedDims::Moved(dst_dims_, kept), dt::f32);
      dnnl::reduction::primitive_desc mpd({alg_, msmd, mdmd, 0.0f, 0.0f}, Engine());
      if (!GenericImpl(mpd)) {
        dims_moved_.build(src_dims_, kept, false);
        moved_ = true;
        return prim_.set(dnnl::reduction(mpd), msmd, mdmd);
      }
    }
    prim_.set(dnnl::reduction(pd), smd, dmd);
  }
  void run(const void* const* in, void* const* out) override {
    if (!moved_) return prim_.run(in[0], out[0]);
    dims_moved_.in(in[0]);
    prim_.run(dims_moved_.scratch(), out[0]);
  }
  int threadsFor(int configured) const override { return ThreadsForElements(Product(src_dims_), configured); }

 private:
  dnnl::algorithm alg_;
  std::vector<int64_t> src_dims_, dst_dims_;
  bool moved_ = false;
  MovedDims dims_moved_;
  UnaryPrim prim_;
};

// The mean over all spatial dimensions of an FP32 (N, C, spatial...) tensor of 2 or 3
// spatial dimensions, as exporters write a global average pooling: oneDNN's average
// pooling over the whole plane, many times faster than its reduction here, and in the
// convolutions' activation format where oneDNN has an optimised kernel for it (the output
// only with the reduced dimensions kept). A side the plan keeps row-major is reordered in
// the thread's scratch memory.
class SpatialMeanKernel : public Kernel {
 public:
  SpatialMeanKernel(std::vector<int64_t> src, bool keep) : src_dims_(std::move(src)), keep_(keep) {
    dst_dims_.assign(src_dims_.size(), 1);
    dst_dims_[0] = src_dims_[0];
    dst_dims_[1] = src_dims_[1];
  }
  dnnl::memory::desc layout(bool output, size_t i) const override {
    if (!own_ok_ || i != 0 || (output && !keep_)) return {};
    return ActivationFormat(output ? dst_dims_ : src_dims_);
  }
  void useLayout(bool output, size_t, bool use) override { sides_.use(output, use); }
  void build(int) override {
    const auto src_act = ActivationFormat(src_dims_), dst_act = ActivationFormat(dst_dims_);
    if (!probed_) {
      probed_ = true;
      try {
        own_ok_ = !src_act.is_zero() && !GenericImpl(primitiveDesc(src_act, dst_act));
      } catch (const dnnl::error&) {
        own_ok_ = false;  // no primitive for the format: row-major only
      }
    }
    const bool act = sides_.any();
    const auto src_md = act ? src_act : PlainDesc(src_dims_, dt::f32);
    const auto dst_md = act ? dst_act : PlainDesc(dst_dims_, dt::f32);
    prim_.set(dnnl::pooling_v2_forward(primitiveDesc(src_md, dst_md)), src_md, dst_md);
    if (act) sides_.init(src_md, dst_md);
  }
  void run(const void* const* in, void* const* out) override {
    if (sides_.any()) return sides_.run(prim_, in[0], out[0]);
    prim_.run(in[0], out[0]);
  }
  int threadsFor(int configured) const override { return ThreadsForElements(Product(src_dims_), configured); }

 private:
  dnnl::pooling_v2_forward::primitive_desc primitiveDesc(const dnnl::memory::desc& src_md,
                                                         const dnnl::memory::desc& dst_md) const {
    const std::vector<int64_t> window(src_dims_.begin() + 2, src_dims_.end()), ones(window.size(), 1),
        zeros(window.size(), 0);
    return dnnl::pooling_v2_forward::primitive_desc({dnnl::prop_kind::forward_inference,
                                                     dnnl::algorithm::pooling_avg_exclude_padding, src_md, dst_md,
                                                     ones, window, zeros, zeros, zeros},
                                                    Engine());
  }

  std::vector<int64_t> src_dims_, dst_dims_;
  bool keep_;
  bool probed_ = false, own_ok_ = false;
  UnaryPrim prim_;
  ActivationSides sides_;
};

// The reductions as loops, for the element types oneDNN does not reduce: each output
// element folds its input elements in order. Integer sums wrap around, an integer mean
// rounds towards zero, and NaN wins a float maximum or minimum.

template <typename T, Fold K>
class ReductionLoop : public Kernel {
 public:
  ReductionLoop(const std::vector<int64_t>& in, const std::vector<bool>& reduced) {
    const auto strides = Strides(in);
    for (size_t i = 0; i < in.size(); ++i) {
      (reduced[i] ? red_dims_ : kept_dims_).push_back(in[i]);
      (reduced[i] ? red_strides_ : kept_strides_).push_back(strides[i]);
    }
    count_ = Product(red_dims_);
    outputs_ = Product(kept_dims_);
  }
  void run(const void* const* in, void* const* out) override {
    const T* x = static_cast<const T*>(in[0]);
    T* y = static_cast<T*>(out[0]);
    const size_t nr = red_dims_.size();
    ParallelFor(outputs_, [&](int64_t b, int64_t e) {
      std::vector<int64_t> idx(nr);
      for (int64_t o = b; o < e; ++o) {
        int64_t off = 0, rest = o;
        for (size_t d = kept_dims_.size(); d-- > 0;) {
          off += rest % kept_dims_[d] * kept_strides_[d];
          rest /= kept_dims_[d];
        }
        std::fill(idx.begin(), idx.end(), 0);
        T acc = K == Fold::kMax || K == Fold::kMin ? x[off] : T(0);
        for (int64_t k = 0; k < count_; ++k) {
          const T v = x[off];
          if constexpr (K == Fold::kMax) acc = (v > acc || IsNan(v)) && !IsNan(acc) ? v : acc;
          else if constexpr (K == Fold::kMin) acc = (v < acc || IsNan(v)) && !IsNan(acc) ? v : acc;
          else acc = Plus(acc, v);
          for (size_t d = nr; d-- > 0;) {
            off += red_strides_[d];
            if (++idx[d] < red_dims_[d]) break;
            off -= red_strides_[d] * red_dims_[d];
            idx[d] = 0;
          }
        }
        if constexpr (K == Fold::kMean && std::is_integral_v<T>) acc = static_cast<T>(static_cast<int64_t>(acc) / count_);
        else if constexpr (K == Fold::kMean) acc /= static_cast<T>(count_);
        y[o] = acc;
      }
    }, std::max<int64_t>(1, 16384 / std::max<int64_t>(count_, 1)));
  }
  int threadsFor(int configured) const override { return ThreadsForElements(outputs_ * count_, configured); }

 private:
  std::vector<int64_t> kept_dims_, kept_strides_, red_dims_, red_strides_;
  int64_t count_ = 1, outputs_ = 1;
};

template <Fold K>
std::unique_ptr<Kernel> Reduction(const OpContext& ctx, dnnl::algorithm alg, const std::vector<int64_t>& list,
                                  bool keep) {
  ctx.requireArity(1, 1, 1);
  const Elem e = SameNumberType(ctx, 1);
  auto in = ctx.in[0].dims;
  const int rank = static_cast<int>(in.size());
  std::vector<bool> r = Reduced(ctx, list, rank);
  if (ctx.out[0].dims != ReducedShape(in, r, keep))
    ctx.refuse(fmt::format("the output type's shape ({}) is not the reduced shape", fmt::join(ctx.out[0].dims, ", ")));
  for (int i = 0; i < rank; ++i)
    if (r[i] && in[i] == 0) ctx.refuse(fmt::format("dimension {} to reduce is empty", i));
  if (e != Elem::kF32)
    return ByNumber(ctx, ctx.in[0], "the input", [&](auto t) -> std::unique_ptr<Kernel> {
      return std::make_unique<ReductionLoop<typename decltype(t)::type, K>>(in, r);
    });
  if (K == Fold::kMean && (rank == 4 || rank == 5) && ctx.in[0].numel > 0 && !r[0] && !r[1] &&
      std::all_of(r.begin() + 2, r.end(), [](bool b) { return b; }))
    return std::make_unique<SpatialMeanKernel>(in, keep);
  std::vector<int64_t> dst = ReducedShape(in, r, true);
  if (in.empty()) in = dst = {1};
  // One run of reduced dimensions [first, last) with kept ones after it.
  const int first = static_cast<int>(std::find(r.begin(), r.end(), true) - r.begin());
  int last = first;
  while (last < rank && r[last]) ++last;
  if (first < rank && std::find(r.begin() + last, r.end(), true) == r.end() && Product(in, last) > 1 &&
      ctx.in[0].numel > 0)
    return std::make_unique<FoldMiddleKernel<K>>(Product(in, 0, first), Product(in, first, last), Product(in, last));
  return std::make_unique<ReductionKernel>(alg, in, dst);
}

template <typename N, Fold K>
std::unique_ptr<Kernel> MakeListReduction(const OpContext& ctx, dnnl::algorithm alg) {
  auto& n = ctx.node<N>();
  return Reduction<K>(ctx, alg, arrayToVector(n.dim), n.keepdim);
}

template <typename N>
std::vector<int64_t> OneDim(const N& n) {
  if (!n.dim.has_value() || !n.dim.value().defined()) return {};
  return {n.dim.value().value()};
}

std::unique_ptr<Kernel> MakeSum(const OpContext& ctx) {
  return MakeListReduction<gorn::SumNode, Fold::kSum>(ctx, dnnl::algorithm::reduction_sum);
}
std::unique_ptr<Kernel> MakeMean(const OpContext& ctx) {
  return MakeListReduction<gorn::MeanNode, Fold::kMean>(ctx, dnnl::algorithm::reduction_mean);
}
std::unique_ptr<Kernel> MakeMax(const OpContext& ctx) {
  auto& n = ctx.node<gorn::MaxNode>();
  return Reduction<Fold::kMax>(ctx, dnnl::algorithm::reduction_max, OneDim(n), n.keepdim);
}
std::unique_ptr<Kernel> MakeMin(const OpContext& ctx) {
  auto& n = ctx.node<gorn::MinNode>();
  return Reduction<Fold::kMin>(ctx, dnnl::algorithm::reduction_min, OneDim(n), n.keepdim);
}

// ---------------------------------------------------------------------------------------
// Argmax / Argmin: the index (SInt64) of the first largest / smallest value along one
// dimension, or in the flattened input. NaN counts as larger (smaller) than everything.
template <typename T, bool Largest>
class ArgKernel : public Kernel {
 public:
  ArgKernel(int64_t outer, int64_t len, int64_t inner) : outer_(outer), len_(len), inner_(inner) {}
  void run(const void* const* in, void* const* out) override {
    const T* x = static_cast<const T*>(in[0]);
    int64_t* y = static_cast<int64_t*>(out[0]);
    ParallelFor(outer_ * inner_, [&](int64_t b, int64_t e) {
      for (int64_t p = b; p < e; ++p) {
        const int64_t o = p / inner_, i = p % inner_;
        const T* row = x + o * len_ * inner_ + i;
        int64_t best = 0;
        T v = row[0];
        for (int64_t k = 1; k < len_ && !IsNan(v); ++k) {
          const T c = row[k * inner_];
          if (IsNan(c) || (Largest ? c > v : c < v)) {
            v = c;
            best = k;
          }
        }
        y[p] = best;
      }
    }, 256);
  }

 private:
  int64_t outer_, len_, inner_;
};

template <typename N, bool Largest>
std::unique_ptr<Kernel> MakeArg(const OpContext& ctx) {
  ctx.requireArity(1, 1, 1);
  if (ctx.out[0].elem != Elem::kS64 || ctx.out[0].quantized) ctx.refuse("the output must be SInt64");
  auto& n = ctx.node<N>();
  const auto& in = ctx.in[0].dims;
  const int rank = static_cast<int>(in.size());
  std::vector<int64_t> list = OneDim(n);
  std::vector<bool> r = Reduced(ctx, list, rank);
  if (ctx.out[0].dims != ReducedShape(in, r, n.keepdim))
    ctx.refuse(fmt::format("the output type's shape ({}) is not the reduced shape", fmt::join(ctx.out[0].dims, ", ")));
  if (ctx.in[0].numel == 0) ctx.refuse("the input is empty");
  int64_t outer = 1, len = ctx.in[0].numel, inner = 1;
  if (!list.empty()) {
    const int d = ctx.normAxis(list[0], rank, "dim");
    outer = Product(in, 0, d), len = in[d], inner = Product(in, d + 1);
  }
  return ByNumber(ctx, ctx.in[0], "the input", [&](auto t) -> std::unique_ptr<Kernel> {
    return std::make_unique<ArgKernel<typename decltype(t)::type, Largest>>(outer, len, inner);
  });
}

}  // namespace

void RegisterReduceKernels() {
  RegisterKernel(gorn::SumNode::TypeKeyStatic(), MakeSum);
  RegisterKernel(gorn::MeanNode::TypeKeyStatic(), MakeMean);
  RegisterKernel(gorn::MaxNode::TypeKeyStatic(), MakeMax);
  RegisterKernel(gorn::MinNode::TypeKeyStatic(), MakeMin);
  RegisterKernel(gorn::ArgmaxNode::TypeKeyStatic(), MakeArg<gorn::ArgmaxNode, true>);
  RegisterKernel(gorn::ArgminNode::TypeKeyStatic(), MakeArg<gorn::ArgminNode, false>);
}

}  // namespace norvik::cpurun
