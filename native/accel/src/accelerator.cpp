/*
 * Binds a backend to a network view and a device, builds a plan from them, deploys that plan on
 * first need and runs single operations through kernels against the deployment. bind checks the
 * view and the device, drops any earlier binding and replans; unbind returns every member to its
 * empty state, with an empty plan in place of the old one. apply copies the user segments and
 * values into its request only on the call that deploys, so only settings made after bind and
 * before that call reach the device. forwardOp deploys if needed, prepares and caches a kernel per
 * operation, points inputs and outputs at deployed memory where the plan has a place of matching
 * size, and reports modelled times from the plan's cycle counts.
 */
#include "norvik/accel/accelerator.h"

#include <fmt/format.h>

#include <filesystem>

#include "norvik/accel/cost.h"
#include "norvik/utils/files.h"
#include "norvik/gorn/ops/io.h"

namespace norvik::accel {

// Every call that needs the view, device or plan checks this first; `where` names the caller in
// the error.
void Accelerator::requireBound(const char* where) const {
  if (!bound_)
    throw Error(fmt::format("{}: the backend is not initialised with a network view and a device", where));
}

void Accelerator::bind(const gorn::NetworkView& view, const pask::Device& device) {
  // The same label, the backend's name with "::init", is used in every error this binding can
  // raise.
  std::string where = fmt::format("{}::init", profile_.backend);
  view.node(where.c_str());
  device.node(where.c_str());
  device.checkOpen(where.c_str());
  if (!profile_.accepts(device))
    throw Error(fmt::format("{}: device {} is not a {} device", where, device.url(), profile_.device_kind));
  // The old deployment, prepared kernels and user memory go before the new view and device are
  // stored, so nothing tied to an earlier device remains.
  unbind();
  view_ = view;
  device_ = device;
  bound_ = true;
  // A failed plan unbinds again, so the backend is never left bound with the empty plan that
  // unbind put in place.
  try {
    replan();
  } catch (...) {
    unbind();
    throw;
  }
}

void Accelerator::unbind() {
  deployment_.reset();
  ops_.clear();
  for (auto& u : user_segments_) u.reset();
  user_values_.clear();
  // The plan is replaced by an empty one, never left null, since later calls dereference plan_.
  plan_ = std::make_shared<const Plan>();
  view_ = gorn::NetworkView();
  device_ = pask::Device();
  bound_ = false;
}

// Throws once a deployment exists: settings that only take effect when deploying are refused after
// apply.
void Accelerator::checkConfigurable(const char* call) const {
  if (applied())
    throw Error(fmt::format("{}::{}: the backend is already deployed (apply); configure it before apply",
                            profile_.backend, call));
}

// Before bind there is nothing to plan from, so the call returns at once.
void Accelerator::replan() {
  if (!bound_) return;
  // Works on a copy: the OCM capacity is 0 unless a scheme is chosen, then the size of the
  // device's "ocm" region, and the cost model comes from the profile for this device.
  Options o = options;
  o.ocm_capacity = 0;
  if (o.ocm != OcmScheme::NONE) o.ocm_capacity = device_.getMemRegion("ocm").get()->size;
  o.cost = profile_.cost(device_);
  plan_ = std::make_shared<const Plan>(BuildPlan(view_, o));
}

// Deploys only once: after the first deployment later calls return at once, even if user memory
// was set in between.
void Accelerator::apply(const char* where) {
  requireBound(where);
  if (applied()) return;
  DeployRequest request;
  request.device = device_;
  request.region = profile_.region;
  request.chunk_per_transfer = profile_.chunk_per_transfer;
  request.user_segments = user_segments_;
  request.user_values = user_values_;
  deployment_ = Deploy(*plan_, request, where);
}

// The chunk must hold the segment's bytes of the current plan from `offset`; a second call for the
// same segment replaces the first.
void Accelerator::setUserSegment(Seg seg, const pask::MemChunk& chunk, uint64_t offset, const char* where) {
  requireBound(where);
  CheckUserChunk(chunk, device_, offset, plan_->seg_bytes[static_cast<size_t>(seg)], where);
  user_segments_[static_cast<size_t>(seg)] = UserMemory{chunk, offset};
}

// Only values of the INPUT or OUTPUT segment take user memory, and the chunk must hold the value's
// bytes from offset 0.
void Accelerator::setUserValue(int64_t v_id, const pask::MemChunk& chunk, const char* where) {
  requireBound(where);
  const ValuePlan* e = plan_->find(v_id);
  if (e == nullptr || (e->seg != Seg::INPUT && e->seg != Seg::OUTPUT))
    throw Error(fmt::format("{}: value {} is no input or output of the network view", where, v_id));
  CheckUserChunk(chunk, device_, 0, e->bytes, where);
  user_values_[v_id] = chunk;
}

// False before apply, since there is no deployment to compare.
bool Accelerator::precheck() const { return deployment_ && Precheck(*plan_, *deployment_); }

// 0 before apply; afterwards the sum of the plan's segment sizes, alignment padding not counted.
uint64_t Accelerator::deploySize() const {
  if (!deployment_) return 0;
  uint64_t total = 0;
  for (uint64_t b : plan_->seg_bytes) total += b;
  return total;
}

// The log goes to .norvik/logs under the current working directory, made as needed; a failure of
// either the working-directory lookup or the directory creation ends in the same error.
void Accelerator::writeLog(const std::string& file_name, const std::string& title, const char* where) const {
  requireBound(where);
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec) / ".norvik" / "logs";
  if (!ec) std::filesystem::create_directories(dir, ec);
  if (ec) throw Error(fmt::format("{}: cannot create the log directory {}: {}", where, dir.string(), ec.message()));
  std::filesystem::path file = dir / file_name;
  // Before apply deployment() gives no deployment, and the text then shows "-" for every physical
  // address.
  files::WriteWholeFile(file, where, PlanText(*plan_, deployment(), title));
}

// The placement's reason wins; the kernel table is asked only when placement gives none.
std::string Accelerator::Refusal(const gorn::Operation& op) {
  std::string why = PlacementRefusal(op);
  return why.empty() ? pask::KernelTable::Global().refusal(op) : why;
}

// Kernels are cached by operation node, so each operation is checked and prepared once until
// initOp or unbind clears it.
Accelerator::OpState& Accelerator::prepared(const gorn::Operation& op) {
  auto it = ops_.find(op.get());
  if (it != ops_.end()) return it->second;
  std::string why = PlacementRefusal(op);
  if (!why.empty()) throw Error(fmt::format("{}: {}", profile_.backend, why));
  // Looked up before the entry is made, so an operation without a kernel leaves no entry behind.
  std::shared_ptr<const pask::Kernel> kernel = pask::KernelTable::Global().require(op);
  // Prepared in place: the cache stays where the kernel put what it made.
  it = ops_.try_emplace(op.get()).first;
  OpState& state = it->second;
  state.op = op;
  state.kernel = std::move(kernel);
  if (state.kernel->prepare) {
    try {
      pask::KernelContext ctx{op, {}, {}, state.cache, 1, false};
      state.kernel->prepare(ctx);
    } catch (...) {
      // A failed prepare removes the half-made entry, so the next call prepares again from the
      // start.
      ops_.erase(it);
      throw;
    }
  }
  return state;
}

// Drops any cached preparation first, so the kernel's prepare runs again for this operation.
void Accelerator::initOp(const gorn::Operation& op) {
  ops_.erase(op.get());
  prepared(op);
}

// Memory of this device is reached through DeviceBytes, which checks bounds and the chunk's state;
// any other memory is read through the tensor's host data.
char* Accelerator::tensorData(const pask::Tensor& t, uint64_t bytes, bool for_write, const char* where) const {
  t.checkHasData();
  const pask::MemChunk& chunk = t.chunk();
  auto* c = chunk.get();
  // The device reaches all of its own memory, on-chip memory included.
  if (c->region.defined() && c->region.get()->device.same_as(device_))
    return DeviceBytes(chunk, t.offset(), bytes, for_write, where);
  return t.hostData(for_write, where);
}

// Milliseconds are cycles × 1000 / clock: 2,000,000 cycles at 1 GHz give 2 ms; a clock of 0 or
// below gives 0.
double Accelerator::msOf(uint64_t cycles) const {
  double hz = profile_.clock_hz(device_);
  return hz > 0 ? static_cast<double>(cycles) * 1e3 / hz : 0.0;
}

std::vector<pask::Tensor> Accelerator::forwardOp(const gorn::Operation& op, const std::vector<pask::Tensor>& inputs,
                                                 const std::vector<pask::Tensor>& outputs,
                                                 std::map<int64_t, std::pair<double, double>>* elapses) {
  const char* where = "Backend::forwardOp";
  requireBound(where);
  // Deploys the plan on the first forward, so plan_ and deployment_ are both present for the steps
  // below.
  apply(where);  // the first forward deploys
  OpState& state = prepared(op);
  const pask::Kernel& kernel = *state.kernel;
  const auto* n = op.get();

  pask::KernelContext ctx{op, {}, {}, state.cache, 1, false};
  std::vector<gorn::TensorType> in_types;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const pask::Tensor& t = inputs[i];
    uint64_t bytes = t.byteSize(where);
    char* data = nullptr;
    // Parameter blocks are read where the deployment put them.
    if (i < static_cast<size_t>(n->inputs.size())) {
      const gorn::Value& v = n->inputs[static_cast<int64_t>(i)];
      // A parameter input is read from the deployed weights only when its block's size equals the
      // tensor's; otherwise the tensor's own data is used.
      const WeightPlan* w = v.defined() && v.isParams() ? plan_->findWeight(v) : nullptr;
      if (w != nullptr && w->bytes == bytes) {
        Place p = deployment_->weightPlace(*plan_, static_cast<size_t>(w - plan_->weights.data()));
        if (p.chunk.defined()) data = DeviceBytes(p.chunk, p.offset, bytes, false, where);
      }
    }
    if (data == nullptr) data = tensorData(t, bytes, false, where);
    in_types.push_back(t.dtype());
    ctx.inputs.push_back(pask::KernelTensor{t.dtype(), data, bytes});
  }

  // Given outputs are used as they are; only when none are given are they made here.
  std::vector<pask::Tensor> outs = outputs;
  if (outs.empty()) {
    std::vector<gorn::TensorType> types;
    // The kernel's own output types take precedence; otherwise each output value must carry a
    // tensor type.
    if (kernel.output_types) {
      types = kernel.output_types(op, in_types, false);
    } else {
      for (const auto& v : n->outputs.vec()) {
        gorn::TensorType t = v.defined() ? v.tensorType() : gorn::TensorType();
        if (!t.defined()) pask::KernelFail(op, "an output value has no tensor type");
        types.push_back(t);
      }
    }
    // The results of an Output operation are made in host memory, since they leave the device.
    bool download = op.isInstance<gorn::Output>();
    for (size_t i = 0; i < types.size(); ++i) {
      pask::Tensor t(types[i], pask::CheckFunc());
      Place p;
      // An output is placed where the plan put its value only when the byte sizes match; otherwise
      // it gets fresh memory in the profile's region.
      if (!download && i < static_cast<size_t>(n->outputs.size()) && n->outputs[static_cast<int64_t>(i)].defined()) {
        int64_t id = n->outputs[static_cast<int64_t>(i)].get()->v_id;
        const ValuePlan* e = plan_->find(id);
        if (e != nullptr && e->bytes == t.byteSize(where)) p = deployment_->placeOf(*plan_, *e);
      }
      if (p.chunk.defined())
        t.setData(p.chunk, p.offset);
      else if (download)
        t.mallocOn(pask::HostDevice::MemRegion());
      else
        t.mallocOn(device_.getMemRegion(profile_.region));
      outs.push_back(t);
    }
  }
  for (const auto& t : outs) {
    uint64_t bytes = t.byteSize(where);
    ctx.outputs.push_back(pask::KernelTensor{t.dtype(), tensorData(t, bytes, true, where), bytes});
  }
  // A renaming whose output lies where its input is already holds its result.
  bool in_place = plan_->fake_ops.count(n) && ctx.inputs.size() == 1 && ctx.outputs.size() == 1 &&
                  ctx.inputs[0].data == ctx.outputs[0].data;
  if (!in_place) pask::RunKernel(kernel, ctx);
  // Marked ready even when the kernel was skipped, since an in-place renaming already holds its
  // result.
  for (auto& t : outs) t.setReady(true);

  uint64_t copy_cycles = 0, op_cycles = 0;
  // Only Input and Output operations count copy time, from the bytes of their outputs under the
  // plan's memory rate.
  if (op.isInstance<gorn::Input>() || op.isInstance<gorn::Output>()) {
    uint64_t bytes = 0;
    for (const auto& t : ctx.outputs) bytes += t.bytes;
    copy_cycles = MemoryCycles(bytes, plan_->options.cost);
  }
  const OpRun* run = plan_->op_runs.find(n);
  if (run != nullptr) op_cycles = run->cycles;  // transfers do not run on the hardware
  // Each entry, keyed by operation id, holds (copy ms, run ms).
  if (elapses) (*elapses)[n->op_id] = {msOf(copy_cycles), msOf(op_cycles)};
  // A non-negative `ends` marks the operation that ends a hardware operator: its instruction
  // address, byte length (8 bytes per word), cycles and traffic go to the profile once.
  if (run != nullptr && run->ends >= 0) {
    auto i = static_cast<size_t>(run->ends);
    const HardOpPlan& h = plan_->hardops[i];
    profile_.record(device_, deployment_->instrPhys(h), 8 * h.instr_words, h.cycles, h.read_bytes,
                    h.written_bytes);
  }
  return outs;
}

}  // namespace norvik::accel
