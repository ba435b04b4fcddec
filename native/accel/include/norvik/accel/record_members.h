#pragma once

// Members that a record class has alike in the KM510 and Selo backends. Each backend keeps
// its own record class (its own type key and Python class) and takes these members from
// here; the class's visitFields lists them through visitMembers.

#include <cstdint>
#include <unordered_map>

namespace norvik::accel {

// A logical segment: the records of its values and hardware operators by id, its logical
// byte address and size, and which segment it is.
template <typename SegmentT, typename ValueInfoT, typename HardOpInfoT>
struct LogicSegmentMembers {
  std::unordered_map<int64_t, ValueInfoT> info_map;
  std::unordered_map<int64_t, HardOpInfoT> hardop_map;
  uint64_t logic_addr = 0;
  uint64_t byte_size = 0;
  SegmentT segment_type = SegmentT::WEIGHT;

  // The node fields (the maps are not among them).
  template <typename F>
  void visitMembers(F& f) {
    f("logic_addr", logic_addr);
    f("byte_size", byte_size);
    f("segment_type", segment_type);
  }
};

}  // namespace norvik::accel
