#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <unordered_map>

#include "norvik/pask/memory.h"

namespace norvik::pask {

// ---------------------------------------------------------------------------------------
// A device: named memory and register regions with a default of each, a wait time for
// tensor synchronisation, and an open/closed state. Devices are opened by URL
// "<scheme>://<address>", each scheme registered by the library that defines its kind of
// device (RegisterDeviceScheme); the runtime's own is host:// (the process-wide host
// device). The same URL gives the same device until it is closed. Closing a device
// releases every chunk of its regions; afterwards every use of the device, its regions and
// their chunks raises.
class NORVIK_API DeviceNode : public gorn::NodeBase<DeviceNode, gorn::Node> {
 public:
  struct State;
  DeviceNode();
  ~DeviceNode() override;
  template <typename F>
  void visitFields(F&& f) {
    f("url", url);
  }
  gorn::Object* cloneNode(int64_t depth) const override;

  // What a kind of device adds: its reset, check, status and version entries.
  virtual void resetDevice(int level);
  virtual bool checkDevice(int level) const;
  virtual void writeStatus(std::ostream& os, int level) const;
  virtual void addVersion(std::unordered_map<std::string, std::string>& out) const;

  std::string url;
  std::shared_ptr<State> state;
};

class NORVIK_API Device : public gorn::ObjectRef {
  NORVIK_OBJECT_REF(Device, gorn::ObjectRef, DeviceNode)
  static Device Open(const std::string& url);
  static void Close(Device& device);

  const MemRegion& defaultMemRegion() const;
  Device& setDefaultMemRegion(const std::string& region_name);
  const MemRegion& getMemRegion(const std::string& name) const;
  MemChunk malloc(uint64_t byte_size) const;
  MemChunk malloc(const std::string& mem_region, uint64_t byte_size) const;

  const RegRegion& defaultRegRegion() const;
  Device& setDefaultRegRegion(const std::string& region_name);
  const RegRegion& getRegRegion(const std::string& name) const;
  uint64_t readReg(uint64_t addr, bool relative) const;
  uint64_t readReg(const std::string& region_name, uint64_t addr, bool relative) const;
  void writeReg(uint64_t addr, uint64_t data, bool relative) const;
  void writeReg(const std::string& region_name, uint64_t addr, uint64_t data, bool relative) const;

  // Restores the power-on state of registers, counters and settings (any level >= 0).
  void reset(int level);
  // True when the device is open and its bookkeeping consistent; level >= 1 also
  // checks every chunk against its region.
  bool check(int level) const;
  // Writes the device's status to stdout; level >= 1 also lists the chunks.
  void showStatus(int level) const;
  std::unordered_map<std::string, std::string> version() const;
  void setWaitTime(uint64_t wait_time);
  uint64_t waitTime() const;

  const std::string& url() const;
  bool isClosed() const;
  // Raises "<where>: device <url> is closed" once closed.
  void checkOpen(const char* where) const;
  // The memory region with the given physical window, null when none holds it.
  const MemRegion* regionOfAddr(uint64_t addr, uint64_t n) const;

  // For the kinds of device: adds a region or a register window while building one.
  MemRegion addMemRegion(const std::string& name, PtrType kind, uint64_t base, uint64_t size);
  RegRegion addRegRegion(const std::string& name, uint64_t base, uint64_t size);
};

// A kind of device opened by URL. `form` shows how its URLs are written and `note` what
// the form's placeholders take (say "with N from 0 to 15"; may be empty), both for the
// message that refuses an unknown URL. `accepts` tells whether the address (the URL after
// "<scheme>://") names one of its devices; `open` makes the device for a URL it accepts,
// which Device::Open then keeps until it is closed.
struct DeviceScheme {
  std::string form;
  std::string note;
  bool (*accepts)(const std::string& address) = nullptr;
  Device (*open)(const std::string& url) = nullptr;
};

// Adds the scheme of a kind of device; a library that defines one calls this when it
// loads. Registering a scheme again replaces its entry.
NORVIK_API void RegisterDeviceScheme(const std::string& scheme, DeviceScheme kind);

// The host device's memory region: separate host allocations.
class NORVIK_API HostMemRegion : public MemRegion {
  NORVIK_OBJECT_REF(HostMemRegion, MemRegion, MemRegionNode)
};

// The process-wide host device (URL "host://"); it is never closed.
class NORVIK_API HostDevice : public Device {
  NORVIK_OBJECT_REF(HostDevice, Device, DeviceNode)
  static HostDevice& Default();
  static HostMemRegion& MemRegion();
};

}  // namespace norvik::pask
