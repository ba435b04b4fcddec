#pragma once

// Planning shared by the code generators (scriba, selo_scriba) and the accelerator
// backends (KM510, Selo): grouping the operations that run on the hardware into hardware
// operators, and placing values with lifetimes in a memory space (external memory or the
// on-chip memory, OCM). Each caller reads its own network into steps and slots, keeps its
// own address spaces and its own instruction encoding; the rules below carry where they
// plan differently.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "norvik/utils/export.h"

namespace norvik::planner {

inline uint64_t AlignUp(uint64_t n, uint64_t align) { return align <= 1 ? n : (n + align - 1) / align * align; }

// ---- grouping --------------------------------------------------------------------------

// One operation that runs on the hardware, in execution order.
struct Step {
  uint32_t position = 0;  // its place among all operations, those that run nothing included
  bool activation = false;
  // Its data input is the result of the operation at position - 1, read by it alone: it
  // may run in that operation's group.
  bool chained = false;
  // The values it reads and makes, [begin, end) in the caller's id lists (for merging).
  uint32_t reads_begin = 0, reads_end = 0;
  uint32_t makes_begin = 0, makes_end = 0;
};

struct GroupRules {
  bool fuse = true;               // a chained step joins the group of the step just before it
  bool activations_only = false;  // ... only an activation, behind a step that is not one
  size_t max_ops = 0;             // steps of a group at most (0: no bound)
  // Consecutive groups run as one hardware operator while each reads a value the ones
  // before it in that operator make, up to max_merge groups.
  bool merge = false;
  size_t max_merge = 0;
};

struct Grouping {
  std::vector<uint32_t> group_start;   // first step of each group, then the count of steps
  std::vector<uint32_t> merged_start;  // first group of each hardware operator, then the count of groups

  size_t hardops() const { return merged_start.size() - 1; }
  // Hardware operator h runs steps [first(h), first(h + 1)).
  uint32_t first(size_t h) const { return group_start[merged_start[h]]; }
};

// Groups the steps by the rules; `reads` and `makes` hold the value ids the steps' ranges
// point into (read only when merging).
NORVIK_API Grouping Group(const std::vector<Step>& steps, const GroupRules& rules, const int64_t* reads = nullptr,
                          const int64_t* makes = nullptr);

// ---- placement -------------------------------------------------------------------------

struct Slot {
  int64_t first = 0;  // position of the producing operation
  int64_t last = 0;   // position of the last reader (>= first)
  uint64_t bytes = 0;
  int64_t key = 0;    // ties in `first` go by key (one key per slot)
  uint64_t offset = 0;
};

// Where a slot goes among the live ones (those whose last reader has not run before its
// producer).
enum class Fit {
  kLowest,    // the lowest aligned place it fits, the room above the live slots included
  kBelowTop,  // the lowest room it fits below the extent used so far, else at that extent
};

struct SlotRules {
  uint64_t align = 64;
  // A slot may take room of slots whose last reader ran before its producer; without,
  // slots follow each other.
  bool share = false;
  Fit fit = Fit::kLowest;
  const char* where = "planner";  // names the caller when the space overflows
};

// Gives every slot an offset aligned to rules.align, in order of (first, key). Returns the
// extent of the space used; norvik::Error when it passes 2**64 bytes.
NORVIK_API uint64_t PlaceSlots(std::vector<Slot>& slots, const SlotRules& rules);

// On-chip memory schemes; BEST_SCORE chooses the best of the three.
enum class OcmScheme : int32_t { NONE = 0, OPTION1 = 1, OPTION2 = 2, OPTION3 = 3, BEST_SCORE = -1 };
NORVIK_API bool IsOcmScheme(int32_t value);

struct OcmCandidate {
  int64_t v_id = 0;
  int64_t first = 0;
  int64_t last = 0;
  uint64_t bytes = 0;
  uint64_t score = 0;  // external-memory bytes saved when the value stays on chip
};

// The candidates one scheme keeps on chip (a set whose slots, placed by PlaceSlots with
// sharing and Fit::kLowest, fit `capacity`), by id, with their total score in *score.
// BEST_SCORE is not a scheme here.
NORVIK_API std::vector<int64_t> ChooseOcm(const std::vector<OcmCandidate>& candidates, uint64_t capacity,
                                          uint64_t align, OcmScheme scheme, uint64_t* score);

}  // namespace norvik::planner
