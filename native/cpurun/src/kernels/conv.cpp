// Convolutions and transposed convolutions over 1, 2 or 3 spatial dimensions, with groups,
// strides, dilations and per-side pads: oneDNN convolution and deconvolution primitives.
//
// The primitives pick their own (blocked) formats; inputs and outputs are reordered from
// and to the tensors' row-major layout, and weights held in a parameter block are packed
// once when the kernel is built. Pads that are not plain zeros (another padding mode, or
// negative pads, which crop) are applied to the input first by the pad kernel.

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "kernels/core.h"
#include "kernels/gather.h"
#include "kernels/permute.h"
#include "norvik/gorn/ops/conv.h"

namespace norvik::cpurun {

namespace {

using dt = dnnl::memory::data_type;
using tag = dnnl::memory::format_tag;

template <typename X, bool Transposed>
class ConvKernel : public Kernel {
 public:
  static constexpr int S = static_cast<int>(std::tuple_size_v<std::decay_t<decltype(X::Axes())>>);

  explicit ConvKernel(const OpContext& ctx) {
    ctx.requireArity(2, 3, 1);
    ctx.requireF32();
    const X& n = ctx.node<X>();
    const auto& in = ctx.in[0].dims;
    const auto& w = ctx.in[1].dims;
    const auto& out = ctx.out[0].dims;
    if (static_cast<int>(in.size()) != S + 2) ctx.refuse(fmt::format("the input needs {} dimensions (N, C, spatial)", S + 2));
    if (static_cast<int>(w.size()) != S + 2) ctx.refuse(fmt::format("the weights need {} dimensions", S + 2));
    groups_ = n.groups;
    if (groups_ < 1) ctx.refuse(fmt::format("groups {} is below 1", groups_));
    const int64_t c_in = in[1];
    int64_t c_out;
    if (c_in % groups_) ctx.refuse(fmt::format("{} input channels do not split into {} groups", c_in, groups_));
    if (!Transposed) {
      c_out = w[0];
      if (w[1] * groups_ != c_in)
        ctx.refuse(fmt::format("weights of shape {} do not fit {} input channels in {} groups", fmt::join(w, "x"), c_in,
                               groups_));
    } else {
      c_out = w[1] * groups_;
      if (w[0] != c_in)
        ctx.refuse(fmt::format("weights of shape {} do not fit {} input channels", fmt::join(w, "x"), c_in));
    }
    if (c_out % groups_) ctx.refuse(fmt::format("{} output channels do not split into {} groups", c_out, groups_));
    has_bias_ = ctx.in.size() == 3;
    if (has_bias_ && (ctx.in[2].dims.size() != 1 || ctx.in[2].dims[0] != c_out))
      ctx.refuse(fmt::format("the bias needs {} elements in one dimension", c_out));

    std::vector<int64_t> pre_before(S + 2, 0), pre_after(S + 2, 0);
    bool prepad = false;
    const bool zeros = [&] {
      if constexpr (!Transposed) return n.padding_mode == gorn::PaddingMode::ZEROS;
      return true;
    }();
    std::copy(in.begin(), in.end(), src_dims_.begin());
    dst_dims_[0] = in[0];
    dst_dims_[1] = c_out;
    int a = 0;
    for (const auto& ax : X::Axes()) {
      const int64_t stride = n.*(ax.stride), pb = n.*(ax.pad_begin), pe = n.*(ax.pad_end);
      const int64_t dil = ax.dilation ? n.*(ax.dilation) : 1;
      const int64_t opad = ax.output_pad ? n.*(ax.output_pad) : 0;
      if (stride < 1 || dil < 1)
        ctx.refuse(fmt::format("stride {} and dilation {} along {} must be at least 1", stride, dil, ax.axis));
      const int64_t k = w[2 + a];
      k_[a] = k;
      strides_[a] = stride;
      dilates_[a] = dil - 1;
      int64_t expect;
      if (!Transposed) {
        if (!zeros || pb < 0 || pe < 0) {
          prepad = true;
          pre_before[2 + a] = pb;
          pre_after[2 + a] = pe;
          src_dims_[2 + a] = in[2 + a] + pb + pe;
          pad_l_[a] = pad_r_[a] = 0;
        } else {
          pad_l_[a] = pb;
          pad_r_[a] = pe;
        }
        const int64_t span = src_dims_[2 + a] + pad_l_[a] + pad_r_[a] - dil * (k - 1) - 1;
        expect = span < 0 ? 0 : span / stride + 1;
      } else {
        if (pb < 0 || pe < 0 || opad < 0)
          ctx.refuse(fmt::format("negative pads along {} are not supported by the host kernel", ax.axis));
        pad_l_[a] = pb;
        pad_r_[a] = pe - opad;
        expect = (in[2 + a] - 1) * stride - pb - pe + dil * (k - 1) + opad + 1;
      }
      if (expect < 1) ctx.refuse(fmt::format("the output would be empty along {}", ax.axis));
      dst_dims_[2 + a] = expect;
      ++a;
    }
    if (out != Vec(dst_dims_))
      ctx.refuse(fmt::format("the output type's shape {} is not the computed {}", fmt::join(out, "x"),
                             fmt::join(dst_dims_, "x")));
    if (prepad) {
      ctx.requireAddressable(Vec(src_dims_), "the padded input");
      std::string why;
      PadMode mode = PadMode::kConstant;
      if constexpr (!Transposed) {
        switch (n.padding_mode) {
          case gorn::PaddingMode::REFLECT: mode = PadMode::kReflect; break;
          case gorn::PaddingMode::REPLICATE: mode = PadMode::kReplicate; break;
          case gorn::PaddingMode::CIRCULAR: mode = PadMode::kCircular; break;
          default: mode = PadMode::kConstant; break;
        }
      }
      std::vector<std::vector<int64_t>> maps;
      if (!PadMaps(in, pre_before, pre_after, mode, &maps, &why)) ctx.refuse(why);
      pad_ = std::make_unique<Prepad>();
      pad_->gather.init(in, std::move(maps), 4);
      pad_->padded.resize(Product(Vec(src_dims_)));
    }
    if (ctx.params[1].defined()) w_const_ = ctx.params[1];
    if (has_bias_ && ctx.params[2].defined()) b_const_ = ctx.params[2];
  }

  // A per-channel affine step folds into the weights and bias while no activation follows
  // yet; activations become eltwise post-ops, an Add of a computed tensor of the output's
  // shape a sum.
  bool absorb(const OpContext& next, const Kernel& k, size_t chained, size_t extra) override {
    if constexpr (Transposed) return false;
    const std::vector<int64_t> dst_dims = Vec(dst_dims_);
    if (next.out.size() != 1 || !next.out[0].isF32() || next.out[0].dims != dst_dims) return false;
    const bool fold = w_const_.defined() && (!has_bias_ || b_const_.defined());
    std::vector<float> scale, shift;
    if (taken_) scale.swap(taken_->fold_scale), shift.swap(taken_->fold_shift);
    const bool took = posts_.take(next, k, chained, dst_dims, fold, &scale, &shift);
    if (!scale.empty() || taken_) {
      taken().fold_scale.swap(scale);
      taken_->fold_shift.swap(shift);
    }
    if (took) return true;
    // y = conv + other: the other addend is written where the convolution accumulates.
    if (UnitAdd(next) && next.in.size() == 2 && chained < 2 && !sumInput() && !next.params[1 - chained].defined() &&
        next.in[1 - chained].isF32() && next.in[1 - chained].dims == dst_dims) {
      posts_.addSum();
      taken().sum_input = extra;
      return true;
    }
    return false;
  }

  // The input (unless padded first), the output and the addend of a sum in the formats the
  // primitive chose.
  dnnl::memory::desc layout(bool output, size_t i) const override {
    if (output) return i == 0 && dst_fmt_.needed ? prim_.chosen(dnnl_query_dst_md) : dnnl::memory::desc();
    if (i == 0 && !pad_ && src_fmt_.needed) return prim_.chosen(dnnl_query_src_md);
    if (sumInput() && i == *sumInput() && dst_fmt_.needed) return prim_.chosen(dnnl_query_dst_md);
    return {};
  }
  void useLayout(bool output, size_t i, bool use) override {
    if (output) own_dst_ = use;
    else if (i == 0) own_src_ = use;
    else own_sum_ = use;
  }

  void build(int) override {
    auto any = [](const std::vector<int64_t>& d) { return dnnl::memory::desc(d, dt::f32, tag::any); };
    auto dims = [](const std::array<int64_t, S>& a) { return Vec(a); };
    const std::vector<int64_t> src_dims = Vec(src_dims_), dst_dims = Vec(dst_dims_);
    std::vector<int64_t> w_dims, w_strides;
    weights(&w_dims, &w_strides);
    // Once the plan keeps a tensor in the chosen format, both sides keep the formats chosen
    // when the primitive is made again: oneDNN left to pick one side to go with the other
    // may fall back to its reference code (a grouped 1x1 convolution on channels last).
    const bool kept = own_src_ || own_dst_;
    const auto src_any = kept ? prim_.chosen(dnnl_query_src_md) : any(src_dims),
               dst_any = kept ? prim_.chosen(dnnl_query_dst_md) : any(dst_dims);
    const bool folded = taken_ && !taken_->fold_scale.empty();
    if (folded) has_bias_ = true;
    auto bias_md = has_bias_ ? PlainDesc({dst_dims_[1]}, dt::f32) : dnnl::memory::desc();
    // Convolutions of one description share their primitive (a chain of equal layers).
    std::string key = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", Transposed, fmt::join(src_dims_, ","),
                                  fmt::join(w_dims, ","), fmt::join(dst_dims_, ","), fmt::join(strides_, ","),
                                  fmt::join(dilates_, ","), fmt::join(pad_l_, ","), fmt::join(pad_r_, ","),
                                  has_bias_, kept ? LayoutKey(src_any) : "", kept ? LayoutKey(dst_any) : "",
                                  omp_get_max_threads(), posts_.key());
    prim_ = Prim(SharedPrimitive(key, [&] {
      dnnl::primitive_attr attr;
      if (!posts_.empty()) {
        dnnl::post_ops post;
        posts_.appendTo(post);
        attr.set_post_ops(post);
      }
      // The scratchpad is the caller's, so that the primitive may run on several threads at once.
      attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
      auto prop = dnnl::prop_kind::forward_inference;
      if constexpr (!Transposed) {
        auto desc = [&](const dnnl::memory::desc& src, const dnnl::memory::desc& dst) {
          return dnnl::convolution_forward::primitive_desc({prop, dnnl::algorithm::convolution_direct, src, any(w_dims),
                                                            bias_md, dst, dims(strides_), dims(dilates_), dims(pad_l_),
                                                            dims(pad_r_)},
                                                           attr, Engine());
        };
        auto pd = desc(src_any, dst_any);
        // A convolution that picks another format than the others (grouped ones pick
        // channel blocks) runs on theirs where oneDNN has an optimised kernel for it, so
        // that the values between them need no reorders.
        const dnnl::memory::desc act_src = ActivationFormat(src_dims), act_dst = ActivationFormat(dst_dims);
        if (!own_src_ && !own_dst_ && !act_dst.is_zero() && pd.dst_desc() != act_dst) {
          try {
            auto on_act = desc(act_src, act_dst);
            if (!GenericImpl(on_act)) pd = on_act;
          } catch (const dnnl::error&) {
            // no primitive on that format: the one it picked
          }
        }
        return dnnl::primitive(dnnl::convolution_forward(pd));
      } else
        return dnnl::primitive(dnnl::deconvolution_forward(dnnl::deconvolution_forward::primitive_desc(
            {prop, dnnl::algorithm::deconvolution_direct, src_any, any(w_dims), bias_md, dst_any, dims(strides_),
             dims(dilates_), dims(pad_l_), dims(pad_r_)},
            attr, Engine())));
    }));
    const dnnl::memory::desc src_md = prim_.chosen(dnnl_query_src_md), w_md = prim_.chosen(dnnl_query_weights_md),
                             dst_md = prim_.chosen(dnnl_query_dst_md),
                             scratch_md = prim_.chosen(dnnl_query_scratchpad_md);
    scratch_bytes_ = scratch_md.get_size();
    scratch_ = scratch_bytes_ ? &prim_.bind(DNNL_ARG_SCRATCHPAD, scratch_md) : nullptr;
    b_ = nullptr;
    dst_bytes_ = dst_md.get_size();
    src_fmt_.init(own_src_ ? src_md : PlainDesc(src_dims, dt::f32), src_md, true, 0);
    dst_fmt_.init(own_dst_ ? dst_md : PlainDesc(dst_dims, dt::f32), dst_md, false, 1);
    // Weights of a parameter block are packed once into memory of the kernel's own, unless
    // the packed format pads them to more than twice their bytes (a few channels in blocks
    // of 8 or 16): those are packed by each run into the thread's scratch memory instead.
    const uint64_t plain_bytes = static_cast<uint64_t>(Product(w_dims)) * sizeof(float);
    w_per_run_ = w_const_.defined() && w_md.get_size() > 2 * plain_bytes;
    // Weights an earlier build packed stay while the primitive takes them in the same format
    // (a build for other layouts or another thread count): neither folded nor packed again,
    // so that a rebuild allocates and frees no copy of them.
    const bool repack = !(w_packed_ && w_fmt_.needed && w_fmt_.memory().get_desc() == w_md);
    if (repack) w_fmt_.init(StridedDesc(w_dims, dt::f32, w_strides), w_md, true, w_per_run_ ? 3 : -1);
    if (src_fmt_.needed) prim_.own(DNNL_ARG_SRC, src_fmt_.memory());
    else src_ = &prim_.bind(DNNL_ARG_SRC, src_md);
    if (dst_fmt_.needed) prim_.own(DNNL_ARG_DST, dst_fmt_.memory());
    else dst_ = &prim_.bind(DNNL_ARG_DST, dst_md);
    if (w_fmt_.needed) prim_.own(DNNL_ARG_WEIGHTS, w_fmt_.memory());
    else w_ = &prim_.bind(DNNL_ARG_WEIGHTS, w_md);
    // A row-major addend where the primitive accumulates in a format of its own (its
    // buffer, or the output kept in that format) is converted on the way in.
    if (taken_) {
      Taken& t = *taken_;
      t.sum_src = t.sum_to = nullptr;
      if (t.sum_input && !own_sum_ && dst_md != PlainDesc(dst_dims, dt::f32)) {
        auto pd = dnnl::reorder::primitive_desc(Engine(), PlainDesc(dst_dims, dt::f32), Engine(), dst_md);
        t.sum_fmt = Prim(dnnl::reorder(pd));
        t.sum_src = &t.sum_fmt.bind(DNNL_ARG_FROM, PlainDesc(dst_dims, dt::f32));
        if (dst_fmt_.needed) t.sum_fmt.own(DNNL_ARG_TO, dst_fmt_.memory());
        else t.sum_to = &t.sum_fmt.bind(DNNL_ARG_TO, dst_md);
      }
    }
    if (folded) {
      // Folded weights (w * scale per output channel) and bias (b * scale + shift).
      Taken& t = *taken_;
      const float* w = reinterpret_cast<const float*>(w_const_.dataBlock().data());
      const size_t c = t.fold_scale.size(), per = static_cast<size_t>(Product(w_dims)) / c;
      if (repack) {
        t.w_folded.resize(c * per);
        for (size_t o = 0; o < c; ++o)
          for (size_t i = 0; i < per; ++i) t.w_folded[o * per + i] = w[o * per + i] * t.fold_scale[o];
      }
      const float* b = b_const_.defined() ? reinterpret_cast<const float*>(b_const_.dataBlock().data()) : nullptr;
      t.b_folded.resize(c);
      for (size_t o = 0; o < c; ++o) t.b_folded[o] = (b ? b[o] * t.fold_scale[o] : 0.0f) + t.fold_shift[o];
      prim_.own(DNNL_ARG_BIAS, dnnl::memory(bias_md, Engine(), t.b_folded.data()));
    } else if (has_bias_) {
      b_ = &prim_.bind(DNNL_ARG_BIAS, bias_md);
    }
    if (!repack) return;
    w_packed_ = false;
    if (w_const_.defined() && !(w_fmt_.needed && w_per_run_)) {
      if (w_fmt_.needed) w_fmt_.exec(constWeights());
      else SetHandle(*w_, constWeights());
      w_packed_ = true;
      // Packed, neither the reorder nor the folded copy is used again.
      w_fmt_.release();
      if (folded && w_fmt_.needed) std::vector<float>().swap(taken_->w_folded);
    }
  }

  void run(const void* const* in, void* const* out) override {
    const void* x = in[0];
    if (pad_) {
      pad_->gather.run(x, pad_->padded.data());
      x = pad_->padded.data();
    }
    // A shared reorder's memory is the running thread's: the primitive takes it each run.
    dnnl::memory& src_mem = src_fmt_.bind();
    dnnl::memory& dst_mem = dst_fmt_.bind();
    if (src_fmt_.needed) prim_.own(DNNL_ARG_SRC, src_mem);
    if (dst_fmt_.needed) prim_.own(DNNL_ARG_DST, dst_mem);
    if (scratch_) SetHandle(*scratch_, Scratch(2, scratch_bytes_));
    if (src_fmt_.needed) src_fmt_.exec(x);
    else SetHandle(*src_, x);
    if (!w_packed_) {
      const void* w = w_const_.defined() ? constWeights() : in[1];
      dnnl::memory& w_mem = w_fmt_.bind();
      if (w_fmt_.needed) {
        prim_.own(DNNL_ARG_WEIGHTS, w_mem);
        w_fmt_.exec(w);
      }
      else SetHandle(*w_, w);
    }
    if (b_) SetHandle(*b_, in[2]);
    if (!dst_fmt_.needed) SetHandle(*dst_, out[0]);
    if (sumInput()) {
      // The addend where the primitive accumulates: converted, or copied when it comes in
      // the primitive's format.
      Taken& t = *taken_;
      const void* addend = in[*t.sum_input];
      void* acc = dst_fmt_.needed ? dst_mem.get_data_handle() : out[0];
      if (t.sum_src) {
        SetHandle(*t.sum_src, addend);
        if (t.sum_to) SetHandle(*t.sum_to, acc);
        else t.sum_fmt.own(DNNL_ARG_TO, dst_mem);
        t.sum_fmt.exec();
      } else if (acc != addend) {
        std::memcpy(acc, addend, dst_bytes_);
      }
    }
    prim_.exec();
    if (dst_fmt_.needed) dst_fmt_.exec(out[0]);
  }

 private:
  // The weights of a parameter block, folded when a per-channel step was taken in.
  const void* constWeights() const {
    return !taken_ || taken_->fold_scale.empty() ? w_const_.dataBlock().data()
                                                 : static_cast<const void*>(taken_->w_folded.data());
  }
  template <size_t N>
  static std::vector<int64_t> Vec(const std::array<int64_t, N>& a) {
    return std::vector<int64_t>(a.begin(), a.end());
  }
  // The weights as oneDNN sees them, (G, OC/G, IC/G, k...) or (OC, IC, k...), and their
  // strides in the stored tensor: (OC, IC/G, k...), or (IC, OC/G, k...) when transposed.
  void weights(std::vector<int64_t>* dims, std::vector<int64_t>* strides) const {
    const std::vector<int64_t> k = Vec(k_), kstr = Strides(k);
    const int64_t kprod = Product(k), icg = src_dims_[1] / groups_, ocg = dst_dims_[1] / groups_;
    if (groups_ > 1) {
      dims->push_back(groups_);
      strides->push_back(icg * ocg * kprod);
    }
    dims->insert(dims->end(), {ocg, icg});
    if (!Transposed) strides->insert(strides->end(), {icg * kprod, kprod});
    else strides->insert(strides->end(), {kprod, ocg * kprod});
    dims->insert(dims->end(), k.begin(), k.end());
    strides->insert(strides->end(), kstr.begin(), kstr.end());
  }
  const std::optional<size_t>& sumInput() const {
    static const std::optional<size_t> none;
    return taken_ ? taken_->sum_input : none;
  }

  int64_t groups_ = 1;
  // Geometry: the input (after any padding first) and output dimensions, the kernel's
  // spatial extent, strides, dilations and pads.
  std::array<int64_t, S + 2> src_dims_{}, dst_dims_{};
  std::array<int64_t, S> k_{}, strides_{}, dilates_{}, pad_l_{}, pad_r_{};
  gorn::Params w_const_, b_const_;
  bool has_bias_ = false, w_packed_ = false, w_per_run_ = false;
  // Which tensors the run takes in the formats the primitive chose, as they are.
  bool own_src_ = false, own_dst_ = false, own_sum_ = false;
  // Pads other than zeros, applied to the input first.
  struct Prepad {
    Gather gather;
    std::vector<float> padded;
  };
  std::unique_ptr<Prepad> pad_;
  Prim prim_;
  Reformat src_fmt_, dst_fmt_, w_fmt_;
  Prim::Arg *src_ = nullptr, *dst_ = nullptr, *w_ = nullptr, *b_ = nullptr, *scratch_ = nullptr;
  size_t scratch_bytes_ = 0, dst_bytes_ = 0;
  // Taken in from the operations after it: the post-ops, and (made only for a kernel that
  // takes them) the per-channel factors folded into the weights and bias, and the input
  // added by the sum post-op with the reorder that writes it in the primitive's format.
  PostOps posts_;
  struct Taken {
    std::vector<float> fold_scale, fold_shift, w_folded, b_folded;
    std::optional<size_t> sum_input;
    Prim sum_fmt;
    Prim::Arg* sum_src = nullptr;
    Prim::Arg* sum_to = nullptr;
  };
  std::unique_ptr<Taken> taken_;
  Taken& taken() {
    if (!taken_) taken_ = std::make_unique<Taken>();
    return *taken_;
  }
};

template <typename X, bool T>
std::unique_ptr<Kernel> Make(const OpContext& ctx) {
  return std::make_unique<ConvKernel<X, T>>(ctx);
}

}  // namespace

void RegisterConvKernels() {
  RegisterKernel(gorn::Conv1dNode::TypeKeyStatic(), Make<gorn::Conv1dNode, false>);
  RegisterKernel(gorn::Conv2dNode::TypeKeyStatic(), Make<gorn::Conv2dNode, false>);
  RegisterKernel(gorn::Conv3dNode::TypeKeyStatic(), Make<gorn::Conv3dNode, false>);
  RegisterKernel(gorn::ConvTranspose1dNode::TypeKeyStatic(), Make<gorn::ConvTranspose1dNode, true>);
  RegisterKernel(gorn::ConvTranspose2dNode::TypeKeyStatic(), Make<gorn::ConvTranspose2dNode, true>);
  RegisterKernel(gorn::ConvTranspose3dNode::TypeKeyStatic(), Make<gorn::ConvTranspose3dNode, true>);
}

}  // namespace norvik::cpurun
