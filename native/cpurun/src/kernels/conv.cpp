// Convolutions and transposed convolutions over 1, 2 or 3 spatial dimensions, with groups,
// strides, dilations and per-side pads: oneDNN convolution and deconvolution primitives.
//
// The primitives pick their own (blocked) formats; inputs and outputs are reordered from
// and to the tensors' row-major layout, and weights held in a parameter block are packed
// once when the kernel is built. Pads that are not plain zeros (another padding mode, or
// negative pads, which crop) are applied to the input first by the pad kernel.
//
// Convolutions of quantized operands have an integer kernel (ConvFixed).

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "kernels/core.h"
#include "kernels/fixed_point.h"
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

// ---------------------------------------------------------------------------------------
// The integer kernel (fixed_point.h).

using namespace fixed;

// Convolution: for each image and group the input windows are laid out as columns
// (input channel and window position by output position), and each output channel sums
// its weights times a column.

template <typename X>
class ConvFixed : public Kernel {
 public:
  static constexpr int S = static_cast<int>(std::tuple_size_v<std::decay_t<decltype(X::Axes())>>);
  // Channels last, the format of the library's 8-bit activations.
  static constexpr auto kLast = S == 1   ? dnnl::memory::format_tag::nwc
                                : S == 2 ? dnnl::memory::format_tag::nhwc
                                         : dnnl::memory::format_tag::ndhwc;

  static std::unique_ptr<Kernel> Try(const OpContext& ctx) {
    const X& n = ctx.node<X>();
    if (n.padding_mode != gorn::PaddingMode::ZEROS) return nullptr;
    for (const auto& ax : X::Axes())
      if (n.*(ax.pad_begin) < 0 || n.*(ax.pad_end) < 0) return nullptr;
    const QInfo x = ReadQuant(ctx, true, 0), w = ReadQuant(ctx, true, 1), y = ReadQuant(ctx, false, 0);
    if (!Operand(x) || !x.perTensor() || !Operand(w) || !(w.perTensor() || w.axis == 0) || !Output(y)) return nullptr;
    QInfo b;
    if (ctx.in.size() == 3) {
      b = ReadQuant(ctx, true, 2);
      if (!b.quantized || !b.symmetric() || !(b.perTensor() || b.axis == 0)) return nullptr;
    }
    return std::unique_ptr<Kernel>(new ConvFixed(ctx, x, w, b, y));
  }

  // The library's primitives (lib_), per chunk of input channels: the chunk reordered to
  // channels last and its 32-bit sums; the chunks' sums added, then the bulk rescale (8-bit
  // outputs channels last, then reordered to channels first).
  void build(int) override {
    if (!lib_) return;
    using dt = dnnl::memory::data_type;
    const int64_t Cout = w_dims_[0], C = in_dims_[1];
    std::vector<int64_t> dst = {in_dims_[0], Cout}, strides, dil, pl, pr;
    std::vector<int64_t> wd = {Cout / groups_, C / groups_};
    if (groups_ > 1) wd.insert(wd.begin(), groups_);
    const size_t w_ic = groups_ > 1 ? 2 : 1;  // the input channel axis of the weights
    for (int a = 3 - S; a < 3; ++a) {
      dst.push_back(o_[a]);
      wd.push_back(k_[a]);
      strides.push_back(stride_[a]);
      dil.push_back(dil_[a] - 1);
      pl.push_back(pad_[a]);
      pr.push_back(pad_end_[a]);
    }
    const dnnl::memory::desc dst_md(dst, dt::s32, kLast);
    const int64_t kernel = k_[0] * k_[1] * k_[2];
    for (Chunk& ch : chunks_) {
      std::vector<int64_t> src = in_dims_, w = wd;
      src[1] = (ch.c1 - ch.c0) * groups_;  // with groups, one chunk of every channel
      w[w_ic] = ch.c1 - ch.c0;
      const dnnl::memory::desc src_md(src, dt::s8, kLast);
      dnnl::convolution_forward::primitive_desc pd(
          {dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src_md,
           dnnl::memory::desc(w, dt::s8, dnnl::memory::format_tag::any), dnnl::memory::desc(), dst_md, strides, dil,
           pl, pr},
          Engine());
      ch.conv = Prim(dnnl::convolution_forward(pd));
      ch.acc_buf = dnnl::memory(dst_md, Engine());
      ch.conv.own(DNNL_ARG_WEIGHTS, PackWeights(StridedDesc(w, dt::s8, Strides(wd)), pd.weights_desc(),
                                                static_cast<const int8_t*>(w_data_) + ch.c0 * kernel));
      ch.conv.own(DNNL_ARG_DST, ch.acc_buf);
      // The chunk's channels of the input reordered to channels last, unless the input
      // comes so (one chunk).
      ch.src_fmt.init(own_src_ ? src_md : StridedDesc(src, dt::s8, Strides(in_dims_)), src_md, true);
      if (ch.src_fmt.needed) ch.conv.own(DNNL_ARG_SRC, ch.src_fmt.memory());
      else ch.src_user = &ch.conv.bind(DNNL_ARG_SRC, src_md);
    }
    const dnnl::memory::desc out_md(dst, dt::s8, kLast);
    if (bulk_.fast()) out_fmt_.init(own_dst_ ? out_md : PlainDesc(dst, dt::s8), out_md, false);
  }

  // With the library's primitives the 8-bit input (in one chunk) and the 8-bit output may
  // stay channels last, as the primitive reads and the bulk rescale writes them.
  dnnl::memory::desc layout(bool output, size_t i) const override {
    if (i != 0 || !lib_ || (output ? !bulk_.fast() : chunks_.size() != 1)) return {};
    std::vector<int64_t> dims = in_dims_;
    if (output) dims[1] = w_dims_[0];
    for (int a = 3 - S; output && a < 3; ++a) dims[static_cast<size_t>(2 + a - (3 - S))] = o_[a];
    return dnnl::memory::desc(dims, dnnl::memory::data_type::s8, kLast);
  }
  void useLayout(bool output, size_t, bool use) override { (output ? own_dst_ : own_src_) = use; }

  // A following 8-bit map of each element (ReLU) joins the bulk rescale.
  bool absorb(const OpContext& next, const Kernel& k, size_t, size_t) override {
    const int8_t* map = k.byteMap();
    if (!map || !lib_ || !bulk_.fast() || next.in.size() != 1) return false;
    bulk_.mapBytes(map);
    return true;
  }

  void run(const void* const* in, void* const* out) override {
    if (lib_) {
      const int64_t Cout = w_dims_[0], P = o_[0] * o_[1] * o_[2], in_plane = i_[0] * i_[1] * i_[2];
      auto* acc = static_cast<int32_t*>(chunks_[0].acc_buf.get_data_handle());
      for (Chunk& ch : chunks_) {
        const int8_t* x = static_cast<const int8_t*>(in[0]) + ch.c0 * in_plane;
        if (ch.src_fmt.needed) ch.src_fmt.exec(x);
        else SetHandle(*ch.src_user, x);
        ch.conv.exec();
        if (&ch == &chunks_[0]) continue;
        const auto* part = static_cast<const int32_t*>(ch.acc_buf.get_data_handle());
        ParallelFor(in_dims_[0] * Cout * P, [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) acc[i] += part[i];
        }, 16384);
      }
      if (bulk_.fast()) {
        bulk_.run(acc, in_dims_[0] * P, out_fmt_.needed ? out_fmt_.memory().get_data_handle() : out[0], false);
        if (out_fmt_.needed) out_fmt_.exec(out[0]);
        return;
      }
      const int64_t image_bytes = Cout * P * ElemBytes(step_.elem);
      for (int64_t n = 0; n < in_dims_[0]; ++n)
        bulk_.run(acc + n * Cout * P, P, static_cast<char*>(out[0]) + n * image_bytes, true);
      return;
    }
    const std::vector<int32_t> x = LoadInts(in[0], x_elem_, Product(in_dims_));
    if (!w_const_) w_ = LoadInts(in[1], w_elem_, Product(w_dims_));
    if (has_bias_ && !b_const_) bias(in[2]);
    const int64_t N = in_dims_[0], C = in_dims_[1], Cout = w_dims_[0];
    const int64_t Cg = C / groups_, Og = Cout / groups_;
    const int64_t P = o_[0] * o_[1] * o_[2];
    const int64_t K = Cg * k_[0] * k_[1] * k_[2];
    const int64_t in_plane = i_[0] * i_[1] * i_[2];
    // One group at a time over every thread (its columns, then its output channels), or
    // with many groups (depthwise) a group per thread: one parallel region either way.
    auto group = [&](int64_t n, int64_t g, int32_t* col, bool parallel) {
      columns(x.data() + (n * C + g * Cg) * in_plane, K, col, parallel);
      auto outputs = [&](int64_t b, int64_t e) {
        std::vector<int64_t> acc(static_cast<size_t>(P));
        for (int64_t oc = b; oc < e; ++oc) {
          const int64_t c = g * Og + oc;
          std::fill(acc.begin(), acc.end(), bias_[static_cast<size_t>(c)]);
          const int32_t* wr = w_.data() + c * K;
          for (int64_t k = 0; k < K; ++k) {
            const int64_t wv = wr[k];
            if (wv == 0) continue;
            const int32_t* cr = col + k * P;
            for (int64_t p = 0; p < P; ++p) acc[static_cast<size_t>(p)] += wv * cr[p];
          }
          const int64_t base = (n * Cout + c) * P;
          for (int64_t p = 0; p < P; ++p) step_.put(out[0], base + p, acc[static_cast<size_t>(p)], c);
        }
      };
      if (parallel)
        ParallelFor(Og, outputs, 1);
      else
        outputs(0, Og);
    };
    for (int64_t n = 0; n < N; ++n) {
      if (groups_ == 1) {
        col_.resize(static_cast<size_t>(K * P));
        group(n, 0, col_.data(), true);
        continue;
      }
      ParallelFor(groups_, [&](int64_t b, int64_t e) {
        std::vector<int32_t> col(static_cast<size_t>(K * P));
        for (int64_t g = b; g < e; ++g) group(n, g, col.data(), false);
      }, 1);
    }
  }

 private:
  ConvFixed(const OpContext& ctx, const QInfo& x, const QInfo& w, const QInfo& b, const QInfo& y)
      : in_dims_(ctx.in[0].dims), w_dims_(ctx.in[1].dims), x_elem_(x.elem), w_elem_(w.elem), b_(b) {
    const X& n = ctx.node<X>();
    groups_ = n.groups;
    int a = 3 - S;
    for (const auto& ax : X::Axes()) {
      i_[a] = in_dims_[static_cast<size_t>(2 + a - (3 - S))];
      k_[a] = w_dims_[static_cast<size_t>(2 + a - (3 - S))];
      o_[a] = ctx.out[0].dims[static_cast<size_t>(2 + a - (3 - S))];
      stride_[a] = n.*(ax.stride);
      pad_[a] = n.*(ax.pad_begin);
      pad_end_[a] = n.*(ax.pad_end);
      dil_[a] = ax.dilation ? n.*(ax.dilation) : 1;
      ++a;
    }
    const int64_t Cout = w_dims_[0];
    acc_scale_ = AccScales(x, w, Cout);
    step_ = OutStep(y, acc_scale_);
    bias_.assign(static_cast<size_t>(Cout), 0);
    has_bias_ = ctx.in.size() == 3;
    if (ctx.params[1].defined()) {
      w_ = LoadInts(ctx.params[1].dataBlock().data(), w_elem_, Product(w_dims_));
      w_const_ = true;
    }
    if (has_bias_ && ctx.params[2].defined()) {
      bias(ctx.params[2].dataBlock().data());
      b_const_ = true;
    }
    // The library's primitives with 8-bit operands, constant weights and bias. |sum| <= 128
    // * sum |w| for each output channel: the input channels are split into chunks whose sums
    // stay within kExactSum (one chunk with groups), and the chunks' total within 32 bits.
    lib_ = ExactInt8Primitives() && x_elem_ == Elem::kS8 && w_elem_ == Elem::kS8 && w_const_ &&
           (!has_bias_ || b_const_);
    for (int a = 0; a < 3 && lib_; ++a) {
      const int64_t span = i_[a] + pad_[a] + pad_end_[a] - dil_[a] * (k_[a] - 1) - 1;
      lib_ = span >= 0 && span / stride_[a] + 1 == o_[a];
    }
    if (lib_) {
      w_data_ = ctx.params[1].dataBlock().data();
      const int64_t Cg = w_dims_[1], kernel = k_[0] * k_[1] * k_[2];
      std::vector<int64_t> part(static_cast<size_t>(Cout), 0), bound(static_cast<size_t>(Cout), 0), column(part);
      chunks_.clear();
      chunks_.emplace_back();
      for (int64_t ci = 0; ci < Cg && lib_; ++ci) {
        bool fits = true;
        for (int64_t c = 0; c < Cout; ++c) {
          int64_t sum = 0;
          for (int64_t k = 0; k < kernel; ++k) sum += std::abs(w_[static_cast<size_t>((c * Cg + ci) * kernel + k)]);
          column[static_cast<size_t>(c)] = 128 * sum;
          fits = fits && part[static_cast<size_t>(c)] + 128 * sum <= kExactSum;
          lib_ = lib_ && 128 * sum <= kExactSum;
        }
        if (!fits) {
          lib_ = lib_ && groups_ == 1;
          chunks_.back().c1 = ci;
          chunks_.emplace_back();
          chunks_.back().c0 = ci;
          std::fill(part.begin(), part.end(), 0);
        }
        for (size_t c = 0; c < part.size(); ++c) {
          part[c] += column[c];
          bound[c] += column[c];
        }
      }
      chunks_.back().c1 = Cg;
      for (int64_t b : bound) lib_ = lib_ && b <= kMax32;
      if (lib_) bulk_.init(step_, bias_, bound);
    }
  }

  void bias(const void* data) {
    for (size_t c = 0; c < bias_.size(); ++c)
      bias_[c] = BiasAcc(LoadQ(data, b_.elem, static_cast<int64_t>(c)), b_.s(b_.perTensor() ? 0 : static_cast<int64_t>(c)),
                         acc_scale_[c]);
  }

  // col[(ci, kd, kh, kw)][(od, oh, ow)]: the input sample under that window position, 0 in
  // the padding.
  void columns(const int32_t* xg, int64_t K, int32_t* col, bool parallel) const {
    const int64_t P = o_[0] * o_[1] * o_[2];
    auto rows = [&](int64_t b, int64_t e) {
      for (int64_t k = b; k < e; ++k) {
        int64_t rest = k;
        const int64_t kw = rest % k_[2];
        rest /= k_[2];
        const int64_t kh = rest % k_[1];
        rest /= k_[1];
        const int64_t kd = rest % k_[0];
        const int64_t ci = rest / k_[0];
        const int32_t* plane = xg + ci * i_[0] * i_[1] * i_[2];
        int32_t* row = col + k * P;
        int64_t p = 0;
        for (int64_t od = 0; od < o_[0]; ++od) {
          const int64_t id = od * stride_[0] - pad_[0] + kd * dil_[0];
          for (int64_t oh = 0; oh < o_[1]; ++oh) {
            const int64_t ih = oh * stride_[1] - pad_[1] + kh * dil_[1];
            const bool inside = id >= 0 && id < i_[0] && ih >= 0 && ih < i_[1];
            const int32_t* line = plane + (id * i_[1] + ih) * i_[2];
            for (int64_t ow = 0; ow < o_[2]; ++ow, ++p) {
              const int64_t iw = ow * stride_[2] - pad_[2] + kw * dil_[2];
              row[p] = inside && iw >= 0 && iw < i_[2] ? line[iw] : 0;
            }
          }
        }
      }
    };
    if (parallel)
      ParallelFor(K, rows, 1);
    else
      rows(0, K);
  }

  std::vector<int64_t> in_dims_, w_dims_;
  Elem x_elem_, w_elem_;
  QInfo b_;
  int64_t groups_ = 1;
  int64_t i_[3] = {1, 1, 1}, k_[3] = {1, 1, 1}, o_[3] = {1, 1, 1};
  int64_t stride_[3] = {1, 1, 1}, pad_[3] = {0, 0, 0}, dil_[3] = {1, 1, 1};
  std::vector<double> acc_scale_;
  OutStep step_;
  std::vector<int32_t> w_, col_;
  std::vector<int64_t> bias_;
  bool has_bias_ = false, w_const_ = false, b_const_ = false;
  int64_t pad_end_[3] = {0, 0, 0};
  bool lib_ = false;
  const void* w_data_ = nullptr;
  BulkStep bulk_;
  // Input channels [c0, c1) and their primitives.
  struct Chunk {
    int64_t c0 = 0, c1 = 0;
    Prim conv;
    Reformat src_fmt;
    Prim::Arg* src_user = nullptr;  // the input as the primitive reads it, without a reorder
    dnnl::memory acc_buf;
  };
  std::vector<Chunk> chunks_;
  Reformat out_fmt_;  // the 8-bit output from channels last to its layout
  bool own_src_ = false, own_dst_ = false;  // the input, the output kept channels last
};

template <typename X, bool T>
std::unique_ptr<Kernel> Make(const OpContext& ctx) {
  return std::make_unique<ConvKernel<X, T>>(ctx);
}

}  // namespace

void RegisterConvKernels() {
  RegisterKernel(gorn::Conv1dNode::TypeKeyStatic(), Make<gorn::Conv1dNode, false>, ConvFixed<gorn::Conv1dNode>::Try);
  RegisterKernel(gorn::Conv2dNode::TypeKeyStatic(), Make<gorn::Conv2dNode, false>, ConvFixed<gorn::Conv2dNode>::Try);
  RegisterKernel(gorn::Conv3dNode::TypeKeyStatic(), Make<gorn::Conv3dNode, false>, ConvFixed<gorn::Conv3dNode>::Try);
  RegisterKernel(gorn::ConvTranspose1dNode::TypeKeyStatic(), Make<gorn::ConvTranspose1dNode, true>);
  RegisterKernel(gorn::ConvTranspose2dNode::TypeKeyStatic(), Make<gorn::ConvTranspose2dNode, true>);
  RegisterKernel(gorn::ConvTranspose3dNode::TypeKeyStatic(), Make<gorn::ConvTranspose3dNode, true>);
}

}  // namespace norvik::cpurun
