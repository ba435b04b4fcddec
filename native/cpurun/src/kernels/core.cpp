#include "kernels/core.h"

#include "kernels/fixed_point.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "norvik/gorn/ops/arith.h"
#include "norvik/gorn/quantized_type.h"
#include "norvik/utils/error.h"

namespace norvik::cpurun {

// ---------------------------------------------------------------------------------------
// Element types.

const char* ElemName(Elem e) {
  switch (e) {
    case Elem::kF32: return "FP32";
    case Elem::kF64: return "FP64";
    case Elem::kF16: return "FP16";
    case Elem::kBF16: return "BF16";
    case Elem::kS8: return "SInt8";
    case Elem::kU8: return "UInt8";
    case Elem::kS16: return "SInt16";
    case Elem::kU16: return "UInt16";
    case Elem::kS32: return "SInt32";
    case Elem::kU32: return "UInt32";
    case Elem::kS64: return "SInt64";
    case Elem::kU64: return "UInt64";
    case Elem::kBool: return "Bool";
    case Elem::kOther: break;
  }
  return "an unsupported element type";
}

uint32_t ElemBytes(Elem e) {
  switch (e) {
    case Elem::kF64:
    case Elem::kS64:
    case Elem::kU64: return 8;
    case Elem::kF32:
    case Elem::kS32:
    case Elem::kU32: return 4;
    case Elem::kF16:
    case Elem::kBF16:
    case Elem::kS16:
    case Elem::kU16: return 2;
    case Elem::kS8:
    case Elem::kU8:
    case Elem::kBool: return 1;
    case Elem::kOther: break;
  }
  return 0;
}

Elem ElemOf(const gorn::ScalarType& type) {
  if (!type.defined()) return Elem::kOther;
  if (type.isBool()) return Elem::kBool;
  if (type.isFP32()) return Elem::kF32;
  if (type.isFP64()) return Elem::kF64;
  if (type.isFP16()) return Elem::kF16;
  if (type.isBF16()) return Elem::kBF16;
  if (type.isSInt8()) return Elem::kS8;
  if (type.isUInt8()) return Elem::kU8;
  if (type.isSInt16()) return Elem::kS16;
  if (type.isUInt16()) return Elem::kU16;
  if (type.isSInt32()) return Elem::kS32;
  if (type.isUInt32()) return Elem::kU32;
  if (type.isSInt64()) return Elem::kS64;
  if (type.isUInt64()) return Elem::kU64;
  return Elem::kOther;
}

TensorDesc Describe(const gorn::TensorType& type) {
  TensorDesc d;
  d.type = type;
  if (!type.defined()) return d;
  gorn::ScalarType element = type->element_dtype;
  if (element.isInstance<gorn::BaseQuantizedType>()) {
    d.quantized = true;
    d.elem = ElemOf(element.getStorageType());
  } else {
    d.elem = ElemOf(element);
  }
  d.dims = arrayToVector(type->shape);
  d.numel = 1;
  bool overflow = false;
  for (int64_t v : d.dims) {
    if (v < 0) {
      d.elem = Elem::kOther;
      return d;
    }
    overflow = overflow || __builtin_mul_overflow(d.numel, v, &d.numel);
  }
  // A count that does not fit saturates (a zero dimension still makes it 0).
  if (overflow) d.numel = std::count(d.dims.begin(), d.dims.end(), 0) ? 0 : INT64_MAX;
  if (__builtin_mul_overflow(static_cast<uint64_t>(d.numel), ElemBytes(d.elem), &d.bytes)) d.bytes = UINT64_MAX;
  return d;
}

std::vector<int64_t> Strides(const std::vector<int64_t>& dims) {
  std::vector<int64_t> s(dims.size(), 1);
  for (size_t i = dims.size(); i-- > 1;) s[i - 1] = s[i] * dims[i];
  return s;
}

int64_t Product(const std::vector<int64_t>& dims, size_t from, size_t to) {
  int64_t p = 1;
  for (size_t i = from; i < std::min(to, dims.size()); ++i) p *= dims[i];
  return p;
}

double ScalarOf(const gorn::ScalarImm& s) {
  if (s.isInstance<gorn::FloatImm>()) return static_cast<const gorn::FloatImmNode*>(s.get())->value;
  if (s.isInstance<gorn::IntImm>()) return static_cast<double>(static_cast<const gorn::IntImmNode*>(s.get())->value);
  if (s.isInstance<gorn::Bool>()) return static_cast<const gorn::BoolNode*>(s.get())->value ? 1 : 0;
  return NAN;
}

// ---------------------------------------------------------------------------------------
// Operations taken into the kernel before them.

bool UnitAdd(const OpContext& ctx) {
  if (ctx.type_key != gorn::AddNode::TypeKeyStatic()) return false;
  const auto& n = ctx.node<gorn::AddNode>();
  for (const auto* list : {&n.alpha, &n.beta})
    for (const auto& v : *list)
      if (!v.defined() || ScalarOf(v) != 1.0) return false;
  return true;
}

// A per-channel Mul or Add of a constant (a parameter block broadcasting along dimension 1
// of `dims` only, or one value) with unit coefficients, as y = x * scale[c] + shift[c].
bool ConstChannelAffine(const OpContext& next, size_t chained, const std::vector<int64_t>& dims,
                        std::vector<float>* scale, std::vector<float>* shift) {
  const bool mul = next.type_key == gorn::MultiplyNode::TypeKeyStatic();
  const bool add = next.type_key == gorn::AddNode::TypeKeyStatic();
  if ((!mul && !add) || next.in.size() != 2 || chained > 1) return false;
  const size_t other = 1 - chained;
  const TensorDesc& c = next.in[other];
  if (!next.params[other].defined() || !c.isF32() || c.rank() > static_cast<int>(dims.size())) return false;
  if (add && !UnitAdd(next)) return false;
  const int64_t channels = dims[1];
  const size_t lead = dims.size() - c.dims.size();
  for (size_t i = 0; i < c.dims.size(); ++i)
    if (c.dims[i] != 1 && !(i + lead == 1 && c.dims[i] == channels)) return false;
  if (c.numel != 1 && c.numel != channels) return false;
  const float* v = reinterpret_cast<const float*>(next.params[other].dataBlock().data());
  scale->assign(static_cast<size_t>(channels), 1.0f);
  shift->assign(static_cast<size_t>(channels), 0.0f);
  for (int64_t k = 0; k < channels; ++k) (mul ? *scale : *shift)[static_cast<size_t>(k)] = v[c.numel == 1 ? 0 : k];
  return true;
}

bool PostOps::take(const OpContext& next, const Kernel& k, size_t chained, const std::vector<int64_t>& dims,
                   bool fold, std::vector<float>* scale, std::vector<float>* shift) {
  std::vector<float> s, t;
  if (k.channelAffine(&s, &t) || ConstChannelAffine(next, chained, dims, &s, &t)) {
    const size_t c = static_cast<size_t>(dims[1]);
    if (!fold || !ops_.empty() || s.size() != c || t.size() != c) return false;
    if (scale->empty()) {
      scale->assign(c, 1.0f);
      shift->assign(c, 0.0f);
    }
    for (size_t i = 0; i < c; ++i) {
      (*scale)[i] *= s[i];
      (*shift)[i] = (*shift)[i] * s[i] + t[i];
    }
    return true;
  }
  Op op{false, dnnl::algorithm::undef, 0.0f, 0.0f};
  if (!k.eltwise(&op.alg, &op.alpha, &op.beta)) return false;
  ops_.push_back(op);
  return true;
}

void PostOps::appendTo(dnnl::post_ops& ops) const {
  for (const Op& p : ops_) {
    if (p.sum) ops.append_sum(1.0f);
    else ops.append_eltwise(1.0f, p.alg, p.alpha, p.beta);
  }
}

std::string PostOps::key() const {
  std::string key = std::to_string(ops_.size());
  for (const Op& p : ops_) key += fmt::format("|{},{},{},{}", p.sum, static_cast<int>(p.alg), p.alpha, p.beta);
  return key;
}

// ---------------------------------------------------------------------------------------
// OpContext.

void OpContext::refuse(const std::string& why) const { throw Refused{why}; }

void OpContext::requireArity(size_t lo, size_t hi, size_t outs) const {
  if (in.size() < lo || in.size() > hi)
    refuse(lo == hi ? fmt::format("the host kernel takes {} inputs, the operation has {}", lo, in.size())
                    : fmt::format("the host kernel takes {} to {} inputs, the operation has {}", lo, hi, in.size()));
  if (out.size() != outs)
    refuse(fmt::format("the host kernel makes {} outputs, the operation has {}", outs, out.size()));
}

void OpContext::requireF32() const {
  // Worded as the runtime's own element-wise checks word it.
  auto check = [&](const std::vector<TensorDesc>& list, const char* what) {
    for (size_t i = 0; i < list.size(); ++i)
      if (!list[i].isF32()) {
        const std::string name = list.size() == 1 ? fmt::format("the {}", what) : fmt::format("{} {}", what, i);
        refuse(fmt::format("{} has element type {}, only FP32 is supported", name,
                           pask::ElementTypeName(list[i].type->element_dtype)));
      }
  };
  check(in, "input");
  check(out, "output");
}

void OpContext::requireSameElem(size_t i, size_t j) const {
  const auto& a = in.at(i);
  const auto& b = out.at(j);
  if (a.elem == Elem::kOther || a.elem != b.elem || a.quantized != b.quantized ||
      (a.quantized && !(a.type->element_dtype == b.type->element_dtype)))
    refuse(fmt::format("input {} ({}) and output {} ({}) must have one element type", i, ElemName(a.elem), j,
                       ElemName(b.elem)));
}

int OpContext::normAxis(int64_t axis, int rank, const char* what) const {
  if (axis < -rank || axis >= rank) refuse(fmt::format("{} {} is outside the {} dimensions", what, axis, rank));
  return static_cast<int>(axis < 0 ? axis + rank : axis);
}

namespace {

// What makes a tensor of `dims` too large for the host kernels, or null when nothing does.
const char* TooLarge(const std::vector<int64_t>& dims) {
  for (int64_t v : dims)
    if (v > kMaxElements) return "a dimension";
  if (std::count(dims.begin(), dims.end(), 0)) return nullptr;
  int64_t numel = 1;  // each factor is below 2^31, so the product cannot overflow before the check
  for (int64_t v : dims)
    if ((numel *= v) > kMaxElements) return "an element count";
  return nullptr;
}

}  // namespace

void OpContext::requireAddressable(const std::vector<int64_t>& dims, const std::string& what) const {
  if (const char* how = TooLarge(dims))
    refuse(fmt::format("{} of shape ({}) has {} above {}, more than the host kernels address", what,
                       fmt::join(dims, ", "), how, kMaxElements));
}

// ---------------------------------------------------------------------------------------
// Registration in the runtime's table.

namespace {

// Runs f and returns why it failed, empty when it did not: a kernel's refusal, or a failure
// of oneDNN (which names the call that failed), so that neither leaves the runtime other
// than as a refusal naming the operation.
template <typename F>
std::string WhyNot(F&& f) {
  try {
    f();
    return {};
  } catch (const Refused& r) {
    return r.why;
  } catch (const dnnl::error& e) {
    return fmt::format("oneDNN: {}", e.what());
  }
}

// The host kernels' answer to the runtime's interface: check makes the kernel to see
// whether it refuses, prepare makes and builds it into the operation's cache slot, run
// executes it (preparing it first when the backend did not).
// The maker of each registered operator, for kernels that take the next operation in.
std::unordered_map<std::string, std::pair<KernelMaker, QuantizedUse>>& Makers() {
  static auto* makers = new std::unordered_map<std::string, std::pair<KernelMaker, QuantizedUse>>();
  return *makers;
}

// A kernel a check made (without fake quantisation), unbuilt, with its context.
struct MadeKernel {
  OpContext ctx;
  std::unique_ptr<Kernel> kernel;
};
const char kMadeKernel = 0;  // its kind for KernelCheckScope

pask::Kernel Adapt(KernelMaker maker, QuantizedUse use) {
  pask::Kernel k;
  // A check within a scope that keeps what it makes hands the made kernel to the prepare
  // that follows, which then only builds it.
  k.check = [maker, use](const gorn::Operation& op) -> std::string {
    return WhyNot([&] {
      MadeKernel made;
      made.ctx = MakeContext(op, false);
      made.kernel = MakeKernel(made.ctx, maker, use);
      if (pask::KernelCheckScope::keeps())
        pask::KernelCheckScope::keep(op, &kMadeKernel, std::make_shared<MadeKernel>(std::move(made)));
    });
  };
  k.prepare = [maker, use](pask::KernelContext& c) {
    c.cache.reset();
    auto made = std::static_pointer_cast<MadeKernel>(pask::KernelCheckScope::take(c.op, &kMadeKernel));
    if (made && !c.fake_quant) {
      // Built once, so that what oneDNN cannot create is refused now, then dropped: a
      // session's planned forward may take the operation into the kernel of the one before
      // and never run it alone, and the first run or plan that needs it makes it again.
      PreparedOp(std::move(made->ctx), std::move(made->kernel)).build(std::max(c.threads, 1));
    } else
      c.cache.get<PreparedOp>(c.op, maker, use, c.fake_quant, c.threads);
  };
  // The operation's own types, but with fake quantisation its quantized outputs are FP32.
  k.output_types = [](const gorn::Operation& op, const std::vector<gorn::TensorType>&, bool fake_quant) {
    std::vector<gorn::TensorType> types;
    for (const auto& v : op->outputs.vec()) {
      gorn::TensorType t = v.defined() ? v.tensorType() : gorn::TensorType();
      if (!t.defined()) pask::KernelFail(op, "an output value has no tensor type");
      types.push_back(fake_quant ? FakeStorage(t) : t);
    }
    return types;
  };
  k.fuse = [maker, use](pask::KernelContext& c, const std::vector<gorn::Operation>& next) -> size_t {
    if (c.fake_quant || next.empty()) return 0;
    c.cache.reset();
    size_t n = 0;
    try {
      n = c.cache.get<PreparedOp>(c.op, maker, use, c.threads, next).absorbed();
    } catch (const Error&) {
      // A primitive that cannot take the others in: the operations run one by one.
    }
    if (n == 0) c.cache.reset();
    return n;
  };
  k.layouts = [maker, use](pask::KernelContext& c, bool outputs) {
    auto* prepared = c.cache.find<PreparedOp>();
    if (prepared == nullptr) prepared = &c.cache.get<PreparedOp>(c.op, maker, use, c.fake_quant, c.threads);
    return prepared->layouts(outputs, c.threads);
  };
  k.use_layouts = [maker, use](pask::KernelContext& c, const std::vector<bool>& in, const std::vector<bool>& out) {
    auto* prepared = c.cache.find<PreparedOp>();
    if (prepared == nullptr) prepared = &c.cache.get<PreparedOp>(c.op, maker, use, c.fake_quant, c.threads);
    prepared->useLayouts(in, out);
  };
  k.run = [maker, use](pask::KernelContext& c) {
    auto* prepared = c.cache.find<PreparedOp>();
    if (prepared == nullptr) prepared = &c.cache.get<PreparedOp>(c.op, maker, use, c.fake_quant, c.threads);
    prepared->forward(c.inputs, c.outputs, c.threads);
  };
  return k;
}

const bool g_registered = [] {
  RegisterEltwiseKernels();
  RegisterBinaryKernels();
  RegisterConvKernels();
  RegisterPoolKernels();
  RegisterNormKernels();
  RegisterReduceKernels();
  RegisterMatrixKernels();
  RegisterShapeKernels();
  RegisterCastKernels();
  return true;
}();

}  // namespace

void RegisterKernel(std::string_view type_key, KernelMaker maker, QuantizedUse use) {
  Makers()[std::string(type_key)] = {maker, use};
  pask::KernelTable::Global().add(type_key, Adapt(maker, use), pask::KernelTable::kHostPriority);
}

std::unique_ptr<Kernel> MakeKernel(const OpContext& ctx, KernelMaker maker, QuantizedUse use) {
  return AnyQuantized(ctx) ? MakeQuantized(ctx, maker, use) : maker(ctx);
}

// ---------------------------------------------------------------------------------------
// PreparedOp.

OpContext MakeContext(const gorn::Operation& op, bool fake_qf) {
  OpContext ctx;
  auto* node = op.get();
  if (node == nullptr) throw Refused{"undefined operation"};
  ctx.op = op;
  ctx.type_key = node->typeKey();
  ctx.fake_qf = fake_qf;
  ctx.in.reserve(node->inputs.size());
  ctx.params.reserve(node->inputs.size());
  ctx.out.reserve(node->outputs.size());
  for (int64_t i = 0; i < node->inputs.size(); ++i) {
    gorn::Value v = node->inputs[i];
    if (!v.defined()) ctx.refuse(fmt::format("input {} is undefined", i));
    ctx.in.push_back(Describe(v.tensorType()));
    if (ctx.in.back().elem == Elem::kOther)
      ctx.refuse(fmt::format("input {} has no tensor type of known dimensions and element type", i));
    if (TooLarge(ctx.in.back().dims)) ctx.requireAddressable(ctx.in.back().dims, fmt::format("input {}", i));
    const bool widened = fake_qf && ctx.in.back().quantized;
    if (widened) ctx.in.back() = Describe(FakeStorage(ctx.in.back().type));
    gorn::Params p;
    if (v.isParams() && !widened) {
      p = gorn::downcastRef<gorn::Params>(v);
      if (!p.hasData() || p.dataBlock().size < ctx.in.back().bytes) p = gorn::Params();
    }
    ctx.params.push_back(p);
  }
  for (int64_t i = 0; i < node->outputs.size(); ++i) {
    gorn::Value v = node->outputs[i];
    if (!v.defined()) ctx.refuse(fmt::format("output {} is undefined", i));
    ctx.out.push_back(Describe(v.tensorType()));
    if (ctx.out.back().elem == Elem::kOther)
      ctx.refuse(fmt::format("output {} has no tensor type of known dimensions and element type", i));
    if (TooLarge(ctx.out.back().dims)) ctx.requireAddressable(ctx.out.back().dims, fmt::format("output {}", i));
    if (fake_qf && ctx.out.back().quantized) ctx.out.back() = Describe(FakeStorage(ctx.out.back().type));
  }
  return ctx;
}

template <typename F>
void PreparedOp::makeAndBuild(const gorn::Operation& op, int threads, F&& make) {
  OpContext ctx;
  const std::string why = WhyNot([&] { make(ctx); });
  if (!why.empty())
    throw Error(fmt::format("{}: {}", op.defined() ? op.typeKey() : std::string_view("undefined operation"), why));
  keepChecks(ctx);
  // Primitives plan their work for the threads available when they are created.
  build(std::max(threads, 1));
}

PreparedOp::PreparedOp(const gorn::Operation& op, KernelMaker maker, QuantizedUse use, bool fake_qf, int threads) {
  makeAndBuild(op, threads, [&](OpContext& ctx) {
    ctx = MakeContext(op, fake_qf);
    kernel_ = MakeKernel(ctx, maker, use);
  });
}

PreparedOp::PreparedOp(OpContext ctx, std::unique_ptr<Kernel> kernel) : kernel_(std::move(kernel)) {
  keepChecks(ctx);
}

void PreparedOp::keepChecks(const OpContext& ctx) {
  op_ = ctx.op;
  fake_qf_ = ctx.fake_qf;
  n_in_ = ctx.in.size();
  checks_.reserve(ctx.in.size() + ctx.out.size());
  for (const auto* list : {&ctx.in, &ctx.out})
    for (const TensorDesc& d : *list) checks_.push_back({d.type, d.elem, d.quantized, d.numel, d.bytes});
}

std::string_view PreparedOp::typeKey() const {
  return op_.defined() ? op_.typeKey() : std::string_view("undefined operation");
}

void PreparedOp::build(int threads) {
  if (!kernel_ || threads == built_threads_) return;
  const std::string why = WhyNot([&] {
    built_threads_ = 0;  // a build that fails part-way is made again by the next run
    UseThreads(threads);
    kernel_->build(threads);
    built_threads_ = threads;
  });
  if (!why.empty()) throw Error(fmt::format("{}: {}", typeKey(), why));
}

PreparedOp::PreparedOp(const gorn::Operation& op, KernelMaker maker, QuantizedUse use, int threads,
                       const std::vector<gorn::Operation>& next) {
  makeAndBuild(op, threads, [&](OpContext& ctx) {
    ctx = MakeContext(op, false);
    if (ctx.out.size() != 1) return;
    const bool quantized = AnyQuantized(ctx);
    kernel_ = MakeKernel(ctx, maker, use);
    gorn::Value prev = op->outputs[0];
    for (const gorn::Operation& n : next) {
      // A follower the host kernels refuse, or one of quantized values after an FP32 kernel
      // (or the other way round), ends the run.
      auto found = Makers().find(std::string(n.typeKey()));
      if (found == Makers().end()) break;
      std::unique_ptr<Kernel> k;
      OpContext nctx;
      bool refused = !WhyNot([&] {
                        nctx = MakeContext(n, false);
                        if (AnyQuantized(nctx) == quantized)
                          k = MakeKernel(nctx, found->second.first, found->second.second);
                      }).empty();
      if (refused || !k || nctx.out.size() != 1) break;
      const auto& ins = n->inputs.vec();
      size_t chained = ins.size();
      for (size_t i = 0; i < ins.size(); ++i)
        if (ins[i].same_as(prev)) chained = chained == ins.size() ? i : ins.size() + 1;
      if (chained >= ins.size() || !kernel_->absorb(nctx, *k, chained, ctx.in.size())) break;
      for (size_t i = 0; i < ins.size(); ++i)
        if (i != chained) {
          ctx.in.push_back(nctx.in[i]);
          ctx.params.push_back(nctx.params[i]);
        }
      ctx.out = nctx.out;
      prev = n->outputs[0];
      ++absorbed_;
    }
    if (absorbed_ == 0) kernel_.reset();  // nothing joined: nothing to build
  });
}

std::string LayoutKey(const dnnl::memory::desc& md) {
  const dnnl_memory_desc_t& d = md.data;
  if (d.ndims == 0 || d.format_kind != dnnl_blocked) return {};
  const auto& b = d.format_desc.blocking;
  auto part = [&](const auto* v, int n) { return fmt::format("{}", fmt::join(v, v + n, ",")); };
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", static_cast<int>(d.data_type), part(d.dims, d.ndims),
                     part(d.padded_dims, d.ndims), part(d.padded_offsets, d.ndims), d.offset0,
                     part(b.strides, d.ndims), part(b.inner_blks, b.inner_nblks), part(b.inner_idxs, b.inner_nblks),
                     d.extra.flags);
}

std::vector<pask::KernelLayout> PreparedOp::layouts(bool outputs, int threads) {
  const size_t n = outputs ? outs() : n_in_;
  std::vector<pask::KernelLayout> found(n);
  if (!kernel_ || fake_qf_) return found;
  // The layouts are those of the built primitives.
  if (built_threads_ == 0) build(std::max(threads, 1));
  for (size_t i = 0; i < n; ++i) {
    const dnnl::memory::desc md = kernel_->layout(outputs, i);
    found[i].key = LayoutKey(md);
    if (!found[i].key.empty()) found[i].bytes = md.get_size();
  }
  return found;
}

void PreparedOp::useLayouts(const std::vector<bool>& in, const std::vector<bool>& out) {
  if (built_threads_ == 0) build(1);  // the layouts are those of a built kernel
  // The bytes of each tensor in its new layout (0: row-major), found before anything
  // changes. A tensor already in its own layout keeps it (the kernel no longer reports it).
  std::vector<uint64_t> bytes[2] = {in_bytes_, out_bytes_};
  std::string why = WhyNot([&] {
    for (bool outputs : {false, true}) {
      const std::vector<bool>& use = outputs ? out : in;
      std::vector<uint64_t>& now = bytes[outputs];
      now.resize(outputs ? outs() : n_in_, 0);
      for (size_t i = 0; i < now.size(); ++i) {
        if (i >= use.size() || !use[i]) {
          now[i] = 0;
        } else if (now[i] == 0) {
          if (!kernel_) throw Refused{"nothing is built to take a layout"};
          const dnnl::memory::desc md = kernel_->layout(outputs, i);
          if (LayoutKey(md).empty())
            throw Refused{fmt::format("{} {} has no layout of its own", outputs ? "output" : "input", i)};
          now[i] = md.get_size();
        }
      }
    }
  });
  if (!why.empty()) throw Error(fmt::format("{}: {}", typeKey(), why));
  if (!kernel_) return;
  std::vector<uint64_t> before[2] = {in_bytes_, out_bytes_};
  before[0].resize(n_in_, 0);
  before[1].resize(outs(), 0);
  // Only the tensors that have a layout of their own (in `to` or `from`) are named to the
  // kernel.
  auto switchTo = [&](const std::vector<uint64_t>* to, const std::vector<uint64_t>* from) {
    for (bool outputs : {false, true})
      for (size_t i = 0; i < to[outputs].size(); ++i)
        if (to[outputs][i] != 0 || from[outputs][i] != 0) kernel_->useLayout(outputs, i, to[outputs][i] != 0);
    return WhyNot([&] {
      UseThreads(std::max(built_threads_, 1));
      kernel_->build(std::max(built_threads_, 1));
    });
  };
  why = switchTo(bytes, before);
  if (!why.empty()) {
    // Back to the layouts the kernel was built in before.
    const std::string again = switchTo(before, bytes);
    if (!again.empty()) built_threads_ = 0;  // built again before its next use
    throw Error(fmt::format("{}: {}", typeKey(), why));
  }
  in_bytes_ = std::move(bytes[0]);
  out_bytes_ = std::move(bytes[1]);
}

void PreparedOp::forward(const std::vector<pask::KernelTensor>& in, const std::vector<pask::KernelTensor>& out,
                         int threads) {
  auto fail = [&](const std::string& why) { throw Error(fmt::format("{}: {}", typeKey(), why)); };
  if (in.size() != n_in_ || out.size() != outs())
    fail(fmt::format("forward with {} inputs and {} outputs; the operation has {} and {}", in.size(), out.size(),
                     n_in_, outs()));
  const void* in_ptr[16];
  void* out_ptr[16];
  std::vector<const void*> in_many;
  std::vector<void*> out_many;
  const void** ip = in_ptr;
  void** op = out_ptr;
  if (in.size() > 16) {
    in_many.resize(in.size());
    ip = in_many.data();
  }
  if (out.size() > 16) {
    out_many.resize(out.size());
    op = out_many.data();
  }
  // A tensor must have the shape and element type the kernel was prepared for; with fake
  // quantisation a quantized input may also come stored as integers (a parameter block, a
  // network input), which is widened to FP32 here.
  // A tensor in the kernel's own layout holds that layout's bytes.
  auto check = [&](const pask::KernelTensor& t, const Check& d, const char* what, size_t i,
                   const std::vector<uint64_t>& own) -> Elem {
    Elem stored = d.elem;
    if (!t.dtype.same_as(d.type)) {
      if (!t.dtype.defined()) fail(fmt::format("{} {} has no data type", what, i));
      const gorn::ScalarType& e = t.dtype->element_dtype;
      if (d.quantized && e.isInstance<gorn::BaseQuantizedType>()) stored = ElemOf(e.getStorageType());
      if (d.quantized ? !(e == d.type->element_dtype) && !WidensTo(e, d.type->element_dtype) : ElemOf(e) != d.elem)
        fail(fmt::format("{} {} has element type {}, only {} is supported", what, i, pask::ElementTypeName(e),
                         pask::ElementTypeName(d.type->element_dtype)));
      const auto& shape = t.dtype->shape.vec();
      const auto& expected = d.type->shape.vec();
      if (!(shape == expected))
        fail(fmt::format("{} {} has shape ({}); the operation's is ({})", what, i, fmt::join(shape, ", "),
                         fmt::join(expected, ", ")));
    }
    uint64_t bytes = i < own.size() && own[i] ? own[i]
                     : stored == d.elem       ? d.bytes
                                              : static_cast<uint64_t>(d.numel) * ElemBytes(stored);
    if (t.bytes < bytes || (bytes && t.data == nullptr))
      fail(fmt::format("{} {} holds {} bytes; its type needs {}", what, i, t.bytes, bytes));
    return stored;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    const Check& d = checks_[i];
    const Elem stored = check(in[i], d, "input", i, in_bytes_);
    ip[i] = in[i].data;
    if (stored != d.elem) {
      if (!fake_qf_ || !(stored == Elem::kS8 || stored == Elem::kS16 || stored == Elem::kS32))
        fail(fmt::format("input {} is stored as {}, not {}", i, ElemName(stored), ElemName(d.elem)));
      widened_.resize(in.size());
      widened_[i].resize(static_cast<size_t>(d.numel));
      WidenToFloat(in[i].data, stored, d.numel, widened_[i].data());
      ip[i] = widened_[i].data();
    }
  }
  bool empty = !out.empty();
  for (size_t i = 0; i < out.size(); ++i) {
    const Check& d = checks_[n_in_ + i];
    if (check(out[i], d, "output", i, out_bytes_) != d.elem)
      fail(fmt::format("output {} is not stored as {}", i, ElemName(d.elem)));
    op[i] = out[i].data;
    empty = empty && d.numel == 0;
  }
  if (empty) return;  // nothing to compute
  threads = RunThreads(threads);
  build(threads);
  const std::string why = WhyNot([&] {
    UseThreads(kernel_->threadsFor(threads));
    kernel_->run(ip, op);
  });
  if (!why.empty()) fail(why);
}

// ---------------------------------------------------------------------------------------
// Threads and the engine.

namespace {
std::atomic<int> g_threads{4};

// The cores this process may run on.
int Cores() {
  static const int cores = [] {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }();
  return cores;
}

// Sizes the host kernels' OpenMP team and its waiting to the cores this process gets.
// The runtime lets idle team threads spin (GOMP_SPINCOUNT) before they sleep, which keeps
// the next parallel region quick while the team has cores to itself; when other processes
// want the cores too, spinning threads use up their share, the scheduler sets them aside
// for whole time slices, and every region (a ShuffleNet forward runs some 250) waits for
// one of them. Three modes:
// - kSpin: the configured team, spinning;
// - kSingle: one thread, no team, while others contend for the cores: every region would
//   otherwise wait for sleeping threads to wake;
// - kDocked: the configured team, hardly spinning, when even one thread waits for a core
//   much of its time (more runnable threads than cores by far), where a team takes its
//   share of the cores: the runtime spins only briefly while it manages more threads than
//   the process has cores, so a side thread keeps a docked team of more threads than
//   cores, asleep (no work, no CPU).
//
// Contention is what the scheduler reports for the thread running the kernels
// (/proc/thread-self/schedstat): the share of its runnable time spent waiting for a core,
// which takes every other load, priority and CPU limit into account. It is sampled at
// most every kSampleEvery as kernels run, each sample over at least kSpan of runnable
// time, and the middle of kWindow samples decides: above kContended kSpin moves to
// kSingle, above kCrowded kSingle moves to kDocked (sleeping threads wait for a core at
// every wake-up even on a free machine, so kDocked is not judged by it). The other modes
// go back to kSpin for a trial after kFirstTrial, once the machine-wide runnable count
// shows free cores or after kLastTrial in any case; each trial that finds the cores still
// contended doubles the time to the next one, up to kLastTrial. A team size change makes
// the kernels rebuild their primitives (a few milliseconds per network, from oneDNN's
// cache).
class LoadWatch {
 public:
  int team(int configured) {
    // The coarse clock (a few milliseconds' resolution) is read without the time stamp
    // counter: cheap enough for every kernel run, fine enough for kSampleEvery.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
    if (now - last_sample_.load(std::memory_order_relaxed) >= kSampleEvery) sample(now, configured);
    return single_.load(std::memory_order_relaxed) ? 1 : configured;
  }

 private:
  static constexpr int64_t kSampleEvery = 20, kFirstTrial = 1000, kLastTrial = 16000;  // milliseconds
  static constexpr int64_t kSpan = 2'000'000;                                           // nanoseconds
  static constexpr double kContended = 0.10, kCrowded = 0.60;
  static constexpr int kWindow = 5;

  // The text of a small /proc file (its first 127 bytes), empty when it cannot be read.
  static std::string procText(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char text[128];
    const ssize_t got = read(fd, text, sizeof(text) - 1);
    close(fd);
    return std::string(text, got > 0 ? static_cast<size_t>(got) : 0);
  }

  // The calling thread's time on a core and waiting for one, in nanoseconds.
  static bool schedTimes(int64_t& run, int64_t& wait) {
    long long r = 0, w = 0;
    if (std::sscanf(procText("/proc/thread-self/schedstat").c_str(), "%lld %lld", &r, &w) != 2) return false;
    run = r;
    wait = w;
    return true;
  }

  // Whether the runnable threads machine-wide (/proc/loadavg) leave `team` cores free,
  // counting this thread as the team's only running one (the others sleep).
  static bool coresLookFree(int team) {
    double avg[3];
    int running = 0, total = 0;
    if (std::sscanf(procText("/proc/loadavg").c_str(), "%lf %lf %lf %d/%d", &avg[0], &avg[1], &avg[2], &running,
                    &total) != 5)
      return true;
    return Cores() - (running - 1) >= team;
  }

  void sample(int64_t now, int configured) {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;  // another thread is sampling
    last_sample_.store(now, std::memory_order_relaxed);
    if (configured <= 1) {  // no team, nothing spins
      if (mode_ != Mode::kSpin) setMode(Mode::kSpin, now);
      return;
    }
    if (mode_ != Mode::kSpin) {
      // A trial waits for the machine-wide count to show free cores, or for kLastTrial
      // (the count takes in processes that a CPU limit or priority keeps from this one).
      free_streak_ = coresLookFree(configured) ? free_streak_ + 1 : 0;
      const int64_t since = now - changed_at_;
      if (since >= next_trial_ && (free_streak_ >= kWindow || since >= kLastTrial)) {
        setMode(Mode::kSpin, now);
        trial_ = true;
        return;
      }
      if (mode_ == Mode::kDocked) return;  // sleeping threads wait at every wake-up: no measure
    }
    double share;
    if (!waitShare(share)) return;
    window_[seen_++] = share;
    if (seen_ < kWindow) return;
    std::nth_element(window_, window_ + kWindow / 2, window_ + kWindow);
    const double middle = window_[kWindow / 2];
    seen_ = 0;
    if (mode_ == Mode::kSpin && middle > kContended) {
      next_trial_ = trial_ ? std::min(2 * next_trial_, kLastTrial) : kFirstTrial;
      trial_ = false;
      setMode(Mode::kSingle, now);
    } else if (mode_ == Mode::kSingle && middle > kCrowded) {
      setMode(Mode::kDocked, now);
    } else if (mode_ == Mode::kSpin) {
      trial_ = false;
    }
  }

  // The share of the calling thread's runnable time spent waiting for a core since its
  // last call in the current mode; false until there is enough time to tell.
  bool waitShare(double& share) {
    thread_local int64_t last_run = 0, last_wait = 0, last_epoch = -1;
    int64_t run, wait;
    if (!schedTimes(run, wait)) return false;
    if (last_epoch != epoch_ || run < last_run || wait < last_wait) {
      // Times from before the current mode do not count.
      last_run = run;
      last_wait = wait;
      last_epoch = epoch_;
      return false;
    }
    const int64_t ran = run - last_run, waited = wait - last_wait;
    if (ran + waited < kSpan) return false;  // too little to tell; keeps adding up
    last_run = run;
    last_wait = wait;
    share = static_cast<double>(waited) / static_cast<double>(ran + waited);
    return true;
  }

  enum class Mode { kSpin, kSingle, kDocked };

  void setMode(Mode mode, int64_t now) {
    if (mode == Mode::kDocked) park();
    if (mode_ == Mode::kDocked) unpark();
    mode_ = mode;
    single_.store(mode == Mode::kSingle, std::memory_order_relaxed);
    changed_at_ = now;
    free_streak_ = 0;
    seen_ = 0;
    ++epoch_;
  }

  // The side thread's state; it outlives this object's hold on it when released.
  struct Dock {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
  };

  void park() {
    auto dock = std::make_shared<Dock>();
    try {
      std::thread([dock, threads = Cores() + 1] {
        // The region's threads stay docked in this thread's pool until it ends. The count
        // keeps the compiler from dropping the otherwise empty region.
        std::atomic<int> started{0};
#pragma omp parallel num_threads(threads)
        started.fetch_add(1, std::memory_order_relaxed);
        std::unique_lock<std::mutex> lock(dock->mutex);
        dock->cv.wait(lock, [&] { return dock->released; });
      }).detach();
    } catch (const std::system_error&) {
      return;  // no thread to spare: the team keeps spinning
    }
    dock_ = std::move(dock);
  }

  void unpark() {
    if (!dock_) return;
    {
      std::lock_guard<std::mutex> lock(dock_->mutex);
      dock_->released = true;
    }
    dock_->cv.notify_one();
    dock_.reset();
  }

  std::mutex mutex_;
  std::atomic<int64_t> last_sample_{std::numeric_limits<int64_t>::min() / 2};
  double window_[kWindow] = {};
  int seen_ = 0;       // samples in the window
  int64_t epoch_ = 0;  // counts the mode changes
  Mode mode_ = Mode::kSpin;
  std::atomic<bool> single_{false};
  bool trial_ = false;   // the spinning mode is on trial
  int free_streak_ = 0;  // samples in a row that saw free cores
  int64_t changed_at_ = 0, next_trial_ = kFirstTrial;
  std::shared_ptr<Dock> dock_;
};
}  // namespace

int Threads() { return g_threads.load(std::memory_order_relaxed); }

int RunThreads(int configured) {
  static LoadWatch* watch = new LoadWatch;  // never destroyed: kernels may run during exit
  return watch->team(std::max(configured, 1));
}

void UseThreads(int n) {
  // The setting is per thread and cheap to read; writing it only when it changes keeps
  // the kernels' alternation between one thread and the team free of calls.
  if (omp_get_max_threads() != n) omp_set_num_threads(n);
}

// More threads than a few per core only cost memory and start-up; far more cannot be
// started at all.
int MaxThreads() {
  unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::max(1u, cores) * 4);
}

void SetThreads(int n) {
  if (n < 1) throw Error(fmt::format("Cpurun::setThreadsNum: the thread count must be at least 1, got {}", n));
  if (n > MaxThreads())
    throw Error(fmt::format("Cpurun::setThreadsNum: the thread count must be at most {} (4 per core), got {}",
                            MaxThreads(), n));
  g_threads.store(n, std::memory_order_relaxed);
}

dnnl::engine& Engine() {
  static dnnl::engine* engine = new dnnl::engine(dnnl::engine::kind::cpu, 0);
  return *engine;
}

dnnl::stream& Stream() {
  thread_local dnnl::stream stream(Engine());
  return stream;
}

dnnl::memory::data_type DnnlType(Elem e) {
  using dt = dnnl::memory::data_type;
  switch (e) {
    case Elem::kF32: return dt::f32;
    case Elem::kF16: return dt::f16;
    case Elem::kBF16: return dt::bf16;
    case Elem::kS8: return dt::s8;
    case Elem::kU8:
    case Elem::kBool: return dt::u8;
    case Elem::kS32: return dt::s32;
    default: return dt::undef;
  }
}

dnnl::memory::desc PlainDesc(const std::vector<int64_t>& dims, dnnl::memory::data_type dt) {
  if (dims.empty()) return dnnl::memory::desc({1}, dt, dnnl::memory::dims{1});
  return dnnl::memory::desc(dims, dt, Strides(dims));
}

dnnl::memory::desc StridedDesc(const std::vector<int64_t>& dims, dnnl::memory::data_type dt,
                               const std::vector<int64_t>& strides) {
  if (dims.empty()) return dnnl::memory::desc({1}, dt, dnnl::memory::dims{1});
  return dnnl::memory::desc(dims, dt, strides);
}


void* Scratch(int slot, size_t bytes) {
  struct Block {
    std::unique_ptr<char, decltype(&std::free)> data{nullptr, &std::free};
    size_t size = 0;
  };
  thread_local Block blocks[4];
  Block& b = blocks[slot];
  if (b.size < bytes) {
    const size_t size = (bytes + 63) / 64 * 64;
    b.data.reset(static_cast<char*>(std::aligned_alloc(64, size)));
    if (!b.data) throw std::bad_alloc();
    b.size = size;
  }
  return b.data.get();
}

namespace {

// The reorders of the scratch reformats, numbered by their two formats, direction and the
// thread count they are made for (process-wide), each made once per thread that runs it. A
// reorder runs the team it was made for: one made for the full team must not run while the
// kernels are down to one thread.
struct ReorderKind {
  dnnl::memory::desc user, prim;
  bool to_prim = true;
};

struct SharedReorder {
  Prim prim;
  Prim::Arg* user = nullptr;
  dnnl::memory buf;  // the primitive's side
};

std::mutex g_reorder_mutex;  // guards ReorderKinds and ArgDescs
std::deque<dnnl::memory::desc>& ArgDescs() {
  static auto* descs = new std::deque<dnnl::memory::desc>();
  return *descs;
}
std::deque<ReorderKind>& ReorderKinds() {
  static auto* kinds = new std::deque<ReorderKind>();
  return *kinds;
}

// The number of the reorder between `user_md` and `prim_md` through scratch slot `slot`, or
// -1 for formats without a key.
int ReorderNumber(const dnnl::memory::desc& user_md, const dnnl::memory::desc& prim_md, bool to_prim, int slot) {
  static auto* numbers = new std::unordered_map<std::string, int>();
  const std::string from = LayoutKey(user_md), to = LayoutKey(prim_md);
  if (from.empty() || to.empty()) return -1;
  std::string key = fmt::format("{}>{}>{}>{}>{}", from, to, to_prim ? 1 : 0, slot, omp_get_max_threads());
  std::lock_guard<std::mutex> lock(g_reorder_mutex);
  auto [it, added] = numbers->try_emplace(std::move(key), static_cast<int>(ReorderKinds().size()));
  if (added) ReorderKinds().push_back({user_md, prim_md, to_prim});
  return it->second;
}

SharedReorder& ThreadReorder(int number) {
  thread_local std::vector<std::unique_ptr<SharedReorder>> reorders;
  if (static_cast<size_t>(number) >= reorders.size()) reorders.resize(static_cast<size_t>(number) + 1);
  auto& r = reorders[static_cast<size_t>(number)];
  if (!r) {
    ReorderKind k;
    {
      std::lock_guard<std::mutex> lock(g_reorder_mutex);
      k = ReorderKinds()[static_cast<size_t>(number)];
    }
    auto made = std::make_unique<SharedReorder>();
    auto pd = k.to_prim ? dnnl::reorder::primitive_desc(Engine(), k.user, Engine(), k.prim)
                        : dnnl::reorder::primitive_desc(Engine(), k.prim, Engine(), k.user);
    made->prim = Prim(dnnl::reorder(pd));
    made->user = &made->prim.bind(k.to_prim ? DNNL_ARG_FROM : DNNL_ARG_TO, k.user);
    made->buf = dnnl::memory(k.prim, Engine(), DNNL_MEMORY_NONE);
    made->prim.own(k.to_prim ? DNNL_ARG_TO : DNNL_ARG_FROM, made->buf);
    r = std::move(made);
  }
  return *r;
}

}  // namespace

void Reformat::init(const dnnl::memory::desc& user_md, const dnnl::memory::desc& prim_md, bool to_prim, int scratch) {
  *this = Reformat();  // nothing of an earlier build is kept
  needed = user_md != prim_md;
  if (!needed) return;
  slot = static_cast<int8_t>(scratch);
  if (slot >= 0) {
    shared = ReorderNumber(user_md, prim_md, to_prim, slot);
    if (shared >= 0) {
      ThreadReorder(shared);  // made now, so that a reorder oneDNN cannot make fails the build
      return;
    }
  }
  own = std::make_unique<Own>();
  own->buf = slot >= 0 ? dnnl::memory(prim_md, Engine(), DNNL_MEMORY_NONE) : dnnl::memory(prim_md, Engine());
  auto pd = to_prim ? dnnl::reorder::primitive_desc(Engine(), user_md, Engine(), prim_md)
                    : dnnl::reorder::primitive_desc(Engine(), prim_md, Engine(), user_md);
  own->prim = Prim(dnnl::reorder(pd));
  own->user = &own->prim.bind(to_prim ? DNNL_ARG_FROM : DNNL_ARG_TO, user_md);
  own->prim.own(to_prim ? DNNL_ARG_TO : DNNL_ARG_FROM, own->buf);
}

namespace {

// Numbers of the shared argument memory objects, by description and argument.
int ArgNumber(const dnnl::memory::desc& md, int arg) {
  static auto* numbers = new std::unordered_map<std::string, int>();
  const std::string key = LayoutKey(md);
  if (key.empty()) return -1;
  std::lock_guard<std::mutex> lock(g_reorder_mutex);
  auto [it, added] = numbers->try_emplace(fmt::format("{}>{}", key, arg), static_cast<int>(ArgDescs().size()));
  if (added) ArgDescs().push_back(md);
  return it->second;
}

dnnl::memory& ThreadArg(int number) {
  thread_local std::vector<dnnl::memory> memories;
  if (static_cast<size_t>(number) >= memories.size()) memories.resize(static_cast<size_t>(number) + 1);
  dnnl::memory& m = memories[static_cast<size_t>(number)];
  if (!m) {
    std::lock_guard<std::mutex> lock(g_reorder_mutex);
    m = dnnl::memory(ArgDescs()[static_cast<size_t>(number)], Engine(), DNNL_MEMORY_NONE);
  }
  return m;
}

}  // namespace

std::shared_ptr<const dnnl::primitive> SharedPrimitive(const std::string& key,
                                                       const std::function<dnnl::primitive()>& make) {
  static std::mutex mutex;
  static auto* made = new std::unordered_map<std::string, std::weak_ptr<const dnnl::primitive>>();
  static size_t sweep_at = 64;  // entries whose kernels are gone are dropped as the table grows
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = made->find(key);
    if (it != made->end())
      if (auto p = it->second.lock()) return p;
  }
  auto p = std::make_shared<const dnnl::primitive>(make());
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = (*made)[key];
  if (auto other = slot.lock()) return other;  // made meanwhile on another thread
  slot = p;
  if (made->size() >= sweep_at) {
    for (auto it = made->begin(); it != made->end();) it = it->second.expired() ? made->erase(it) : std::next(it);
    sweep_at = std::max<size_t>(64, 2 * made->size());
  }
  return p;
}

Prim::Arg& Prim::entry(int arg) {
  for (Arg& a : args_)
    if (a.arg == arg) return a;
  Arg& a = args_.emplace_front();
  a.arg = arg;
  return a;
}

void Prim::own(int arg, const dnnl::memory& mem) {
  Arg& a = entry(arg);
  a.shared = Arg::kOwn;
  a.mem = mem;
}

Prim::Arg& Prim::bind(int arg, const dnnl::memory::desc& md) {
  Arg& a = entry(arg);
  a.data = nullptr;
  const int number = ArgNumber(md, arg);
  a.shared = number < 0 ? Arg::kBoundOwn : number;
  a.mem = number < 0 ? dnnl::memory(md, Engine(), DNNL_MEMORY_NONE) : dnnl::memory();
  return a;
}

void Prim::exec() {
  dnnl_exec_arg_t list[16];
  std::vector<dnnl_exec_arg_t> many;
  dnnl_exec_arg_t* args = list;
  const size_t n = static_cast<size_t>(std::distance(args_.begin(), args_.end()));
  if (n > std::size(list)) {
    many.resize(n);
    args = many.data();
  }
  size_t i = 0;
  for (Arg& a : args_) {
    dnnl::memory* m = &a.mem;
    if (a.shared != Arg::kOwn) {
      if (a.shared >= 0) m = &ThreadArg(a.shared);
      SetHandle(*m, a.data);
    }
    args[i++] = {a.arg, m->get()};
  }
  dnnl::error::wrap_c_api(dnnl_primitive_execute(prim_.get(), Stream().get(), static_cast<int>(n), args),
                          "could not execute a primitive");
}

dnnl::memory& Reformat::memory() {
  static dnnl::memory none;  // the side of a tensor taken as it is
  return shared >= 0 ? ThreadReorder(shared).buf : own ? own->buf : none;
}

dnnl::memory& Reformat::bind() {
  dnnl::memory& m = memory();
  if (needed && slot >= 0) m.set_data_handle(Scratch(slot, m.get_desc().get_size()));
  return m;
}

void Reformat::exec(const void* user_data) {
  if (shared >= 0) {
    SharedReorder& r = ThreadReorder(shared);
    SetHandle(*r.user, user_data);
    r.prim.exec();
    return;
  }
  SetHandle(*own->user, user_data);
  own->prim.exec();
}

void ActivationSides::init(const dnnl::memory::desc& src_md, const dnnl::memory::desc& dst_md) {
  auto plain = [](const dnnl::memory::desc& md) {
    return PlainDesc(std::vector<int64_t>(md.data.dims, md.data.dims + md.data.ndims), md.data_type());
  };
  src_fmt_.init(src_ ? src_md : plain(src_md), src_md, true, 0);
  dst_fmt_.init(dst_ ? dst_md : plain(dst_md), dst_md, false, 1);
}

void ActivationSides::run(UnaryPrim& prim, const void* x, void* y) {
  dnnl::memory& dst = dst_fmt_.bind();
  prim.run(src_fmt_.in(x), dst_fmt_.needed ? dst.get_data_handle() : y);
  if (dst_fmt_.needed) dst_fmt_.exec(y);
}

dnnl::memory::desc ActivationFormat(const std::vector<int64_t>& dims) {
  using tag = dnnl::memory::format_tag;
  // What a convolution between activations of many channels picks here: 0 for channels
  // last, else the width of its channel blocks (-1: another format).
  static const int64_t block = [] {
    const dnnl::memory::dims x{1, 64, 8, 8}, w{64, 64, 3, 3};
    auto any = [](const dnnl::memory::dims& d) { return dnnl::memory::desc(d, dnnl::memory::data_type::f32, tag::any); };
    dnnl::convolution_forward::primitive_desc pd(
        {dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, any(x), any(w), dnnl::memory::desc(),
         any(x), {1, 1}, {1, 1}, {1, 1}},
        Engine());
    const dnnl::memory::desc dst = pd.dst_desc();
    for (int64_t b : {0, 8, 16})
      if (dst == dnnl::memory::desc(x, dnnl::memory::data_type::f32, b == 0 ? tag::nhwc : b == 8 ? tag::nChw8c : tag::nChw16c))
        return b;
    return int64_t{-1};
  }();
  static const tag tags[3][3] = {{tag::nwc, tag::nhwc, tag::ndhwc},
                                 {tag::nCw8c, tag::nChw8c, tag::nCdhw8c},
                                 {tag::nCw16c, tag::nChw16c, tag::nCdhw16c}};
  if (block < 0 || dims.size() < 3 || dims.size() > 5) return {};
  return dnnl::memory::desc(dims, dnnl::memory::data_type::f32, tags[block / 8][dims.size() - 3]);
}

}  // namespace norvik::cpurun
