#pragma once

// Members that a record class has alike in the KM510 and Selo backends. Each backend keeps
// its own record class (its own type key and Python class) and takes these members from
// here; the class's visitFields lists them through visitMembers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "norvik/gorn/ops/hardop.h"

namespace norvik::accel {

struct Plan;

// The HardOp node of a hardware operator, made from the plan when first read and kept
// from then on: a plan of many operators holds no graph of HardOps that nobody reads.
struct LazyHardOp {
  std::shared_ptr<const Plan> plan;  // null once made, or for no hardware operator
  size_t index = 0;

  LazyHardOp() = default;
  LazyHardOp(const LazyHardOp& other) { *this = other; }
  LazyHardOp& operator=(const LazyHardOp& other) {
    if (this == &other) return *this;
    std::scoped_lock lock(mutex_, other.mutex_);
    plan = other.plan;
    index = other.index;
    made_ = other.made_;
    return *this;
  }
  // The node; made on the first call (in the backend library, which holds the planner).
  gorn::HardOp& get();

 private:
  gorn::HardOp made_;
  mutable std::mutex mutex_;
};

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

// The maps of a physical segment: those of the logical segment it deploys, read through
// that segment's node. Neither changes once made, so the physical segment shares them
// instead of holding copies.
template <typename LogicSegmentT>
struct PhySegmentMaps {
  using LogicNode = typename LogicSegmentT::ContainerType;
  using InfoMap = decltype(LogicNode::info_map);
  using HardOpMap = decltype(LogicNode::hardop_map);

  LogicSegmentT logic;  // undefined for a record made empty

  const InfoMap& infoMap() { return logic.defined() ? logic.get()->info_map : Empty<InfoMap>(); }
  const HardOpMap& hardopMap() { return logic.defined() ? logic.get()->hardop_map : Empty<HardOpMap>(); }

 private:
  template <typename Map>
  static const Map& Empty() {
    static const Map empty;
    return empty;
  }
};

// A plan's records in the plan's order (values as in Plan::values, hardware operators as
// in Plan::hardops), kept beside the maps keyed by id: the walks that fill in a deployment
// reach each record by position, in order.
template <typename ValueInfoT, typename HardOpInfoT>
struct RecordOrder {
  std::vector<ValueInfoT> values;
  std::vector<HardOpInfoT> hardops;

  void clear() {
    values.clear();
    hardops.clear();
  }
};

}  // namespace norvik::accel
