// Shape and layout operators. They move elements without arithmetic, so they take any
// element type (input and output alike): joining and splitting are row copies, reshapes a
// copy, transposes a permutation, and padding, slicing, rolling, reordering, channel
// shuffles, alignment and nearest-neighbour resampling index maps (gather.h). Linear
// resampling interpolates FP32 tensors.

#include <fmt/format.h>

#include <cmath>
#include <algorithm>
#include <array>
#include <cstring>

#include "kernels/broadcast.h"
#include "kernels/cast.h"
#include "kernels/core.h"
#include "kernels/gather.h"
#include "kernels/permute.h"
#include "norvik/gorn/ops/shape.h"

namespace norvik::cpurun {

namespace {

// Checks every input against output 0, then every further output against output 0, on both the
// element type and the quantized flag, because the byte-moving kernels below copy raw bytes and
// would otherwise reinterpret them. With no outputs the first loop's condition stops it at once,
// so nothing is compared.
void sameElems(const OpContext& ctx) {
  for (size_t i = 0; i < ctx.in.size() && !ctx.out.empty(); ++i) {
    const auto& a = ctx.in[i];
    const auto& b = ctx.out[0];
    if (a.elem != b.elem || a.quantized != b.quantized)
      ctx.refuse(fmt::format("input {} ({}) and the output ({}) must have one element type", i, ElemName(a.elem),
                             ElemName(b.elem)));
  }
  for (size_t j = 1; j < ctx.out.size(); ++j)
    if (ctx.out[j].elem != ctx.out[0].elem || ctx.out[j].quantized != ctx.out[0].quantized)
      ctx.refuse("every output must have the input's element type");
}

// Compares output j's declared dims with the dims the operator computes, and refuses with both
// shapes in the message when they differ in any entry or in rank.
void expectShape(const OpContext& ctx, size_t j, const std::vector<int64_t>& dims) {
  if (ctx.out[j].dims != dims)
    ctx.refuse(fmt::format("output {} has shape ({}); the operator gives ({})", j, fmt::join(ctx.out[j].dims, ", "),
                           fmt::join(dims, ", ")));
}

// ---------------------------------------------------------------------------------------
// Concat and Stack (inputs joined along a dimension) and Split and Unstack (the reverse):
// for each of `outer` rows, the rows of the parts follow each other.
class JoinKernel : public Kernel {
 public:
  // part_bytes holds, per part, the bytes that part contributes to one outer row; row_ is their
  // sum, the bytes of one row of the joined tensor. Example: FP32 concat of (2,3,4) and (2,5,4) on
  // axis 1 gives outer 2, parts 48 and 80, row_ 128.
  JoinKernel(int64_t outer, std::vector<int64_t> part_bytes, bool split)
      : outer_(outer), parts_(std::move(part_bytes)), split_(split) {
    for (int64_t b : parts_) row_ += b;
  }
  // Row r of the joined tensor starts at r * row_, and part i's share of that row sits at r * n in
  // its own buffer. split_ only picks the copy direction: from the joined input to each output, or
  // from each input into the joined output.
  void run(const void* const* in, void* const* out) override {
    const size_t k = parts_.size();
    ParallelFor(outer_, [&](int64_t b, int64_t e) {
      for (int64_t r = b; r < e; ++r) {
        int64_t at = r * row_;
        for (size_t i = 0; i < k; ++i) {
          const int64_t n = parts_[i];
          // A part with no bytes copies nothing; `at` needs no advance for it since n is 0.
          if (n == 0) continue;
          if (split_)
            std::memcpy(static_cast<uint8_t*>(out[i]) + r * n, static_cast<const uint8_t*>(in[0]) + at, n);
          else
            std::memcpy(static_cast<uint8_t*>(out[0]) + at, static_cast<const uint8_t*>(in[i]) + r * n, n);
          at += n;
        }
      }
    }, std::max<int64_t>(1, 65536 / std::max<int64_t>(row_, 1)));
  }

 private:
  // outer_ is the number of rows, row_ the bytes of one joined row.
  int64_t outer_, row_ = 0;
  std::vector<int64_t> parts_;
  bool split_;
};

// Concat of FP32 tensors (N, C, spatial...) along the channels also takes and writes the
// convolutions' activation format: then a oneDNN concat joins them, in that format where
// the plan keeps a tensor in it and row-major where not.
class ConcatKernel : public JoinKernel {
 public:
  // own_ has one slot per input plus a last one for the output, all false until useLayout sets
  // them; dims_ uses the same slot order, and empty_ becomes true if any input has no elements.
  ConcatKernel(const OpContext& ctx, int64_t outer, std::vector<int64_t> part_bytes)
      : JoinKernel(outer, std::move(part_bytes), false), own_(ctx.in.size() + 1, false) {
    for (const auto& d : ctx.in) {
      dims_.push_back(d.dims);
      empty_ = empty_ || d.numel == 0;
    }
    dims_.push_back(ctx.out[0].dims);
  }
  dnnl::memory::desc layout(bool output, size_t i) const override {
    // An empty descriptor is returned for every slot when any input has no elements; otherwise the
    // activation format for that slot's dims, with the output at the last slot.
    return empty_ ? dnnl::memory::desc() : ActivationFormat(dims_[output ? own_.size() - 1 : i]);
  }
  // Records which slots the plan keeps in the activation format, indexed as in layout().
  void useLayout(bool output, size_t i, bool use) override { own_[output ? own_.size() - 1 : i] = use; }
  void build(int) override {
    // When no slot uses the activation format, the primitive is dropped and run falls back to the
    // row copy.
    if (std::find(own_.begin(), own_.end(), true) == own_.end()) {
      prim_ = Prim();
      args_.clear();
      return;
    }
    std::vector<dnnl::memory::desc> mds;
    for (size_t i = 0; i < dims_.size(); ++i)
      mds.push_back(own_[i] ? ActivationFormat(dims_[i]) : PlainDesc(dims_[i], dnnl::memory::data_type::f32));
    // The last descriptor is the output's; popping it leaves mds holding only the sources, in
    // input order.
    const dnnl::memory::desc dst = mds.back();
    mds.pop_back();
    // The concat joins along dimension 1, the channels, which is the only axis MakeConcat sends
    // here.
    prim_ = Prim(dnnl::concat(dnnl::concat::primitive_desc(dst, 1, mds, Engine())));
    args_.clear();
    // args_ keeps the bound arguments in input order followed by the destination, the order run
    // relies on.
    for (size_t i = 0; i < mds.size(); ++i) args_.push_back(&prim_.bind(DNNL_ARG_MULTIPLE_SRC + static_cast<int>(i), mds[i]));
    args_.push_back(&prim_.bind(DNNL_ARG_DST, dst));
  }
  void run(const void* const* in, void* const* out) override {
    // Without a primitive the plain row copy runs; otherwise the first args_.size() - 1 entries
    // get the input buffers and the last one the output.
    if (!prim_) return JoinKernel::run(in, out);
    for (size_t i = 0; i + 1 < args_.size(); ++i) SetHandle(*args_[i], in[i]);
    SetHandle(*args_.back(), out[0]);
    prim_.exec();
  }

 private:
  std::vector<std::vector<int64_t>> dims_;  // the inputs', then the output's
  std::vector<bool> own_;                   // which of them are in the activation format
  bool empty_ = false;                      // an input without elements: row-major only
  // Set only by build when some slot is in the activation format; its truth value picks the path
  // in run.
  Prim prim_;
  std::vector<Prim::Arg*> args_;
};

// Output shape is the first input's with the axis sizes summed; each part is the bytes from the
// axis onward, outer the product of the dims before it. Example: FP32 (2,3,4) and (2,5,4) on axis
// 1 give output (2,8,4), outer 2, parts 3*4*4 = 48 and 80 bytes.
std::unique_ptr<Kernel> MakeConcat(const OpContext& ctx) {
  ctx.requireArity(1, SIZE_MAX, 1);
  sameElems(ctx);
  const auto& first = ctx.in[0].dims;
  const int rank = static_cast<int>(first.size());
  const int axis = ctx.normAxis(ctx.node<gorn::ConcatNode>().axis, rank, "axis");
  std::vector<int64_t> out = first;
  // Zeroed so the loop can add each input's size along the axis.
  out[axis] = 0;
  std::vector<int64_t> parts;
  const uint32_t e = ElemBytes(ctx.in[0].elem);
  for (size_t i = 0; i < ctx.in.size(); ++i) {
    auto d = ctx.in[i].dims;
    // Every input must match the first in rank and in every dimension but the axis.
    if (static_cast<int>(d.size()) != rank) ctx.refuse(fmt::format("input {} has another rank", i));
    for (int k = 0; k < rank; ++k)
      if (k != axis && d[k] != first[k]) ctx.refuse(fmt::format("input {} differs in dimension {}", i, k));
    out[axis] += d[axis];
    parts.push_back(Product(d, axis) * e);
  }
  expectShape(ctx, 0, out);
  // Only FP32 joins along dimension 1 for which ActivationFormat gives a non-zero descriptor get
  // the oneDNN-capable kernel; all others use the row copy.
  if (axis == 1 && ctx.out[0].isF32() && !ActivationFormat(out).is_zero())
    return std::make_unique<ConcatKernel>(ctx, Product(first, 0, axis), parts);
  return std::make_unique<JoinKernel>(Product(first, 0, axis), parts, false);
}

std::unique_ptr<Kernel> MakeStack(const OpContext& ctx) {
  ctx.requireArity(1, SIZE_MAX, 1);
  sameElems(ctx);
  const auto& first = ctx.in[0].dims;
  const int rank = static_cast<int>(first.size());
  // The axis is normalized against rank + 1 because the new dimension may also go after the last
  // one.
  const int dim = ctx.normAxis(ctx.node<gorn::StackNode>().dim, rank + 1, "dim");
  for (size_t i = 1; i < ctx.in.size(); ++i)
    if (ctx.in[i].dims != first) ctx.refuse(fmt::format("input {} differs in shape from input 0", i));
  std::vector<int64_t> out = first;
  // The new dimension at dim has one entry per input.
  out.insert(out.begin() + dim, static_cast<int64_t>(ctx.in.size()));
  expectShape(ctx, 0, out);
  // Every input is one part of Product(first, dim) elements per outer row, so rows interleave.
  // Example: three (2,4) inputs on dim 1 give output (2,3,4), outer 2, each part 4 elements: input
  // 0 row 0, input 1 row 0, input 2 row 0, then row 1 of each.
  std::vector<int64_t> parts(ctx.in.size(), Product(first, dim) * ElemBytes(ctx.in[0].elem));
  return std::make_unique<JoinKernel>(Product(first, 0, dim), parts, false);
}

// One output per section: output j has the input's shape with the axis set to section j, and the
// sections must add up to the axis size. Example: input (6,10), axis 1, sections {3,7} give
// outputs (6,3) and (6,7), outer 6, parts 3 and 7 elements.
std::unique_ptr<Kernel> MakeSplit(const OpContext& ctx) {
  auto& n = ctx.node<gorn::SplitNode>();
  ctx.requireArity(1, 1, static_cast<size_t>(n.sections.size()));
  sameElems(ctx);
  const auto& in = ctx.in[0].dims;
  const int axis = ctx.normAxis(n.axis, static_cast<int>(in.size()), "axis");
  int64_t total = 0;
  std::vector<int64_t> parts;
  for (size_t j = 0; j < static_cast<size_t>(n.sections.size()); ++j) {
    const int64_t s = n.sections[j];
    // Checked before the section becomes a dimension size.
    if (s < 0) ctx.refuse(fmt::format("section {} is negative", j));
    auto d = in;
    d[axis] = s;
    expectShape(ctx, j, d);
    total += s;
    parts.push_back(Product(d, axis) * ElemBytes(ctx.in[0].elem));
  }
  if (total != in[axis]) ctx.refuse(fmt::format("the sections add up to {}, not {}", total, in[axis]));
  return std::make_unique<JoinKernel>(Product(in, 0, axis), parts, true);
}

std::unique_ptr<Kernel> MakeUnstack(const OpContext& ctx) {
  // The dims are read before the arity check, with an empty vector standing in when there is no
  // input.
  const auto& in = ctx.in.empty() ? std::vector<int64_t>{} : ctx.in[0].dims;
  if (ctx.in.size() != 1) ctx.requireArity(1, 1, 1);
  const int dim = ctx.normAxis(ctx.node<gorn::UnstackNode>().dim, static_cast<int>(in.size()), "dim");
  // The output count is known only now: one output per index along dim.
  ctx.requireArity(1, 1, static_cast<size_t>(in[dim]));
  sameElems(ctx);
  auto d = in;
  d.erase(d.begin() + dim);
  for (size_t j = 0; j < ctx.out.size(); ++j) expectShape(ctx, j, d);
  // Each of the in[dim] outputs takes the elements after dim per outer row. Example: (4,3,5) on
  // dim 1 gives three (4,5) outputs, outer 4, each part 5 elements.
  std::vector<int64_t> parts(in[dim], Product(in, dim + 1) * ElemBytes(ctx.in[0].elem));
  return std::make_unique<JoinKernel>(Product(in, 0, dim), parts, true);
}

// ---------------------------------------------------------------------------------------
// Reshape and Squeeze: the same elements in the same order.
class CopyBytes : public Kernel {
 public:
  explicit CopyBytes(uint64_t n) : n_(n) {}
  void run(const void* const* in, void* const* out) override {
    // When input and output share one buffer the bytes are already in place; memcpy's source and
    // destination must not overlap otherwise.
    if (in[0] != out[0]) std::memcpy(out[0], in[0], n_);
  }

 private:
  uint64_t n_;
};

std::unique_ptr<Kernel> MakeReshape(const OpContext& ctx) {
  ctx.requireArity(1, 1, 1);
  sameElems(ctx);
  auto shape = arrayToVector(ctx.node<gorn::ReshapeNode>().shape);
  // known is the product of the fixed entries, free the index of the -1 entry, or -1 while there
  // is none.
  int64_t known = 1, free = -1;
  for (size_t i = 0; i < shape.size(); ++i) {
    // Only the first -1 becomes the free entry; a second -1 falls to the next branch and is
    // refused as negative.
    if (shape[i] == -1 && free < 0) free = static_cast<int64_t>(i);
    else if (shape[i] < 0) ctx.refuse(fmt::format("shape entry {} is {}", i, shape[i]));
    else known *= shape[i];
  }
  if (free >= 0) {
    // With a zero fixed product, or a count that does not divide, the -1 has no defined size.
    // Example: 24 elements and shape {2,-1,3} give known 6, so the -1 becomes 4.
    if (known == 0 || ctx.in[0].numel % known) ctx.refuse("the -1 entry of shape has no whole size");
    shape[free] = ctx.in[0].numel / known;
  }
  // This also catches shapes without a -1 whose product differs from the input's count.
  if (Product(shape) != ctx.in[0].numel) ctx.refuse("shape does not keep the element count");
  expectShape(ctx, 0, shape);
  // The input's byte count serves both sides, as element type and count are the same.
  return std::make_unique<CopyBytes>(ctx.in[0].bytes);
}

std::unique_ptr<Kernel> MakeSqueeze(const OpContext& ctx) {
  ctx.requireArity(1, 1, 1);
  sameElems(ctx);
  const auto& in = ctx.in[0].dims;
  const int rank = static_cast<int>(in.size());
  std::vector<bool> drop(rank, false);
  const auto& axes = ctx.node<gorn::SqueezeNode>().axis;
  // With no axes every dimension of size 1 is dropped; listed axes must each have size 1, and
  // listing one twice only marks it again. Example: (1,3,1,5) with no axes gives (3,5); with axes
  // {-2} it gives (1,3,5).
  if (axes.empty())
    for (int i = 0; i < rank; ++i) drop[i] = in[i] == 1;
  for (int64_t a : axes) {
    const int k = ctx.normAxis(a, rank, "axis");
    if (in[k] != 1) ctx.refuse(fmt::format("dimension {} has size {}, not 1", k, in[k]));
    drop[k] = true;
  }
  std::vector<int64_t> out;
  for (int i = 0; i < rank; ++i)
    if (!drop[i]) out.push_back(in[i]);
  expectShape(ctx, 0, out);
  return std::make_unique<CopyBytes>(ctx.in[0].bytes);
}

// ---------------------------------------------------------------------------------------
class PermuteKernel : public Kernel {
 public:
  explicit PermuteKernel(Permute p) : p_(std::move(p)) {}
  void run(const void* const* in, void* const* out) override { p_.run(in[0], out[0]); }

 private:
  Permute p_;
};

// dims must name each input dimension exactly once, negative entries counted from the end; the
// output shape is taken from the Permute built on it.
std::unique_ptr<Kernel> MakeTranspose(const OpContext& ctx) {
  ctx.requireArity(1, 1, 1);
  sameElems(ctx);
  const auto& in = ctx.in[0].dims;
  const int rank = static_cast<int>(in.size());
  const auto& dims = ctx.node<gorn::TransposeNode>().dims;
  if (dims.size() != rank) ctx.refuse(fmt::format("dims has {} entries for {} dimensions", dims.size(), rank));
  std::vector<int> perm;
  std::vector<bool> seen(rank, false);
  for (int64_t d : dims) {
    const int k = ctx.normAxis(d, rank, "dims entry");
    // The check for repeats, with the length check above, makes perm a permutation of all
    // dimensions.
    if (seen[k]) ctx.refuse(fmt::format("dims names dimension {} twice", k));
    seen[k] = true;
    perm.push_back(k);
  }
  Permute p(in, perm, ElemBytes(ctx.in[0].elem));
  expectShape(ctx, 0, p.outDims());
  return std::make_unique<PermuteKernel>(std::move(p));
}

// PixelShuffle: (..., C*r*r, H, W) viewed as (B, C, r, r, H, W) and permuted to
// (B, C, H, r, W, r).
std::unique_ptr<Kernel> MakePixelShuffle(const OpContext& ctx) {
  ctx.requireArity(1, 1, 1);
  sameElems(ctx);
  const auto& in = ctx.in[0].dims;
  const int rank = static_cast<int>(in.size());
  // Without a layout the last three dimensions are taken as C, H and W; with one that names all
  // three, they must sit there.
  if (rank < 3) ctx.refuse("the input needs at least 3 dimensions (C, H, W)");
  const gorn::Layout& layout = ctx.in[0].type->layout;
  if (layout.defined() && layout.has('C') && layout.has('H') && layout.has('W') &&
      !(layout.getIndexOf('C') + 3 == static_cast<uint64_t>(rank) && layout.getIndexOf('H') + 2 == static_cast<uint64_t>(rank) &&
        layout.getIndexOf('W') + 1 == static_cast<uint64_t>(rank)))
    ctx.refuse("the host kernel needs C, H and W as the last three dimensions");
  const int64_t r = ctx.node<gorn::PixelShuffleNode>().upscale_factor;
  if (r < 1) ctx.refuse(fmt::format("upscale_factor {} is below 1", r));
  const int64_t c = in[rank - 3], h = in[rank - 2], w = in[rank - 1];
  // Every output channel needs r*r input channels, so the count must divide by r*r.
  if (c % (r * r)) ctx.refuse(fmt::format("{} channels do not divide by {}", c, r * r));
  // All dimensions before C are flattened into one batch dimension.
  const int64_t B = Product(in, 0, rank - 3);
  // Channel index c*r*r + i*r + j becomes row h*r + i, column w*r + j of output channel c.
  // Example: (1,8,3,5) with r 2 is viewed as (1,2,2,2,3,5), permuted to (1,2,3,2,5,2) and read as
  // (1,2,6,10).
  Permute p({B, c / (r * r), r, r, h, w}, {0, 1, 4, 2, 5, 3}, ElemBytes(ctx.in[0].elem));
  std::vector<int64_t> out(in.begin(), in.end() - 3);
  out.insert(out.end(), {c / (r * r), h * r, w * r});
  expectShape(ctx, 0, out);
  return std::make_unique<PermuteKernel>(std::move(p));
}

// ---------------------------------------------------------------------------------------
// Index-map operators.
class GatherKernel : public Kernel {
 public:
  explicit GatherKernel(Gather g) : g_(std::move(g)) {}
  void run(const void* const* in, void* const* out) override { g_.run(in[0], out[0]); }

 private:
  Gather g_;
};

// Builds a Gather from one index list per input dimension, with fill, when given, holding the
// bytes of one element for Gather; the output shape is then checked against the Gather's.
std::unique_ptr<Kernel> Gathered(const OpContext& ctx, std::vector<std::vector<int64_t>> maps,
                                 std::vector<uint8_t> fill = {}) {
  Gather g;
  g.init(ctx.in[0].dims, std::move(maps), ElemBytes(ctx.in[0].elem), std::move(fill));
  expectShape(ctx, 0, g.outDims());
  return std::make_unique<GatherKernel>(std::move(g));
}

// One identity map per dimension leaves every dimension as it is; callers replace only the maps of
// the dimensions they change.
std::vector<std::vector<int64_t>> Identity(const std::vector<int64_t>& dims) {
  std::vector<std::vector<int64_t>> maps;
  for (int64_t d : dims) maps.push_back(IdentityMap(d));
  return maps;
}

std::unique_ptr<Kernel> MakePad(const OpContext& ctx) {
  ctx.requireArity(1, 1, 1);
  sameElems(ctx);
  auto& n = ctx.node<gorn::PadNode>();
  const auto& in = ctx.in[0].dims;
  const size_t rank = in.size();
  // padding interleaves before and after per dimension. Example: rank 2 and {1,2,0,3} give before
  // {1,0} and after {2,3}.
  if (static_cast<size_t>(n.padding.size()) != 2 * rank)
    ctx.refuse(fmt::format("padding has {} entries for {} dimensions (two per dimension)", n.padding.size(), rank));
  std::vector<int64_t> before(rank), after(rank);
  for (size_t d = 0; d < rank; ++d) {
    before[d] = n.padding[2 * d];
    after[d] = n.padding[2 * d + 1];
  }
  PadMode mode;
  switch (n.mode) {
    case gorn::PadNode::Mode::CONSTANT: mode = PadMode::kConstant; break;
    case gorn::PadNode::Mode::REFLECTION: mode = PadMode::kReflect; break;
    case gorn::PadNode::Mode::REPLICATION: mode = PadMode::kReplicate; break;
    case gorn::PadNode::Mode::SYMMETRIC: mode = PadMode::kSymmetric; break;
    default: ctx.refuse("mode is no known padding mode");
  }
  std::vector<uint8_t> fill;
  if (mode == PadMode::kConstant) {
    // The fill is a plain value converted to the element type, which a quantized tensor could not
    // use as is.
    if (ctx.in[0].quantized) ctx.refuse("constant padding of quantized tensors is not supported");
    if (!n.value.defined()) ctx.refuse("value is undefined");
    const double v = ScalarOf(n.value);
    // A NaN value is accepted only when it comes as a float immediate; a NaN from any other kind
    // of value is refused.
    if (std::isnan(v) && !n.value.isInstance<gorn::FloatImm>()) ctx.refuse("value is no number");
    // The fill bytes hold the value in the input's element type, for Gather to write into the
    // padded places.
    fill = ValueBytes(v, ctx.in[0].elem);
  }
  std::vector<std::vector<int64_t>> maps;
  std::string why;
  // PadMaps builds the index maps for the mode and sets why when the padding cannot be applied.
  if (!PadMaps(in, before, after, mode, &maps, &why)) ctx.refuse(why);
  return Gathered(ctx, std::move(maps), fill);
}

std::unique_ptr<Kernel> MakeAlignAxis(const OpContext& ctx) {
  ctx.requireArity(1, 1, 1);
  sameElems(ctx);
  auto dims = ctx.in[0].dims;
  const int rank = static_cast<int>(dims.size());
  // Only padding after the data is used; before stays all zero.
  std::vector<int64_t> after(rank, 0), before(rank, 0);
  for (const auto& u : ctx.node<gorn::AlignAxisNode>().aligned_units) {
    if (!u.defined()) ctx.refuse("aligned_units holds an undefined entry");
    if (u->index.size() != u->unit.size()) ctx.refuse("an aligned unit has index and unit lists of different lengths");
    for (int64_t k = 0; k < u->index.size(); ++k) {
      const int d = ctx.normAxis(u->index[k], rank, "index");
      const int64_t unit = u->unit[k];
      if (unit < 1) ctx.refuse(fmt::format("unit {} is below 1", unit));
      // Units on the same dimension apply in turn to the already grown size. Example: size 10 with
      // unit 4 grows to 12; a later unit 8 then grows it to 16.
      const int64_t cur = dims[d] + after[d];
      // The outer modulo makes the padding zero when the size already divides. Example: cur 10,
      // unit 4 gives (4 - 2) % 4 = 2; cur 12 gives (4 - 0) % 4 = 0.
      after[d] += (unit - cur % unit) % unit;
    }
  }
  std::vector<std::vector<int64_t>> maps;
  std::string why;
  if (!PadMaps(dims, before, after, PadMode::kConstant, &maps, &why)) ctx.refuse(why);
  // Constant padding is used without fill bytes.
  return Gathered(ctx, std::move(maps));
}

std::unique_ptr<Kernel> MakeSlice(const OpContext& ctx) {
  ctx.requireArity(1, 1, 1);
  sameElems(ctx);
  auto& n = ctx.node<gorn::SliceNode>();
  const auto& in = ctx.in[0].dims;
  const int64_t k = n.begin.size();
  // begin, end and stride cover the first k dimensions; the remaining ones keep their identity
  // maps.
  if (n.end.size() != k || n.stride.size() != k) ctx.refuse("begin, end and stride differ in length");
  if (k > static_cast<int64_t>(in.size())) ctx.refuse("begin has more entries than the input has dimensions");
  auto maps = Identity(in);
  for (int64_t d = 0; d < k; ++d) {
    const int64_t len = in[d], step = n.stride[d];
    if (step == 0) ctx.refuse(fmt::format("stride of dimension {} is 0", d));
    // Python's slice rules.
    auto clip = [&](int64_t v, bool is_begin) {
      // A negative index counts from the end. Forward steps clamp to [0, len]; backward steps to
      // [-1, len - 1], so -1 after clamping means just before index 0.
      if (v < 0) v += len;
      if (step > 0) return std::min(std::max<int64_t>(v, 0), len);
      (void)is_begin;
      return std::min(std::max<int64_t>(v, -1), len - 1);
    };
    const int64_t b = clip(n.begin[d], true), e = clip(n.end[d], false);
    std::vector<int64_t> m;
    // An empty range gives an empty map, so that output dimension has size 0. Example: len 5,
    // begin 4, end -6, step -2 gives b 4, e -1 and indices 4, 2, 0; begin 1, end 100, step 2 gives
    // e 5 and indices 1, 3.
    if (step > 0)
      for (int64_t i = b; i < e; i += step) m.push_back(i);
    else
      for (int64_t i = b; i > e; i += step) m.push_back(i);
    maps[d] = std::move(m);
  }
  return Gathered(ctx, std::move(maps));
}

std::unique_ptr<Kernel> MakeRoll(const OpContext& ctx) {
  ctx.requireArity(1, 1, 1);
  sameElems(ctx);
  auto& n = ctx.node<gorn::RollNode>();
  const auto& in = ctx.in[0].dims;
  // Output index i reads input (i - s) mod len, so elements move forward by the shift. Example:
  // len 5, shift 2 gives {3,4,0,1,2}; shift -1 gives s 4.
  auto rolled = [](int64_t len, int64_t shift) {
    std::vector<int64_t> m(len);
    // An empty dimension returns an empty map before the modulo by len.
    if (len == 0) return m;
    const int64_t s = ((shift % len) + len) % len;
    for (int64_t i = 0; i < len; ++i) m[i] = (i - s + len) % len;
    return m;
  };
  const bool flat = !n.dims.has_value() || n.dims.value().empty();
  // With no dims the tensor is rolled as one flat run of numel elements, and the output must keep
  // the input's shape, since the Gather works on the flat view.
  if (flat) {
    if (n.shifts.size() != 1) ctx.refuse("rolling the flattened input takes exactly one shift");
    Gather g;
    g.init({ctx.in[0].numel}, {rolled(ctx.in[0].numel, n.shifts[0])}, ElemBytes(ctx.in[0].elem));
    if (ctx.out[0].dims != in) ctx.refuse("the output's shape must be the input's");
    return std::make_unique<GatherKernel>(std::move(g));
  }
  const auto& dims = n.dims.value();
  if (dims.size() != n.shifts.size()) ctx.refuse("shifts and dims differ in length");
  std::vector<int64_t> total(in.size(), 0);
  // Shifts for the same dimension named more than once are summed before the maps are built.
  for (int64_t k = 0; k < dims.size(); ++k) total[ctx.normAxis(dims[k], static_cast<int>(in.size()), "dims entry")] += n.shifts[k];
  std::vector<std::vector<int64_t>> maps;
  for (size_t d = 0; d < in.size(); ++d) maps.push_back(rolled(in[d], total[d]));
  return Gathered(ctx, std::move(maps));
}

std::unique_ptr<Kernel> MakeSwapOrder(const OpContext& ctx) {
  ctx.requireArity(1, 1, 1);
  sameElems(ctx);
  auto& n = ctx.node<gorn::SwapOrderNode>();
  const auto& in = ctx.in[0].dims;
  // order must be a permutation of the axis's indices; output index i then reads input index
  // order[i]. Example: order {2,0,1} makes output 0 read input 2.
  const int axis = ctx.normAxis(n.axis, static_cast<int>(in.size()), "axis");
  if (n.order.size() != in[axis])
    ctx.refuse(fmt::format("order has {} entries for {} elements", n.order.size(), in[axis]));
  std::vector<bool> seen(in[axis], false);
  std::vector<int64_t> m;
  for (int64_t i : n.order) {
    if (i < 0 || i >= in[axis] || seen[i]) ctx.refuse("order is no permutation of the dimension's indices");
    seen[i] = true;
    m.push_back(i);
  }
  auto maps = Identity(in);
  maps[axis] = std::move(m);
  return Gathered(ctx, std::move(maps));
}

// The channel axis: the layout's 'C', else dimension 1.
int ChannelAxis(const OpContext& ctx, const TensorDesc& d) {
  // The layout's C is used only when the layout has as many axes as the tensor; otherwise
  // dimension 1 is taken, which needs rank 2 or more.
  const gorn::Layout& layout = d.type->layout;
  if (layout.defined() && layout.has('C') && static_cast<int>(layout.numAxis()) == d.rank())
    return static_cast<int>(layout.getIndexOf('C'));
  if (d.rank() < 2) ctx.refuse("the input has no channel dimension");
  return 1;
}

std::unique_ptr<Kernel> MakeChannelShuffle(const OpContext& ctx) {
  ctx.requireArity(1, 1, 1);
  sameElems(ctx);
  const auto& in = ctx.in[0].dims;
  const int axis = ChannelAxis(ctx, ctx.in[0]);
  const int64_t g = ctx.node<gorn::ChannelShuffleNode>().groups, c = in[axis];
  // The g < 1 test comes first, so the modulo never divides by zero.
  if (g < 1 || c % g) ctx.refuse(fmt::format("{} channels do not split into {} groups", c, g));
  auto maps = Identity(in);
  const int64_t per = c / g;
  // The channels, viewed as a (g, per) grid, are read transposed: output channel i*g + k takes
  // input channel k*per + i. Example: 6 channels in 2 groups give the map {0,3,1,4,2,5}.
  for (int64_t i = 0; i < per; ++i)
    for (int64_t k = 0; k < g; ++k) maps[axis][i * g + k] = k * per + i;
  return Gathered(ctx, std::move(maps));
}

// PruneAxis: the axes of each listed merged distribution become one axis holding the valid
// merged elements, in order.
std::unique_ptr<Kernel> MakePruneAxis(const OpContext& ctx) {
  ctx.requireArity(1, 1, 1);
  sameElems(ctx);
  const auto& in = ctx.in[0].dims;
  const auto& distrs = ctx.in[0].type->merged_distrs;
  struct Cut {
    size_t first, last;
    std::vector<int64_t> valid;
  };
  std::vector<Cut> cuts;
  std::vector<bool> used(in.size(), false);
  // Each index names a merged distribution of the input's type. Its axes must be in range,
  // consecutive, ascending and not used by any other listed distribution, which also refuses
  // listing one twice. Their sizes multiply to the merged element count, and the valid mask needs
  // one entry per merged element.
  for (int64_t p : ctx.node<gorn::PruneAxisNode>().index) {
    if (p < 0 || p >= distrs.size()) ctx.refuse(fmt::format("index {} names no merged distribution", p));
    const gorn::MergedAxisDistr& d = distrs.vec()[static_cast<size_t>(p)];
    const auto& axes = d->merged_axis.vec();
    if (axes.empty()) ctx.refuse(fmt::format("merged distribution {} has no axes", p));
    int64_t elements = 1;
    for (size_t k = 0; k < axes.size(); ++k) {
      if (axes[k] < 0 || axes[k] >= static_cast<int64_t>(in.size()) || (k && axes[k] != axes[k - 1] + 1) ||
          used[axes[k]])
        ctx.refuse(fmt::format("merged distribution {} needs consecutive, ascending, unshared axes", p));
      used[axes[k]] = true;
      elements *= in[axes[k]];
    }
    const auto& mask = d->valid_mask.vec();
    if (static_cast<int64_t>(mask.size()) != elements)
      ctx.refuse(fmt::format("merged distribution {} has {} entries for {} merged elements", p, mask.size(), elements));
    Cut cut{static_cast<size_t>(axes.front()), static_cast<size_t>(axes.back()), {}};
    // cut.valid keeps the flat positions of the valid merged elements, in ascending order.
    for (size_t i = 0; i < mask.size(); ++i)
      if (mask[i]) cut.valid.push_back(static_cast<int64_t>(i));
    cuts.push_back(std::move(cut));
  }
  // Sorting by first axis lets the walk below meet the cuts in dimension order.
  std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.first < b.first; });
  // The input viewed with each cut's axes merged into one dimension.
  std::vector<int64_t> dims;
  std::vector<std::vector<int64_t>> maps;
  size_t next = 0;
  // A cut's axes collapse into one dimension whose map holds its valid positions; every other
  // dimension gets an identity map. Example: (2,3,4) with axes {1,2} and 5 valid of 12 is viewed
  // as (2,12) and gives (2,5).
  for (size_t d = 0; d < in.size();) {
    if (next < cuts.size() && cuts[next].first == d) {
      dims.push_back(Product(in, d, cuts[next].last + 1));
      maps.push_back(cuts[next].valid);
      d = cuts[next].last + 1;
      ++next;
    } else {
      dims.push_back(in[d]);
      maps.push_back(IdentityMap(in[d]));
      ++d;
    }
  }
  Gather g;
  // The Gather runs on the merged view, which has the same row-major memory as the input because
  // each cut's axes are consecutive.
  g.init(dims, std::move(maps), ElemBytes(ctx.in[0].elem));
  expectShape(ctx, 0, g.outDims());
  return std::make_unique<GatherKernel>(std::move(g));
}

// Expand: the input broadcast to `sizes`.
class ExpandKernel : public Kernel {
 public:
  ExpandKernel(Broadcast bc, uint32_t e) : bc_(std::move(bc)), e_(e) {}
  void run(const void* const* in, void* const* out) override {
    const auto* x = static_cast<const uint8_t*>(in[0]);
    auto* y = static_cast<uint8_t*>(out[0]);
    const uint32_t e = e_;
    // Each run gives an output offset o, the input offset off[0], the length n and the input step;
    // with a nonzero step the n input elements are copied as one block, with step 0 the one input
    // element is repeated n times.
    bc_.forRuns([&](int64_t o, const int64_t* off, int64_t n, const int64_t* step) {
      if (step[0]) {
        std::memcpy(y + o * e, x + off[0] * e, n * e);
      } else {
        for (int64_t i = 0; i < n; ++i) std::memcpy(y + (o + i) * e, x + off[0] * e, e);
      }
    });
  }

 private:
  Broadcast bc_;
  uint32_t e_;
};

std::unique_ptr<Kernel> MakeExpand(const OpContext& ctx) {
  ctx.requireArity(1, 1, 1);
  sameElems(ctx);
  const auto& in = ctx.in[0].dims;
  auto sizes = arrayToVector(ctx.node<gorn::ExpandNode>().sizes);
  if (sizes.size() < in.size()) ctx.refuse("sizes has fewer entries than the input has dimensions");
  // sizes may add leading dimensions; input dimension i lines up with sizes[i + lead].
  const size_t lead = sizes.size() - in.size();
  for (size_t i = 0; i < sizes.size(); ++i)
    if (sizes[i] == -1) {
      if (i < lead) ctx.refuse("-1 in a new leading dimension of sizes");
      sizes[i] = in[i - lead];
    }
  Broadcast bc;
  std::string why;
  // Broadcast::init checks that the input broadcasts to sizes and gives the reason in why.
  if (!bc.init({in}, sizes, &why)) ctx.refuse(why);
  expectShape(ctx, 0, sizes);
  return std::make_unique<ExpandKernel>(std::move(bc), ElemBytes(ctx.in[0].elem));
}

// ---------------------------------------------------------------------------------------
// Resampling of the H and W dimensions.

// For each output index along one axis: the two input indices and the weight of the second.
struct Taps {
  // All three lists have one entry per output index; i1 equals i0 at the last input index.
  std::vector<int64_t> i0, i1;
  std::vector<float> w;
};

// The source position of output position o when `in` positions are resampled to `out`:
// half-pixel centres (src = (dst + 0.5) * in / out - 0.5), or corner-aligned ones
// (src = dst * (in - 1) / (out - 1)).
double SourcePosition(int64_t o, int64_t in, int64_t out, bool align_corners) {
  // A single corner-aligned output maps to position 0 rather than dividing by zero. Example: in 4,
  // out 8 with half-pixel centres give -0.25 for o 0 and 0.25 for o 1; corner-aligned in 4, out 7
  // give 1.0 for o 2.
  if (align_corners) return out > 1 ? static_cast<double>(o) * (in - 1) / (out - 1) : 0.0;
  return (o + 0.5) * static_cast<double>(in) / out - 0.5;
}

// Linear taps around the source position, clamped to the input.
Taps LinearTaps(int64_t in, int64_t out, bool align_corners) {
  Taps t;
  for (int64_t o = 0; o < out; ++o) {
    // Clamping turns positions before the first centre, such as -0.25, into 0 with weight 0.
    const double s = std::min(std::max(SourcePosition(o, in, out, align_corners), 0.0), static_cast<double>(in - 1));
    const int64_t a = static_cast<int64_t>(std::floor(s));
    // At the last input index both taps are the same index, so the weight has no effect. Example:
    // s 0.25 gives a 0, b 1, w 0.25.
    const int64_t b = std::min(a + 1, in - 1);
    t.i0.push_back(a);
    t.i1.push_back(b);
    t.w.push_back(static_cast<float>(s - a));
  }
  return t;
}

// Bilinear resampling of FP32 data laid out (outer, H, W).
class BilinearKernel : public Kernel {
 public:
  BilinearKernel(int64_t outer, int64_t ih, int64_t iw, Taps h, Taps w)
      : outer_(outer), ih_(ih), iw_(iw), h_(std::move(h)), w_(std::move(w)) {}
  void run(const void* const* in, void* const* out) override {
    const float* x = static_cast<const float*>(in[0]);
    float* y = static_cast<float*>(out[0]);
    const int64_t oh = static_cast<int64_t>(h_.w.size()), ow = static_cast<int64_t>(w_.w.size());
    // Each task row r is output row i of plane p; two input rows are interpolated horizontally,
    // then the results vertically.
    ParallelFor(outer_ * oh, [&](int64_t b, int64_t e) {
      for (int64_t r = b; r < e; ++r) {
        const int64_t p = r / oh, i = r % oh;
        const float* r0 = x + (p * ih_ + h_.i0[i]) * iw_;
        const float* r1 = x + (p * ih_ + h_.i1[i]) * iw_;
        const float wy = h_.w[i];
        float* dst = y + r * ow;
        for (int64_t j = 0; j < ow; ++j) {
          const float wx = w_.w[j];
          // Each step is a + (b - a) * w, linear interpolation with the weight of the second tap.
          const float top = r0[w_.i0[j]] + (r0[w_.i1[j]] - r0[w_.i0[j]]) * wx;
          const float bot = r1[w_.i0[j]] + (r1[w_.i1[j]] - r1[w_.i0[j]]) * wx;
          dst[j] = top + (bot - top) * wy;
        }
      }
    }, 16);
  }

 private:
  // ih_ and iw_ are the input plane's size; the output size comes from the tap lists.
  int64_t outer_, ih_, iw_;
  Taps h_, w_;
};

// Bicubic resampling (cubic convolution, a = -0.75) of FP32 data laid out (outer, H, W):
// the four taps around the source position, clamped to the input.
struct CubicTaps {
  // at holds the four input indices of each output index, clamped to the input; w their weights.
  std::vector<std::array<int64_t, 4>> at;
  std::vector<std::array<float, 4>> w;
};

CubicTaps MakeCubicTaps(int64_t in, int64_t out, bool align_corners) {
  constexpr double A = -0.75;
  // near is the kernel for distances up to 1, far for distances between 1 and 2; the four taps at
  // i-1 to i+2 sit at distances x+1, x, 1-x and 2-x. Example: x 0 gives weights 0, 1, 0, 0, an
  // exact copy of input i.
  auto near = [](double x) { return ((A + 2) * x - (A + 3)) * x * x + 1; };
  auto far = [](double x) { return ((A * x - 5 * A) * x + 8 * A) * x - 4 * A; };
  CubicTaps t;
  for (int64_t o = 0; o < out; ++o) {
    // The position is not clamped; only the indices are, so samples near an edge repeat the edge
    // elements.
    const double s = SourcePosition(o, in, out, align_corners);
    const double f = std::floor(s), x = s - f;
    const int64_t i = static_cast<int64_t>(f);
    std::array<int64_t, 4> at;
    for (int k = 0; k < 4; ++k) at[k] = std::min(std::max<int64_t>(i - 1 + k, 0), in - 1);
    t.at.push_back(at);
    t.w.push_back({static_cast<float>(far(x + 1)), static_cast<float>(near(x)), static_cast<float>(near(1 - x)),
                   static_cast<float>(far(2 - x))});
  }
  return t;
}

class BicubicKernel : public Kernel {
 public:
  BicubicKernel(int64_t outer, int64_t ih, int64_t iw, CubicTaps h, CubicTaps w)
      : outer_(outer), ih_(ih), iw_(iw), h_(std::move(h)), w_(std::move(w)) {}
  void run(const void* const* in, void* const* out) override {
    const float* x = static_cast<const float*>(in[0]);
    float* y = static_cast<float*>(out[0]);
    const int64_t oh = static_cast<int64_t>(h_.at.size()), ow = static_cast<int64_t>(w_.at.size());
    ParallelFor(outer_ * oh, [&](int64_t b, int64_t e) {
      // The scratch holds four horizontally filtered rows and is allocated once per chunk of task
      // rows.
      std::vector<float> rows(4 * ow);
      for (int64_t r = b; r < e; ++r) {
        const int64_t p = r / oh, i = r % oh;
        for (int k = 0; k < 4; ++k) {
          const float* src = x + (p * ih_ + h_.at[i][k]) * iw_;
          for (int64_t j = 0; j < ow; ++j) {
            const auto& a = w_.at[j];
            const auto& c = w_.w[j];
            rows[k * ow + j] = c[0] * src[a[0]] + c[1] * src[a[1]] + c[2] * src[a[2]] + c[3] * src[a[3]];
          }
        }
        // The vertical pass combines the four filtered rows with this output row's weights.
        const auto& c = h_.w[i];
        float* dst = y + r * ow;
        for (int64_t j = 0; j < ow; ++j)
          dst[j] = c[0] * rows[j] + c[1] * rows[ow + j] + c[2] * rows[2 * ow + j] + c[3] * rows[3 * ow + j];
      }
    }, 16);
  }

 private:
  int64_t outer_, ih_, iw_;
  CubicTaps h_, w_;
};

// The positions of H and W: the layout's, else the last two dimensions. They must be the
// last two for the kernels here.
void SpatialLast(const OpContext& ctx) {
  const auto& d = ctx.in[0];
  const gorn::Layout& layout = d.type->layout;
  // The layout counts only when it names H and W and has as many axes as the tensor; a rank-1
  // input passes, and then only W is resampled.
  if (d.rank() < 1) ctx.refuse("the input has no dimension to resample");
  if (layout.defined() && layout.has('H') && layout.has('W') && static_cast<int>(layout.numAxis()) == d.rank() &&
      !(layout.getIndexOf('H') + 2 == static_cast<uint64_t>(d.rank()) &&
        layout.getIndexOf('W') + 1 == static_cast<uint64_t>(d.rank())))
    ctx.refuse("the host kernel needs H and W as the last two dimensions");
}

std::unique_ptr<Kernel> Resample(const OpContext& ctx, int64_t oh, int64_t ow, bool linear, bool align_corners,
                                 bool nearest_by_factor) {
  const auto& in = ctx.in[0].dims;
  const int rank = static_cast<int>(in.size());
  const bool has_h = rank >= 2;
  const int64_t ih = has_h ? in[rank - 2] : 1, iw = in[rank - 1];
  std::vector<int64_t> out = in;
  if (has_h) out[rank - 2] = oh;
  out[rank - 1] = ow;
  // The nearest path builds index maps only; Gathered checks the output shape. Example: by factor,
  // in 3 and out 6 give 0,0,1,1,2,2; otherwise in 3 and out 4 give floor(o*3/4) = 0,0,1,2.
  if (!linear) {
    auto maps = Identity(in);
    auto nearest = [&](int64_t n_in, int64_t n_out) {
      std::vector<int64_t> m(n_out);
      for (int64_t o = 0; o < n_out; ++o)
        m[o] = nearest_by_factor ? o / (n_out / n_in) : std::min<int64_t>(n_in - 1, (o * n_in) / n_out);
      return m;
    };
    if (has_h) maps[rank - 2] = nearest(ih, oh);
    maps[rank - 1] = nearest(iw, ow);
    return Gathered(ctx, std::move(maps));
  }
  ctx.requireF32();
  expectShape(ctx, 0, out);
  // Empty inputs are refused here because the tap clamping to in - 1 needs at least one element.
  if (ih == 0 || iw == 0) ctx.refuse("the input is empty");
  // A rank-1 input gets one H tap at index 0 with weight 0 on a height of 1, and outer covers
  // every dimension before W.
  return std::make_unique<BilinearKernel>(Product(in, 0, has_h ? rank - 2 : rank - 1), ih, iw,
                                          has_h ? LinearTaps(ih, oh, align_corners) : LinearTaps(1, 1, false),
                                          LinearTaps(iw, ow, align_corners));
}

// Resize to dsize (height, width; one entry: the last dimension only). Nearest reads
// input index floor(dst * in / out); linear interpolates between half-pixel centres.
std::unique_ptr<Kernel> MakeResize(const OpContext& ctx) {
  ctx.requireArity(1, 1, 1);
  sameElems(ctx);
  SpatialLast(ctx);
  auto& n = ctx.node<gorn::ResizeNode>();
  const auto& in = ctx.in[0].dims;
  const int rank = static_cast<int>(in.size());
  for (int64_t s : n.dsize)
    if (s < 1) ctx.refuse(fmt::format("dsize entry {} is below 1", s));
  int64_t oh, ow;
  // Two entries set height and width; one entry sets only the width and keeps the height.
  if (n.dsize.size() == 2 && rank >= 2) {
    oh = n.dsize[0];
    ow = n.dsize[1];
  } else if (n.dsize.size() == 1) {
    oh = rank >= 2 ? in[rank - 2] : 1;
    ow = n.dsize[0];
  } else {
    ctx.refuse(fmt::format("dsize has {} entries; expected 1 or 2 for {} dimensions", n.dsize.size(), rank));
  }
  const bool linear = n.interpolation == gorn::ResizeInterpolation::INTER_LINEAR;
  if (!linear && n.interpolation != gorn::ResizeInterpolation::INTER_NEAREST)
    ctx.refuse("interpolation is no known mode");
  // Linear uses half-pixel centres, since align_corners is false; nearest scales without a factor.
  return Resample(ctx, oh, ow, linear, false, false);
}

// Upsample by integer factors: nearest repeats each element; bilinear interpolates.
std::unique_ptr<Kernel> MakeUpsample(const OpContext& ctx) {
  ctx.requireArity(1, 1, 1);
  sameElems(ctx);
  SpatialLast(ctx);
  auto& n = ctx.node<gorn::UpsampleNode>();
  const auto& in = ctx.in[0].dims;
  const int rank = static_cast<int>(in.size());
  if (rank < 2) ctx.refuse("the input needs at least 2 dimensions (H, W)");
  if (n.height < 1 || n.width < 1) ctx.refuse("the factors must be at least 1");
  using I = gorn::UpsampleNode::Interpolation;
  if (n.interpolation == I::BICUBIC) {
    ctx.requireF32();
    // Each factor multiplies its dimension. Example: (1,3,4,5) with height 2 and width 3 gives
    // (1,3,8,15).
    const int64_t ih = in[rank - 2], iw = in[rank - 1], oh = ih * n.height, ow = iw * n.width;
    std::vector<int64_t> out = in;
    out[rank - 2] = oh;
    out[rank - 1] = ow;
    expectShape(ctx, 0, out);
    if (ih == 0 || iw == 0) ctx.refuse("the input is empty");
    return std::make_unique<BicubicKernel>(Product(in, 0, rank - 2), ih, iw, MakeCubicTaps(ih, oh, n.align_corners),
                                           MakeCubicTaps(iw, ow, n.align_corners));
  }
  if (n.interpolation != I::NEAREST && n.interpolation != I::BILINEAR) ctx.refuse("interpolation is no known mode");
  // Nearest and bilinear go through Resample, with nearest repeating each element factor times and
  // align_corners passed on.
  return Resample(ctx, in[rank - 2] * n.height, in[rank - 1] * n.width, n.interpolation == I::BILINEAR,
                  n.align_corners, true);
}

// Registers a maker under the node type's static key, marked QuantizedUse::kMoves for every
// operator in this list.
template <typename N>
void reg(KernelMaker maker) {
  RegisterKernel(N::TypeKeyStatic(), maker, QuantizedUse::kMoves);
}

}  // namespace

// Each maker validates its node and tensors and returns the kernel for it.
void RegisterShapeKernels() {
  reg<gorn::ConcatNode>(MakeConcat);
  reg<gorn::StackNode>(MakeStack);
  reg<gorn::SplitNode>(MakeSplit);
  reg<gorn::UnstackNode>(MakeUnstack);
  reg<gorn::ReshapeNode>(MakeReshape);
  reg<gorn::SqueezeNode>(MakeSqueeze);
  reg<gorn::TransposeNode>(MakeTranspose);
  reg<gorn::PixelShuffleNode>(MakePixelShuffle);
  reg<gorn::PadNode>(MakePad);
  reg<gorn::AlignAxisNode>(MakeAlignAxis);
  reg<gorn::SliceNode>(MakeSlice);
  reg<gorn::RollNode>(MakeRoll);
  reg<gorn::SwapOrderNode>(MakeSwapOrder);
  reg<gorn::ChannelShuffleNode>(MakeChannelShuffle);
  reg<gorn::ExpandNode>(MakeExpand);
  reg<gorn::PruneAxisNode>(MakePruneAxis);
  reg<gorn::ResizeNode>(MakeResize);
  reg<gorn::UpsampleNode>(MakeUpsample);
}

}  // namespace norvik::cpurun
