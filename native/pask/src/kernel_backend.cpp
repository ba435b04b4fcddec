#include "norvik/pask/kernel_backend.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "norvik/gorn/ops/io.h"
#include "norvik/gorn/op_facts.h"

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
  if (it != ops_.end()) return it->second;
  OpState state;
  state.op = op;
  state.kernel = KernelTable::Global().require(op);
  if (state.kernel->prepare) {
    KernelContext ctx{op, {}, {}, state.cache, kernelThreads(), kernelFakeQuant()};
    state.kernel->prepare(ctx);
  }
  return ops_.emplace(op.get(), std::move(state)).first->second;
}

void KernelBackendNode::initOp(const gorn::Operation& op) {
  ++plan_epoch;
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
  if (!state.alone) state.alone = std::make_unique<OpState::Alone>();
  OpState::Alone& alone = *state.alone;

  KernelContext ctx{op, std::move(alone.in_args), std::move(alone.out_args), state.cache, kernelThreads(),
                    kernelFakeQuant()};
  ctx.inputs.clear();
  ctx.outputs.clear();
  for (const auto& t : inputs) {
    uint64_t bytes = t.byteSize(where);
    ctx.inputs.push_back(KernelTensor{t.dtype(), t.hostData(bytes, false, where), bytes});
  }
  std::vector<Tensor> outs;
  std::vector<Tensor>& last = alone.last_outputs;
  const auto& values = op.get()->outputs.vec();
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
  RunKernel(kernel, ctx);
  double run = timed ? msSince(compute) : 0.0;
  for (auto& t : outs) t.setReady(true);
  ctx.inputs.clear();
  ctx.outputs.clear();
  alone.in_args = std::move(ctx.inputs);
  alone.out_args = std::move(ctx.outputs);
  if (timed) elapses[op.get()->op_id] = {setup, run};
  return outs;
}

namespace {

// A planned operation of a kernel backend: the kernel and its cache slot; a run swaps the
// tensors the plan set into a context made on the stack.
// A step that takes in following operations has a cache slot of its own.
class KernelStep final : public PlannedOp {
 public:
  KernelStep(const KernelBackendNode& backend, const gorn::Operation& op, const Kernel& kernel, KernelCache* cache)
      : backend_(backend), kernel_(kernel), op_(op), cache_(cache ? cache : &own_) {}
  // Prepares the step's own slot for `op` followed by as many of `next` as the kernel takes.
  size_t fuse(const std::vector<gorn::Operation>& next) {
    if (!kernel_.fuse) return 0;
    KernelContext ctx = context();
    return kernel_.fuse(ctx, next);
  }
  std::vector<KernelLayout> layouts(bool outputs) override {
    std::vector<KernelLayout> found;
    if (kernel_.layouts) {
      KernelContext ctx = context();
      found = kernel_.layouts(ctx, outputs);
    }
    found.resize(outputs ? this->outputs.size() : inputs.size());
    return found;
  }
  // The operation's shared slot stays row-major for the forwards that run it one by one:
  // the step takes what the shared slot holds into a slot of its own and switches it there
  // (so that nothing is made twice), and the shared slot is made again only if such a
  // forward comes. A switch that fails leaves the step on the slot it had.
  void useLayouts(const std::vector<bool>& in, const std::vector<bool>& out) override {
    if (!kernel_.use_layouts) return;
    KernelCache* shared = cache_ != &own_ ? cache_ : nullptr;
    if (shared != nullptr) own_ = std::exchange(*shared, KernelCache());
    cache_ = &own_;
    try {
      KernelContext ctx = context();
      kernel_.use_layouts(ctx, in, out);
    } catch (...) {
      if (shared != nullptr) {
        *shared = std::exchange(own_, KernelCache());
        cache_ = shared;
      }
      throw;
    }
  }
  void run() override {
    KernelContext ctx = context();
    ctx.inputs.swap(inputs);
    ctx.outputs.swap(outputs);
    struct Back {
      KernelStep& s;
      KernelContext& c;
      ~Back() {
        c.inputs.swap(s.inputs);
        c.outputs.swap(s.outputs);
      }
    } back{*this, ctx};
    RunKernel(kernel_, ctx);
  }

 private:
  KernelContext context() {
    return KernelContext{op_, {}, {}, *cache_, backend_.kernelThreads(), backend_.kernelFakeQuant()};
  }

  const KernelBackendNode& backend_;
  const Kernel& kernel_;
  const gorn::Operation op_;
  KernelCache own_;
  KernelCache* cache_;
};

}  // namespace

std::unique_ptr<PlannedOp> KernelBackendNode::planOp(const gorn::Operation& op,
                                                     const std::vector<gorn::TensorType>& inputs,
                                                     const std::vector<gorn::Operation>& next) {
  const char* where = "Session::forward";
  OpState& state = prepared(op);
  const Kernel& kernel = *state.kernel;
  auto add = [&](std::vector<KernelTensor>& list, const gorn::TensorType& t) {
    list.push_back(KernelTensor{t, nullptr, Tensor(t, CheckFunc()).byteSize(where)});
  };
  if (!next.empty() && kernel.fuse) {
    auto step = std::make_unique<KernelStep>(*this, state.op, kernel, nullptr);
    if (size_t n = step->fuse(next)) {
      // The operations taken in compute FP32 values only, whose types are their values'.
      step->fused = n;
      for (const auto& t : inputs) add(step->inputs, t);
      gorn::Value prev = op->outputs[0];
      for (size_t j = 0; j < n; ++j) {
        for (const auto& v : next[j]->inputs.vec())
          if (!v.same_as(prev)) add(step->inputs, v.tensorType());
        prev = next[j]->outputs[0];
      }
      add(step->outputs, prev.tensorType());
      step->inputs.shrink_to_fit();  // kept for the session's life
      // Their own prepared kernels are made again only if a forward runs them one by one.
      state.cache.reset();
      for (size_t j = 0; j < n; ++j)
        if (auto it = ops_.find(next[j].get()); it != ops_.end()) it->second.cache.reset();
      return step;
    }
  }
  std::vector<gorn::TensorType> types;
  if (kernel.output_types) {
    types = kernel.output_types(op, inputs, kernelFakeQuant());
  } else {
    for (const auto& v : op.get()->outputs.vec()) {
      gorn::TensorType t = v.defined() ? v.tensorType() : gorn::TensorType();
      if (!t.defined()) KernelFail(op, "an output value has no tensor type");
      types.push_back(std::move(t));
    }
  }
  auto step = std::make_unique<KernelStep>(*this, state.op, kernel, &state.cache);
  step->inputs.reserve(inputs.size());
  step->outputs.reserve(types.size());
  for (const auto& t : inputs) add(step->inputs, t);
  for (const auto& t : types) add(step->outputs, t);
  // The boundary operations hand their inputs on; a reshape keeps its input's bytes in order
  // (its node's facts say so). Each output may then be its input's memory.
  const bool boundary = op.isInstance<gorn::Input>() || op.isInstance<gorn::Output>();
  if (boundary || gorn::OpFactsOf(op.typeKey()).same_bytes) {
    bool same = boundary ? inputs.size() == types.size() : types.size() == 1 && !inputs.empty();
    for (size_t i = 0; same && i < types.size(); ++i) same = step->inputs[i].bytes == step->outputs[i].bytes;
    step->passes_through = same;
  }
  return step;
}

gorn::ObjectRef KernelBackendNode::fork() const { return gorn::ObjectRef(cloneNode(1)); }

NORVIK_REGISTER_NODE(RefBackendNode);

}  // namespace norvik::pask
