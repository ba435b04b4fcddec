/*
 * Runs operations on backends: the base backend node refuses every operator, the Backend handle
 * methods check their handles and pass on to the node, and ViewRun::run drives a whole network
 * view one operation at a time. The base node's refusal is never empty, so a kind of backend has
 * to override refusal, initOp and forwardOp before it computes anything. Backend::init binds the
 * node first, then checks every operation, then initialises them all. The plain function forms
 * (initOne, forwardOne, forwardView) are what getInitFunc and getForwardFunc hand out as function
 * pointers. During a run, tensors are keyed by value id.
 */
#include "norvik/pask/backend.h"

#include <fmt/format.h>

#include <unordered_map>

#include "memory_internal.h"
#include "session_internal.h"
#include "session_plan.h"
#include "norvik/gorn/ops/io.h"
#include "norvik/pask/kernel.h"
#include "norvik/utils/logger.h"

namespace norvik::pask {

BackendNode::~BackendNode() = default;

// Each rebinding clears the per-operation times and bumps plan_epoch, so the epoch differs from
// any value recorded under an earlier binding.
void BackendNode::bind(const gorn::NetworkView& view, const Device& dev) {
  network_view = view;
  device = dev;
  elapses.clear();
  ++plan_epoch;
}

// This leaves the node with empty handles, so a later forwardView sees a different view and device
// and calls init again.
void BackendNode::unbind() {
  network_view = gorn::NetworkView();
  device = Device();
  elapses.clear();
  ++plan_epoch;
}

// An empty string means the operation is supported; isOpSupported and Backend::init both test for
// emptiness. The base text is never empty, so the base backend refuses every operation, and an
// undefined operation is named as such instead of being dereferenced.
std::string BackendNode::refusal(const gorn::Operation& op) const {
  return fmt::format("{}: the backend {} computes no operator", op.defined() ? op.typeKey() : "undefined operation",
                     typeKey());
}

// Any backend whose refusal accepts the operation passes this check; the base one always throws
// here.
void BackendNode::initOp(const gorn::Operation& op) {
  std::string why = refusal(op);
  if (!why.empty()) throw Error(fmt::format("Backend::initOp: {}", why));
}

std::vector<Tensor> BackendNode::forwardOp(const gorn::Operation& op, const std::vector<Tensor>&,
                                           const std::vector<Tensor>&) {
  // Calling initOp first makes an unsupported operation report its refusal. A backend that accepts
  // operations without overriding forwardOp reaches the second throw.
  initOp(op);
  throw Error(fmt::format("Backend::forwardOp: the backend {} computes nothing", typeKey()));
}

void BackendNode::apply() {}

// A null result means the backend offers no plan for the operation.
std::unique_ptr<PlannedOp> BackendNode::planOp(const gorn::Operation&, const std::vector<gorn::TensorType>&,
                                               const std::vector<gorn::Operation>&) {
  return nullptr;
}

void BackendNode::planned() {}

PlannedOp::~PlannedOp() = default;

// This gives one default-constructed layout per output or per input, depending on the flag.
std::vector<KernelLayout> PlannedOp::layouts(bool outputs) {
  return std::vector<KernelLayout>(outputs ? this->outputs.size() : inputs.size());
}

void PlannedOp::useLayouts(const std::vector<bool>&, const std::vector<bool>&) {}

// The node is cloned at depth 1 and wrapped in a new handle; Backend::fork downcasts that handle.
gorn::ObjectRef BackendNode::fork() const { return gorn::ObjectRef(cloneNode(1)); }

// ---------------------------------------------------------------------------------------

namespace {

// The tensor of a parameter block for one run of a view: its type over the block's own
// bytes, read-only, so that a forward copies no weights. A block without data or with
// too few bytes takes the copying constructor (and its refusal).
Tensor ParamsTensor(const gorn::Params& params) {
  gorn::DataBlock block = params.dataBlock();
  Tensor t(static_cast<const gorn::Value&>(params));
  // The Tensor built from the value carries only the type, which supplies the byte count the block
  // must cover. Either an empty block or a short one, for example 12 bytes for a type of 16, goes
  // to the copying constructor.
  if (block.empty() || block.size < t.byteSize("Tensor::Tensor")) return Tensor(params);
  auto span = std::make_shared<HostSpan>();
  span->base = reinterpret_cast<char*>(block.data());
  span->size = block.size;
  span->writable = false;
  // The span shares ownership of the block's bytes, so the tensor keeps the weights alive after
  // the view lets go of them.
  span->owner = block.bytes;
  t.setData(MemChunk(detail::wrapHostSpan(std::move(span))), 0);
  return t;
}

// The backend is taken by value so the function matches OpInitFunc as a plain function pointer.
void initOne(const gorn::Operation& op, Backend backend) { backend.initOp(op); }

// A plain function matching OpForwardFunc; AcceptedOpForward hands it out for every supported
// operation.
std::vector<Tensor> forwardOne(const gorn::Operation& op, const std::vector<Tensor>& inputs,
                               const std::vector<Tensor>& outputs, Backend backend) {
  return backend.forwardOp(op, inputs, outputs);
}

std::vector<Tensor> forwardView(gorn::NetworkView view, const std::vector<Tensor>& inputs,
                                const std::map<int64_t, Tensor>& known, Backend backend, const Device& device,
                                uint8_t log_level, uint64_t op_limit) {
  const char* where = "Backend forward function";
  auto* b = backend.node(where);
  view.node(where);
  device.node(where);
  // The backend is re-initialised only when it is bound to another view or another device, so
  // repeated forwards of one view skip init.
  if (!b->network_view.same_as(view) || !b->device.same_as(device)) backend.init(view, device);
  ViewRun run;
  run.view = view;
  run.inputs = inputs;
  run.known = known;
  // Every operation of the view goes to the same backend.
  run.backend_of = [&backend](size_t, const gorn::Operation&) { return backend; };
  if (log_level > 0)
    run.after = [](const gorn::Operation& op, const Backend&, std::vector<Tensor>& outputs) {
      ConsoleWrite(fmt::format("op {} {}: {} output(s)\n", op.get()->op_id, op.typeKey(), outputs.size()));
    };
  // A zero op_limit runs the whole view; otherwise ViewRun returns after that many operations.
  run.op_limit = op_limit;
  run.where = where;
  return run.run();
}

}  // namespace

std::optional<OpInitFunc> Backend::getInitFunc(const gorn::Operation& op) const {
  // An unsupported operation gets no function instead of an error.
  if (!isOpSupported(op)) return std::nullopt;
  return OpInitFunc(&initOne);
}

std::optional<OpForwardFunc> Backend::getForwardFunc(const gorn::Operation& op) const {
  if (!isOpSupported(op)) return std::nullopt;
  return detail::AcceptedOpForward();
}

OpForwardFunc detail::AcceptedOpForward() { return OpForwardFunc(&forwardOne); }

std::optional<BackendForwardFunc> Backend::getForwardFunc() const {
  // This only checks the handle: the same forwardView serves every backend.
  node("Backend::getForwardFunc");
  return BackendForwardFunc(&forwardView);
}

bool Backend::isOpSupported(const gorn::Operation& op) const {
  auto* b = node("Backend::isOpSupported");
  op.node("Backend::isOpSupported");
  return b->refusal(op).empty();
}

void Backend::initOp(const gorn::Operation& op) {
  auto* b = node("Backend::initOp");
  op.node("Backend::initOp");
  b->initOp(op);
}

std::vector<Tensor> Backend::forwardOp(const gorn::Operation& op, const std::vector<Tensor>& inputs,
                                       const std::vector<Tensor>& outputs) {
  const char* where = "Backend::forwardOp";
  auto* b = node(where);
  op.node(where);
  for (const auto& t : inputs) t.node(where);
  for (const auto& t : outputs) t.node(where);
  return b->forwardOp(op, inputs, outputs);
}

void Backend::init(const gorn::NetworkView& network_view, const Device& device) {
  const char* where = "Backend::init";
  auto* b = node(where);
  network_view.node(where);
  device.node(where);
  // Each operation is checked below, then again by its initialisation, which takes over
  // what the check made.
  KernelCheckScope checks(true);
  // The node is bound before the checks, so every operation is checked before any of them is
  // initialised.
  b->bind(network_view, device);
  for (const auto& op : network_view.get()->ops) {
    std::string why = b->refusal(op);
    if (!why.empty())
      throw Error(fmt::format("{}: operation {} is not supported: {}", where, op.get()->op_id, why));
  }
  // Initialisation runs in the view's order, once all operations have passed the check.
  for (const auto& op : network_view.get()->ops) b->initOp(op);
}

void Backend::deinit() { node("Backend::deinit")->unbind(); }
void Backend::apply() { node("Backend::apply")->apply(); }
void Backend::enableTimeProfile(bool enable) { node("Backend::enableTimeProfile")->time_profile = enable; }

// A second call for the same op_id overwrites the earlier times.
void Backend::setTimeElapses(int64_t op_id, double memcpy_time, double hard_time) {
  node("Backend::setTimeElapses")->elapses[op_id] = {memcpy_time, hard_time};
}

Backend Backend::fork() const { return gorn::downcastRef<Backend>(node("Backend::fork")->fork()); }

Backend& Backend::setDevice(Device device) {
  auto* b = node("Backend::setDevice");
  device.node("Backend::setDevice");
  // Unlike bind, this leaves the view, the times and plan_epoch unchanged.
  b->device = std::move(device);
  return *this;
}

// ---------------------------------------------------------------------------------------

std::vector<Tensor> ViewRun::run() {
  auto* vn = view.node(where);
  gorn::Array<gorn::Value> view_inputs = view.inputs();
  // An empty input list is allowed; the Input operations then need their values in `known`.
  if (!inputs.empty() && inputs.size() != static_cast<size_t>(view_inputs.size()))
    throw Error(fmt::format("{}: the network view takes {} input(s), {} given", where, view_inputs.size(),
                            inputs.size()));
  for (const auto& t : inputs) t.node(where);
  const auto& ops = vn->ops.vec();
  std::unordered_map<int64_t, Tensor> values;  // by value id
  values.reserve(ops.size() + inputs.size() + known.size());
  // Inputs pair by position with the view's input values.
  for (size_t i = 0; i < inputs.size(); ++i) values[view_inputs[static_cast<int64_t>(i)].get()->v_id] = inputs[i];
  // Known tensors are stored after the inputs, so a known tensor replaces an input that has the
  // same value id.
  for (const auto& [id, t] : known) {
    t.node(where);
    values[id] = t;
  }
  if (stop_after) {
    bool found = false;
    // An unknown stop_after fails here, before any operation has run.
    for (const auto& op : ops) found = found || op.get()->op_id == *stop_after;
    if (!found) throw Error(fmt::format("{}: no operation with op_id {} in the network view", where, *stop_after));
  }
  std::unordered_map<int64_t, Tensor> delivered;  // by value id, what Output operations gave
  std::unordered_map<const gorn::Object*, Tensor> params;
  // Without callbacks nothing sees a value after its last reader, nor can an operation
  // change what it reads: each tensor is let go right after its last reader (the view's
  // outputs stay), so that a run holds the live values only, not every one it made.
  const bool release = !before && !after;
  std::unordered_map<int64_t, size_t> last_read;  // by value id, the position of its last reader
  if (release) {
    last_read.reserve(ops.size() + inputs.size());
    for (size_t k = 0; k < ops.size(); ++k) {
      auto* n = ops[k].get();
      // For an Input operation, its outputs are what it reads: they were stored from the inputs or
      // `known` before the loop.
      for (const auto& v : (ops[k].isInstance<gorn::Input>() ? n->outputs : n->inputs).vec())
        if (v.defined()) last_read[v.get()->v_id] = k;
    }
    for (const auto& v : view.outputs().vec())
      if (v.defined()) last_read[v.get()->v_id] = SIZE_MAX;  // kept for the result
  }
  // Lets go of `v` when operation k read it last, or when nothing reads it.
  auto drop = [&](const gorn::Value& v, size_t k) {
    if (!v.defined()) return;
    auto last = last_read.find(v.get()->v_id);
    // A value missing from last_read has no reader and is erased at once. For example, with value
    // 7 read by operations 3 and 5, last_read[7] is 5: drop returns after operation 3 and erases
    // the value after 5.
    if (last != last_read.end() && last->second != k) return;
    values.erase(v.get()->v_id);
    params.erase(v.get());
  };
  auto tensorOf = [&](const gorn::Value& v, const gorn::Operation& op, size_t i) -> Tensor {
    if (!v.defined()) throw Error(fmt::format("{}: input {} of operation {} is undefined", where, i, op.get()->op_id));
    auto it = values.find(v.get()->v_id);
    if (it != values.end()) return it->second;
    // A Params tensor is built once per run and cached by node pointer, so later readers share it
    // until drop erases it.
    if (v.isInstance<gorn::Params>()) {
      auto p = params.find(v.get());
      if (p == params.end()) p = params.emplace(v.get(), ParamsTensor(gorn::downcastRef<gorn::Params>(v))).first;
      return p->second;
    }
    throw Error(fmt::format("{}: value {} (input {} of operation {}) has no tensor", where, v.get()->v_id, i,
                            op.get()->op_id));
  };

  std::vector<Tensor> ins;
  for (size_t k = 0; k < ops.size(); ++k) {
    const gorn::Operation& op = ops[k];
    auto* n = op.get();
    ins.clear();
    // Each output of an Input operation has to be present already, and those tensors become its
    // inputs.
    if (op.isInstance<gorn::Input>()) {
      const auto& op_outputs = n->outputs.vec();
      for (size_t i = 0; i < op_outputs.size(); ++i) {
        const gorn::Value& v = op_outputs[i];
        auto it = v.defined() ? values.find(v.get()->v_id) : values.end();
        if (it == values.end())
          throw Error(fmt::format("{}: input {} of the network (value {}) has no tensor", where, i,
                                  v.defined() ? v.get()->v_id : -1));
        ins.push_back(it->second);
      }
    } else {
      const auto& op_inputs = n->inputs.vec();
      for (size_t i = 0; i < op_inputs.size(); ++i) ins.push_back(tensorOf(op_inputs[i], op, i));
    }
    Backend backend = backend_of(k, op);
    if (before) before(op, backend, ins);
    // The empty output list leaves allocating the results to the backend.
    std::vector<Tensor> outs = backend.forwardOp(op, ins, {});
    if (after) after(op, backend, outs);
    // Read after the callbacks, which may have changed the operation.
    const auto& op_inputs = n->inputs.vec();
    const auto& op_outputs = n->outputs.vec();
    // Extra outputs are ignored, while too few outputs fail.
    if (outs.size() < op_outputs.size())
      throw Error(fmt::format("{}: operation {} gave {} output(s) for its {} value(s)", where, n->op_id, outs.size(),
                              op_outputs.size()));
    for (size_t i = 0; i < op_outputs.size(); ++i) {
      const gorn::Value& v = op_outputs[i];
      if (v.defined()) values[v.get()->v_id] = outs[i];
    }
    // An Output operation's results are recorded under the ids of its inputs, and the final
    // results prefer these over the raw values.
    if (op.isInstance<gorn::Output>())
      for (size_t i = 0; i < op_inputs.size() && i < outs.size(); ++i) {
        const gorn::Value& v = op_inputs[i];
        if (v.defined()) delivered[v.get()->v_id] = outs[i];
      }
    // An early stop returns only this operation's outputs, not the view's. op_limit counts from 1,
    // so an op_limit of 3 returns after k is 2.
    if ((stop_after && *stop_after == n->op_id) || (op_limit != 0 && k + 1 == op_limit)) return outs;
    if (release) {
      const bool is_input = op.isInstance<gorn::Input>();
      for (const auto& v : (is_input ? op_outputs : op_inputs))
        if (v.defined() && last_read.count(v.get()->v_id)) drop(v, k);
      if (!is_input)
        for (const auto& v : op_outputs) drop(v, k);
    }
  }

  std::vector<Tensor> results;
  gorn::Array<gorn::Value> view_outputs = view.outputs();
  for (const auto& v : view_outputs.vec()) {
    int64_t id = v.get()->v_id;
    // What an Output operation delivered takes precedence over the value's own tensor.
    if (auto it = delivered.find(id); it != delivered.end()) {
      results.push_back(it->second);
    } else if (auto jt = values.find(id); jt != values.end()) {
      results.push_back(jt->second);
    } else {
      throw Error(fmt::format("{}: output value {} of the network view was not computed", where, id));
    }
  }
  return results;
}

}  // namespace norvik::pask
