/*
 * Implements memory regions with their managers and chunks, the reporting of failures on release
 * paths, and register windows. Each manager's State, guarded by its mutex, holds the live chunks
 * keyed by sequence number, the bytes in use, and the reserved runs (offset to length) inside the
 * region's window. A device allocation finds the first aligned gap among the runs, zeroes it
 * through the host mapping when there is one, and registers a chunk whose start has the region's
 * kind. Host regions instead give each chunk its own posix_memalign block. Releasing a chunk
 * unregisters it and frees its run, detaches its start from the host memory, and then calls its
 * deleter.
 */
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "memory_internal.h"
#include "norvik/gorn/data.h"
#include "norvik/gorn/mem_type.h"
#include "norvik/pask/device.h"

namespace norvik::pask {

// ---------------------------------------------------------------------------------------
// Failures on release paths.
namespace {

// Null means failures are written to stderr. The atomic lets a handler be swapped while other
// threads release chunks.
std::atomic<ReleaseErrorHandler> g_release_handler{nullptr};

// Rethrows the stored exception only to recover its message for the line written to stderr.
void writeReleaseError(std::exception_ptr error, const char* where) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "norvik: error ignored in %s: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "norvik: error ignored in %s\n", where);
  }
}

}  // namespace

void SetReleaseErrorHandler(ReleaseErrorHandler handler) { g_release_handler.store(handler); }

// Release paths cannot throw, so each failure ends here, and anything thrown while reporting it is
// dropped.
void ReportReleaseError(std::exception_ptr error, const char* where) {
  ReleaseErrorHandler handler = g_release_handler.load();
  try {
    if (handler) {
      handler(error, where);
    } else {
      writeReleaseError(error, where);
    }
  } catch (...) {
    // A handler that fails has nowhere left to report to.
  }
}

// Always throws, which is why the cloneNode overrides that call it have no return statement.
void detail::refuseClone(const gorn::Object& node) {
  throw Error(std::string(node.typeKey()) + ": clone is not supported");
}

// ---------------------------------------------------------------------------------------
// Manager bookkeeping.
MemManagerNode::MemManagerNode() : state(std::make_shared<State>()) {}
MemManagerNode::~MemManagerNode() = default;

gorn::Object* MemManagerNode::cloneNode(int64_t) const { detail::refuseClone(*this); }

namespace detail {

namespace {

// a must be a power of two. overflow is set when v + (a - 1) wraps. For v = 0x1003 and a = 0x10
// the result is 0x1010.
uint64_t alignUp(uint64_t v, uint64_t a, bool& overflow) {
  uint64_t r = v + (a - 1);
  overflow = r < v;
  return r & ~(a - 1);
}

}  // namespace

// Called once per new chunk. The increasing seq makes the chunk map list chunks in creation order.
void addChunk(MemManagerNode::State& s, MemChunkNode* chunk, bool keep) {
  std::lock_guard<std::mutex> lock(s.mutex);
  chunk->seq = ++s.next_seq;
  chunk->markListed();  // liveChunks hands out handles to it through tryIncRef
  // When keep is true (chunks not freed automatically), the entry holds its own reference so the
  // chunk lives until it is released explicitly.
  s.chunks.emplace(chunk->seq, MemManagerNode::State::Entry{chunk, keep ? gorn::ObjectRef(chunk) : gorn::ObjectRef()});
  s.used += chunk->byte_size;
}

// The returned reference is the manager's hold on the chunk. Handing it back lets that last
// reference drop in the caller, after the mutex is released.
gorn::ObjectRef removeChunk(MemManagerNode::State& s, MemChunkNode* chunk) {
  std::lock_guard<std::mutex> lock(s.mutex);
  gorn::ObjectRef keep;
  auto it = s.chunks.find(chunk->seq);
  // The node is compared as well as the seq, so only the chunk that was registered under that seq
  // is erased.
  if (it != s.chunks.end() && it->second.node == chunk) {
    keep = std::move(it->second.keep);
    s.chunks.erase(it);
    s.used -= chunk->byte_size;
  }
  if (chunk->reserved) {
    // reserved is cleared so that a second removal cannot erase a run that a later chunk took at
    // the same offset.
    s.runs.erase(chunk->offset);
    chunk->reserved = false;
  }
  return keep;
}

std::vector<MemChunk> liveChunks(MemManagerNode::State& s) {
  std::vector<MemChunk> out;
  std::lock_guard<std::mutex> lock(s.mutex);
  out.reserve(s.chunks.size());
  for (auto& [seq, entry] : s.chunks) {
    // A chunk whose count already reached zero is being destroyed: skip it.
    if (!entry.node->tryIncRef()) continue;
    // The vector element takes its own reference, so the temporary one from tryIncRef is dropped
    // right away.
    out.emplace_back(entry.node);
    entry.node->decRef();
  }
  return out;
}

namespace {

// Whether `size` bytes fit in the free gap [cursor, gap_end) of a window, from its first
// offset `at` whose physical address base + at is aligned.
bool fitsGap(uint64_t base, uint64_t cursor, uint64_t gap_end, uint64_t size, uint64_t alignment, uint64_t& at) {
  bool overflow = false;
  uint64_t aligned = alignUp(base + cursor, alignment, overflow);
  if (overflow) return false;
  // at is relative to the window's start. For base 0x1000, cursor 0x10 and alignment 0x40 the
  // aligned address is 0x1040, so at = 0x40.
  at = aligned - base;
  return at <= gap_end && size <= gap_end - at;
}

// The free bytes of a window and its largest run that starts aligned; the state's mutex is
// held.
MemSpace freeSpace(const MemManagerNode::State& s, uint64_t base, uint64_t window, uint64_t alignment) {
  MemSpace space;
  space.size = window;
  space.free = window;
  uint64_t cursor = 0, at = 0;
  auto gap = [&](uint64_t gap_end) {
    // A size of 0 only tests whether the aligned start still falls inside the gap.
    if (fitsGap(base, cursor, gap_end, 0, alignment, at)) space.largest = std::max(space.largest, gap_end - at);
  };
  for (const auto& [offset, length] : s.runs) {
    gap(offset);
    space.free -= length;
    cursor = offset + length;
  }
  gap(window);
  return space;
}

}  // namespace

// First fit: the gaps are tried in offset order, the tail gap after the last run last, and the
// window-relative offset is returned.
uint64_t reserveAny(MemManagerNode::State& s, uint64_t base, uint64_t window, uint64_t size, uint64_t alignment,
                    const char* where, const std::string& region) {
  std::lock_guard<std::mutex> lock(s.mutex);
  uint64_t cursor = 0;
  uint64_t at = 0;
  bool found = false;
  for (const auto& [offset, length] : s.runs) {
    if (fitsGap(base, cursor, offset, size, alignment, at)) {
      found = true;
      break;
    }
    cursor = offset + length;
  }
  if (!found && !fitsGap(base, cursor, window, size, alignment, at))
    throw Error(fmt::format("{}: region {} has no free run of {} bytes aligned to {}: it {}", where, region, size,
                            alignment, SpaceText(freeSpace(s, base, window, alignment))));
  // A zero-size request gets an offset but records no run, so several empty chunks may share one
  // offset.
  if (size > 0) s.runs.emplace(at, size);
  return at;
}

// Records a caller-chosen run after checking it against its neighbours. With a run {0x0: 0x100},
// reserving 0x10 bytes at 0x80 clashes because that run ends at 0x100.
void reserveAt(MemManagerNode::State& s, uint64_t offset, uint64_t size, const char* where,
               const std::string& region) {
  std::lock_guard<std::mutex> lock(s.mutex);
  if (size == 0) return;
  auto next = s.runs.lower_bound(offset);
  // The first run starting at or after offset clashes if it starts before offset + size.
  bool clash = next != s.runs.end() && next->first < offset + size;
  if (!clash && next != s.runs.begin()) {
    auto prev = std::prev(next);
    // The run just before offset clashes if its end passes offset.
    clash = prev->first + prev->second > offset;
  }
  if (clash)
    throw Error(fmt::format("{}: {} bytes at offset {:#x} of region {} overlap an allocated chunk", where, size,
                            offset, region));
  s.runs.emplace(offset, size);
}

// Zeroes [offset, offset + size) of the window. With 4096-byte pages, offset 100 and size 10000,
// bytes 100 to 4096 and 8192 to 10100 are memset and the whole page 4096 to 8192 goes to madvise.
void zeroRun(const HostSpan& window, uint64_t offset, uint64_t size) {
  static const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t end = offset + size, first = (offset + page - 1) / page * page, last = end / page * page;
  // The run does not span a whole page, so one memset covers it.
  if (first >= last) {
    std::memset(window.base + offset, 0, size);
    return;
  }
  std::memset(window.base + offset, 0, first - offset);
  // When madvise fails, those whole pages are zeroed by memset.
  if (madvise(window.base + first, last - first, MADV_DONTNEED) != 0) std::memset(window.base + first, 0, last - first);
  std::memset(window.base + last, 0, end - last);
}

}  // namespace detail

namespace {

// A manager answers only while its region's device is open.
MemManagerNode::State& openState(const MemManager& m, const char* where) {
  // The device reference is copied under the mutex and checked after it is released. Once the
  // region is gone, the state is answered without any device check.
  auto& s = *m.node(where)->state;
  gorn::ObjectRef device;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.region) device = s.region->device;
  }
  if (device.defined()) Device(device.get()).checkOpen(where);
  return s;
}

}  // namespace

std::vector<MemChunk> MemManager::getAllMemChunk() const {
  return detail::liveChunks(openState(*this, "MemManager::getAllMemChunk"));
}

gorn::Optional<MemChunk> MemManager::getMemChunk(const MemPtr& ptr, uint64_t byte_size) const {
  auto& s = openState(*this, "MemManager::getMemChunk");
  ptr.node("MemManager::getMemChunk");
  for (auto& chunk : detail::liveChunks(s)) {
    auto* c = chunk.get();
    if (c->byte_size != byte_size || !c->begin.defined()) continue;
    // C pointers are compared when both sides have one, else addresses. A match also needs exactly
    // the same byte size, and the first match in creation order wins.
    bool same = c->begin.hasCptr() && ptr.hasCptr() ? c->begin.get()->cptr == ptr.get()->cptr
                : c->begin.hasAddr() && ptr.hasAddr() ? c->begin.get()->addr == ptr.get()->addr
                                                      : false;
    if (same) return chunk;
  }
  return std::nullopt;
}

// Returns the shared info map. It is refreshed only while the region exists, otherwise the last
// values stay.
const std::map<std::string, gorn::ObjectRef>& MemManager::getMemRegionInfo() const {
  auto& s = openState(*this, "MemManager::getMemRegionInfo");
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.region) detail::refreshInfo(s);
  return s.info;
}

namespace detail {

namespace {

const char* kindText(PtrType kind) {
  switch (kind) {
    case PtrType::CPTR: return "CPTR";
    case PtrType::ADDR: return "ADDR";
    case PtrType::BOTH: return "BOTH";
  }
  return "?";
}

gorn::ObjectRef intValue(uint64_t v) { return gorn::IntImm(static_cast<int64_t>(v), gorn::HostMem::Init()); }

}  // namespace

// Called with the state's mutex held.
void refreshInfo(MemManagerNode::State& s) {
  const MemRegionNode* r = s.region;
  auto* device = static_cast<DeviceNode*>(r->device.get());
  s.info["name"] = gorn::String(r->name);
  s.info["device"] = gorn::String(device ? device->url : std::string());
  s.info["kind"] = gorn::String(kindText(r->kind));
  s.info["base"] = intValue(r->base);
  s.info["size"] = intValue(r->size);
  s.info["used_bytes"] = intValue(s.used);
  s.info["chunks"] = intValue(s.chunks.size());
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Regions.
MemRegionNode::~MemRegionNode() {
  // The manager's back pointer is cleared only if it still names this region, so later calls on
  // the manager skip the device check and the info refresh.
  if (!manager.defined()) return;
  auto& s = *manager.get()->state;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.region == this) s.region = nullptr;
}

gorn::Object* MemRegionNode::cloneNode(int64_t) const { detail::refuseClone(*this); }

namespace {

}  // namespace

// Host allocations are refused past the machine's memory, so that an absurd size is an
// error and not an abort of the allocator.
uint64_t detail::hostMemoryBytes() {
  // Computed once. When sysconf fails, 1 << 32 bytes is assumed.
  static const uint64_t bytes = [] {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : (uint64_t{1} << 32);
  }();
  return bytes;
}

namespace {

HostSpanPtr allocateHost(uint64_t byte_size, uint64_t alignment, const char* where) {
  uint64_t limit = detail::hostMemoryBytes();
  // Written so that byte_size + alignment cannot overflow: the check amounts to byte_size +
  // alignment <= limit.
  if (byte_size > limit || alignment > limit - byte_size)
    throw Error(fmt::format("{}: {} bytes aligned to {} exceed the host's {} bytes of memory", where, byte_size,
                            alignment, limit));
  void* p = nullptr;
  // Alignments below the pointer size are raised to it, because posix_memalign requires a multiple
  // of sizeof(void*).
  size_t align = alignment < sizeof(void*) ? sizeof(void*) : static_cast<size_t>(alignment);
  // A zero-byte request allocates 1 byte so the block has a real address, while the span's size
  // stays 0.
  size_t n = byte_size == 0 ? 1 : static_cast<size_t>(byte_size);
  if (posix_memalign(&p, align, n) != 0 || p == nullptr)
    throw Error(fmt::format("{}: cannot allocate {} bytes of host memory", where, byte_size));
  std::memset(p, 0, n);
  auto span = std::make_shared<HostSpan>();
  span->base = static_cast<char*>(p);
  span->size = byte_size;
  // The block is freed when the last holder of the span's owner goes. This can be a pointer or
  // view that outlives the chunk.
  span->owner = std::shared_ptr<void>(p, [](void* q) { std::free(q); });
  return span;
}

// A new chunk node (count 0) registered with the region's manager.
MemChunkNode* newChunkNode(const MemRegion& region, MemPtr begin, uint64_t byte_size, Deleter deleter,
                           bool auto_free, bool reserved, uint64_t offset) {
  // Fields are set before addChunk, because the chunk is visible to liveChunks as soon as it is
  // listed.
  auto* c = new MemChunkNode();
  c->begin = std::move(begin);
  c->byte_size = byte_size;
  c->region = region;
  c->deleter = std::move(deleter);
  c->auto_free = auto_free;
  c->reserved = reserved;
  c->offset = offset;
  detail::addChunk(*region.get()->manager.get()->state, c, !auto_free);
  return c;
}

// Undoes a reservation when building the chunk fails after the run was recorded.
void unreserve(const MemRegionNode* r, uint64_t offset) {
  std::lock_guard<std::mutex> lock(r->manager.get()->state->mutex);
  r->manager.get()->state->runs.erase(offset);
}

}  // namespace

void MemRegion::checkOpen(const char* where) const {
  auto* r = node(where);
  auto* d = static_cast<DeviceNode*>(r->device.get());
  if (d == nullptr) throw Error(fmt::format("{}: the region belongs to no device", where));
  Device(d).checkOpen(where);
}

const std::string& MemRegion::name() const { return node("MemRegion::name")->name; }

bool MemRegion::containsAddr(uint64_t addr, uint64_t n) const {
  auto* r = node("MemRegion::containsAddr");
  // Host regions contain no addresses. The range [addr, addr + n) must lie within [base, base +
  // size], checked without overflow. For base 0x1000 and size 0x100, addr 0x10f0 fits 0x10 bytes
  // but not 0x11.
  return !r->host && addr >= r->base && addr - r->base <= r->size && n <= r->size - (addr - r->base);
}

char* MemRegion::windowData(uint64_t addr, uint64_t n) const {
  auto* r = node("MemRegion::windowData");
  // Null when the range is outside the window or the region has no host mapping.
  if (!containsAddr(addr, n) || !r->memory) return nullptr;
  return r->memory->base + (addr - r->base);
}

std::string SpaceText(const MemSpace& space) {
  return fmt::format("holds {} bytes ({:.1f} MiB), {} free in runs of at most {} bytes", space.size,
                     static_cast<double>(space.size) / (1 << 20), space.free, space.largest);
}

MemSpace MemRegion::space(uint64_t alignment) const {
  const char* where = "MemRegion::space";
  auto* r = node(where);
  checkOpen(where);
  if (r->host) throw Error(fmt::format("{}: region {} hands out separate host allocations", where, r->name));
  // A power of two has one bit set, so alignment & (alignment - 1) is 0. For 12 it is 8, which is
  // refused.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0)
    throw Error(fmt::format("{}: alignment {} is not a power of two", where, alignment));
  auto& s = *r->manager.get()->state;
  std::lock_guard<std::mutex> lock(s.mutex);
  return detail::freeSpace(s, r->base, r->size, alignment);
}

namespace detail {

MemChunkNode* allocateChunk(const MemRegion& region, uint64_t byte_size, bool auto_free, uint64_t alignment,
                            const char* where) {
  auto* r = region.node(where);
  region.checkOpen(where);
  if (alignment == 0 || (alignment & (alignment - 1)) != 0)
    throw Error(fmt::format("{}: alignment {} is not a power of two", where, alignment));
  // Host regions give each chunk its own zeroed block, and its start is a CPTR pointer with the
  // span attached.
  if (r->host) {
    HostSpanPtr span = allocateHost(byte_size, alignment, where);
    MemPtr begin(PtrType::CPTR, span->base, 0, span);
    return newChunkNode(region, std::move(begin), byte_size, nullptr, auto_free, false, 0);
  }
  uint64_t offset = reserveAny(*r->manager.get()->state, r->base, r->size, byte_size, alignment, where, r->name);
  try {
    // Zeroed on every allocation because freed runs are reused.
    if (r->memory) detail::zeroRun(*r->memory, offset, byte_size);
    // An ADDR region's start gets no span and no C pointer, only the address base + offset.
    HostSpanPtr span = r->kind == PtrType::ADDR ? nullptr : r->memory;
    MemPtr begin(r->kind, span ? span->base + offset : nullptr, r->base + offset, span);
    // reserved is set only when a run was recorded, since zero-size requests record none.
    return newChunkNode(region, std::move(begin), byte_size, nullptr, auto_free, byte_size > 0, offset);
  } catch (...) {
    unreserve(r, offset);
    throw;
  }
}

// Wraps an existing host span as a chunk of the host region that frees itself automatically. Size
// and base are read before the span is moved into the start pointer.
MemChunkNode* wrapHostSpan(HostSpanPtr span) {
  const MemRegion& region = HostDevice::MemRegion();
  uint64_t size = span->size;
  char* base = span->base;
  MemPtr begin(PtrType::CPTR, base, 0, std::move(span));
  return newChunkNode(region, std::move(begin), size, nullptr, true, false, 0);
}

}  // namespace detail

MemChunk MemRegion::malloc(uint64_t byte_size, bool auto_free, uint64_t alignment) const {
  return MemChunk(detail::allocateChunk(*this, byte_size, auto_free, alignment, "MemRegion::malloc"));
}

// Adopts memory the caller already has instead of allocating. On the host region the start must
// carry a writable span with at least byte_size bytes after it.
MemChunk MemRegion::malloc(MemPtr begin, uint64_t byte_size, Deleter deleter, bool auto_free) const {
  const char* where = "MemRegion::malloc";
  auto* r = node(where);
  checkOpen(where);
  begin.node(where);
  if (r->host) {
    if (!begin.hasCptr() || !begin.span())
      throw Error(fmt::format("{}: the start is not in host memory known to the host region", where));
    if (!begin.hostWritable()) throw Error(fmt::format("{}: the start is in read-only memory", where));
    uint64_t extent = begin.hostExtent();
    if (extent < byte_size)
      throw Error(fmt::format("{}: {} bytes asked, but only {} bytes of memory follow the start", where, byte_size,
                              extent));
    return MemChunk(newChunkNode(*this, std::move(begin), byte_size, std::move(deleter), auto_free, false, 0));
  }
  // A device region: the start must name a run of the window by its address, its C
  // pointer, or both in agreement.
  uint64_t offset = 0;
  if (begin.hasAddr()) {
    uint64_t a = begin.get()->addr;
    // The address may equal base + size only for an empty chunk. The size check below then refuses
    // any nonzero byte_size.
    if (a < r->base || a - r->base > r->size)
      throw Error(fmt::format("{}: address {:#x} is outside region {} [{:#x}, {:#x})", where, a, r->name, r->base,
                              r->base + r->size));
    offset = a - r->base;
    // When the start has both coordinates, its C pointer must equal the mapping's base plus the
    // same offset, so both name the same byte.
    if (begin.hasCptr() && (r->kind == PtrType::ADDR || begin.get()->cptr != reinterpret_cast<uint64_t>(r->memory->base) + offset))
      throw Error(fmt::format("{}: the C pointer and the address of the start name different memory", where));
  } else {
    uint64_t c = begin.get()->cptr;
    uint64_t b = r->kind == PtrType::ADDR ? 0 : reinterpret_cast<uint64_t>(r->memory->base);
    if (r->kind == PtrType::ADDR || c < b || c - b > r->size)
      throw Error(fmt::format("{}: the start is outside region {}", where, r->name));
    offset = c - b;
  }
  // offset is at most r->size here, so the subtraction cannot wrap.
  if (byte_size > r->size - offset)
    throw Error(fmt::format("{}: {} bytes at offset {:#x} run past the end of region {} ({} bytes)", where, byte_size,
                            offset, r->name, r->size));
  // Unlike malloc with a size, the run is taken where the caller says, and an overlap with a live
  // chunk throws.
  detail::reserveAt(*r->manager.get()->state, offset, byte_size, where, r->name);
  try {
    HostSpanPtr span = r->kind == PtrType::ADDR ? nullptr : r->memory;
    MemPtr start(r->kind, span ? span->base + offset : nullptr, r->base + offset, span);
    return MemChunk(
        newChunkNode(*this, std::move(start), byte_size, std::move(deleter), auto_free, byte_size > 0, offset));
  } catch (...) {
    unreserve(r, offset);
    throw;
  }
}

Device MemRegion::device() const {
  checkOpen("MemRegion::device");
  return Device(get()->device.get());
}

MemManager MemRegion::memManager() const {
  checkOpen("MemRegion::memManager");
  return get()->manager;
}

// ---------------------------------------------------------------------------------------
// Chunks.
namespace detail {

// freed makes a second call a no-op. The order is: unregister and drop the run, take the deleter,
// detach the span from begin, then call the deleter. The manager's reference in keep drops when
// this function returns.
void releaseChunk(MemChunkNode* c, bool throwing) {
  if (c->freed || !c->region.defined()) return;
  c->freed = true;
  gorn::ObjectRef keep = removeChunk(*c->region.get()->manager.get()->state, c);
  Deleter deleter = std::move(c->deleter);
  c->deleter = nullptr;
  MemPtr start = c->begin;
  // The chunk no longer holds its memory; pointers that still refer to it keep it.
  if (start.defined() && start.get()->span) {
    auto* p = start.get();
    // A copy without the span, so the chunk stops keeping the host memory alive. The deleter still
    // receives the original start, span included.
    c->begin = MemPtr(new MemPtrNode(p->ptype, p->cptr, p->addr, nullptr));
  }
  if (!deleter) return;
  // free passes true so deleter errors reach the caller. The destructor passes false so they are
  // reported instead.
  if (throwing) {
    deleter(start);
  } else {
    try {
      deleter(start);
    } catch (...) {
      ReportReleaseError(std::current_exception(), "the deleter of a MemChunk");
    }
  }
}

}  // namespace detail

// Copies every field, including seq and freed, but does not register the copy with the manager.
MemChunkNode::MemChunkNode(const MemChunkNode& other)
    : NodeBase(other),
      begin(other.begin),
      byte_size(other.byte_size),
      region(other.region),
      deleter(other.deleter),
      auto_free(other.auto_free),
      freed(other.freed),
      reserved(other.reserved),
      offset(other.offset),
      seq(other.seq) {}

MemChunkNode::~MemChunkNode() {
  // Chunks that are not auto_free are held by their manager entry until freed explicitly, so only
  // auto_free chunks release themselves here.
  if (freed || !region.defined() || !auto_free) return;
  try {
    detail::releaseChunk(this, false);
  } catch (...) {
    ReportReleaseError(std::current_exception(), "the release of a MemChunk");
  }
}

gorn::Object* MemChunkNode::cloneNode(int64_t) const {
  // A chunk with no region clones to an empty chunk.
  if (!region.defined()) return new MemChunkNode();
  MemChunk self(const_cast<MemChunkNode*>(this));
  // Checks that the whole chunk is readable from the host before any new memory is taken.
  const char* src = self.hostData(0, byte_size, false, "MemChunk::clone");
  // A clone owns new memory on the same region holding a copy of the bytes.
  MemChunkNode* copy = detail::allocateChunk(region, byte_size, true, 1, "MemChunk::clone");
  if (byte_size > 0) std::memcpy(copy->begin.cptr(), src, byte_size);
  return copy;
}

// Checks in order: memory present, device open, not freed, range, C pointer, host extent covering
// the whole chunk, and writability when writing. For a 16-byte chunk, offset 12 with n = 4 passes
// and n = 5 throws.
char* MemChunk::hostData(uint64_t offset, uint64_t n, bool for_write, const char* where) const {
  auto* c = node(where);
  if (!c->region.defined()) throw Error(fmt::format("{}: the chunk has no memory", where));
  c->region.checkOpen(where);
  if (c->freed) throw Error(fmt::format("{}: the chunk was freed", where));
  if (offset > c->byte_size || n > c->byte_size - offset)
    throw Error(fmt::format("{}: {} bytes at offset {} lie outside the chunk of {} bytes", where, n, offset,
                            c->byte_size));
  if (!c->begin.hasCptr())
    throw Error(fmt::format("{}: the chunk is device memory without a C pointer (ADDR), the host cannot reach it",
                            where));
  if (c->begin.hostExtent() < c->byte_size)
    throw Error(fmt::format("{}: the chunk's memory is not known to the host", where));
  if (for_write && !c->begin.hostWritable()) throw Error(fmt::format("{}: the chunk's memory is read-only", where));
  return c->begin.cptr() + offset;
}

void MemChunk::read(char* dest, uint64_t src_offset, uint64_t byte_size) const {
  const char* src = hostData(src_offset, byte_size, false, "MemChunk::read");
  if (byte_size > 0) std::memcpy(dest, src, byte_size);
}

void MemChunk::write(uint64_t dest_offset, const char* src, uint64_t byte_size) const {
  char* dest = hostData(dest_offset, byte_size, true, "MemChunk::write");
  if (byte_size > 0) std::memcpy(dest, src, byte_size);
}

void MemChunk::copyFrom(uint64_t dest_offset, const MemChunk& src_chunk, uint64_t src_offset,
                        uint64_t byte_size) const {
  const char* where = "MemChunk::copyFrom";
  src_chunk.node(where);
  const char* src = src_chunk.hostData(src_offset, byte_size, false, where);
  char* dest = hostData(dest_offset, byte_size, true, where);
  // memmove because source and destination may be the same chunk with overlapping ranges.
  if (byte_size > 0) std::memmove(dest, src, byte_size);
}

void MemChunk::free() {
  auto* c = node("MemChunk::free");
  if (!c->region.defined()) return;  // a chunk made by Init holds no memory
  c->region.checkOpen("MemChunk::free");
  // A live view blocks an explicit free, but a chunk already freed returns quietly through
  // releaseChunk.
  if (int64_t n = c->views.load(); n > 0 && !c->freed)
    throw Error(fmt::format("MemChunk::free: {} buffer view(s) of the chunk are alive; release them first", n));
  detail::releaseChunk(c, true);
}

std::shared_ptr<const void> MemChunk::holdForView() const {
  // Holds the chunk (its count of views) and the memory itself, which outlives a close of
  // the device.
  class Hold {
   public:
    Hold(const MemChunk& chunk, HostSpanPtr span) : chunk_(chunk), span_(std::move(span)) {
      // The count of views is what free checks before releasing.
      chunk_.get()->views.fetch_add(1);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { chunk_.get()->views.fetch_sub(1); }

   private:
    MemChunk chunk_;
    HostSpanPtr span_;
  };
  auto* c = node("MemChunk::holdForView");
  // The span is taken from begin before any release, so the view keeps the memory even after the
  // chunk is freed.
  return std::make_shared<Hold>(*this, c->begin.defined() ? c->begin.span() : nullptr);
}

bool MemChunk::isOn(const MemRegion& region) const {
  auto* c = node("MemChunk::isOn");
  if (c->region.defined()) c->region.checkOpen("MemChunk::isOn");
  // A chunk with no region is on no region.
  return c->region.defined() && c->region.same_as(region);
}

namespace {

const MemChunkNode* readable(const MemChunk& chunk, const char* where) {
  auto* c = chunk.node(where);
  // Only chunks with a region require an open device.
  if (c->region.defined()) c->region.checkOpen(where);
  return c;
}

}  // namespace

MemPtr MemChunk::begin() const { return readable(*this, "MemChunk::begin")->begin; }
uint64_t MemChunk::byteSize() const { return readable(*this, "MemChunk::byte_size")->byte_size; }
MemRegion MemChunk::region() const { return readable(*this, "MemChunk::region")->region; }
// Answers without a device check, so it also works after the device is closed.
bool MemChunk::isFreed() const { return node("MemChunk::isFreed")->freed; }

// ---------------------------------------------------------------------------------------
// Register windows.
RegRegionNode::RegRegionNode() : file(std::make_shared<File>()) {}
RegRegionNode::~RegRegionNode() = default;

gorn::Object* RegRegionNode::cloneNode(int64_t) const { detail::refuseClone(*this); }

namespace {

// With relative set, addr is already an offset. The offset must be below size and a multiple of 4.
// For base 0x4000 and size 0x100, 0x4010 gives 0x10, and 0x4102 throws.
uint64_t regOffset(const RegRegionNode* r, uint64_t addr, bool relative, const char* where) {
  uint64_t offset = addr;
  if (!relative) {
    if (addr < r->base)
      throw Error(fmt::format("{}: address {:#x} is outside register region {} [{:#x}, {:#x})", where, addr, r->name,
                              r->base, r->base + r->size));
    offset = addr - r->base;
  }
  if (offset >= r->size)
    throw Error(relative ? fmt::format("{}: relative address {:#x} is outside register region {} of {:#x} bytes",
                                       where, addr, r->name, r->size)
                         : fmt::format("{}: address {:#x} is outside register region {} [{:#x}, {:#x})", where, addr,
                                       r->name, r->base, r->base + r->size));
  if (offset % 4 != 0) throw Error(fmt::format("{}: register address {:#x} is not 4-byte aligned", where, addr));
  return offset;
}

void checkRegOpen(const RegRegionNode* r, const char* where) {
  auto* d = static_cast<DeviceNode*>(r->device.get());
  if (d == nullptr) throw Error(fmt::format("{}: the register region belongs to no device", where));
  Device(d).checkOpen(where);
}

}  // namespace

uint64_t RegRegion::read(uint64_t addr, bool relative) const {
  auto* r = node("RegRegion::read");
  checkRegOpen(r, "RegRegion::read");
  return load(regOffset(r, addr, relative, "RegRegion::read"));
}

void RegRegion::write(uint64_t addr, uint64_t data, bool relative) const {
  auto* r = node("RegRegion::write");
  checkRegOpen(r, "RegRegion::write");
  store(regOffset(r, addr, relative, "RegRegion::write"), data);
}

Device RegRegion::device() const {
  auto* r = node("RegRegion::device");
  checkRegOpen(r, "RegRegion::device");
  return Device(r->device.get());
}

// A register never stored reads as 0.
uint64_t RegRegion::load(uint64_t offset) const {
  auto& f = *node("RegRegion::load")->file;
  std::lock_guard<std::mutex> lock(f.mutex);
  auto it = f.values.find(offset);
  return it == f.values.end() ? 0 : it->second;
}

// Stores the whole 64-bit value under its offset in the shared map.
void RegRegion::store(uint64_t offset, uint64_t data) const {
  auto& f = *node("RegRegion::store")->file;
  std::lock_guard<std::mutex> lock(f.mutex);
  f.values[offset] = data;
}

// Afterwards every register reads 0 again.
void RegRegion::clear() const {
  auto& f = *node("RegRegion::clear")->file;
  std::lock_guard<std::mutex> lock(f.mutex);
  f.values.clear();
}

}  // namespace norvik::pask
