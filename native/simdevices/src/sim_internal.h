#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "norvik/pask/device.h"
#include "norvik/simdevices/sim_device.h"

namespace norvik::pask::detail {

// New simulated devices for the schemes selo and km510, with their regions and power-on
// state.
Device MakeSeloDevice(const std::string& url);
Device MakeKM510Device(const std::string& url);

// Reads and writes 32-bit floats kept in 64-bit registers.
float floatOf(uint64_t reg);
uint64_t regOf(float value);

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

// Gives a new simulated device node its URL and its regions: `main` (BOTH, 1 GiB at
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

namespace norvik::pask {

template <typename Derived, typename Sim>
SimDeviceNode<Derived, Sim>::SimDeviceNode() : sim(std::make_shared<Sim>()) {}

template <typename Derived, typename Sim>
SimDeviceNode<Derived, Sim>::~SimDeviceNode() = default;

template <typename Derived, typename Sim>
gorn::Object* SimDeviceNode<Derived, Sim>::cloneNode(int64_t) const {
  detail::refuseClone(*this);
}

template <typename Derived, typename Sim>
void SimDeviceNode<Derived, Sim>::resetDevice(int) {
  Sim::powerOn(detail::ctrlRegisters(Device(this)));
  sim->pe.clear();
  sim->reset();
}

template <typename Derived, typename Sim>
void SimDeviceNode<Derived, Sim>::addVersion(std::unordered_map<std::string, std::string>& out) const {
  detail::addSimVersion(out, Sim::kName, Sim::kMpeRows, Sim::kMpeCols);
}

namespace detail {

// A new simulated device of node class Node (buildSimDevice), powered on.
template <typename Node>
Device makeSimDevice(const std::string& url, const std::string& main, uint64_t ocm_size) {
  Device d = buildSimDevice(new Node(), url, main, ocm_size);
  decltype(Node::sim)::element_type::powerOn(ctrlRegisters(d));
  return d;
}

// An MPE register of an open simulated device, within the array that Sim::peArray gives
// (columns, rows).
template <typename D>
uint32_t readPeReg(const D& d, uint32_t cid, uint32_t rid, uint32_t offset, const char* where) {
  RegRegion ctrl = openCtrl(d, where);
  auto& sim = *d.get()->sim;
  auto [cols, rows] = sim.peArray(ctrl);
  return sim.pe.read(cid, rid, offset, cols, rows, where);
}

template <typename D>
void writePeReg(const D& d, uint32_t cid, uint32_t rid, uint32_t offset, uint32_t data, const char* where) {
  RegRegion ctrl = openCtrl(d, where);
  auto& sim = *d.get()->sim;
  auto [cols, rows] = sim.peArray(ctrl);
  sim.pe.write(cid, rid, offset, data, cols, rows, where);
}

}  // namespace detail

}  // namespace norvik::pask
