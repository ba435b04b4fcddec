#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "norvik/gorn/network.h"
#include "norvik/pask/kernel.h"
#include "norvik/pask/tensor.h"

namespace norvik::pask {

class Backend;
class PlannedOp;

// Initialises one operation on a backend.
using OpInitFunc = std::function<void(const gorn::Operation&, Backend)>;
// Runs one operation: inputs, outputs (empty: allocated), the backend; gives the outputs.
using OpForwardFunc =
    std::function<std::vector<Tensor>(const gorn::Operation&, const std::vector<Tensor>&, const std::vector<Tensor>&, Backend)>;
// Runs a network view on one backend: the view's inputs, tensors by value id that take
// the place of what the view would compute or take from outside, the backend, the device,
// a log level (0 silent, 1 one line per operation to stdout) and the count of operations
// to run (0: all); gives the view's outputs, or the outputs of the last operation run
// when the count stops earlier.
using BackendForwardFunc = std::function<std::vector<Tensor>(gorn::NetworkView, const std::vector<Tensor>&,
                                                             const std::map<int64_t, Tensor>&, Backend, const Device&,
                                                             uint8_t, uint64_t)>;

// The executor of a network view on a device. The fields are the bound view and device,
// whether time profiling is on, and whether the backend runs a session restored from a
// snapshot. A kind of backend overrides what it computes; this base computes nothing.
class NORVIK_API BackendNode : public gorn::NodeBase<BackendNode, gorn::Node> {
 public:
  BackendNode() = default;
  BackendNode(const BackendNode&) = default;
  ~BackendNode() override;
  template <typename F>
  void visitFields(F&& f) {
    f("network_view", network_view);
    f("device", device);
    f("time_profile", time_profile);
    f("snapshot", snapshot);
  }

  gorn::NetworkView network_view;
  Device device;
  bool time_profile = false;
  bool snapshot = false;
  // Data copy and compute times in milliseconds by op id, recorded while profiling.
  std::map<int64_t, std::pair<double, double>> elapses;

  // Binds the view and the device and forgets what was initialised for another binding;
  // refuses nothing (a session hands each operation to the first backend that takes it).
  virtual void bind(const gorn::NetworkView& view, const Device& device);
  // Releases everything bound.
  virtual void unbind();
  // Why the backend does not compute `op` ("" when it does).
  virtual std::string refusal(const gorn::Operation& op) const;
  virtual void initOp(const gorn::Operation& op);
  virtual std::vector<Tensor> forwardOp(const gorn::Operation& op, const std::vector<Tensor>& inputs,
                                        const std::vector<Tensor>& outputs);
  // Applies the backend's options; nothing to apply by default.
  virtual void apply();
  // The operation as one step of a session's planned forward, or null when the backend
  // runs it only through forwardOp. `inputs` are the types the step will be given. The step
  // may take in the first operations of `next` (see Kernel::fuse), which the plan offers
  // when nothing can see the values between them.
  virtual std::unique_ptr<PlannedOp> planOp(const gorn::Operation& op, const std::vector<gorn::TensorType>& inputs,
                                            const std::vector<gorn::Operation>& next);
  // Called once a session's plan has its steps with their layouts, before it takes memory
  // for the values: what the backend made only while planning may go. Nothing by default.
  virtual void planned();
  // Changes whenever a planned step of this backend may have become invalid (the backend
  // was bound again, released, or initialised an operation anew).
  uint64_t plan_epoch = 0;
  // A separate backend of the same kind and binding, for another thread.
  virtual gorn::ObjectRef fork() const;
};

// One operation of a session's planned forward, computed on host memory the session
// provides. The plan sets the `data` of each input and output before `run`; their types and
// sizes are fixed when the step is made.
class NORVIK_API PlannedOp {
 public:
  virtual ~PlannedOp();
  virtual void run() = 0;
  // The layouts other than row-major the step can read each input (`outputs` false) or
  // write each output in (see Kernel::layouts), and the switch of the flagged ones to them
  // and of the others to row-major (a switch that fails changes nothing); the plan then
  // sizes those tensors for their layout. None by default.
  virtual std::vector<KernelLayout> layouts(bool outputs);
  virtual void useLayouts(const std::vector<bool>& inputs, const std::vector<bool>& outputs);
  std::vector<KernelTensor> inputs, outputs;
  // How many of the operations offered after it the step computes as well: its inputs are
  // then the operation's, followed by the other inputs of each one taken, and its outputs
  // the last one's.
  size_t fused = 0;
  // The step computes nothing: output i is input i's memory, as it is (Input, Output) or
  // read in another shape (a reshape).
  bool passes_through = false;
};

class NORVIK_API Backend : public gorn::ObjectRef {
  NORVIK_OBJECT_REF(Backend, gorn::ObjectRef, BackendNode)

  std::optional<OpInitFunc> getInitFunc(const gorn::Operation& op) const;
  std::optional<OpForwardFunc> getForwardFunc(const gorn::Operation& op) const;
  std::optional<BackendForwardFunc> getForwardFunc() const;
  bool isOpSupported(const gorn::Operation& op) const;
  void initOp(const gorn::Operation& op);
  std::vector<Tensor> forwardOp(const gorn::Operation& op, const std::vector<Tensor>& inputs,
                                const std::vector<Tensor>& outputs);
  // Binds the view and the device and initialises every operation of the view; an
  // operation the backend does not compute is refused by type key.
  void init(const gorn::NetworkView& network_view, const Device& device);
  void deinit();
  void apply();
  void enableTimeProfile(bool enable);
  void setTimeElapses(int64_t op_id, double memcpy_time, double hard_time);
  Backend fork() const;
  Backend& setDevice(Device device);
};

// Runs the operations of `view` in order, each on the backend `backend_of(op)` gives,
// with the view's inputs from `inputs` (none, or one per view input). Shared by sessions
// and by a backend's forward function.
struct NORVIK_API ViewRun {
  gorn::NetworkView view;
  std::vector<Tensor> inputs;
  std::map<int64_t, Tensor> known;  // tensors by value id that take precedence
  std::function<Backend(size_t index, const gorn::Operation& op)> backend_of;
  // Called before and after each operation with its input and output tensors.
  std::function<void(const gorn::Operation&, const Backend&, std::vector<Tensor>&)> before, after;
  // Stop after the operation with this id (its outputs are the result).
  std::optional<int64_t> stop_after;
  // Stop after this many operations (0: all).
  uint64_t op_limit = 0;
  const char* where = "Session::forward";

  // The view's outputs (or those of the operation it stopped after).
  std::vector<Tensor> run();
};

}  // namespace norvik::pask
