#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "norvik/pask/device.h"

namespace norvik::pask {

// The node of a chip simulated in host memory (KM510DeviceNode, SeloDeviceNode). `sim`,
// shared by the node's handles, holds what the chip keeps besides its memory and ctrl
// registers: a Sim of the device's own, defined with the device, which has the MPE
// registers `pe`, sets the power-on state of the ctrl registers (powerOn), resets its own
// state (reset) and names the device and its MPE array for the version table. A simulated
// chip cannot be cloned.
template <typename Derived, typename Sim>
class SimDeviceNode : public gorn::NodeBase<Derived, DeviceNode> {
 public:
  SimDeviceNode();
  ~SimDeviceNode() override;
  gorn::Object* cloneNode(int64_t depth) const override;
  void resetDevice(int level) override;
  void addVersion(std::unordered_map<std::string, std::string>& out) const override;

  std::shared_ptr<Sim> sim;
};

}  // namespace norvik::pask
