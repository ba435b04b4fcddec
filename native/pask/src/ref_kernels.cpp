// The runtime's reference kernels: the network's boundary operators and a few FP32
// activations (Abs, Neg, Sigmoid, Tanh, ReLU, PReLU), computed one element at a time.

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "norvik/gorn/ops/activation.h"
#include "norvik/gorn/ops/io.h"
#include "norvik/pask/kernel.h"

namespace norvik::pask {

namespace {

// Input and Output hand each input tensor on unchanged: output i is a copy of input i.
std::vector<gorn::TensorType> sameTypes(const gorn::Operation&, const std::vector<gorn::TensorType>& inputs, bool) {
  // The operation and the trailing flag are ignored: there is one output type per input, matching
  // the pairwise copy in copyThrough.
  return inputs;
}

// Each pair is size-checked just before its own copy, so a mismatch at pair 2 is found after pairs
// 0 and 1 were already written.
void copyThrough(KernelContext& ctx) {
  if (ctx.inputs.size() != ctx.outputs.size())
    KernelFail(ctx.op, fmt::format("{} inputs but {} outputs", ctx.inputs.size(), ctx.outputs.size()));
  for (size_t i = 0; i < ctx.inputs.size(); ++i) {
    const auto& in = ctx.inputs[i];
    const auto& out = ctx.outputs[i];
    if (in.bytes != out.bytes)
      KernelFail(ctx.op, fmt::format("input {} holds {} bytes, output {} holds {}", i, in.bytes, i, out.bytes));
    // memmove allows the two buffers to overlap; an empty tensor, or an output that already is its
    // input's memory, needs no copy.
    if (in.bytes != 0 && in.data != out.data) std::memmove(out.data, in.data, in.bytes);
  }
}

// Only output_types and run are set: unlike unaryFP32, no FP32 check is attached, so any element
// type passes through.
Kernel passThrough() {
  Kernel k;
  k.output_types = sameTypes;
  k.run = copyThrough;
  return k;
}

// An empty result means accepted, which checkPReLU relies on before its own slope checks.
std::string checkFP32(const gorn::Operation& op) {
  return CheckUnaryElementwise(op, &gorn::ScalarType::isFP32, "FP32");
}

// An element-wise FP32 kernel from y = f(op node, x): the output has the input's type.
template <typename Node, typename F>
Kernel unaryFP32(F f) {
  Kernel k;
  k.check = checkFP32;
  k.output_types = [](const gorn::Operation&, const std::vector<gorn::TensorType>& inputs, bool) {
    // At most the first input's type: no inputs give no outputs, and a wrong input count is left
    // for run to report.
    return std::vector<gorn::TensorType>(inputs.begin(), inputs.begin() + std::min<size_t>(inputs.size(), 1));
  };
  k.run = [f](KernelContext& ctx) {
    if (ctx.inputs.size() != 1 || ctx.outputs.size() != 1)
      KernelFail(ctx.op, fmt::format("takes 1 input and 1 output, given {} and {}", ctx.inputs.size(),
                                     ctx.outputs.size()));
    const KernelTensor& in = ctx.inputs[0];
    const KernelTensor& out = ctx.outputs[0];
    for (const auto* t : {&in, &out})
      if (!t->elementType().isFP32())
        KernelFail(ctx.op, fmt::format("element type {}, only FP32 is supported", ElementTypeName(t->elementType())));
    uint64_t n = in.numElements();
    if (out.numElements() != n)
      KernelFail(ctx.op, fmt::format("the input has {} elements, the output {}", n, out.numElements()));
    // The cast holds because each instantiation is registered only under its own Node's type key
    // in kRegistered.
    const auto* node = static_cast<const Node*>(ctx.op.get());
    const float* x = in.as<const float>();
    float* y = out.as<float>();
    for (uint64_t i = 0; i < n; ++i) y[i] = f(*node, x[i]);
  };
  return k;
}

// Above max_value the output is max_value; from threshold on it is x; below threshold
// it is alpha * (x - threshold). The defaults (0, +inf, 0) give max(x, 0); adding +0
// turns a zero result into +0.
float relu(const gorn::ReLUNode& n, float x) {
  // max_value is tested first, so it wins even below threshold when max_value < threshold. With
  // alpha 0.1, threshold 0 and max_value 6: 8 gives 6, 2 gives 2, -3 gives -0.3.
  if (x >= n.max_value) return n.max_value;
  if (x >= n.threshold) return x + 0.0f;
  return n.alpha * (x - n.threshold) + 0.0f;
}

// PReLU: x from 0 on, alpha * x below, with alpha one value, one per element, or one per
// channel (the second dimension).
std::string checkPReLU(const gorn::Operation& op) {
  std::string why = checkFP32(op);
  if (!why.empty()) return why;
  const auto* n = static_cast<const gorn::PReLUNode*>(op.get());
  if (!n->alpha.defined() || !n->alpha.hasData()) return "the slope alpha has no data";
  gorn::TensorType a = n->alpha.tensorType();
  if (!a.defined() || !a.get()->element_dtype.isFP32()) return "the slope alpha is not FP32";
  gorn::TensorType x = n->inputs[0].tensorType();
  uint64_t count = a.numElements();
  // With an input of shape [2, 3, 4, 4], a slope of 3 values is per channel, 96 per element and 1
  // shared; 5 is refused.
  bool per_channel = x.get()->shape.size() >= 2 && count == static_cast<uint64_t>(x.get()->shape[1]);
  if (count != 1 && count != x.numElements() && !per_channel)
    return fmt::format("the slope has {} values; 1, one per element or one per channel are supported", count);
  return "";
}

// The checks are repeated against the tensors actually given, and the slope's stored bytes are
// compared with the count its type gives.
void runPReLU(KernelContext& ctx) {
  if (ctx.inputs.size() != 1 || ctx.outputs.size() != 1) KernelFail(ctx.op, "takes 1 input and 1 output");
  const KernelTensor& in = ctx.inputs[0];
  const KernelTensor& out = ctx.outputs[0];
  if (!in.elementType().isFP32() || !out.elementType().isFP32() || out.numElements() != in.numElements())
    KernelFail(ctx.op, "input and output must be FP32 tensors of the same size");
  const auto* node = static_cast<const gorn::PReLUNode*>(ctx.op.get());
  gorn::DataBlock block = node->alpha.dataBlock();
  uint64_t count = node->alpha.tensorType().numElements();
  if (block.size < count * sizeof(float)) KernelFail(ctx.op, "the slope alpha holds too few bytes");
  const float* alpha = reinterpret_cast<const float*>(block.data());
  std::vector<int64_t> shape = in.shape();
  uint64_t n = in.numElements();
  uint64_t inner = 1;
  // inner is the product of the dimensions after the channel one. For [2, 3, 4, 4], inner is 16
  // and element 50 takes alpha[(50 / 16) % 3] = alpha[0], the first channel of the second batch.
  for (size_t d = 2; d < shape.size(); ++d) inner *= static_cast<uint64_t>(shape[d]);
  // When count equals both n and the channel count, as for shape [1, 3], element indexing is used
  // and picks the same slope.
  bool per_channel = count != 1 && count != n;
  if (per_channel && (shape.size() < 2 || static_cast<uint64_t>(shape[1]) != count))
    KernelFail(ctx.op, "the slope does not match the input's channels");
  const float* x = in.as<const float>();
  float* y = out.as<float>();
  for (uint64_t i = 0; i < n; ++i) {
    float a = count == 1 ? alpha[0] : per_channel ? alpha[(i / inner) % count] : alpha[i];
    // x = 0 (also -0) passes through unchanged rather than being scaled.
    y[i] = x[i] >= 0 ? x[i] : a * x[i];
  }
}

// Filled once during the dynamic initialisation of this file's statics; the bool only carries the
// lambda's call.
const bool kRegistered = [] {
  auto& table = KernelTable::Global();
  table.add(gorn::InputNode::TypeKeyStatic(), passThrough());
  table.add(gorn::OutputNode::TypeKeyStatic(), passThrough());
  table.add(gorn::AbsNode::TypeKeyStatic(), unaryFP32<gorn::AbsNode>([](const auto&, float x) { return std::fabs(x); }));
  table.add(gorn::NegNode::TypeKeyStatic(), unaryFP32<gorn::NegNode>([](const auto&, float x) { return -x; }));
  table.add(gorn::SigmoidNode::TypeKeyStatic(),
            unaryFP32<gorn::SigmoidNode>([](const auto&, float x) { return 1.0f / (1.0f + std::exp(-x)); }));
  table.add(gorn::TanhNode::TypeKeyStatic(),
            unaryFP32<gorn::TanhNode>([](const auto&, float x) { return std::tanh(x); }));
  table.add(gorn::ReLUNode::TypeKeyStatic(), unaryFP32<gorn::ReLUNode>(relu));
  // Built through unaryFP32 only for its output_types; check and run are replaced below, so the
  // identity lambda is never called.
  Kernel prelu = unaryFP32<gorn::PReLUNode>([](const auto&, float x) { return x; });
  prelu.check = checkPReLU;
  prelu.run = runPReLU;
  table.add(gorn::PReLUNode::TypeKeyStatic(), std::move(prelu));
  return true;
}();

}  // namespace

}  // namespace norvik::pask
