#include "norvik/pask/kernel_backend.h"

#include <fmt/format.h>

#include <chrono>

namespace norvik::pask {

KernelBackendNode::KernelBackendNode(const KernelBackendNode& other) : NodeBase(other) {}

KernelBackendNode::~KernelBackendNode() = default;

void KernelBackendNode::bind(const gorn::NetworkView& view, const Device& dev) {
  ops_.clear();
  BackendNode::bind(view, dev);
}

void KernelBackendNode::unbind() {
  ops_.clear();
  BackendNode::unbind();
}

std::string KernelBackendNode::refusal(const gorn::Operation& op) const { return KernelTable::Global().refusal(op); }

KernelBackendNode::OpState& KernelBackendNode::prepared(const gorn::Operation& op) {
  auto it = ops_.find(op.get());
  if (it != ops_.end()) return *it->second;
  auto state = std::make_unique<OpState>();
  state->op = op;
  state->kernel = KernelTable::Global().require(op);
  if (state->kernel->prepare) {
    KernelContext ctx{op, {}, {}, state->cache, kernelThreads(), kernelFakeQuant()};
    state->kernel->prepare(ctx);
  }
  return *ops_.emplace(op.get(), std::move(state)).first->second;
}

void KernelBackendNode::initOp(const gorn::Operation& op) {
  ops_.erase(op.get());
  prepared(op);
}

namespace {

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::vector<Tensor> KernelBackendNode::forwardOp(const gorn::Operation& op, const std::vector<Tensor>& inputs,
                                                 const std::vector<Tensor>& outputs) {
  const char* where = "Backend::forwardOp";
  const bool timed = time_profile;
  std::chrono::steady_clock::time_point start;
  if (timed) start = std::chrono::steady_clock::now();
  OpState& state = prepared(op);
  const Kernel& kernel = *state.kernel;

  KernelContext ctx{op, std::move(state.in_args), std::move(state.out_args), state.cache, kernelThreads(),
                    kernelFakeQuant()};
  ctx.inputs.clear();
  ctx.outputs.clear();
  for (const auto& t : inputs) {
    uint64_t bytes = t.byteSize(where);
    ctx.inputs.push_back(KernelTensor{t.dtype(), t.hostData(bytes, false, where), bytes});
  }
  std::vector<Tensor> outs;
  std::vector<Tensor>& last = state.last_outputs;
  const std::vector<gorn::Value>& values = op.get()->outputs.vec();
  // The common case first: the last forward's outputs still have the very types of the
  // operation's values and nothing else holds them.
  bool same = outputs.empty() && !kernel.output_types && last.size() == values.size();
  for (size_t i = 0; same && i < values.size(); ++i)
    same = values[i].defined() && last[i].dtype().get() == values[i].get()->dtype.get() && last[i].isExclusive();
  if (!outputs.empty()) {
    outs = outputs;
  } else if (same) {
    outs = last;
  } else {
    std::vector<gorn::TensorType> types;
    if (kernel.output_types) {
      std::vector<gorn::TensorType> in_types;
      in_types.reserve(inputs.size());
      for (const auto& t : inputs) in_types.push_back(t.dtype());
      types = kernel.output_types(op, in_types, kernelFakeQuant());
    } else {
      for (const auto& v : values) {
        gorn::TensorType t = v.defined() ? v.tensorType() : gorn::TensorType();
        if (!t.defined()) KernelFail(op, "an output value has no tensor type");
        types.push_back(std::move(t));
      }
    }
    // The last forward's outputs are written again when only this backend still holds
    // them and they have the same types; any other is allocated anew.
    bool reuse = last.size() == types.size();
    for (size_t i = 0; reuse && i < types.size(); ++i)
      reuse = last[i].dtype().same_as(types[i]) && last[i].isExclusive();
    if (reuse) {
      outs = last;
    } else {
      MemRegion region = device.defined() ? device.defaultMemRegion() : MemRegion(HostDevice::MemRegion());
      outs.reserve(types.size());
      for (auto& type : types) outs.push_back(Tensor(type, CheckFunc()).mallocOn(region));
      last = outs;
    }
  }
  for (const auto& t : outs) {
    uint64_t bytes = t.byteSize(where);
    ctx.outputs.push_back(KernelTensor{t.dtype(), t.hostData(bytes, true, where), bytes});
  }
  double setup = timed ? msSince(start) : 0.0;

  std::chrono::steady_clock::time_point compute;
  if (timed) compute = std::chrono::steady_clock::now();
  kernel.run(ctx);
  double run = timed ? msSince(compute) : 0.0;
  for (auto& t : outs) t.setReady(true);
  ctx.inputs.clear();
  ctx.outputs.clear();
  state.in_args = std::move(ctx.inputs);
  state.out_args = std::move(ctx.outputs);
  if (timed) elapses[op.get()->op_id] = {setup, run};
  return outs;
}

gorn::ObjectRef KernelBackendNode::fork() const { return gorn::ObjectRef(cloneNode(1)); }

NORVIK_REGISTER_NODE(RefBackendNode);

}  // namespace norvik::pask
