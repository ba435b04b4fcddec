#include "kernels/core.h"

#include "kernels/fixed_point.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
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
  d.dims = type->shape.vec();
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
  if (add) {
    auto unit = [](const gorn::Array<gorn::ScalarImm>& list) {
      for (const auto& v : list)
        if (!v.defined() || ScalarOf(v) != 1.0) return false;
      return true;
    };
    const auto& n = next.node<gorn::AddNode>();
    if (!unit(n.alpha) || !unit(n.beta)) return false;
  }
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

void OpContext::requireAddressable(const std::vector<int64_t>& dims, const std::string& what) const {
  auto too_large = [&](const char* how) {
    refuse(fmt::format("{} of shape ({}) has {} above {}, more than the host kernels address", what,
                       fmt::join(dims, ", "), how, kMaxElements));
  };
  for (int64_t v : dims)
    if (v > kMaxElements) too_large("a dimension");
  if (std::count(dims.begin(), dims.end(), 0)) return;
  int64_t numel = 1;  // each factor is below 2^31, so the product cannot overflow before the check
  for (int64_t v : dims)
    if ((numel *= v) > kMaxElements) too_large("an element count");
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

pask::Kernel Adapt(KernelMaker maker, QuantizedUse use) {
  pask::Kernel k;
  k.check = [maker, use](const gorn::Operation& op) -> std::string {
    return WhyNot([&] { MakeKernel(MakeContext(op, false), maker, use); });
  };
  k.prepare = [maker, use](pask::KernelContext& c) {
    c.cache.reset();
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
  ctx.type_key = std::string(node->typeKey());
  ctx.fake_qf = fake_qf;
  for (int64_t i = 0; i < node->inputs.size(); ++i) {
    gorn::Value v = node->inputs[i];
    if (!v.defined()) ctx.refuse(fmt::format("input {} is undefined", i));
    ctx.in.push_back(Describe(v.tensorType()));
    if (ctx.in.back().elem == Elem::kOther)
      ctx.refuse(fmt::format("input {} has no tensor type of known dimensions and element type", i));
    ctx.requireAddressable(ctx.in.back().dims, fmt::format("input {}", i));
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
    ctx.requireAddressable(ctx.out.back().dims, fmt::format("output {}", i));
    if (fake_qf && ctx.out.back().quantized) ctx.out.back() = Describe(FakeStorage(ctx.out.back().type));
  }
  return ctx;
}

PreparedOp::PreparedOp(const gorn::Operation& op, KernelMaker maker, QuantizedUse use, bool fake_qf, int threads) {
  const std::string why = WhyNot([&] {
    ctx_ = MakeContext(op, fake_qf);
    kernel_ = MakeKernel(ctx_, maker, use);
    // Primitives plan their work for the threads available when they are created.
    omp_set_num_threads(std::max(threads, 1));
    kernel_->build(std::max(threads, 1));
  });
  if (!why.empty())
    throw Error(fmt::format("{}: {}", op.defined() ? op.typeKey() : std::string_view("undefined operation"), why));
  built_threads_ = std::max(threads, 1);
}

PreparedOp::PreparedOp(const gorn::Operation& op, KernelMaker maker, QuantizedUse use, int threads,
                       const std::vector<gorn::Operation>& next) {
  const std::string why = WhyNot([&] {
    ctx_ = MakeContext(op, false);
    if (AnyQuantized(ctx_) || ctx_.out.size() != 1) return;
    kernel_ = MakeKernel(ctx_, maker, use);
    gorn::Value prev = op->outputs[0];
    for (const gorn::Operation& n : next) {
      // A follower the host kernels refuse, or one of quantized values, ends the run.
      auto found = Makers().find(std::string(n.typeKey()));
      if (found == Makers().end()) break;
      std::unique_ptr<Kernel> k;
      OpContext nctx;
      bool refused = !WhyNot([&] {
                        nctx = MakeContext(n, false);
                        if (!AnyQuantized(nctx)) k = MakeKernel(nctx, found->second.first, found->second.second);
                      }).empty();
      if (refused || !k || nctx.out.size() != 1) break;
      const auto& ins = n->inputs.vec();
      size_t chained = ins.size();
      for (size_t i = 0; i < ins.size(); ++i)
        if (ins[i].same_as(prev)) chained = chained == ins.size() ? i : ins.size() + 1;
      if (chained >= ins.size() || !kernel_->absorb(nctx, *k, chained, ctx_.in.size())) break;
      for (size_t i = 0; i < ins.size(); ++i)
        if (i != chained) {
          ctx_.in.push_back(nctx.in[i]);
          ctx_.params.push_back(nctx.params[i]);
        }
      ctx_.out = nctx.out;
      prev = n->outputs[0];
      ++absorbed_;
    }
    if (absorbed_ == 0) return;
    omp_set_num_threads(std::max(threads, 1));
    kernel_->build(std::max(threads, 1));
  });
  if (!why.empty())
    throw Error(fmt::format("{}: {}", op.defined() ? op.typeKey() : std::string_view("undefined operation"), why));
  built_threads_ = std::max(threads, 1);
}

void PreparedOp::forward(const std::vector<pask::KernelTensor>& in, const std::vector<pask::KernelTensor>& out,
                         int threads) {
  auto fail = [&](const std::string& why) { throw Error(fmt::format("{}: {}", ctx_.type_key, why)); };
  if (in.size() != ctx_.in.size() || out.size() != ctx_.out.size())
    fail(fmt::format("forward with {} inputs and {} outputs; the operation has {} and {}", in.size(), out.size(),
                     ctx_.in.size(), ctx_.out.size()));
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
  auto check = [&](const pask::KernelTensor& t, const TensorDesc& d, const char* what, size_t i) -> Elem {
    Elem stored = d.elem;
    if (!t.dtype.same_as(d.type)) {
      if (!t.dtype.defined()) fail(fmt::format("{} {} has no data type", what, i));
      const gorn::ScalarType& e = t.dtype->element_dtype;
      if (d.quantized && e.isInstance<gorn::BaseQuantizedType>()) stored = ElemOf(e.getStorageType());
      if (d.quantized ? !(e == d.type->element_dtype) && !WidensTo(e, d.type->element_dtype) : ElemOf(e) != d.elem)
        fail(fmt::format("{} {} has element type {}, only {} is supported", what, i, pask::ElementTypeName(e),
                         pask::ElementTypeName(d.type->element_dtype)));
      if (t.dtype->shape.vec() != d.dims)
        fail(fmt::format("{} {} has shape ({}); the operation's is ({})", what, i, fmt::join(t.dtype->shape.vec(), ", "),
                         fmt::join(d.dims, ", ")));
    }
    const uint64_t bytes = static_cast<uint64_t>(d.numel) * ElemBytes(stored);
    if (t.bytes < bytes || (bytes && t.data == nullptr))
      fail(fmt::format("{} {} holds {} bytes; its type needs {}", what, i, t.bytes, bytes));
    return stored;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    const Elem stored = check(in[i], ctx_.in[i], "input", i);
    ip[i] = in[i].data;
    if (stored != ctx_.in[i].elem) {
      if (!ctx_.fake_qf || !(stored == Elem::kS8 || stored == Elem::kS16 || stored == Elem::kS32))
        fail(fmt::format("input {} is stored as {}, not {}", i, ElemName(stored), ElemName(ctx_.in[i].elem)));
      widened_.resize(in.size());
      widened_[i].resize(static_cast<size_t>(ctx_.in[i].numel));
      WidenToFloat(in[i].data, stored, ctx_.in[i].numel, widened_[i].data());
      ip[i] = widened_[i].data();
    }
  }
  bool empty = !out.empty();
  for (size_t i = 0; i < out.size(); ++i) {
    if (check(out[i], ctx_.out[i], "output", i) != ctx_.out[i].elem)
      fail(fmt::format("output {} is not stored as {}", i, ElemName(ctx_.out[i].elem)));
    op[i] = out[i].data;
    empty = empty && ctx_.out[i].numel == 0;
  }
  if (empty) return;  // nothing to compute
  threads = std::max(threads, 1);
  const std::string why = WhyNot([&] {
    if (threads != built_threads_) {
      built_threads_ = 0;  // a build that fails part-way is made again by the next forward
      omp_set_num_threads(threads);
      kernel_->build(threads);
      built_threads_ = threads;
    }
    omp_set_num_threads(kernel_->threadsFor(threads));
    kernel_->run(ip, op);
  });
  if (!why.empty()) fail(why);
}

// ---------------------------------------------------------------------------------------
// Threads and the engine.

namespace {
std::atomic<int> g_threads{4};
}

int Threads() { return g_threads.load(std::memory_order_relaxed); }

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

}  // namespace norvik::cpurun
