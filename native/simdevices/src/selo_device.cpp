/*
 * Models the Selo's runs. Its settings live in ctrl registers that the setters validate and
 * checkRun validates again at each run, and its segment table and MPE registers live in SeloSim.
 * vexoCalc turns the range size into cycles using the enabled array's bytes per cycle, while
 * recordRun takes cycles from the caller. Both then pass through checkRun and countRun, which adds
 * one layer and the run's milliseconds. updateBuffer replaces the segment table once every
 * segment's physical range checks out, and the mmu mode is a separate 0/1 register.
 */
#include "norvik/simdevices/selo_device.h"

#include <fmt/format.h>

#include <cmath>

#include "sim_internal.h"

namespace norvik::pask {

namespace {

// The full MPE array is 8 x 8; setEnabledMPE picks the enabled part of it.
constexpr uint32_t kMaxRows = 8;
constexpr uint32_t kMaxCols = 8;

// ctrl register offsets.
constexpr uint64_t kDType = 0x00;
constexpr uint64_t kRows = 0x04;
constexpr uint64_t kCols = 0x08;
constexpr uint64_t kMmuMode = 0x0c;
constexpr uint64_t kClkFreq = 0x10;
constexpr uint64_t kLayerCount = 0x14;
constexpr uint64_t kCalcTime = 0x18;

}  // namespace

namespace detail {

// The chip besides its memory and ctrl registers (SimDeviceNode): MPE registers and the mmu segment table.
struct SeloSim {
  static constexpr const char* kName = "selo";
  static constexpr uint32_t kMpeRows = kMaxRows;
  static constexpr uint32_t kMpeCols = kMaxCols;

  // Power-on state: 8-bit data width, the full 8 x 8 array, a 500 MHz clock stored as float bits,
  // mmu off, counters 0.
  static void powerOn(const RegRegion& ctrl) {
    ctrl.clear();
    ctrl.store(kDType, 8);
    ctrl.store(kRows, kMaxRows);
    ctrl.store(kCols, kMaxCols);
    ctrl.store(kClkFreq, regOf(500.0f));
  }
  // The enabled array.
  std::pair<uint32_t, uint32_t> peArray(const RegRegion& ctrl) const {
    // Taken from the enabled registers, so MPE register access is limited to the enabled array.
    // Shrinking the array leaves values at larger indices in place.
    return {static_cast<uint32_t>(ctrl.load(kCols)), static_cast<uint32_t>(ctrl.load(kRows))};
  }
  // Clears only the segment table; resetDevice clears the MPE registers and powerOn the ctrl
  // registers.
  void reset() { segments = SegTable(); }

  PeRegisters pe;
  SegTable segments;
};

}  // namespace detail

// Instantiates the template's members, defined in sim_internal.h, for the Selo.
template class SimDeviceNode<SeloDeviceNode, detail::SeloSim>;

void SeloDeviceNode::writeStatus(std::ostream& os, int) const {
  SeloDevice d(const_cast<SeloDeviceNode*>(this));
  RegRegion ctrl = detail::ctrlRegisters(d);
  os << fmt::format("  MPE array {}x{} of {}x{}, data width {} bits, clock {} MHz, mmu {}\n", ctrl.load(kRows),
                    ctrl.load(kCols), kMaxRows, kMaxCols, ctrl.load(kDType), detail::floatOf(ctrl.load(kClkFreq)),
                    ctrl.load(kMmuMode) ? "on" : "off");
  os << fmt::format("  {} layers run in {} ms\n", ctrl.load(kLayerCount), detail::floatOf(ctrl.load(kCalcTime)));
}

namespace detail {

// The main region is "plddr", and ocm is 1 << 20 bytes, that is 1 MiB.
Device MakeSeloDevice(const std::string& url) { return makeSimDevice<SeloDeviceNode>(url, "plddr", 1ull << 20); }

}  // namespace detail

std::pair<int32_t, int32_t> SeloDevice::getRowsCols() {
  RegRegion ctrl = detail::openCtrl(*this, "SeloDevice::getRowsCols");
  // Gives rows first, unlike peArray, which gives columns first.
  return {static_cast<int32_t>(ctrl.load(kRows)), static_cast<int32_t>(ctrl.load(kCols))};
}

uint32_t SeloDevice::readReg(uint32_t cid, uint32_t rid, uint32_t offset) const {
  return detail::readPeReg(*this, cid, rid, offset, "SeloDevice::readReg");
}

void SeloDevice::writeReg(uint32_t cid, uint32_t rid, uint32_t offset, uint32_t data) const {
  detail::writePeReg(*this, cid, rid, offset, data, "SeloDevice::writeReg");
}

void SeloDevice::setDType(int32_t dtype) const {
  RegRegion ctrl = detail::openCtrl(*this, "SeloDevice::setDType");
  if (dtype != 8 && dtype != 16)
    throw Error(fmt::format("SeloDevice::setDType: the data width is 8 or 16 bits, not {}", dtype));
  ctrl.store(kDType, static_cast<uint64_t>(dtype));
}

namespace {

// Checks the range and the settings a run needs; gives the enabled array's bytes per cycle.
uint64_t checkRun(const SeloDevice& d, const RegRegion& ctrl, uint64_t addr, uint64_t size, const char* where) {
  // Checks the register values themselves at each run, not only what the setters stored. With a 4
  // x 8 array at 16 bits the result is 4 * 8 * 16 / 8 = 64 bytes per cycle.
  detail::checkDeviceRange(d, addr, size, where);
  uint64_t rows = ctrl.load(kRows), cols = ctrl.load(kCols), width = ctrl.load(kDType);
  float mhz = detail::floatOf(ctrl.load(kClkFreq));
  if (rows < 1 || rows > kMaxRows || cols < 1 || cols > kMaxCols)
    throw Error(fmt::format("{}: the enabled MPE array {}x{} is not part of the {}x{} array", where, rows, cols,
                            kMaxRows, kMaxCols));
  if (width != 8 && width != 16) throw Error(fmt::format("{}: data width register holds {}", where, width));
  // The negated form also rejects a NaN, for which every comparison is false.
  if (!(std::isfinite(mhz) && mhz > 0)) throw Error(fmt::format("{}: the clock of {} MHz cannot run", where, mhz));
  // Each enabled MPE takes one element per cycle.
  return rows * cols * width / 8;
}

void countRun(const RegRegion& ctrl, uint64_t cycles) {
  // Divides cycles by MHz * 1e3: 1000 cycles at 500 MHz give 1000 / 500000 = 0.002 ms.
  double ms = static_cast<double>(cycles) / (static_cast<double>(detail::floatOf(ctrl.load(kClkFreq))) * 1e3);
  ctrl.store(kLayerCount, static_cast<uint32_t>(ctrl.load(kLayerCount) + 1));
  ctrl.store(kCalcTime, detail::regOf(static_cast<float>(detail::floatOf(ctrl.load(kCalcTime)) + ms)));
}

}  // namespace

void SeloDevice::vexoCalc(uint64_t addr, uint64_t size) const {
  const char* where = "SeloDevice::vexoCalc";
  RegRegion ctrl = detail::openCtrl(*this, where);
  uint64_t per_cycle = checkRun(*this, ctrl, addr, size, where);
  // per_cycle is at least 1 after checkRun, so this cannot divide by zero. Size 100 at 64 bytes
  // per cycle gives 1 + 1 = 2 cycles.
  countRun(ctrl, size / per_cycle + (size % per_cycle != 0));
}

void SeloDevice::recordRun(uint64_t addr, uint64_t size, uint64_t cycles) const {
  const char* where = "SeloDevice::recordRun";
  RegRegion ctrl = detail::openCtrl(*this, where);
  // The bytes per cycle go unused here, but the settings must still be valid for the run to count.
  checkRun(*this, ctrl, addr, size, where);
  countRun(ctrl, cycles);
}

void SeloDevice::setClkFreq(float clk_freq) {
  RegRegion ctrl = detail::openCtrl(*this, "SeloDevice::setClkFreq");
  if (!(std::isfinite(clk_freq) && clk_freq > 0))
    throw Error(fmt::format("SeloDevice::setClkFreq: {} MHz is not a clock frequency", clk_freq));
  ctrl.store(kClkFreq, detail::regOf(clk_freq));
}

float SeloDevice::clkFreq() const { return detail::floatOf(detail::openCtrl(*this, "SeloDevice::clkFreq").load(kClkFreq)); }

uint32_t SeloDevice::layerCount() const {
  return static_cast<uint32_t>(detail::openCtrl(*this, "SeloDevice::layerCount").load(kLayerCount));
}

float SeloDevice::calcTime() const { return detail::floatOf(detail::openCtrl(*this, "SeloDevice::calcTime").load(kCalcTime)); }

void SeloDevice::setEnabledMPE(uint32_t rows, uint64_t cols) {
  RegRegion ctrl = detail::openCtrl(*this, "SeloDevice::setEnabledMPE");
  // rows and cols are each checked against 1 .. 8, even though cols arrives as 64-bit.
  if (rows < 1 || rows > kMaxRows || cols < 1 || cols > kMaxCols)
    throw Error(fmt::format("SeloDevice::setEnabledMPE: {}x{} is not part of the {}x{} MPE array", rows, cols,
                            kMaxRows, kMaxCols));
  ctrl.store(kRows, rows);
  ctrl.store(kCols, cols);
}

void SeloDevice::updateBuffer(const SegTable& seg_table) {
  detail::openCtrl(*this, "SeloDevice::updateBuffer");
  // Every segment is checked before the table is replaced, so one bad segment leaves the old table
  // in place. An empty table is accepted, and virtual addresses are not checked.
  for (const auto& s : seg_table.segments) detail::checkDeviceRange(*this, s.phys, s.size, "SeloDevice::updateBuffer");
  get()->sim->segments = seg_table;
}

// The bool is stored as 0 or 1, which modeInfo reads back.
void SeloDevice::mmuModeSwitch(bool is_on) { detail::openCtrl(*this, "SeloDevice::mmuModeSwitch").store(kMmuMode, is_on); }

uint32_t SeloDevice::modeInfo() {
  return static_cast<uint32_t>(detail::openCtrl(*this, "SeloDevice::modeInfo").load(kMmuMode));
}

}  // namespace norvik::pask
