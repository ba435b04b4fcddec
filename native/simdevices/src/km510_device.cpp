/*
 * Models the KM510's runs and keeps their cost in the ctrl registers and in the per-device
 * KM510Sim. vexoCalc derives a cycle count from the range size, and recordRun takes figures from
 * the caller; both pass them to runModelled. runModelled checks the range, clock and master cid.
 * Then, under the Sim's mutex, it adds tiles to the master cid's counters, bumps the layer count
 * and execution time, appends the run's time to layer_ns, and writes timer and profiler slots in
 * memory set up by configTimer and configProfiler. The slot index is the length of layer_ns, which
 * reset clears back to slot 0.
 */
#include "norvik/simdevices/km510_device.h"

#include <fmt/format.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "sim_internal.h"
#include "norvik/utils/logger.h"

namespace norvik::pask {

namespace {

constexpr int32_t kRowsCols = 4;
constexpr uint64_t kTileBytes = 4096;  // one tile of data moved between DDR and an MPE
// vexoCalc's model moves 64 bytes per cycle, so a 100-byte range costs 2 cycles.
constexpr uint64_t kBytesPerCycle = 64;

// ctrl register offsets.
constexpr uint64_t kMasterCid = 0x00;
constexpr uint64_t kVexoClk = 0x08;
constexpr uint64_t kDdrClk = 0x10;
constexpr uint64_t kLayerCount = 0x18;
constexpr uint64_t kCalcTime = 0x20;
constexpr uint64_t kTimerAddr = 0x28;
constexpr uint64_t kTimerSize = 0x30;
constexpr uint64_t kProfAddr = 0x38;
constexpr uint64_t kProfSize = 0x40;
constexpr uint64_t kWTiles = 0x100;
constexpr uint64_t kRTiles = 0x200;
// Bytes per profiler record: address (u64) at 0, size (u64) at 8, read tiles (u32) at 16 and
// written tiles (u32) at 20.
constexpr uint64_t kProfRecord = 24;

// Counters of a bank sit 8 bytes apart, so bank kWTiles with cid 2 gives 0x110. It throws for a
// cid outside 0 .. 3, which setMasterCID relies on by passing bank 0 only for the check.
uint64_t cidOffset(uint64_t bank, int32_t cid, const char* where) {
  if (cid < 0 || cid >= kRowsCols)
    throw Error(fmt::format("{}: cid {} is outside 0 .. {}", where, cid, kRowsCols - 1));
  return bank + 8 * static_cast<uint64_t>(cid);
}

}  // namespace

namespace detail {

// The chip besides its memory and ctrl registers (SimDeviceNode): MPE registers and its run times.
struct KM510Sim {
  static constexpr const char* kName = "km510";
  static constexpr uint32_t kMpeRows = kRowsCols;
  static constexpr uint32_t kMpeCols = kRowsCols;

  // All other ctrl registers start at 0: master cid 0, counters 0, and timer and profiler sizes 0,
  // so no run writes timer or profile memory until they are configured.
  static void powerOn(const RegRegion& ctrl) {
    ctrl.clear();
    ctrl.store(kVexoClk, 1000000000ull);
    ctrl.store(kDdrClk, 1600000000ull);
  }
  // Gives columns first, the order readPeReg and writePeReg unpack; the array is square here.
  std::pair<uint32_t, uint32_t> peArray(const RegRegion&) const { return {kMpeCols, kMpeRows}; }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    layer_ns.clear();
  }

  PeRegisters pe;
  // Held by runModelled for the whole update, so concurrent runs get distinct indices into
  // layer_ns and the timer and profile slots.
  std::mutex mutex;
  std::vector<uint64_t> layer_ns;  // time of each run since power-on
};

}  // namespace detail

// The template's members are defined in sim_internal.h; this instantiates them for the KM510 in
// this translation unit.
template class SimDeviceNode<KM510DeviceNode, detail::KM510Sim>;

void KM510DeviceNode::writeStatus(std::ostream& os, int) const {
  // Uses ctrlRegisters rather than openCtrl, so the status is written without the open check.
  RegRegion ctrl = detail::ctrlRegisters(Device(const_cast<KM510DeviceNode*>(this)));
  os << fmt::format("  MPE array {}x{}, master cid {}, compute clock {} Hz, DDR clock {} Hz\n", kRowsCols, kRowsCols,
                    ctrl.load(kMasterCid), ctrl.load(kVexoClk), ctrl.load(kDdrClk));
  os << fmt::format("  {} layers run in {} ms\n", ctrl.load(kLayerCount), detail::floatOf(ctrl.load(kCalcTime)));
  if (ctrl.load(kTimerSize))
    os << fmt::format("  timer memory {} bytes at {:#x}\n", ctrl.load(kTimerSize), ctrl.load(kTimerAddr));
  if (ctrl.load(kProfSize))
    os << fmt::format("  profiler memory {} bytes at {:#x}\n", ctrl.load(kProfSize), ctrl.load(kProfAddr));
}

namespace detail {

// The main region is "ddr", and ocm is 2 << 20 bytes, that is 2 MiB.
Device MakeKM510Device(const std::string& url) { return makeSimDevice<KM510DeviceNode>(url, "ddr", 2ull << 20); }

}  // namespace detail

namespace {

// Device memory at a physical address that the device writes itself.
char* deviceMemory(const KM510Device& d, uint64_t addr, uint64_t n, const char* where) {
  // Throws unless one region holds all n bytes and windowData gives a host pointer to them.
  const MemRegion* region = d.regionOfAddr(addr, n);
  char* p = region ? region->windowData(addr, n) : nullptr;
  if (p == nullptr) throw Error(fmt::format("{}: {} bytes at {:#x} are not device memory", where, n, addr));
  return p;
}

// Stores the chunk's physical begin address and byte size in the given register pair. Runs later
// write only those slots that fit whole in that size.
void configMemory(KM510Device& d, const MemChunk& chunk, uint64_t addr_reg, uint64_t size_reg, const char* where) {
  RegRegion ctrl = detail::openCtrl(d, where);
  auto* c = chunk.node(where);
  if (!c->region.defined() || c->freed) throw Error(fmt::format("{}: the chunk holds no memory", where));
  if (!c->region.get()->device.same_as(d))
    throw Error(fmt::format("{}: the chunk is not memory of device {}", where, d.url()));
  if (!c->begin.hasAddr()) throw Error(fmt::format("{}: the chunk has no physical address", where));
  ctrl.store(addr_reg, c->begin.get()->addr);
  ctrl.store(size_reg, c->byte_size);
}

}  // namespace

std::pair<int32_t, int32_t> KM510Device::getRowsCols() {
  detail::openCtrl(*this, "KM510Device::getRowsCols");
  return {kRowsCols, kRowsCols};
}

uint32_t KM510Device::readReg(uint32_t cid, uint32_t rid, uint32_t offset) const {
  return detail::readPeReg(*this, cid, rid, offset, "KM510Device::readReg");
}

void KM510Device::writeReg(uint32_t cid, uint32_t rid, uint32_t offset, uint32_t data) const {
  detail::writePeReg(*this, cid, rid, offset, data, "KM510Device::writeReg");
}

void KM510Device::vexoCalc(uint64_t addr, uint64_t size) {
  // Cycles round up: size 130 gives 130 / 64 = 2, plus 1 for the remainder, so 3. Read and written
  // bytes are both taken as the size.
  runModelled(addr, size, size / kBytesPerCycle + (size % kBytesPerCycle != 0), size, size, "KM510Device::vexoCalc");
}

void KM510Device::recordRun(uint64_t addr, uint64_t size, uint64_t cycles, uint64_t read_bytes,
                            uint64_t written_bytes) {
  runModelled(addr, size, cycles, read_bytes, written_bytes, "KM510Device::recordRun");
}

void KM510Device::runModelled(uint64_t addr, uint64_t size, uint64_t cycles, uint64_t read_bytes,
                              uint64_t written_bytes, const char* where) {
  RegRegion ctrl = detail::openCtrl(*this, where);
  detail::checkDeviceRange(*this, addr, size, where);
  uint64_t hz = ctrl.load(kVexoClk);
  if (hz == 0) throw Error(fmt::format("{}: the compute clock is not set", where));
  // Read as signed 64-bit so that any register value outside 0 .. 3 is rejected before the cast to
  // int32.
  auto master = static_cast<int64_t>(ctrl.load(kMasterCid));
  if (master < 0 || master >= kRowsCols)
    throw Error(fmt::format("{}: master cid register holds {}, outside 0 .. {}", where, master, kRowsCols - 1));
  auto& sim = *get()->sim;
  std::lock_guard<std::mutex> lock(sim.mutex);
  // The number of runs recorded before this one. At index 2 the timer needs a size of at least 24
  // and is written at its address + 16, and the profile needs at least 72 and is written at its
  // address + 48.
  uint64_t index = sim.layer_ns.size();
  // Where this run's time and profile go, checked before anything is counted.
  char* timer = nullptr;
  char* profile = nullptr;
  // Both pointers are resolved before any counter changes, so a bad timer or profiler address
  // throws without counting the run.
  if (ctrl.load(kTimerSize) >= 8 * (index + 1))
    timer = deviceMemory(*this, ctrl.load(kTimerAddr) + 8 * index, 8, where);
  if (ctrl.load(kProfSize) >= kProfRecord * (index + 1))
    profile = deviceMemory(*this, ctrl.load(kProfAddr) + kProfRecord * index, kProfRecord, where);

  // Rounds up to whole tiles: 4097 bytes give 2 tiles, 0 bytes give 0.
  auto tiles = [](uint64_t bytes) { return bytes / kTileBytes + (bytes % kTileBytes != 0); };
  uint64_t r_tiles = tiles(read_bytes), w_tiles = tiles(written_bytes);
  // 3 cycles at the 1 GHz power-on clock give 3 ns.
  auto ns = static_cast<uint64_t>(static_cast<double>(cycles) * 1e9 / static_cast<double>(hz));
  uint64_t w = cidOffset(kWTiles, static_cast<int32_t>(master), where);
  uint64_t r = cidOffset(kRTiles, static_cast<int32_t>(master), where);
  // The tile and layer counters are stored as 32-bit values and wrap at 2^32.
  ctrl.store(r, static_cast<uint32_t>(ctrl.load(r) + r_tiles));
  ctrl.store(w, static_cast<uint32_t>(ctrl.load(w) + w_tiles));
  ctrl.store(kLayerCount, static_cast<uint32_t>(ctrl.load(kLayerCount) + 1));
  // The execution time is kept as a float in milliseconds, so each run adds ns / 1e6.
  ctrl.store(kCalcTime, detail::regOf(static_cast<float>(detail::floatOf(ctrl.load(kCalcTime)) + ns / 1e6)));
  sim.layer_ns.push_back(ns);
  // Copied in host byte order.
  if (timer) std::memcpy(timer, &ns, 8);
  if (profile) {
    auto rt = static_cast<uint32_t>(r_tiles), wt = static_cast<uint32_t>(w_tiles);
    std::memcpy(profile, &addr, 8);
    std::memcpy(profile + 8, &size, 8);
    std::memcpy(profile + 16, &rt, 4);
    std::memcpy(profile + 20, &wt, 4);
  }
}

uint32_t KM510Device::layerCount() const {
  return static_cast<uint32_t>(detail::openCtrl(*this, "KM510Device::layerCount").load(kLayerCount));
}

uint32_t KM510Device::wTileCount(int32_t cid) const {
  RegRegion ctrl = detail::openCtrl(*this, "KM510Device::wTileCount");
  return static_cast<uint32_t>(ctrl.load(cidOffset(kWTiles, cid, "KM510Device::wTileCount")));
}

uint32_t KM510Device::rTileCount(int32_t cid) const {
  RegRegion ctrl = detail::openCtrl(*this, "KM510Device::rTileCount");
  return static_cast<uint32_t>(ctrl.load(cidOffset(kRTiles, cid, "KM510Device::rTileCount")));
}

float KM510Device::calcTime() const {
  return detail::floatOf(detail::openCtrl(*this, "KM510Device::calcTime").load(kCalcTime));
}

void KM510Device::configTimer(const MemChunk& chunk) {
  configMemory(*this, chunk, kTimerAddr, kTimerSize, "KM510Device::configTimer");
}

void KM510Device::configProfiler(const MemChunk& chunk) {
  configMemory(*this, chunk, kProfAddr, kProfSize, "KM510Device::configProfiler");
}

void KM510Device::setMasterCID(int32_t master_cid) {
  RegRegion ctrl = detail::openCtrl(*this, "KM510Device::setMasterCID");
  // Called only to throw for a cid outside 0 .. 3.
  cidOffset(0, master_cid, "KM510Device::setMasterCID");
  ctrl.store(kMasterCid, static_cast<uint64_t>(master_cid));
}

void KM510Device::setVexoClkFreq(uint64_t freq_hz) {
  RegRegion ctrl = detail::openCtrl(*this, "KM510Device::setVexoClkFreq");
  if (freq_hz == 0) throw Error("KM510Device::setVexoClkFreq: a clock of 0 Hz cannot run");
  ctrl.store(kVexoClk, freq_hz);
}

void KM510Device::setDDRClkFreq(uint64_t freq_hz) {
  RegRegion ctrl = detail::openCtrl(*this, "KM510Device::setDDRClkFreq");
  if (freq_hz == 0) throw Error("KM510Device::setDDRClkFreq: a clock of 0 Hz cannot run");
  ctrl.store(kDdrClk, freq_hz);
}

void KM510Device::showLayerTime(int32_t from_idx, int32_t op_cnt) const {
  const char* where = "KM510Device::showLayerTime";
  detail::openCtrl(*this, where);
  auto& sim = *get()->sim;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(sim.mutex);
    auto recorded = static_cast<int64_t>(sim.layer_ns.size());
    // op_cnt 0 prints nothing, and the sum is taken in 64 bits. With 3 runs recorded, from_idx 1
    // and op_cnt 2 print layers 1 and 2, while op_cnt 3 throws.
    if (from_idx < 0 || op_cnt < 0 || int64_t{from_idx} + op_cnt > recorded)
      throw Error(fmt::format("{}: layers {} .. {} asked, {} recorded", where, from_idx,
                              int64_t{from_idx} + op_cnt - 1, recorded));
    for (int32_t i = from_idx; i < from_idx + op_cnt; ++i)
      text += fmt::format("layer {}: {:.3f} us\n", i, sim.layer_ns[static_cast<size_t>(i)] / 1e3);
  }
  // Written without the lock: the console may wait for Python, which may wait for it.
  ConsoleWrite(text);
}

}  // namespace norvik::pask
