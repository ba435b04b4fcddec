#pragma once

#include <string>

#include "norvik/pask/device.h"

namespace norvik::pask::detail {

// New simulated devices for Device::Open, with their regions and power-on state.
Device MakeSeloDevice(const std::string& url);
Device MakeKM510Device(const std::string& url);

// Reads and writes 32-bit floats kept in 64-bit registers.
float floatOf(uint64_t reg);
uint64_t regOf(float value);

}  // namespace norvik::pask::detail

#include <map>
#include <mutex>

namespace norvik::pask::detail {

// The registers of an MPE array: 4-byte aligned offsets below 0x100 for each column and
// row; unwritten ones read 0.
class PeRegisters {
 public:
  static constexpr uint32_t kWindow = 0x100;
  uint32_t read(uint32_t cid, uint32_t rid, uint32_t offset, uint32_t cols, uint32_t rows, const char* where) const;
  void write(uint32_t cid, uint32_t rid, uint32_t offset, uint32_t data, uint32_t cols, uint32_t rows,
             const char* where);
  void clear();

 private:
  static uint64_t key(uint32_t cid, uint32_t rid, uint32_t offset, uint32_t cols, uint32_t rows, const char* where);
  mutable std::mutex mutex_;
  std::map<uint64_t, uint32_t> values_;
};

// Gives a new simulated device node its URL and its regions: `main` (BOTH, 64 MiB at
// 0x80000000, the default), "ocm" (ADDR, ocm_size bytes at 0x10000000) and the register
// region "ctrl" (4 KiB at 0x40000000).
Device buildSimDevice(DeviceNode* node, const std::string& url, const std::string& main, uint64_t ocm_size);
// The device's ctrl register window (no open check: the device's own access).
RegRegion ctrlRegisters(const Device& device);
// The same after checking that the device is open.
RegRegion openCtrl(const Device& device, const char* where);
void addSimVersion(std::unordered_map<std::string, std::string>& out, const char* device, uint32_t rows,
                   uint32_t cols);
// Raises unless [addr, addr + size) is non-empty and lies in one memory region of the device.
void checkDeviceRange(const Device& device, uint64_t addr, uint64_t size, const char* where);

}  // namespace norvik::pask::detail
