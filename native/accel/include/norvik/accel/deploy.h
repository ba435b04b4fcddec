#pragma once

// Deployment of a plan into a simulated device's memory: chunks for the segments (the
// library's or the user's), physical addresses, relocated instructions, the weights and
// instructions written to device memory, and the check that they are still there.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "norvik/accel/plan.h"
#include "norvik/pask/device.h"

namespace norvik::accel {

// Memory of the user's for a segment: a chunk and the offset the segment starts at.
struct UserMemory {
  pask::MemChunk chunk;
  uint64_t offset = 0;
};

// Where a segment or a value lies: a chunk (undefined for nothing), the offset of the
// start in it and the start's physical address.
struct Place {
  pask::MemChunk chunk;
  uint64_t offset = 0;
  uint64_t phys = 0;
  bool user = false;
};

struct DeployRequest {
  pask::Device device;
  std::string region;  // the device's memory region for the library's chunks
  // INPUT and OUTPUT values get a chunk each instead of one per segment.
  bool chunk_per_transfer = false;
  std::array<std::optional<UserMemory>, kSegCount> user_segments;
  std::map<int64_t, pask::MemChunk> user_values;  // INPUT and OUTPUT values by id
};

struct Deployment {
  std::array<Place, kSegCount> segments;  // no chunk: empty, or a chunk per value
  std::map<int64_t, Place> transfers;     // values with a chunk of their own
  Place ocm;
  std::array<uint64_t, kSegCount> seg_phys{};

  // The physical address of a value's data and whether it lies in a user's memory (0 and
  // false when the value has none).
  struct Address {
    uint64_t phys = 0;
    bool user = false;
  };

  // Chunk and offset of a value's data; no chunk when the value has none.
  Place placeOf(const Plan& plan, const ValuePlan& value) const;
  // placeOf(plan, value)'s address, without copying the chunk handle.
  Address addressOf(const Plan& plan, const ValuePlan& value) const;
  uint64_t physOf(const Plan& plan, const ValuePlan& value) const { return addressOf(plan, value).phys; }
  Place weightPlace(const Plan& plan, size_t weight) const;
  // weightPlace(plan, weight).phys, without copying the chunk handle.
  uint64_t weightPhys(const Plan& plan, size_t weight) const;
  // Physical addresses of a hardware operator's instructions and of the parameter blocks
  // it places first (derived from the segments: no table per operator is kept).
  uint64_t instrPhys(const HardOpPlan& hardop) const;
  uint64_t weightsPhys(const HardOpPlan& hardop) const;
  // The instruction words of hardware operator `hardop` as the deployment wrote them, with
  // physical addresses (read from device memory, not encoded again); none without an
  // instruction segment.
  std::vector<uint64_t> instructions(const Plan& plan, size_t hardop) const;
};

// Refuses (norvik::Error, "<where>: ...") a chunk that is undefined, freed, not memory
// of `device`, without a physical address, or too small for `bytes` bytes from `offset`.
void CheckUserChunk(const pask::MemChunk& chunk, const pask::Device& device, uint64_t offset, uint64_t bytes,
                    const char* where);

// Host address of [offset, offset + n) of a live device chunk, through the device's own
// access to its memory (also for memory the host cannot map, such as OCM).
char* DeviceBytes(const pask::MemChunk& chunk, uint64_t offset, uint64_t n, bool for_write, const char* where);

// Allocates the chunks, relocates the instructions and writes weights and instructions.
// On failure nothing stays allocated and nothing has been written to a user's chunk.
Deployment Deploy(const Plan& plan, const DeployRequest& request, const char* where);

// Whether the weights and instructions in device memory are those of the plan.
bool Precheck(const Plan& plan, const Deployment& deployment);

// The plan with its logical and, once deployed, physical addresses, as text.
std::string PlanText(const Plan& plan, const Deployment* deployment, const std::string& title);

}  // namespace norvik::accel
