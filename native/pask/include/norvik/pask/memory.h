#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "norvik/gorn/containers.h"
#include "norvik/pask/mem_ptr.h"

namespace norvik::pask {

class Device;
class MemChunk;
class MemChunkNode;
class MemRegion;

// Releases the memory of a chunk allocated at a given start; called once, with the start.
using Deleter = std::function<void(const MemPtr&)>;

// A release path that cannot throw (a chunk's destructor, an automatic free, closing a
// device) hands its failure here. The Python module installs a handler that reports it
// as unraisable; without one it is written to stderr.
using ReleaseErrorHandler = void (*)(std::exception_ptr error, const char* where);
NORVIK_API void SetReleaseErrorHandler(ReleaseErrorHandler handler);
NORVIK_API void ReportReleaseError(std::exception_ptr error, const char* where);

namespace detail {
// The clone of a resource node (device, region, manager, register window): refused. A kind
// of device overrides cloneNode with it, as NodeBase would copy the node.
[[noreturn]] NORVIK_API void refuseClone(const gorn::Object& node);
}  // namespace detail

// ---------------------------------------------------------------------------------------
// The bookkeeping of one region: its live chunks, the runs of its window in use, and the
// information it reports. Chunks allocated with auto_free are listed while they live;
// the others are kept alive here until they are freed or their device closes.
class NORVIK_API MemManagerNode : public gorn::NodeBase<MemManagerNode, gorn::Node> {
 public:
  struct State;
  MemManagerNode();
  ~MemManagerNode() override;
  template <typename F>
  void visitFields(F&&) {}
  gorn::Object* cloneNode(int64_t depth) const override;

  std::shared_ptr<State> state;
};

class NORVIK_API MemManager : public gorn::ObjectRef {
  NORVIK_OBJECT_REF(MemManager, gorn::ObjectRef, MemManagerNode)
  // The live chunks of the region, in allocation order.
  std::vector<MemChunk> getAllMemChunk() const;
  // The live chunk with this start and size.
  gorn::Optional<MemChunk> getMemChunk(const MemPtr& ptr, uint64_t byte_size) const;
  // Name, kind, window, capacity, bytes in use and chunk count of the region: String and
  // IntImm values, refreshed by each call.
  const std::map<std::string, gorn::ObjectRef>& getMemRegionInfo() const;
};

// The room of a device region: its size, its free bytes and its largest free run whose
// start is aligned as asked (the most one malloc with that alignment can get now).
struct MemSpace {
  uint64_t size = 0;
  uint64_t free = 0;
  uint64_t largest = 0;
};

// "holds S bytes (M MiB), F free in runs of at most L bytes", for messages.
NORVIK_API std::string SpaceText(const MemSpace& space);

// ---------------------------------------------------------------------------------------
// A managed memory space of a device. Host regions hand out separate host allocations;
// device regions carve chunks out of one window of device memory at a physical base,
// visible to the host (BOTH) or not (ADDR).
class NORVIK_API MemRegionNode : public gorn::NodeBase<MemRegionNode, gorn::Node> {
 public:
  template <typename F>
  void visitFields(F&& f) {
    f("name", name);
    f("kind", kind);
    f("base", base);
    f("size", size);
  }
  ~MemRegionNode() override;
  gorn::Object* cloneNode(int64_t depth) const override;

  std::string name;
  PtrType kind = PtrType::CPTR;  // the kind of the pointers its chunks start at
  uint64_t base = 0;             // physical base of the window (device regions)
  uint64_t size = 0;             // window size, or the host's memory for the host region
  bool host = false;             // separate host allocations instead of one window
  HostSpanPtr memory;            // the window's memory (device regions)
  gorn::ObjectRef device;        // the DeviceNode the region belongs to
  MemManager manager;
};

class NORVIK_API MemRegion : public gorn::ObjectRef {
  NORVIK_OBJECT_REF(MemRegion, gorn::ObjectRef, MemRegionNode)
  // A new zeroed chunk of byte_size bytes whose start is aligned to `alignment` (a power
  // of two). With auto_free the memory is released when the last handle goes; without,
  // only by free() or by closing the device.
  MemChunk malloc(uint64_t byte_size, bool auto_free, uint64_t alignment) const;
  // A chunk over memory starting at `begin`: on the host region, writable host memory
  // the pointer knows of (a Python buffer, part of another chunk); on a device region, a
  // free run of its window. `deleter` is called with the start when the chunk is released.
  MemChunk malloc(MemPtr begin, uint64_t byte_size, Deleter deleter, bool auto_free) const;
  Device device() const;
  MemManager memManager() const;

  const std::string& name() const;
  // Raises "<where>: device <url> is closed" once the region's device is closed.
  void checkOpen(const char* where) const;
  // The host address of [addr, addr + n) of the window, null when that is not all in it
  // (device-internal access by physical address).
  char* windowData(uint64_t addr, uint64_t n) const;
  bool containsAddr(uint64_t addr, uint64_t n) const;
  // The room of a device region for chunks aligned to `alignment` (a power of two).
  MemSpace space(uint64_t alignment) const;
};

// ---------------------------------------------------------------------------------------
// One contiguous block of a region's memory.
class NORVIK_API MemChunkNode : public gorn::NodeBase<MemChunkNode, gorn::Node> {
 public:
  MemChunkNode() = default;
  // Copies the fields; the copy has no buffer views.
  MemChunkNode(const MemChunkNode& other);
  ~MemChunkNode() override;
  template <typename F>
  void visitFields(F&& f) {
    f("begin", begin);
    f("byte_size", byte_size);
    f("region", region);
  }
  // A new chunk on the same region holding a copy of the bytes.
  gorn::Object* cloneNode(int64_t depth) const override;

  MemPtr begin;
  uint64_t byte_size = 0;
  MemRegion region;

  Deleter deleter;
  bool auto_free = true;
  bool freed = false;
  bool reserved = false;  // holds [offset, offset + byte_size) of a device window
  uint64_t offset = 0;
  uint64_t seq = 0;       // its place in the manager's list
  std::atomic<int64_t> views{0};  // live buffer views of its memory: free() refuses meanwhile
};

class NORVIK_API MemChunk : public gorn::ObjectRef {
  NORVIK_OBJECT_REF(MemChunk, gorn::ObjectRef, MemChunkNode)
  // Copies byte_size bytes from src_offset of the chunk to dest.
  void read(char* dest, uint64_t src_offset, uint64_t byte_size) const;
  // Copies byte_size bytes from src to dest_offset of the chunk.
  void write(uint64_t dest_offset, const char* src, uint64_t byte_size) const;
  // Copies byte_size bytes from src_offset of src_chunk to dest_offset of this chunk.
  void copyFrom(uint64_t dest_offset, const MemChunk& src_chunk, uint64_t src_offset, uint64_t byte_size) const;
  // Releases the memory now; a second call does nothing. Refused while buffer views of the
  // memory are alive.
  void free();
  // For a buffer view of the chunk's memory: keeps the chunk and its memory alive and
  // makes free() refuse until the returned holder is released.
  std::shared_ptr<const void> holdForView() const;
  bool isOn(const MemRegion& region) const;

  MemPtr begin() const;
  uint64_t byteSize() const;
  MemRegion region() const;
  bool isFreed() const;
  // The host address of [offset, offset + n) of a live chunk, checked against the chunk
  // and its memory; `for_write` also asks for writable memory.
  char* hostData(uint64_t offset, uint64_t n, bool for_write, const char* where) const;
};

// ---------------------------------------------------------------------------------------
// A register window of a device: 4-byte aligned addresses in [base, base + size), each
// holding the 64-bit value last written (0 before).
class NORVIK_API RegRegionNode : public gorn::NodeBase<RegRegionNode, gorn::Node> {
 public:
  struct File;
  RegRegionNode();
  ~RegRegionNode() override;
  template <typename F>
  void visitFields(F&& f) {
    f("name", name);
    f("base", base);
    f("size", size);
  }
  gorn::Object* cloneNode(int64_t depth) const override;

  std::string name;
  uint64_t base = 0;
  uint64_t size = 0;
  gorn::ObjectRef device;  // the DeviceNode the window belongs to
  std::shared_ptr<File> file;
};

class NORVIK_API RegRegion : public gorn::ObjectRef {
  NORVIK_OBJECT_REF(RegRegion, gorn::ObjectRef, RegRegionNode)
  // `relative` addresses count from the window's base.
  uint64_t read(uint64_t addr, bool relative) const;
  void write(uint64_t addr, uint64_t data, bool relative) const;
  Device device() const;

  // Access by offset from the base for the device itself (no open check).
  uint64_t load(uint64_t offset) const;
  void store(uint64_t offset, uint64_t data) const;
  // Forgets every value written.
  void clear() const;
};

}  // namespace norvik::pask
