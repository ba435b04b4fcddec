#pragma once

// Address assignment inside one memory space: slots with lifetimes, first fit.

#include <cstdint>
#include <vector>

#include "norvik/accel/plan.h"

namespace norvik::accel::detail {

struct Slot {
  int64_t first = 0;  // position of the producing operation
  int64_t last = 0;   // position of the last reader (>= first)
  uint64_t bytes = 0;
  int64_t key = 0;    // ties in `first` go by key
  uint64_t offset = 0;
};

// Gives every slot an offset aligned to `align`, in order of (first, key), at the lowest
// free place. With `share`, a slot may take room of slots whose last reader ran before
// its producer; without, slots follow each other. Returns the extent of the space used.
uint64_t PlaceSlots(std::vector<Slot>& slots, uint64_t align, bool share);

struct OcmCandidate {
  int64_t v_id = 0;
  int64_t first = 0;
  int64_t last = 0;
  uint64_t bytes = 0;
  uint64_t score = 0;  // external-memory bytes saved when the value stays on chip
};

// The candidates one scheme keeps on chip (a set whose slots fit `capacity`), with their
// total score in *score. BEST_SCORE is not a scheme here.
std::vector<int64_t> ChooseOcm(const std::vector<OcmCandidate>& candidates, uint64_t capacity, uint64_t align,
                               OcmScheme scheme, uint64_t* score);

}  // namespace norvik::accel::detail
