/*
 * Keeps the open devices by URL and the registered kinds of device by scheme, and holds each
 * device's memory and register regions in a State that the node shares. The State's mutex guards
 * the region maps and the default names, while `closed` and `wait_time` are atomics that are read
 * without it. Open picks a kind by the URL's scheme and returns the device already open under that
 * URL. Close marks the device closed, removes it from the registry, moves its regions out under
 * the lock, then releases every live chunk and gives back the window pages. Region lookups work
 * the same way for both kinds of region through one template, and the host device and its region
 * are built once when the library loads.
 */
#include "norvik/pask/device.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "memory_internal.h"
#include "norvik/gorn/version.h"
#include "norvik/utils/logger.h"

namespace norvik::pask {

// The mutex guards the four region fields. Lookups return references into these maps after the
// lock has been released.
struct DeviceNode::State {
  std::mutex mutex;
  std::map<std::string, MemRegion> mem_regions;
  std::string default_mem;
  std::map<std::string, RegRegion> reg_regions;
  std::string default_reg;
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> wait_time{0};
};

DeviceNode::DeviceNode() : state(std::make_shared<State>()) {}
DeviceNode::~DeviceNode() = default;

// refuseClone never returns, so no return statement is needed.
gorn::Object* DeviceNode::cloneNode(int64_t) const { detail::refuseClone(*this); }

// These are the base device hooks: reset does nothing, check passes, status adds nothing, and the
// version names the host.
void DeviceNode::resetDevice(int) {}
bool DeviceNode::checkDevice(int) const { return true; }
void DeviceNode::writeStatus(std::ostream&, int) const {}
void DeviceNode::addVersion(std::unordered_map<std::string, std::string>& out) const { out["device"] = "host"; }

namespace {

// Open devices by URL. Never destroyed: devices left open at exit stay as they are.
struct OpenDevices {
  std::mutex mutex;
  std::map<std::string, Device> devices;
};

OpenDevices& openDevices() {
  // A function-local static is created on first use, with thread-safe initialisation.
  static auto* open = new OpenDevices();
  return *open;
}

std::string quoted(const std::string& text) {
  // Text over 80 characters is cut to its first 77 plus "...", so a 100-character URL shows 80
  // characters inside the quotes.
  return "'" + (text.size() > 80 ? text.substr(0, 77) + "..." : text) + "'";
}

// The registered kinds of device by scheme, in the order of registration (the order of
// the refusal message). Never destroyed, like the open devices.
struct Schemes {
  std::mutex mutex;
  std::vector<std::pair<std::string, DeviceScheme>> kinds;
};

Schemes& schemes() {
  static auto* table = new Schemes{
      {},
      {{"host",
        {"host://", "", [](const std::string& address) { return address.empty(); },
         [](const std::string&) -> Device { return HostDevice::Default(); }}}}};
  return *table;
}

auto findKind(Schemes& table, const std::string& scheme) {
  return std::find_if(table.kinds.begin(), table.kinds.end(), [&](const auto& e) { return e.first == scheme; });
}

// The kind of device of the URL's scheme, or none when no registered kind accepts the URL.
std::optional<DeviceScheme> kindOfUrl(const std::string& url) {
  size_t sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  std::string scheme = url.substr(0, sep);
  std::optional<DeviceScheme> kind;
  {
    auto& table = schemes();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = findKind(table, scheme);
    if (it != table.kinds.end()) kind = it->second;
  }
  // The kind is copied under the lock, so accepts runs without holding the table's mutex.
  if (kind && !kind->accepts(url.substr(sep + 3))) kind.reset();
  return kind;
}

// "expected host://, a://... or b://... <notes>": every registered form, and each distinct
// note once.
std::string expectedUrls() {
  auto& table = schemes();
  std::lock_guard<std::mutex> lock(table.mutex);
  std::string forms, notes;
  for (size_t i = 0; i < table.kinds.size(); ++i) {
    const DeviceScheme& k = table.kinds[i].second;
    forms += (i == 0 ? "" : i + 1 == table.kinds.size() ? " or " : ", ") + k.form;
    if (!k.note.empty() && notes.find(k.note) == std::string::npos) notes += " " + k.note;
  }
  return forms + notes;
}

template <typename Map>
std::string names(const Map& map) {
  std::string out;
  // A std::map yields its names in sorted order, and an empty map yields "none".
  for (const auto& [name, _] : map) out += (out.empty() ? "" : ", ") + name;
  return out.empty() ? "none" : out;
}

HostSpanPtr mapDeviceMemory(uint64_t size) {
  // The private anonymous mapping starts zero-filled and reserves no swap with MAP_NORESERVE. A
  // size of 0 makes mmap fail, which throws here.
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED)
    throw Error(fmt::format("Device: cannot map {} bytes of simulated device memory: {}", size, std::strerror(errno)));
  auto span = std::make_shared<HostSpan>();
  span->base = static_cast<char*>(p);
  span->size = size;
  // The owner unmaps the window when the last holder of the span lets go.
  span->owner = std::shared_ptr<void>(p, [size](void* q) { munmap(q, size); });
  return span;
}

// Gives the pages of a closed device's window back to the system, all but those of the
// runs that buffer views still read (their memory outlives the close). The mapping stays:
// a pointer still held into it reads zeros.
void releasePages(const MemRegionNode& r, std::vector<std::pair<uint64_t, uint64_t>> kept) {
  // A host region has no window, so there is nothing to give back.
  if (!r.memory) return;
  auto release = [&](uint64_t from, uint64_t to) {
    if (from < to) detail::zeroRun(*r.memory, from, to - from);
  };
  // Sorting lets the cursor skip the kept runs, and max copes with overlapping ones. For size 100
  // with kept (40,10) and (10,20): zero [0,10), cursor 30, zero [30,40), cursor 50, zero [50,100).
  std::sort(kept.begin(), kept.end());
  uint64_t cursor = 0;
  for (const auto& [offset, size] : kept) {
    release(cursor, offset);
    cursor = std::max(cursor, offset + size);
  }
  release(cursor, r.memory->size);
}

}  // namespace

void RegisterDeviceScheme(const std::string& scheme, DeviceScheme kind) {
  auto& table = schemes();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = findKind(table, scheme);
  // Registering a scheme again replaces its kind in place, keeping its position in the message
  // order.
  if (it != table.kinds.end()) it->second = std::move(kind);
  else table.kinds.emplace_back(scheme, std::move(kind));
}

Device Device::Open(const std::string& url) {
  std::optional<DeviceScheme> kind = kindOfUrl(url);
  if (!kind)
    throw Error(fmt::format("Device::Open: unknown device URL {}; expected {}", quoted(url), expectedUrls()));
  auto& open = openDevices();
  std::lock_guard<std::mutex> lock(open.mutex);
  // Devices are matched by the exact URL string. kind->open runs under the registry lock, so two
  // concurrent opens of one URL yield one device.
  auto it = open.devices.find(url);
  if (it != open.devices.end()) return it->second;
  Device device = kind->open(url);
  open.devices.emplace(url, device);
  return device;
}

void Device::Close(Device& device) {
  auto* d = device.node("Device::Close");
  if (d == HostDevice::Default().get())
    throw Error("Device::Close: the host device (host://) stays open for the whole process");
  // exchange returns the earlier flag, so a second Close of the same device throws.
  if (d->state->closed.exchange(true)) throw Error(fmt::format("Device::Close: device {} is closed", d->url));
  {
    auto& open = openDevices();
    std::lock_guard<std::mutex> lock(open.mutex);
    auto it = open.devices.find(d->url);
    // The entry is removed only when it is this device, so a device opened later under the same
    // URL stays registered.
    if (it != open.devices.end() && it->second.same_as(device)) open.devices.erase(it);
  }
  std::map<std::string, MemRegion> regions;
  std::map<std::string, RegRegion> reg_regions;
  {
    std::lock_guard<std::mutex> lock(d->state->mutex);
    // Swapping empties the maps under the lock, and the chunks are released afterwards without
    // holding it.
    regions.swap(d->state->mem_regions);
    reg_regions.swap(d->state->reg_regions);
  }
  // Every chunk is released now, its deleter called once; the regions and their mappings
  // go with the last handle that refers to them, but the pages go back at once.
  for (auto& [name, region] : regions) {
    std::vector<std::pair<uint64_t, uint64_t>> viewed;
    for (auto& chunk : detail::liveChunks(*region.get()->manager.get()->state)) {
      const MemChunkNode* c = chunk.get();
      // Window runs of chunks that buffer views still read are kept, so their bytes survive the
      // page release.
      if (c->reserved && c->views.load() > 0) viewed.emplace_back(c->offset, c->byte_size);
      detail::releaseChunk(chunk.get(), false);
    }
    releasePages(*region.get(), std::move(viewed));
  }
}

void Device::checkOpen(const char* where) const {
  auto* d = node(where);
  if (d->state->closed.load()) throw Error(fmt::format("{}: device {} is closed", where, d->url));
}

bool Device::isClosed() const { return node("Device::isClosed")->state->closed.load(); }
const std::string& Device::url() const { return node("Device::url")->url; }

namespace {

// The two kinds of region a device holds: their list, the default's name and their word in
// messages.
template <typename R>
struct RegionKind {
  // Pointers to State members let one template serve both the memory and the register maps.
  std::map<std::string, R> DeviceNode::State::*list;
  std::string DeviceNode::State::*default_name;
  const char* word;
};
const RegionKind<MemRegion> kMemRegions{&DeviceNode::State::mem_regions, &DeviceNode::State::default_mem, "memory"};
const RegionKind<RegRegion> kRegRegions{&DeviceNode::State::reg_regions, &DeviceNode::State::default_reg, "register"};

template <typename R>
const R& defaultRegion(const Device& device, const RegionKind<R>& kind, const char* where) {
  device.checkOpen(where);
  auto& s = *device.get()->state;
  std::lock_guard<std::mutex> lock(s.mutex);
  // An empty default name means no region of this kind was ever added, since adding the first
  // region sets it.
  if ((s.*kind.default_name).empty())
    throw Error(fmt::format("{}: device {} has no {} region", where, device.get()->url, kind.word));
  return (s.*kind.list).at(s.*kind.default_name);
}

template <typename R>
const R& namedRegion(const Device& device, const RegionKind<R>& kind, const std::string& name, const char* where) {
  device.checkOpen(where);
  auto& s = *device.get()->state;
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = (s.*kind.list).find(name);
  if (it == (s.*kind.list).end())
    throw Error(fmt::format("{}: device {} has no {} region {} (it has: {})", where, device.get()->url, kind.word,
                            quoted(name), names(s.*kind.list)));
  return it->second;
}

template <typename R>
void setDefaultRegion(const Device& device, const RegionKind<R>& kind, const std::string& name, const char* where) {
  // The name is looked up first, so an unknown name throws with the list of existing names before
  // the default changes.
  namedRegion(device, kind, name, where);
  auto& s = *device.get()->state;
  std::lock_guard<std::mutex> lock(s.mutex);
  s.*kind.default_name = name;
}

}  // namespace

const MemRegion& Device::defaultMemRegion() const {
  return defaultRegion(*this, kMemRegions, "Device::defaultMemRegion");
}

Device& Device::setDefaultMemRegion(const std::string& region_name) {
  setDefaultRegion(*this, kMemRegions, region_name, "Device::getMemRegion");
  return *this;
}

const MemRegion& Device::getMemRegion(const std::string& name) const {
  return namedRegion(*this, kMemRegions, name, "Device::getMemRegion");
}

// These allocate on the default or the named region with auto_free on and an alignment of 1.
MemChunk Device::malloc(uint64_t byte_size) const { return defaultMemRegion().malloc(byte_size, true, 1); }

MemChunk Device::malloc(const std::string& mem_region, uint64_t byte_size) const {
  return getMemRegion(mem_region).malloc(byte_size, true, 1);
}

const RegRegion& Device::defaultRegRegion() const {
  return defaultRegion(*this, kRegRegions, "Device::defaultRegRegion");
}

Device& Device::setDefaultRegRegion(const std::string& region_name) {
  setDefaultRegion(*this, kRegRegions, region_name, "Device::getRegRegion");
  return *this;
}

const RegRegion& Device::getRegRegion(const std::string& name) const {
  return namedRegion(*this, kRegRegions, name, "Device::getRegRegion");
}

uint64_t Device::readReg(uint64_t addr, bool relative) const { return defaultRegRegion().read(addr, relative); }

uint64_t Device::readReg(const std::string& region_name, uint64_t addr, bool relative) const {
  return getRegRegion(region_name).read(addr, relative);
}

void Device::writeReg(uint64_t addr, uint64_t data, bool relative) const {
  defaultRegRegion().write(addr, data, relative);
}

void Device::writeReg(const std::string& region_name, uint64_t addr, uint64_t data, bool relative) const {
  getRegRegion(region_name).write(addr, data, relative);
}

namespace {

void checkLevel(const char* where, int level) {
  // Level 0 is allowed; only negative levels are refused.
  if (level < 0) throw Error(fmt::format("{}: level {} is negative", where, level));
}

}  // namespace

void Device::reset(int level) {
  checkOpen("Device::reset");
  checkLevel("Device::reset", level);
  get()->resetDevice(level);
}

bool Device::check(int level) const {
  checkOpen("Device::check");
  checkLevel("Device::check", level);
  auto* d = get();
  if (level >= 1) {
    std::map<std::string, MemRegion> regions;
    {
      std::lock_guard<std::mutex> lock(d->state->mutex);
      // The map is copied under the lock, so the chunk walk does not hold the device mutex.
      regions = d->state->mem_regions;
    }
    for (auto& [name, region] : regions) {
      auto* r = region.get();
      for (auto& chunk : detail::liveChunks(*r->manager.get()->state)) {
        auto* c = chunk.get();
        if (c->freed || !c->region.same_as(region)) return false;
        // The subtraction form avoids overflowing offset + byte_size. With size 100, offset 90 and
        // byte_size 20, 20 > 10 fails.
        if (!r->host && (c->offset > r->size || c->byte_size > r->size - c->offset)) return false;
      }
    }
  }
  // When the region checks pass, the kind's own hook gives the answer.
  return d->checkDevice(level);
}

void Device::showStatus(int level) const {
  checkOpen("Device::showStatus");
  checkLevel("Device::showStatus", level);
  auto* d = get();
  std::map<std::string, MemRegion> regions;
  std::map<std::string, RegRegion> reg_regions;
  std::string default_mem, default_reg;
  {
    std::lock_guard<std::mutex> lock(d->state->mutex);
    regions = d->state->mem_regions;
    reg_regions = d->state->reg_regions;
    default_mem = d->state->default_mem;
    default_reg = d->state->default_reg;
  }
  std::ostringstream os;
  // The wait time appears only when it is nonzero.
  os << "device " << d->url << (d->state->wait_time ? fmt::format(", wait time {} ms", d->state->wait_time.load()) : "")
     << "\n";
  for (auto& [name, region] : regions) {
    auto* r = region.get();
    auto chunks = detail::liveChunks(*r->manager.get()->state);
    uint64_t used = 0;
    for (auto& c : chunks) used += c.get()->byte_size;
    // The names are indexed by the PtrType's integer value, in the order CPTR, ADDR, BOTH.
    static const char* kKinds[] = {"CPTR", "ADDR", "BOTH"};
    os << fmt::format("  memory region {} ({}{}): {} bytes in {} chunks", name, kKinds[static_cast<int>(r->kind)],
                      name == default_mem ? ", default" : "", used, chunks.size());
    if (!r->host) os << fmt::format(", window [{:#x}, {:#x})", r->base, r->base + r->size);
    os << "\n";
    // From level 1 on, each chunk is listed at its physical address when its pointer has one, and
    // otherwise at its host pointer.
    if (level >= 1)
      for (auto& c : chunks) {
        auto* n = c.get();
        os << fmt::format("    chunk of {} bytes at {}{}\n", n->byte_size,
                          n->begin.hasAddr() ? fmt::format("{:#x}", n->begin.get()->addr)
                                             : fmt::format("{:#x}", n->begin.get()->cptr),
                          n->auto_free ? "" : " (freed by hand)");
      }
  }
  for (auto& [name, reg] : reg_regions)
    os << fmt::format("  register region {}{}: [{:#x}, {:#x})\n", name, name == default_reg ? " (default)" : "",
                      reg.get()->base, reg.get()->base + reg.get()->size);
  d->writeStatus(os, level);
  // The report is built whole and written in one call.
  ConsoleWrite(os.str());
}

std::unordered_map<std::string, std::string> Device::version() const {
  checkOpen("Device::version");
  std::unordered_map<std::string, std::string> out;
  out["url"] = get()->url;
  out["runtime"] = std::string(gorn::FullVersion());
  get()->addVersion(out);
  return out;
}

void Device::setWaitTime(uint64_t wait_time) {
  checkOpen("Device::setWaitTime");
  get()->state->wait_time.store(wait_time);
}

uint64_t Device::waitTime() const {
  checkOpen("Device::waitTime");
  return get()->state->wait_time.load();
}

const MemRegion* Device::regionOfAddr(uint64_t addr, uint64_t n) const {
  auto* d = node("Device::regionOfAddr");
  std::lock_guard<std::mutex> lock(d->state->mutex);
  // The first region in name order whose window holds the whole range wins; the pointer refers
  // into the map.
  for (auto& [name, region] : d->state->mem_regions)
    if (region.containsAddr(addr, n)) return &region;
  return nullptr;
}

MemRegion Device::addMemRegion(const std::string& name, PtrType kind, uint64_t base, uint64_t size) {
  auto* d = node("Device::addMemRegion");
  auto* r = new MemRegionNode();
  MemRegion region(r);
  r->name = name;
  r->kind = kind;
  r->base = base;
  r->size = size;
  // A CPTR region is the host kind. Its size becomes the host's memory and no window is mapped, so
  // the given size applies only to the other kinds.
  r->host = kind == PtrType::CPTR;
  if (r->host) r->size = detail::hostMemoryBytes();
  else r->memory = mapDeviceMemory(size);
  r->device = gorn::ObjectRef(d);
  r->manager = MemManager(new MemManagerNode());
  {
    auto& s = *r->manager.get()->state;
    std::lock_guard<std::mutex> lock(s.mutex);
    // The manager refers back to the region's raw node, set under the manager's own lock before
    // its information is first refreshed.
    s.region = r;
    detail::refreshInfo(s);
  }
  std::lock_guard<std::mutex> lock(d->state->mutex);
  // A region added under an existing name replaces the old one in the map. The first region added
  // becomes the default.
  d->state->mem_regions[name] = region;
  if (d->state->default_mem.empty()) d->state->default_mem = name;
  return region;
}

RegRegion Device::addRegRegion(const std::string& name, uint64_t base, uint64_t size) {
  auto* d = node("Device::addRegRegion");
  auto* r = new RegRegionNode();
  RegRegion reg(r);
  r->name = name;
  r->base = base;
  r->size = size;
  r->device = gorn::ObjectRef(d);
  std::lock_guard<std::mutex> lock(d->state->mutex);
  // The same rules hold as for memory regions: a duplicate name replaces, and the first region is
  // the default.
  d->state->reg_regions[name] = reg;
  if (d->state->default_reg.empty()) d->state->default_reg = name;
  return reg;
}

// ---------------------------------------------------------------------------------------
// The host device: one region, "host", of separate host allocations, and no registers.
HostDevice& HostDevice::Default() {
  // This is built once under thread-safe static initialisation and never destroyed. Close refuses
  // this device by comparing node pointers.
  static HostDevice* device = [] {
    auto* d = new HostDevice(new DeviceNode());
    d->get()->url = "host://";
    d->addMemRegion("host", PtrType::CPTR, 0, 0);
    return d;
  }();
  return *device;
}

HostMemRegion& HostDevice::MemRegion() {
  // The region handle refers to the same node as the device's "host" region.
  static auto* region = new HostMemRegion(Default().getMemRegion("host").get());
  return *region;
}

namespace {
// The host device exists from the moment the library is loaded.
const bool g_host_device_ready = (HostDevice::MemRegion(), true);
}  // namespace

}  // namespace norvik::pask
