#pragma once

#include <cstdint>
#include <utility>

#include "norvik/simdevices/sim_device.h"

namespace norvik::pask {

namespace detail {
struct KM510Sim;
}

// A KM510 chip, simulated in host memory: memory regions "ddr" (BOTH, default, 1 GiB at
// 0x80000000) and "ocm" (ADDR, 2 MiB at 0x10000000), register region "ctrl", a 4 x 4 MPE
// array. Its settings and counters live in the ctrl registers (relative offsets):
//   0x00 master cid            0x08 compute clock in Hz     0x10 DDR clock in Hz
//   0x18 layer count           0x20 execution time in ms (32-bit float)
//   0x28 timer address         0x30 timer size              0x38 profiler address
//   0x40 profiler size         0x100 + 8 * cid  written tiles   0x200 + 8 * cid  read tiles
// Each run writes its time in ns (u64) to the timer memory, and a record of address,
// size (u64 each), read and written tiles (u32 each) to the profiler memory, while they fit.
class NORVIK_API KM510DeviceNode : public SimDeviceNode<KM510DeviceNode, detail::KM510Sim> {
 public:
  template <typename F>
  void visitFields(F&&) {}
  void writeStatus(std::ostream& os, int level) const override;
};

class NORVIK_API KM510Device : public Device {
  NORVIK_OBJECT_REF(KM510Device, Device, KM510DeviceNode)
  std::pair<int32_t, int32_t> getRowsCols();
  uint32_t readReg(uint32_t cid, uint32_t rid, uint32_t offset) const;
  void writeReg(uint32_t cid, uint32_t rid, uint32_t offset, uint32_t data) const;
  // Runs the compute core over [addr, addr + size) of device memory on the master cid.
  void vexoCalc(uint64_t addr, uint64_t size);
  // The same for a run whose duration and traffic are known: `cycles` cycles of the
  // compute clock, and the bytes it read and wrote (counted in tiles).
  void recordRun(uint64_t addr, uint64_t size, uint64_t cycles, uint64_t read_bytes, uint64_t written_bytes);
  uint32_t layerCount() const;
  uint32_t wTileCount(int32_t cid) const;
  uint32_t rTileCount(int32_t cid) const;
  // Milliseconds.
  float calcTime() const;
  // The chunk must be live memory of this device with a physical address.
  void configTimer(const MemChunk& chunk);
  void configProfiler(const MemChunk& chunk);
  void setMasterCID(int32_t master_cid);
  void setVexoClkFreq(uint64_t freq_hz);
  void setDDRClkFreq(uint64_t freq_hz);
  // Writes the times of layers from_idx .. from_idx + op_cnt - 1 to stdout.
  void showLayerTime(int32_t from_idx, int32_t op_cnt) const;

 private:
  void runModelled(uint64_t addr, uint64_t size, uint64_t cycles, uint64_t read_bytes, uint64_t written_bytes,
                   const char* where);
};

}  // namespace norvik::pask
