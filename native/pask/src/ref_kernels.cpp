// The runtime's reference kernels: the network's boundary operators and a few FP32
// activations, computed one element at a time.

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "norvik/gorn/ops/activation.h"
#include "norvik/gorn/ops/io.h"
#include "norvik/pask/kernel.h"

namespace norvik::pask {

namespace {

// Input and Output hand each input tensor on unchanged: output i is a copy of input i.
std::vector<gorn::TensorType> sameTypes(const gorn::Operation&, const std::vector<gorn::TensorType>& inputs) {
  return inputs;
}

void copyThrough(KernelContext& ctx) {
  if (ctx.inputs.size() != ctx.outputs.size())
    KernelFail(ctx.op, fmt::format("{} inputs but {} outputs", ctx.inputs.size(), ctx.outputs.size()));
  for (size_t i = 0; i < ctx.inputs.size(); ++i) {
    const auto& in = ctx.inputs[i];
    const auto& out = ctx.outputs[i];
    if (in.bytes != out.bytes)
      KernelFail(ctx.op, fmt::format("input {} holds {} bytes, output {} holds {}", i, in.bytes, i, out.bytes));
    if (in.bytes != 0 && in.data != out.data) std::memmove(out.data, in.data, in.bytes);
  }
}

Kernel passThrough() {
  Kernel k;
  k.output_types = sameTypes;
  k.run = copyThrough;
  return k;
}

std::string checkFP32(const gorn::Operation& op) {
  return CheckUnaryElementwise(op, &gorn::ScalarType::isFP32, "FP32");
}

// An element-wise FP32 kernel from y = f(op node, x): the output has the input's type.
template <typename Node, typename F>
Kernel unaryFP32(F f) {
  Kernel k;
  k.check = checkFP32;
  k.output_types = [](const gorn::Operation&, const std::vector<gorn::TensorType>& inputs) {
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
    const auto* node = static_cast<const Node*>(ctx.op.get());
    const float* x = in.as<const float>();
    float* y = out.as<float>();
    for (uint64_t i = 0; i < n; ++i) y[i] = f(*node, x[i]);
  };
  return k;
}

// Above max_value the output is max_value; from threshold on it is x; below threshold
// it is alpha * (x - threshold). The defaults (0, +inf, 0) give max(x, 0).
float relu(const gorn::ReLUNode& n, float x) {
  if (x >= n.max_value) return n.max_value;
  if (x >= n.threshold) return x;
  return n.alpha * (x - n.threshold);
}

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
  return true;
}();

}  // namespace

}  // namespace norvik::pask
