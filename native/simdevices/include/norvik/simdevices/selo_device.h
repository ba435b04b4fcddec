#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "norvik/simdevices/sim_device.h"

namespace norvik::pask {

namespace detail {
struct SeloSim;
}

// The mmu's segment table: runs of device memory seen at virtual addresses.
struct NORVIK_API SegTable {
  struct Segment {
    uint64_t virt = 0;
    uint64_t phys = 0;
    uint64_t size = 0;
  };
  std::vector<Segment> segments;
};

// A Selo accelerator, simulated in host memory: memory region "plddr" (BOTH, default, 1 GiB
// at 0x80000000) and "ocm" (ADDR, 1 MiB at 0x10000000), register region "ctrl". Its
// settings and counters live in the ctrl registers (relative offsets):
//   0x00 data width in bits (8 or 16)   0x04 enabled MPE rows   0x08 enabled MPE columns
//   0x0c mmu mode (0 off, 1 on)         0x10 clock in MHz (32-bit float)
//   0x14 layer count                    0x18 execution time in ms (32-bit float)
// Every MPE has its own registers at 4-byte aligned offsets below 0x100.
class NORVIK_API SeloDeviceNode : public SimDeviceNode<SeloDeviceNode, detail::SeloSim> {
 public:
  template <typename F>
  void visitFields(F&&) {}
  void writeStatus(std::ostream& os, int level) const override;
};

class NORVIK_API SeloDevice : public Device {
  NORVIK_OBJECT_REF(SeloDevice, Device, SeloDeviceNode)
  // Rows and columns of the enabled MPE array.
  std::pair<int32_t, int32_t> getRowsCols();
  uint32_t readReg(uint32_t cid, uint32_t rid, uint32_t offset) const;
  void writeReg(uint32_t cid, uint32_t rid, uint32_t offset, uint32_t data) const;
  // 8 or 16.
  void setDType(int32_t dtype) const;
  // Runs the compute core over [addr, addr + size) of device memory: one more layer, and
  // the modelled time of the run added to the execution time.
  void vexoCalc(uint64_t addr, uint64_t size) const;
  // The same for a run whose duration is known: `cycles` cycles of the clock.
  void recordRun(uint64_t addr, uint64_t size, uint64_t cycles) const;
  // In MHz; finite and positive.
  void setClkFreq(float clk_freq);
  float clkFreq() const;
  uint32_t layerCount() const;
  // Milliseconds.
  float calcTime() const;
  void setEnabledMPE(uint32_t rows, uint64_t cols);
  // Every segment must lie in device memory.
  void updateBuffer(const SegTable& seg_table);
  void mmuModeSwitch(bool is_on);
  uint32_t modeInfo();
};

}  // namespace norvik::pask
