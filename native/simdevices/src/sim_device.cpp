// What the simulated accelerators share: their URLs, float registers, MPE register files,
// the ctrl window and range checks against device memory.
#include <fmt/format.h>

#include <cstring>

#include "sim_internal.h"

namespace norvik::pask::detail {

namespace {

// "simN" with N a decimal from 0 to 15 without leading zeros.
bool isSimAddress(const std::string& address) {
  // Accepts "sim0" to "sim15"; rejects "sim", "sim05", "sim16" and "simx". stoi sees at most two
  // digits.
  const std::string prefix = "sim";
  if (address.compare(0, prefix.size(), prefix) != 0) return false;
  std::string n = address.substr(prefix.size());
  if (n.empty() || n.size() > 2 || (n.size() == 2 && n[0] == '0')) return false;
  for (char c : n)
    if (c < '0' || c > '9') return false;
  return std::stoi(n) <= 15;
}

// Both kinds of simulated chip are opened as "<scheme>://simN", registered when the library
// loads, Selo first.
const bool g_schemes_registered = [] {
  // Runs during static initialization of this library, registering Selo before KM510.
  const char* note = "with N from 0 to 15";
  RegisterDeviceScheme("selo", {"selo://simN", note, isSimAddress, MakeSeloDevice});
  RegisterDeviceScheme("km510", {"km510://simN", note, isSimAddress, MakeKM510Device});
  return true;
}();

}  // namespace

float floatOf(uint64_t reg) {
  // Only the low 32 bits hold the float; the upper bits are ignored.
  auto bits = static_cast<uint32_t>(reg);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

uint64_t regOf(float value) {
  uint32_t bits;
  // The upper 32 bits of the result are zero.
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

uint64_t PeRegisters::key(uint32_t cid, uint32_t rid, uint32_t offset, uint32_t cols, uint32_t rows,
                          const char* where) {
  if (cid >= cols) throw Error(fmt::format("{}: column {} is outside the MPE array of {} columns", where, cid, cols));
  if (rid >= rows) throw Error(fmt::format("{}: row {} is outside the MPE array of {} rows", where, rid, rows));
  if (offset >= kWindow || offset % 4 != 0)
    throw Error(fmt::format("{}: offset {:#x} is not a 4-byte aligned register offset below {:#x}", where, offset,
                            kWindow));
  // cid goes in bits 40 and up, rid in bits 20 to 39, and offset below 0x100; the fields cannot
  // overlap. cid 1, rid 2, offset 0x10 give 0x10000200010.
  return (uint64_t{cid} << 40) | (uint64_t{rid} << 20) | offset;
}

uint32_t PeRegisters::read(uint32_t cid, uint32_t rid, uint32_t offset, uint32_t cols, uint32_t rows,
                           const char* where) const {
  // The key is validated before the lock is taken, so a throw never holds the mutex.
  uint64_t k = key(cid, rid, offset, cols, rows, where);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(k);
  return it == values_.end() ? 0 : it->second;
}

void PeRegisters::write(uint32_t cid, uint32_t rid, uint32_t offset, uint32_t data, uint32_t cols, uint32_t rows,
                        const char* where) {
  uint64_t k = key(cid, rid, offset, cols, rows, where);
  std::lock_guard<std::mutex> lock(mutex_);
  values_[k] = data;
}

void PeRegisters::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  values_.clear();
}

// The main memory of a board. The window is mapped without reserving it: pages cost host
// memory only once touched.
constexpr uint64_t kMainBytes = uint64_t{1} << 30;

Device buildSimDevice(DeviceNode* node, const std::string& url, const std::string& main, uint64_t ocm_size) {
  node->url = url;
  Device d(node);
  d.addMemRegion(main, PtrType::BOTH, 0x80000000ull, kMainBytes);
  d.addMemRegion("ocm", PtrType::ADDR, 0x10000000ull, ocm_size);
  // The 4 KiB ctrl window covers the KM510's tile counters at 0x100 .. 0x218.
  d.addRegRegion("ctrl", 0x40000000ull, 0x1000);
  return d;
}

RegRegion ctrlRegisters(const Device& device) { return device.getRegRegion("ctrl"); }

RegRegion openCtrl(const Device& device, const char* where) {
  device.checkOpen(where);
  return ctrlRegisters(device);
}

void addSimVersion(std::unordered_map<std::string, std::string>& out, const char* device, uint32_t rows,
                   uint32_t cols) {
  out["device"] = device;
  out["hardware"] = "simulated in host memory";
  out["mpe"] = fmt::format("{}x{}", rows, cols);
}

void checkDeviceRange(const Device& device, uint64_t addr, uint64_t size, const char* where) {
  // An empty range is rejected even when addr lies in a region.
  if (size == 0) throw Error(fmt::format("{}: the range at {:#x} is empty", where, addr));
  if (device.regionOfAddr(addr, size) == nullptr)
    throw Error(fmt::format("{}: {} bytes at {:#x} do not lie in one memory region of device {}", where, size, addr,
                            device.url()));
}

}  // namespace norvik::pask::detail
