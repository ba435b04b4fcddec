// The host kernels in the runtime's kernel table: each registered maker is adapted to the
// runtime's interface (check, prepare, fuse, layouts, run), which runs PreparedOps.

#include "kernels/core.h"

#include "kernels/fixed_point.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "norvik/gorn/quantized_type.h"
#include "norvik/utils/error.h"

namespace norvik::cpurun {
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
// The entry of each registered operator: for kernels that take the next operation in, and
// the operators with an integer kernel.
std::unordered_map<std::string, KernelEntry>& Makers() {
  static auto* makers = new std::unordered_map<std::string, KernelEntry>();
  return *makers;
}

// A kernel a check made (without fake quantisation), unbuilt, with its context.
struct MadeKernel {
  OpContext ctx;
  std::unique_ptr<Kernel> kernel;
};
const char kMadeKernel = 0;  // its kind for KernelCheckScope

pask::Kernel Adapt(const KernelEntry& entry) {
  pask::Kernel k;
  // A check within a scope that keeps what it makes hands the made kernel to the prepare
  // that follows, which then only builds it.
  k.check = [entry](const gorn::Operation& op) -> std::string {
    return WhyNot([&] {
      MadeKernel made;
      made.ctx = MakeContext(op, false);
      made.kernel = MakeKernel(made.ctx, entry);
      if (pask::KernelCheckScope::keeps())
        pask::KernelCheckScope::keep(op, &kMadeKernel, std::make_shared<MadeKernel>(std::move(made)));
    });
  };
  k.prepare = [entry](pask::KernelContext& c) {
    c.cache.reset();
    auto made = std::static_pointer_cast<MadeKernel>(pask::KernelCheckScope::take(c.op, &kMadeKernel));
    if (made && !c.fake_quant) {
      // Built once, so that what oneDNN cannot create is refused now, then dropped: a
      // session's planned forward may take the operation into the kernel of the one before
      // and never run it alone, and the first run or plan that needs it makes it again.
      PreparedOp(std::move(made->ctx), std::move(made->kernel)).build(std::max(c.threads, 1));
    } else
      c.cache.get<PreparedOp>(c.op, entry, c.fake_quant, c.threads);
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
  k.fuse = [entry](pask::KernelContext& c, const std::vector<gorn::Operation>& next) -> size_t {
    if (c.fake_quant || next.empty()) return 0;
    c.cache.reset();
    size_t n = 0;
    try {
      n = c.cache.get<PreparedOp>(c.op, entry, c.threads, next).absorbed();
    } catch (const Error&) {
      // A primitive that cannot take the others in: the operations run one by one.
    }
    if (n == 0) c.cache.reset();
    return n;
  };
  k.layouts = [entry](pask::KernelContext& c, bool outputs) {
    auto* prepared = c.cache.find<PreparedOp>();
    if (prepared == nullptr) prepared = &c.cache.get<PreparedOp>(c.op, entry, c.fake_quant, c.threads);
    return prepared->layouts(outputs, c.threads);
  };
  k.use_layouts = [entry](pask::KernelContext& c, const std::vector<bool>& in, const std::vector<bool>& out) {
    auto* prepared = c.cache.find<PreparedOp>();
    if (prepared == nullptr) prepared = &c.cache.get<PreparedOp>(c.op, entry, c.fake_quant, c.threads);
    prepared->useLayouts(in, out);
  };
  k.run = [entry](pask::KernelContext& c) {
    auto* prepared = c.cache.find<PreparedOp>();
    if (prepared == nullptr) prepared = &c.cache.get<PreparedOp>(c.op, entry, c.fake_quant, c.threads);
    prepared->forward(c.inputs, c.outputs, c.threads);
  };
  return k;
}

void Register(std::string_view type_key, const KernelEntry& entry) {
  Makers()[std::string(type_key)] = entry;
  pask::KernelTable::Global().add(type_key, Adapt(entry), pask::KernelTable::kHostPriority);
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
  Register(type_key, {maker, use, nullptr});
}

void RegisterKernel(std::string_view type_key, KernelMaker maker, IntegerMaker integer) {
  Register(type_key, {maker, QuantizedUse::kArithmetic, integer});
}

std::vector<std::string> IntegerKernelKeys() {
  std::vector<std::string> out;
  for (const auto& [key, entry] : Makers())
    if (entry.integer) out.push_back(key);
  std::sort(out.begin(), out.end());
  return out;
}

std::unique_ptr<Kernel> MakeKernel(const OpContext& ctx, const KernelEntry& entry) {
  return AnyQuantized(ctx) ? MakeQuantized(ctx, entry) : entry.maker(ctx);
}

// ---------------------------------------------------------------------------------------
// PreparedOp.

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

PreparedOp::PreparedOp(const gorn::Operation& op, const KernelEntry& entry, bool fake_qf, int threads) {
  makeAndBuild(op, threads, [&](OpContext& ctx) {
    ctx = MakeContext(op, fake_qf);
    kernel_ = MakeKernel(ctx, entry);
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

PreparedOp::PreparedOp(const gorn::Operation& op, const KernelEntry& entry, int threads,
                       const std::vector<gorn::Operation>& next) {
  makeAndBuild(op, threads, [&](OpContext& ctx) {
    ctx = MakeContext(op, false);
    if (ctx.out.size() != 1) return;
    const bool quantized = AnyQuantized(ctx);
    kernel_ = MakeKernel(ctx, entry);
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
                          k = MakeKernel(nctx, found->second);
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

}  // namespace norvik::cpurun
