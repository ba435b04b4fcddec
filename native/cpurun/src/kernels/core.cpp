// What every host kernel is made from: element types, the descriptions of an operation's
// tensors (OpContext), and the post-ops a kernel takes in from the operations after it.

#include "kernels/core.h"

#include "kernels/fixed_point.h"

#include <fmt/format.h>

#include <cmath>

#include "norvik/gorn/ops/arith.h"
#include "norvik/gorn/quantized_type.h"

namespace norvik::cpurun {
// ---------------------------------------------------------------------------------------
// Element types.

const char* ElemName(Elem e) {
  // Returns a display name for the element type; kOther falls through to the generic text used in
  // refusal messages.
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

// Size in bytes of one element. A bool counts as one byte, and kOther gives 0, so Describe reports
// 0 bytes for a tensor of unknown element type.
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

// Tests the type against each known scalar type in turn. An undefined or unlisted type gives
// kOther, which MakeContext refuses.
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

// Fills in the element type, dimensions, element count and byte size. A quantized type is
// described by its storage type with `quantized` set. Example: FP32 dims (2,3,4) gives numel 24
// and bytes 96.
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
    // A negative dimension marks the tensor kOther and returns at once, so callers refuse it by
    // element type.
    if (v < 0) {
      d.elem = Elem::kOther;
      return d;
    }
    // Once one product overflows, the `||` skips the remaining multiplications. The wrapped value
    // left in numel is replaced just below.
    overflow = overflow || __builtin_mul_overflow(d.numel, v, &d.numel);
  }
  // A count that does not fit saturates (a zero dimension still makes it 0).
  if (overflow) d.numel = std::count(d.dims.begin(), d.dims.end(), 0) ? 0 : INT64_MAX;
  // The byte count is computed in 64-bit unsigned arithmetic and saturates too. A saturated numel
  // of INT64_MAX times 4 for FP32 overflows, so bytes becomes UINT64_MAX.
  if (__builtin_mul_overflow(static_cast<uint64_t>(d.numel), ElemBytes(d.elem), &d.bytes)) d.bytes = UINT64_MAX;
  return d;
}

// The last stride is 1, and each earlier stride is the next stride times the next dimension. Dims
// (2,3,4) give (12,4,1). An empty dims gives an empty vector, because the loop stops before index
// 0.
std::vector<int64_t> Strides(const std::vector<int64_t>& dims) {
  std::vector<int64_t> s(dims.size(), 1);
  for (size_t i = dims.size(); i-- > 1;) s[i - 1] = s[i] * dims[i];
  return s;
}

// Multiplies dims[from, min(to, size)). An empty range gives 1. For example, Product({2,3,4}, 1)
// is 12.
int64_t Product(const std::vector<int64_t>& dims, size_t from, size_t to) {
  int64_t p = 1;
  for (size_t i = from; i < std::min(to, dims.size()); ++i) p *= dims[i];
  return p;
}

// A Bool maps to 1 or 0. The NaN returned for anything else never compares equal to a number, so
// UnitAdd rejects such a coefficient.
double ScalarOf(const gorn::ScalarImm& s) {
  if (s.isInstance<gorn::FloatImm>()) return static_cast<const gorn::FloatImmNode*>(s.get())->value;
  if (s.isInstance<gorn::IntImm>()) return static_cast<double>(static_cast<const gorn::IntImmNode*>(s.get())->value);
  if (s.isInstance<gorn::Bool>()) return static_cast<const gorn::BoolNode*>(s.get())->value ? 1 : 0;
  return NAN;
}

// ---------------------------------------------------------------------------------------
// Operations taken into the kernel before them.

bool UnitAdd(const OpContext& ctx) {
  // Every entry of alpha and beta must be defined and exactly 1.0. Empty lists pass.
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
  // `chained` must be 0 or 1; the constant is the other operand. Its parameter block must be
  // present, plain FP32, and of rank no greater than the input's.
  const bool mul = next.type_key == gorn::MultiplyNode::TypeKeyStatic();
  const bool add = next.type_key == gorn::AddNode::TypeKeyStatic();
  if ((!mul && !add) || next.in.size() != 2 || chained > 1) return false;
  const size_t other = 1 - chained;
  const TensorDesc& c = next.in[other];
  if (!next.params[other].defined() || !c.isF32() || c.rank() > static_cast<int>(dims.size())) return false;
  if (add && !UnitAdd(next)) return false;
  // Reads dims[1], so the chained tensor must have at least two dimensions.
  const int64_t channels = dims[1];
  // The constant's dimensions are aligned to the right of `dims`. For dims (2,8,5,5) and a
  // constant (8,1,1), lead is 1, so the 8 sits on dimension 1 and is accepted.
  const size_t lead = dims.size() - c.dims.size();
  for (size_t i = 0; i < c.dims.size(); ++i)
    if (c.dims[i] != 1 && !(i + lead == 1 && c.dims[i] == channels)) return false;
  if (c.numel != 1 && c.numel != channels) return false;
  const float* v = reinterpret_cast<const float*>(next.params[other].dataBlock().data());
  scale->assign(static_cast<size_t>(channels), 1.0f);
  shift->assign(static_cast<size_t>(channels), 0.0f);
  // A Mul fills only scale and an Add fills only shift, leaving the other at 1 or 0. A single
  // value is broadcast to every channel. For example, Mul by 3 gives scale 3 and shift 0
  // everywhere.
  for (int64_t k = 0; k < channels; ++k) (mul ? *scale : *shift)[static_cast<size_t>(k)] = v[c.numel == 1 ? 0 : k];
  return true;
}

// An affine step is tried first, taken either from the kernel's own channelAffine or from a
// constant Mul or Add. Anything else is taken only as eltwise post-ops.
bool PostOps::take(const OpContext& next, const Kernel& k, size_t chained, const std::vector<int64_t>& dims,
                   bool fold, std::vector<float>* scale, std::vector<float>* shift) {
  std::vector<float> s, t;
  if (k.channelAffine(&s, &t) || ConstChannelAffine(next, chained, dims, &s, &t)) {
    const size_t c = static_cast<size_t>(dims[1]);
    // An affine step is folded only while no post-op has been taken, since scale and shift act
    // before the post-ops. When it cannot fold, the step is refused rather than tried as an
    // eltwise.
    if (!fold || !ops_.empty() || s.size() != c || t.size() != c) return false;
    if (scale->empty()) {
      scale->assign(c, 1.0f);
      shift->assign(c, 0.0f);
    }
    // Composes x*a+b with *s+t into x*(a*s) + (b*s+t). Example: scale 2 and shift 1 followed by a
    // Mul by 3 give scale 6 and shift 3.
    for (size_t i = 0; i < c; ++i) {
      (*scale)[i] *= s[i];
      (*shift)[i] = (*shift)[i] * s[i] + t[i];
    }
    return true;
  }
  EltwiseStep steps[2];
  // The kernel reports zero, one or two steps. They are appended in order, and none means `next`
  // is not taken.
  const size_t n = k.eltwise(steps);
  for (size_t i = 0; i < n; ++i) ops_.push_back({false, steps[i]});
  return n > 0;
}

void PostOps::appendTo(dnnl::post_ops& ops) const {
  for (const Op& p : ops_) {
    // Sums and eltwise steps are both appended with scale 1.0, in the order they were taken.
    if (p.sum) ops.append_sum(1.0f);
    else ops.append_eltwise(1.0f, p.step.alg, p.step.alpha, p.step.beta);
  }
}

std::string PostOps::key() const {
  // The count comes first, then each op's fields after a `|`. Equal lists of post-ops therefore
  // give equal keys, which lets kernels share a primitive.
  std::string key = std::to_string(ops_.size());
  for (const Op& p : ops_)
    key += fmt::format("|{},{},{},{}", p.sum, static_cast<int>(p.step.alg), p.step.alpha, p.step.beta);
  return key;
}

// ---------------------------------------------------------------------------------------
// OpContext.

void OpContext::refuse(const std::string& why) const { throw Refused{why}; }

void OpContext::requireArity(size_t lo, size_t hi, size_t outs) const {
  // The message names a single count when lo equals hi, and a range otherwise.
  if (in.size() < lo || in.size() > hi)
    refuse(lo == hi ? fmt::format("the host kernel takes {} inputs, the operation has {}", lo, in.size())
                    : fmt::format("the host kernel takes {} to {} inputs, the operation has {}", lo, hi, in.size()));
  if (out.size() != outs)
    refuse(fmt::format("the host kernel makes {} outputs, the operation has {}", outs, out.size()));
}

void OpContext::requireF32() const {
  // Worded as the runtime's own element-wise checks word it.
  auto check = [&](const std::vector<TensorDesc>& list, const char* what) {
    // refuse throws, so only the first tensor that is not plain FP32 is reported. A list of one is
    // named "the input" or "the output", and longer lists name the index.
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
  // `at` throws std::out_of_range for an index past the inputs or outputs. Quantized tensors must
  // also carry an identical element type, not just the same storage.
  const auto& a = in.at(i);
  const auto& b = out.at(j);
  if (a.elem == Elem::kOther || a.elem != b.elem || a.quantized != b.quantized ||
      (a.quantized && !(a.type->element_dtype == b.type->element_dtype)))
    refuse(fmt::format("input {} ({}) and output {} ({}) must have one element type", i, ElemName(a.elem), j,
                       ElemName(b.elem)));
}

int OpContext::normAxis(int64_t axis, int rank, const char* what) const {
  // Example: axis -1 with rank 4 gives 3, while axis 4 is refused. With rank 0, every axis is
  // refused.
  if (axis < -rank || axis >= rank) refuse(fmt::format("{} {} is outside the {} dimensions", what, axis, rank));
  return static_cast<int>(axis < 0 ? axis + rank : axis);
}

namespace {

// What makes a tensor of `dims` too large for the host kernels, or null when nothing does.
const char* TooLarge(const std::vector<int64_t>& dims) {
  for (int64_t v : dims)
    if (v > kMaxElements) return "a dimension";
  // A zero dimension means no elements, so the count check is skipped whatever the other
  // dimensions are.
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

// Builds `in` and `params` in step, one entry per input, followed by `out`. Each value is refused
// when it is undefined, has no usable type, or is too large.
OpContext MakeContext(const gorn::Operation& op, bool fake_qf) {
  OpContext ctx;
  auto* node = op.get();
  // Throws Refused directly, because no operation is stored yet.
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
    // TooLarge runs first, so a refusal message is formatted only when there is something to
    // refuse.
    if (TooLarge(ctx.in.back().dims)) ctx.requireAddressable(ctx.in.back().dims, fmt::format("input {}", i));
    const bool widened = fake_qf && ctx.in.back().quantized;
    // With fake quantisation, a quantized tensor is described again with FP32 storage. Its
    // parameter block is not kept, since that block holds the integer storage.
    if (widened) ctx.in.back() = Describe(FakeStorage(ctx.in.back().type));
    gorn::Params p;
    if (v.isParams() && !widened) {
      p = gorn::downcastRef<gorn::Params>(v);
      // A block with no data, or one smaller than the described byte size, is dropped. Kernels
      // then treat that input as a run-time input.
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
    // Outputs are widened the same way, so a kernel sees FP32 on both sides of a fake-quantized
    // operation.
    if (fake_qf && ctx.out.back().quantized) ctx.out.back() = Describe(FakeStorage(ctx.out.back().type));
  }
  return ctx;
}

}  // namespace norvik::cpurun
