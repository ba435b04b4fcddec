#pragma once

// What the KM510 and Selo backends share: the plan of the bound network view under the
// backend's options, its deployment into the simulated device, and forwarding, which runs
// the host kernels of the runtime's kernel table over the device's memory and counts each
// hardware operator's modelled cycles on the device.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "norvik/accel/deploy.h"
#include "norvik/accel/plan.h"
#include "norvik/pask/kernel.h"
#include "norvik/pask/tensor.h"

namespace norvik::accel {

// What differs between the kinds of device.
struct DeviceProfile {
  const char* backend = "";      // class name for messages ("KM510Backend")
  const char* device_kind = "";  // "KM510"
  const char* region = "";       // memory region of the library's chunks
  bool chunk_per_transfer = false;
  bool (*accepts)(const pask::Device& device) = nullptr;
  CostModel (*cost)(const pask::Device& device) = nullptr;
  double (*clock_hz)(const pask::Device& device) = nullptr;
  // Counts one run of a hardware operator on the device.
  void (*record)(const pask::Device& device, uint64_t instr_addr, uint64_t instr_bytes, uint64_t cycles,
                 uint64_t read_bytes, uint64_t written_bytes) = nullptr;
};

class Accelerator {
 public:
  explicit Accelerator(const DeviceProfile& profile) : profile_(profile) {}

  // The options the next plan is made with; the OCM capacity and cost model come from the
  // bound device.
  Options options;

  const DeviceProfile& profile() const { return profile_; }
  bool bound() const { return bound_; }
  bool applied() const { return deployment_.has_value(); }
  const Plan& plan() const { return *plan_; }
  // The plan, for records that make parts of it later (a new plan replaces it, this one
  // stays as it is).
  std::shared_ptr<const Plan> sharedPlan() const { return plan_; }
  const Deployment* deployment() const { return deployment_ ? &*deployment_ : nullptr; }
  const pask::Device& device() const { return device_; }

  // Plans `view` for `device` (a device of the profile's kind).
  void bind(const gorn::NetworkView& view, const pask::Device& device);
  void unbind();
  // Refuses a configuration call once deployed ("<Backend>::<call>: ...").
  void checkConfigurable(const char* call) const;
  // Plans again after an option changed (nothing to do before bind).
  void replan();
  void apply(const char* where);

  void setUserSegment(Seg seg, const pask::MemChunk& chunk, uint64_t offset, const char* where);
  void setUserValue(int64_t v_id, const pask::MemChunk& chunk, const char* where);
  const std::map<int64_t, pask::MemChunk>& userValues() const { return user_values_; }
  bool userSegment(Seg seg) const { return user_segments_[static_cast<size_t>(seg)].has_value(); }

  bool precheck() const;
  uint64_t deploySize() const;
  // Writes the plan to <working directory>/.norvik/logs/<file_name>.
  void writeLog(const std::string& file_name, const std::string& title, const char* where) const;

  // Why an operation cannot run on an accelerator backend ("" when it can): a value
  // without a tensor type, or no host kernel.
  static std::string Refusal(const gorn::Operation& op);
  void initOp(const gorn::Operation& op);
  // Runs one operation; `elapses` gets its modelled copy and compute times in ms when given.
  std::vector<pask::Tensor> forwardOp(const gorn::Operation& op, const std::vector<pask::Tensor>& inputs,
                                      const std::vector<pask::Tensor>& outputs,
                                      std::map<int64_t, std::pair<double, double>>* elapses);

 private:
  struct OpState {
    gorn::Operation op;  // keeps the node, so that its address is not reused while listed
    std::shared_ptr<const pask::Kernel> kernel;
    pask::KernelCache cache;
  };
  OpState& prepared(const gorn::Operation& op);
  void requireBound(const char* where) const;
  char* tensorData(const pask::Tensor& t, uint64_t bytes, bool for_write, const char* where) const;
  double msOf(uint64_t cycles) const;

  DeviceProfile profile_;
  bool bound_ = false;
  gorn::NetworkView view_;
  pask::Device device_;
  std::shared_ptr<const Plan> plan_ = std::make_shared<const Plan>();
  std::optional<Deployment> deployment_;
  std::array<std::optional<UserMemory>, kSegCount> user_segments_;
  std::map<int64_t, pask::MemChunk> user_values_;
  std::unordered_map<const gorn::Object*, OpState> ops_;
};

}  // namespace norvik::accel
