// Reductions: Sum, Mean, Max and Min of FP32 are oneDNN reduction primitives, of FP64,
// SInt32 and SInt64 loops; Argmax and Argmin are loops over any of them (oneDNN has no
// index reduction).

#include <fmt/format.h>

#include <cmath>

#include "kernels/core.h"
#include "kernels/loops.h"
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

class ReductionKernel : public Kernel {
 public:
  ReductionKernel(dnnl::algorithm alg, std::vector<int64_t> src, std::vector<int64_t> dst)
      : alg_(alg), src_dims_(std::move(src)), dst_dims_(std::move(dst)) {}
  void build(int) override {
    auto smd = PlainDesc(src_dims_, dt::f32);
    auto dmd = PlainDesc(dst_dims_, dt::f32);
    dnnl::reduction::primitive_desc pd({alg_, smd, dmd, 0.0f, 0.0f}, Engine());
    prim_.set(dnnl::reduction(pd), smd, dmd);
  }
  void run(const void* const* in, void* const* out) override {
    prim_.run(in[0], out[0]);
  }
  int threadsFor(int configured) const override { return ThreadsForElements(Product(src_dims_), configured); }

 private:
  dnnl::algorithm alg_;
  std::vector<int64_t> src_dims_, dst_dims_;
  UnaryPrim prim_;
};

// The reductions as loops, for the element types oneDNN does not reduce: each output
// element folds its input elements in order. Integer sums wrap around, an integer mean
// rounds towards zero, and NaN wins a float maximum or minimum.
enum class Fold { kSum, kMean, kMax, kMin };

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
  std::vector<int64_t> dst = ReducedShape(in, r, true);
  if (in.empty()) in = dst = {1};
  return std::make_unique<ReductionKernel>(alg, in, dst);
}

template <typename N, Fold K>
std::unique_ptr<Kernel> MakeListReduction(const OpContext& ctx, dnnl::algorithm alg) {
  auto& n = ctx.node<N>();
  return Reduction<K>(ctx, alg, n.dim.vec(), n.keepdim);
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
