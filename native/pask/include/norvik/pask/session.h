#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "norvik/pask/backend.h"

namespace norvik::pask {

class Session;
namespace detail {
class SessionPlan;

// A mutex a node's copy can hold: the copy gets a fresh, unlocked one.
struct NodeMutex : std::mutex {
  NodeMutex() = default;
  NodeMutex(const NodeMutex&) : std::mutex() {}
  NodeMutex& operator=(const NodeMutex&) { return *this; }
};
}  // namespace detail

// Called before (with the operation's inputs) and after (with its outputs) each operation.
using SessionCallback = std::function<void(const Session&, const gorn::Operation&, const Backend&, std::vector<Tensor>&)>;

// One operation of a session: the operation, its backend, the backend's forward function
// for it, and the ids of its input and output values.
using ForwardEntry = std::tuple<gorn::Operation, Backend, OpForwardFunc, std::vector<int64_t>, std::vector<int64_t>>;

// Per operation: total, data copy, compute and other time, in milliseconds.
using TimeProfile = std::tuple<double, double, double, double>;

// A network view whose operations are bound to backends, each on its device.
class NORVIK_API SessionNode : public gorn::NodeBase<SessionNode, gorn::Node> {
 public:
  SessionNode();
  ~SessionNode() override;
  template <typename F>
  void visitFields(F&& f) {
    f("backends", backends);
    f("network_view", network_view);
  }

  gorn::Array<Backend> backends;
  gorn::NetworkView network_view;
  // Index into `backends` per operation of the view, in the view's order.
  std::vector<size_t> bindings;
  // The forward entries in the view's order, listed by the first getForwards.
  std::vector<ForwardEntry> forwards;
  detail::NodeMutex forwards_mutex;  // held while `forwards` is filled or cleared
  int64_t total_time = 0;  // nanoseconds of the last forward or step
  bool time_profile = false;
  std::map<int64_t, TimeProfile> profile;
  bool log_io = false;
  bool log_time = false;
  bool dump_outputs = false;
  std::string dump_path;
  std::string dump_format;
  SessionCallback pre_callback;
  SessionCallback post_callback;
  // The planned forward, made by the first forward that nothing observes.
  std::shared_ptr<detail::SessionPlan> plan;
};

class NORVIK_API Session : public gorn::ObjectRef {
  NORVIK_OBJECT_REF(Session, gorn::ObjectRef, SessionNode)

  static Session Init();
  // Binds each backend to the view and its device (devices pair with backends), then each
  // operation to the first backend, in list order, that computes it.
  static Session CreateByOrder(const gorn::NetworkView& network, std::vector<Backend> backends,
                               const std::vector<Device>& devices);
  // Backends already bound to a view and a device; operations go to the first that takes them.
  static Session CreateWithBackends(const gorn::NetworkView& network, const std::vector<Backend>& backends);
  // Restores a session written by dumpSnapshot: the backends (not yet initialised) must be
  // of the kinds it names, in its order, with one device each.
  static Session CreateWithSnapshot(const std::string& file_path, std::vector<Backend> backends,
                                    const std::vector<Device>& devices);

  // The operations from start_index (inclusive) to end_index (exclusive), or to the end;
  // negative indices count from the end. Shares the backends.
  Session sub(int64_t start_index, int64_t end_index) const;
  Session sub(int64_t start_index) const;
  void apply();
  void enableTimeProfile(bool enable);
  std::vector<Tensor> stepTo(int64_t op_id, const std::vector<Tensor>& inputs);
  std::vector<Tensor> forward(const std::vector<Tensor>& inputs);
  // Copies the results into the caller's tensors (one each, of the results' byte sizes).
  void forward(const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs);
  std::map<int64_t, Backend> backendBindings() const;
  std::map<int64_t, TimeProfile> timeProfileResults() const;
  void setPreCallBack(SessionCallback func);
  void setPostCallBack(SessionCallback func);
  const std::vector<ForwardEntry>& getForwards() const;
  void setLogIO(bool flag);
  void setLogTime(bool flag);
  // Writes each output of each operation to <path>/<op id>_<output index>.bin (B formats)
  // or .txt (T formats); the directory is created when missing.
  void setDumpOutputs(bool flag, const std::string& path, const std::string& format);
  void dumpSnapshot(const std::string& file_path) const;

 private:
  std::vector<Tensor> run(const std::vector<Tensor>& inputs, std::optional<int64_t> stop_after, const char* where);
};

}  // namespace norvik::pask
