/*
 * Runs a network view on a list of backends, each operation bound to one of them by index.
 * Creation checks its handles, pairs backends with devices when asked, and calls BindOperations,
 * which resets the bindings, the cached plan and the forwards list so that all three follow the
 * new binding. run takes one of two paths: with no callback, log, dump or profiling set and no
 * stop point, it runs a SessionPlan cached on the node and rebuilt when the inputs' types or the
 * session change; otherwise it drives a ViewRun whose before and after hooks serve those
 * observers. Flags, callbacks, timings and profiles live on the SessionNode that each method
 * reaches through sessionNode.
 */
#include "norvik/pask/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "norvik/gorn/ops/shape_infer.h"
#include "norvik/gorn/prefetch.h"
#include "norvik/pask/kernel.h"
#include "norvik/utils/check.h"
#include "norvik/utils/files.h"
#include "norvik/utils/logger.h"
#include "session_internal.h"
#include "session_plan.h"

namespace norvik::pask {

SessionNode::SessionNode() = default;
SessionNode::~SessionNode() = default;

NORVIK_REGISTER_NODE(SessionNode);

namespace {

SessionNode* sessionNode(const Session& s, const char* where) { return s.node(where); }

// One line of the I/O log: its start, then the type of each tensor.
void LogTypes(std::string line, const std::vector<Tensor>& tensors) {
  // Each tensor adds a space and its type text; the whole line is written with one ConsoleWrite
  // call.
  for (const auto& t : tensors) line += ' ' + t.dtype().toString();
  line += '\n';
  ConsoleWrite(line);
}

// A tensor type's element type name (shape false) or its shape, for messages.
std::string TypeText(const gorn::TensorType& t, bool shape) {
  // An undefined type reads as untyped, with an empty shape.
  if (!t.defined()) return shape ? "" : "untyped";
  return shape ? gorn::shape::ShapeText(std::vector<int64_t>(t->shape.vec().begin(), t->shape.vec().end()))
               : ElementTypeName(t->element_dtype);
}

// An output of a forward into given tensors: its node and the host bytes it takes.
struct OutputSpan {
  // Addresses are held as integers so they can be sorted and added to byte counts; node tells
  // tensors apart, data locates their bytes.
  uintptr_t node;
  uintptr_t data;
  uint64_t bytes;
  size_t index;
};

// One tensor given twice, or two whose bytes overlap, would keep only the result written
// last: refused, naming the two outputs.
void checkDistinctOutputs(std::vector<OutputSpan> spans, const char* where) {
  auto refuse = [&](const OutputSpan& a, const OutputSpan& b, const char* why) {
    throw Error(fmt::format("{}: outputs {} and {} {}", where, std::min(a.index, b.index), std::max(a.index, b.index), why));
  };
  std::sort(spans.begin(), spans.end(), [](const OutputSpan& a, const OutputSpan& b) {
    return std::tie(a.node, a.index) < std::tie(b.node, b.index);
  });
  // After the sort by node, a tensor given twice sits next to itself; ties order by index, so the
  // two lowest positions are named.
  for (size_t k = 1; k < spans.size(); ++k)
    if (spans[k].node == spans[k - 1].node) refuse(spans[k - 1], spans[k], "are the same tensor");
  // Zero-byte outputs were given a null address and cannot overlap anything, so only the rest are
  // compared by address.
  spans.erase(std::remove_if(spans.begin(), spans.end(), [](const OutputSpan& s) { return s.bytes == 0; }), spans.end());
  std::sort(spans.begin(), spans.end(), [](const OutputSpan& a, const OutputSpan& b) {
    return std::tie(a.data, a.index) < std::tie(b.data, b.index);
  });
  // In the order of their addresses, each output is checked against the one reaching furthest.
  const OutputSpan* furthest = nullptr;
  for (const auto& s : spans) {
    // Example: an output at 100 with 50 bytes and another at 120 with 10: 120 < 150, so the two
    // are refused; one starting at 150 passes and becomes furthest if it ends past 150.
    if (furthest && s.data < furthest->data + furthest->bytes) refuse(*furthest, s, "overlap in memory");
    if (!furthest || s.data + s.bytes > furthest->data + furthest->bytes) furthest = &s;
  }
}

std::vector<int64_t> valueIds(const gorn::Array<gorn::Value>& values) {
  std::vector<int64_t> ids;
  ids.reserve(values.size());
  // An undefined value is listed as -1, keeping positions aligned with the operation's list.
  for (const auto& v : values.vec()) ids.push_back(v.defined() ? v.get()->v_id : -1);
  return ids;
}

}  // namespace

namespace detail {

void BindOperations(SessionNode* s, const std::vector<size_t>* fixed, bool init, const char* where) {
  const auto& ops = s->network_view.get()->ops.vec();
  const auto& backends = s->backends.vec();
  // An operation initialised below was checked in the first loop.
  std::optional<KernelCheckScope> checks;
  if (init) checks.emplace(true);
  // Bindings, the forwards list and the plan all describe the old binding; clearing them makes
  // getForwards and run rebuild from the new one. forwards is cleared under the mutex that
  // getForwards fills it under.
  s->bindings.clear();
  {
    std::lock_guard<std::mutex> lock(s->forwards_mutex);
    s->forwards.clear();
  }
  s->plan.reset();
  s->bindings.reserve(ops.size());
  for (size_t k = 0; k < ops.size(); ++k) {
    // A check reads the operation's values and their types.
    gorn::PrefetchOperations(ops, k, true);
    const gorn::Operation& op = ops[k];
    size_t chosen = backends.size();
    if (fixed) {
      // A fixed backend is only asked to confirm: there is no fallback, and its refusal ends the
      // binding with an error.
      chosen = (*fixed)[k];
      std::string why = backends[chosen].get()->refusal(op);
      if (!why.empty())
        throw Error(fmt::format("{}: operation {} ({}) is not supported by its backend: {}", where, op.get()->op_id,
                                op.typeKey(), why));
    } else {
      std::string refusals;
      // Backends are tried in list order and the first that accepts wins, so order sets priority;
      // refusals of the ones tried are joined with "; " for the error.
      for (size_t i = 0; i < backends.size() && chosen == backends.size(); ++i) {
        std::string why = backends[i].get()->refusal(op);
        if (why.empty())
          chosen = i;
        else
          refusals += fmt::format("{}{}", refusals.empty() ? "" : "; ", why);
      }
      if (chosen == backends.size())
        throw Error(fmt::format("{}: no backend supports operation {} ({}){}{}", where, op.get()->op_id, op.typeKey(),
                                refusals.empty() ? "" : ": ", refusals.empty() ? "the session has no backend" : refusals));
    }
    s->bindings.push_back(chosen);
  }
  // Initialisation starts only once every operation has a backend, so a refusal above leaves no
  // operation initialised.
  if (init)
    for (size_t k = 0; k < ops.size(); ++k) Backend(backends[s->bindings[k]]).initOp(ops[k]);
}

}  // namespace detail

namespace {

// Bindings stay empty here; every caller follows with BindOperations.
Session newSession(const gorn::NetworkView& view, std::vector<Backend> backends) {
  auto* n = new SessionNode();
  Session s(n);
  n->backends = gorn::Array<Backend>(std::move(backends));
  n->network_view = view;
  return s;
}

void checkPairs(size_t backends, size_t devices, const char* where) {
  NORVIK_CHECK_CODE(11010, backends == devices, "{}: {} backend(s) but {} device(s); they pair one to one", where,
                    backends, devices);
}

}  // namespace

Session Session::Init() { return Session(new SessionNode()); }

// Backend i is bound to device i before the session exists; operations then go to the first
// accepting backend in this order and are initialised there.
Session Session::CreateByOrder(const gorn::NetworkView& network, std::vector<Backend> backends,
                               const std::vector<Device>& devices) {
  const char* where = "Session::CreateByOrder";
  // Called only for the check it makes; the result is unused.
  network.node(where);
  checkPairs(backends.size(), devices.size(), where);
  for (size_t i = 0; i < backends.size(); ++i) {
    auto* b = backends[i].node(where);
    devices[i].node(where);
    b->bind(network, devices[i]);
  }
  Session s = newSession(network, std::move(backends));
  detail::BindOperations(s.get(), nullptr, true, where);
  return s;
}

// No device is bound here and init is false: operations are assigned to backends but not
// initialised.
Session Session::CreateWithBackends(const gorn::NetworkView& network, const std::vector<Backend>& backends) {
  const char* where = "Session::CreateWithBackends";
  network.node(where);
  for (const auto& b : backends) b.node(where);
  Session s = newSession(network, backends);
  detail::BindOperations(s.get(), nullptr, false, where);
  return s;
}

Session Session::sub(int64_t start_index, int64_t end_index) const {
  const char* where = "Session::sub";
  auto* n = sessionNode(*this, where);
  n->network_view.node(where);
  gorn::NetworkView view = n->network_view.view(start_index, end_index);
  std::unordered_map<int64_t, size_t> by_id;
  const auto& ops = n->network_view.get()->ops.vec();
  // Maps each operation id to its backend index here, so the sub-session keeps every operation on
  // the same backend.
  for (size_t k = 0; k < ops.size() && k < n->bindings.size(); ++k) by_id[ops[k].get()->op_id] = n->bindings[k];
  std::vector<size_t> fixed;
  // at() throws std::out_of_range for an operation of the slice that this session never bound.
  for (const auto& op : view.get()->ops.vec()) fixed.push_back(by_id.at(op.get()->op_id));
  Session s = newSession(view, arrayToVector(n->backends));
  // fixed makes each backend only confirm its operation; init is false, so nothing is initialised
  // again.
  detail::BindOperations(s.get(), &fixed, false, where);
  return s;
}

Session Session::sub(int64_t start_index) const {
  auto* n = sessionNode(*this, "Session::sub");
  n->network_view.node("Session::sub");
  // Runs to the end of this session's view.
  return sub(start_index, n->network_view.get()->ops.size());
}

void Session::apply() {
  for (auto& b : sessionNode(*this, "Session::apply")->backends.vec()) Backend(b).apply();
}

void Session::enableTimeProfile(bool enable) {
  auto* n = sessionNode(*this, "Session::enableTimeProfile");
  // Setting the flag also makes run take the observed, unplanned path, so each operation can be
  // timed.
  n->time_profile = enable;
  for (auto& b : n->backends.vec()) Backend(b).enableTimeProfile(enable);
}

std::vector<Tensor> Session::run(const std::vector<Tensor>& inputs, std::optional<int64_t> stop_after,
                                 const char* where) {
  auto* n = sessionNode(*this, where);
  n->network_view.node(where);
  using Clock = std::chrono::steady_clock;
  const bool observed =
      n->pre_callback || n->post_callback || n->log_io || n->log_time || n->dump_outputs || n->time_profile;
  // Nothing sees the operations one by one: run the planned forward, made again when the
  // session or the inputs' types changed.
  if (!observed && !stop_after) {
    for (const auto& t : inputs) t.node(where);
    // A plan that failed to build is kept too, as unusable, so repeated calls with the same input
    // types and an unchanged session fall straight to the path below without rebuilding.
    if (!n->plan || !n->plan->fits(n, inputs)) n->plan = detail::SessionPlan::Make(n, inputs);
    if (n->plan->usable()) {
      auto start = Clock::now();
      std::vector<Tensor> results = n->plan->run(inputs, where);
      // total_time is in nanoseconds and covers only the planned forward, not making the plan.
      n->total_time = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
      return results;
    }
  }
  Clock::time_point op_start;
  Session self = *this;

  ViewRun run;
  run.view = n->network_view;
  run.inputs = inputs;
  run.where = where;
  run.stop_after = stop_after;
  // Each operation index maps to its bound backend; at() throws if the index is past the bindings.
  run.backend_of = [n](size_t k, const gorn::Operation&) { return Backend(n->backends[static_cast<int64_t>(n->bindings.at(k))]); };
  auto before = [&](const gorn::Operation& op, const Backend& b, std::vector<Tensor>& ins) {
    if (n->pre_callback) n->pre_callback(self, op, b, ins);
    if (n->log_io) LogTypes(fmt::format("[{} {}] inputs:", op.get()->op_id, op.typeKey()), ins);
    // The clock starts after the callback and log, and after reads it first, so an operation's
    // time excludes the observers around it.
    op_start = Clock::now();
  };
  auto after = [&](const gorn::Operation& op, const Backend& b, std::vector<Tensor>& outs) {
    double total = std::chrono::duration<double, std::milli>(Clock::now() - op_start).count();
    int64_t op_id = op.get()->op_id;
    if (n->time_profile) {
      // Copy and hard times come from the backend's record for this operation, 0 when it has none;
      // the rest is clamped at 0. Example: total 5 ms, copy 1.5, hard 4 gives other max(0, -0.5) =
      // 0.
      double copy = 0, hard = 0;
      auto& elapses = b.get()->elapses;
      if (auto it = elapses.find(op_id); it != elapses.end()) std::tie(copy, hard) = it->second;
      n->profile[op_id] = TimeProfile(total, copy, hard, std::max(0.0, total - copy - hard));
    }
    if (n->log_io) LogTypes(fmt::format("[{} {}] outputs:", op_id, op.typeKey()), outs);
    if (n->log_time) ConsoleWrite(fmt::format("[{} {}] {:.3f} ms\n", op_id, op.typeKey(), total));
    if (n->dump_outputs) {
      // The format is parsed again for each operation; output 1 of operation 12 in text form goes
      // to 12_1.txt.
      DumpFormat format = ParseDumpFormat(n->dump_format, where);
      std::filesystem::path dir(n->dump_path);
      std::filesystem::create_directories(dir);
      for (size_t i = 0; i < outs.size(); ++i) {
        std::filesystem::path file = dir / fmt::format("{}_{}.{}", op_id, i, format.text ? "txt" : "bin");
        files::WriteWholeFile(file, where, [&](std::ostream& os) { outs[i].dump(os, n->dump_format); });
      }
    }
    if (n->post_callback) n->post_callback(self, op, b, outs);
  };
  // Without callbacks, logs, dumps or profiling nothing runs around an operation (only a
  // callback could switch one of them on during the run).
  if (observed) {
    run.before = before;
    run.after = after;
  }
  auto start = Clock::now();
  std::vector<Tensor> results = run.run();
  n->total_time = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  return results;
}

// Passing stop_after always takes the unplanned path, even with no observer set.
std::vector<Tensor> Session::stepTo(int64_t op_id, const std::vector<Tensor>& inputs) {
  return run(inputs, op_id, "Session::stepTo");
}

std::vector<Tensor> Session::forward(const std::vector<Tensor>& inputs) {
  return run(inputs, std::nullopt, "Session::forward");
}

void Session::forward(const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs) {
  const char* where = "Session::forward";
  // Output handles are checked before the network runs, so a bad one costs no forward.
  for (const auto& t : outputs) t.node(where);
  std::vector<Tensor> results = run(inputs, std::nullopt, where);
  // The output count is known only after the run.
  NORVIK_CHECK_CODE(11010, results.size() == outputs.size(), "{}: the network view gives {} output(s), {} given",
                    where, results.size(), outputs.size());
  // Every output is checked before any is written: a refused call leaves them all as
  // they were. Bytes of another element type or shape would be read under the wrong one;
  // memory that was freed or lies outside its chunk would be found only part way.
  std::vector<OutputSpan> spans;
  for (size_t i = 0; i < results.size(); ++i) {
    const gorn::TensorType &want = results[i].dtype(), &got = outputs[i].dtype();
    if (!detail::SameType(got, want))
      throw Error(fmt::format("{}: output {} is {} {}, the result {} {}", where, i, TypeText(got, false),
                              TypeText(got, true), TypeText(want, false), TypeText(want, true)));
    uint64_t bytes = results[i].byteSize(where);
    if (outputs[i].byteSize(where) != bytes)
      throw Error(fmt::format("{}: output {} holds {} bytes, the result {}", where, i, outputs[i].byteSize(where), bytes));
    const std::string at = fmt::format("{}: output {}", where, i);
    // A zero-byte output records a null address, which checkDistinctOutputs drops before its
    // overlap pass.
    const char* data = bytes > 0 ? outputs[i].hostData(bytes, true, at.c_str()) : nullptr;
    // The tensor's node pointer identifies the same tensor given twice.
    spans.push_back({reinterpret_cast<uintptr_t>(outputs[i].get()), reinterpret_cast<uintptr_t>(data), bytes, i});
  }
  checkDistinctOutputs(spans, where);
  for (size_t i = 0; i < results.size(); ++i) {
    Tensor out = outputs[i];
    uint64_t bytes = results[i].byteSize(where);
    // Every byte count was matched above, so each copy fills its output exactly; even an empty
    // output is marked ready.
    if (bytes > 0) out.copyFrom(0, results[i], 0, bytes);
    out.setReady(true);
  }
}

std::map<int64_t, Backend> Session::backendBindings() const {
  auto* n = sessionNode(*this, "Session::backendBindings");
  std::map<int64_t, Backend> out;
  // An undefined view gives an empty map rather than an error.
  if (!n->network_view.defined()) return out;
  const auto& ops = n->network_view.get()->ops.vec();
  for (size_t k = 0; k < ops.size() && k < n->bindings.size(); ++k)
    out[ops[k].get()->op_id] = n->backends[static_cast<int64_t>(n->bindings[k])];
  return out;
}

std::map<int64_t, TimeProfile> Session::timeProfileResults() const {
  return sessionNode(*this, "Session::timeProfileResults")->profile;
}

void Session::setPreCallBack(SessionCallback func) {
  sessionNode(*this, "Session::setPreCallBack")->pre_callback = std::move(func);
}

void Session::setPostCallBack(SessionCallback func) {
  sessionNode(*this, "Session::setPostCallBack")->post_callback = std::move(func);
}

const std::vector<ForwardEntry>& Session::getForwards() const {
  const char* where = "Session::getForwards";
  auto* n = sessionNode(*this, where);
  // Listed when first asked for: a session that is only run never needs the list. Threads
  // asking at once fill it once.
  std::lock_guard<std::mutex> lock(n->forwards_mutex);
  // An empty list with bindings present means not yet built; with no bindings it stays empty.
  if (n->forwards.empty() && !n->bindings.empty()) {
    const auto& ops = n->network_view.node(where)->ops.vec();
    n->forwards.reserve(n->bindings.size());
    // AcceptedOpForward is used because binding already confirmed that each backend accepts its
    // operation.
    for (size_t k = 0; k < ops.size() && k < n->bindings.size(); ++k)
      n->forwards.emplace_back(ops[k], n->backends[static_cast<int64_t>(n->bindings[k])], detail::AcceptedOpForward(),
                               valueIds(ops[k].get()->inputs), valueIds(ops[k].get()->outputs));
  }
  return n->forwards;
}

void Session::setLogIO(bool flag) { sessionNode(*this, "Session::setLogIO")->log_io = flag; }
void Session::setLogTime(bool flag) { sessionNode(*this, "Session::setLogTime")->log_time = flag; }

void Session::setDumpOutputs(bool flag, const std::string& path, const std::string& format) {
  const char* where = "Session::setDumpOutputs";
  auto* n = sessionNode(*this, where);
  if (flag) {
    // Format and directory are checked only when turning dumps on; turning them off stores path
    // and format unchecked.
    ParseDumpFormat(format, where);
    if (path.empty()) throw Error(fmt::format("{}: the directory is empty", where));
    files::CheckPath(path, where, "the directory");
  }
  n->dump_outputs = flag;
  n->dump_path = path;
  n->dump_format = format;
}

}  // namespace norvik::pask
