#pragma once

// Library-internal state of managers and register windows, and the helpers that the
// region, chunk and device sources share.

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "norvik/pask/memory.h"

namespace norvik::pask {

struct MemManagerNode::State {
  struct Entry {
    MemChunkNode* node;   // listed while it lives
    gorn::ObjectRef keep;  // held for chunks without auto_free until they are freed
  };
  std::mutex mutex;
  const MemRegionNode* region = nullptr;  // cleared when the region goes
  uint64_t next_seq = 0;
  std::map<uint64_t, Entry> chunks;   // by allocation order
  std::map<uint64_t, uint64_t> runs;  // reserved runs of a device window: offset -> size
  uint64_t used = 0;
  std::map<std::string, gorn::ObjectRef> info;
};

struct RegRegionNode::File {
  std::mutex mutex;
  std::unordered_map<uint64_t, uint64_t> values;
};

namespace detail {

// Bytes of memory of the machine: the host region's size.
uint64_t hostMemoryBytes();

void addChunk(MemManagerNode::State& s, MemChunkNode* chunk, bool keep);
// Unlists the chunk and gives back its run; returns the handle kept for it, if any.
gorn::ObjectRef removeChunk(MemManagerNode::State& s, MemChunkNode* chunk);
// New handles to the listed chunks that are still alive.
std::vector<MemChunk> liveChunks(MemManagerNode::State& s);
// A free run of `size` bytes of a window whose physical start base + offset is aligned.
uint64_t reserveAny(MemManagerNode::State& s, uint64_t base, uint64_t window, uint64_t size, uint64_t alignment,
                    const char* where, const std::string& region);
void reserveAt(MemManagerNode::State& s, uint64_t offset, uint64_t size, const char* where,
               const std::string& region);
// Rebuilds the information map; the state's mutex is held.
void refreshInfo(MemManagerNode::State& s);
// A new chunk node (count 0) with zeroed memory of the region.
MemChunkNode* allocateChunk(const MemRegion& region, uint64_t byte_size, bool auto_free, uint64_t alignment,
                            const char* where);
// A new chunk node (count 0) of the host region over the whole of `span`, which stays
// owned by whoever made it (nothing is copied or freed).
MemChunkNode* wrapHostSpan(HostSpanPtr span);
// Zeroes a run of a device window that an earlier chunk may have used: its whole pages
// go back to the system (they read as zeros again and cost no memory until written), the
// parts of pages it shares with its neighbours are cleared in place.
void zeroRun(const HostSpan& window, uint64_t offset, uint64_t size);
// Marks the chunk freed, unlists it and calls its deleter once. `throwing`: a failing
// deleter's error leaves the call; otherwise it is reported as a release error.
void releaseChunk(MemChunkNode* chunk, bool throwing);

}  // namespace detail

}  // namespace norvik::pask
