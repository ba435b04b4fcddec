#pragma once

// The records of a backend (ValueInfo, HardOpInfo, LogicSegment, PhySegment) made from a
// plan and its deployment. The KM510 and Selo backends each have record classes of their
// own with the same core members; these templates fill those members for either, and a
// backend's `extra` callbacks set the members only its records have. `segment_of` maps a
// segment to the backend's enumeration.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "norvik/accel/deploy.h"
#include "norvik/utils/check.h"
#include "norvik/accel/plan.h"
#include "norvik/gorn/prefetch.h"

namespace norvik::accel {

// Whether a map can be sized ahead (hash maps can, ordered ones cannot).
template <typename Map, typename = void>
struct HasReserve : std::false_type {};
template <typename Map>
struct HasReserve<Map, std::void_t<decltype(std::declval<Map&>().reserve(size_t{}))>> : std::true_type {};

// One ValueInfo per value of the plan into `out`, keyed by value id, with the values that
// share its address (real_to) and the value whose address it shares (fake_from); returns
// them in the order of Plan::values too.
template <typename ValueInfoT, typename Map, typename SegmentOf, typename Extra>
std::vector<ValueInfoT> FillValueInfos(const Plan& plan, SegmentOf segment_of, Extra extra, Map& out) {
  if constexpr (HasReserve<Map>::value) out.reserve(out.size() + plan.values.size());
  std::vector<ValueInfoT> in_order;
  in_order.reserve(plan.values.size());
  for (const auto& e : plan.values) {
    auto* n = new typename ValueInfoT::ContainerType();
    n->value = e.value;
    n->is_ocm = e.ocm;
    n->logic_addr = e.logic_addr;
    n->byte_size = e.bytes;
    n->segment = segment_of(e.seg);
    extra(n, e);
    in_order.emplace_back(n);
    out.emplace(e.v_id, in_order.back());
  }
  // Renamings share addresses: a few values, found without a pass over all of them.
  auto info = [&](int64_t v_id) { return in_order[static_cast<size_t>(&plan.value(v_id) - plan.values.data())].get(); };
  for (const auto& [root, fakes] : plan.real_to) {
    const ValuePlan& r = plan.value(root);
    for (int64_t f : fakes) {
      info(root)->real_to.push_back(plan.value(f).value);
      info(f)->fake_from = r.value;
    }
  }
  return in_order;
}

// One HardOpInfo per hardware operator, keyed by its id, with logical addresses; its HardOp
// node is made from the plan when first read. `in_order` gets them in the order of
// Plan::hardops too.
template <typename HardOpInfoT, typename Extra>
std::unordered_map<int64_t, HardOpInfoT> MakeHardOpInfos(const std::shared_ptr<const Plan>& shared, Extra extra,
                                                         std::vector<HardOpInfoT>& in_order) {
  const Plan& plan = *shared;
  std::unordered_map<int64_t, HardOpInfoT> out;
  out.reserve(plan.hardops.size());
  in_order.clear();
  in_order.reserve(plan.hardops.size());
  for (size_t i = 0; i < plan.hardops.size(); ++i) {
    const HardOpPlan& h = plan.hardops[i];
    auto* n = new typename HardOpInfoT::ContainerType();
    n->weights_logic_addr = plan.seg_logic[static_cast<size_t>(Seg::WEIGHT)] + h.weights_offset;
    n->weights_size = h.weights_bytes;
    n->instr_logic_addr = plan.seg_logic[static_cast<size_t>(Seg::INSTR)] + h.instr_offset;
    n->net_hardop.plan = shared;
    n->net_hardop.index = i;
    n->merge_from = h.merge_from;
    n->sync_idx = h.sync;
    extra(n, h);
    in_order.emplace_back(n);
    out.emplace(h.id, in_order.back());
  }
  return out;
}

// One LogicSegment per segment into `out`, keyed by segment: its values' records (`infos`,
// in the order of Plan::values), and for WEIGHT and INSTR those of every hardware operator.
template <typename LogicSegmentT, typename Map, typename Infos, typename HardOps, typename SegmentOf>
void FillLogicSegments(const Plan& plan, const Infos& infos, const HardOps& hardops, SegmentOf segment_of, Map& out) {
  std::array<typename LogicSegmentT::ContainerType*, kSegCount> nodes{};
  for (size_t s = 0; s < kSegCount; ++s) {
    auto seg = static_cast<Seg>(s);
    auto* n = nodes[s] = new typename LogicSegmentT::ContainerType();
    n->segment_type = segment_of(seg);
    n->logic_addr = plan.seg_logic[s];
    n->byte_size = plan.seg_bytes[s];
    if (seg == Seg::WEIGHT || seg == Seg::INSTR) n->hardop_map = hardops;
    out.emplace(n->segment_type, LogicSegmentT(n));
  }
  std::array<size_t, kSegCount> counts{};
  for (const auto& e : plan.values) ++counts[static_cast<size_t>(e.seg)];
  for (size_t s = 0; s < kSegCount; ++s) nodes[s]->info_map.reserve(counts[s]);
  for (size_t k = 0; k < plan.values.size(); ++k) {
    const ValuePlan& e = plan.values[k];
    nodes[static_cast<size_t>(e.seg)]->info_map.emplace(e.v_id, infos[k]);
  }
}

// The deployment's part of the records: each value's record (`order.values`, in the order
// of Plan::values) gets the physical address of its data, each hardware operator's
// (`order.hardops`) those of its weights and instructions, and `out` one physical segment
// per segment, keyed by the backend's segment, which shares the maps of its logical
// segment in `logic`. The records are read cold on a plan larger than the caches: each
// walk asks for the record a few positions ahead of the one it writes. The callbacks set
// what only one backend's records have: `value_extra(node, address)`,
// `hardop_extra(node, index)` and `segment_extra(node, seg)`.
template <typename PhySegmentT, typename Order, typename LogicMap, typename PhyMap, typename SegmentOf,
          typename ValueExtra, typename HardOpExtra, typename SegmentExtra>
void FillDeployRecords(const Plan& plan, const Deployment& d, const Order& order, const LogicMap& logic,
                       SegmentOf segment_of, PhyMap& out, ValueExtra value_extra, HardOpExtra hardop_extra,
                       SegmentExtra segment_extra) {
  constexpr size_t kAhead = 4;
  // The records are matched to the plan by position: lists made for another plan are refused.
  NORVIK_CHECK(order.values.size() == plan.values.size() && order.hardops.size() == plan.hardops.size(),
               "FillDeployRecords: the records were made for another plan");
  const size_t values = plan.values.size();
  for (size_t k = 0; k < values; ++k) {
    if (k + kAhead < values)
      if (const auto* ahead = order.values[k + kAhead].get()) gorn::PrefetchSpan(&ahead->phy_addr, &ahead->phy_addr + 1, true);
    auto* n = order.values[k].get();
    const Deployment::Address address = d.addressOf(plan, plan.values[k]);
    n->phy_addr = address.phys;
    value_extra(n, address);
  }
  const size_t hardops = plan.hardops.size();
  for (size_t i = 0; i < hardops; ++i) {
    if (i + kAhead < hardops)
      if (const auto* ahead = order.hardops[i + kAhead].get())
        gorn::PrefetchSpan(&ahead->weight_phy_addr, &ahead->instr_phy_addr + 1, true);
    auto* n = order.hardops[i].get();
    n->weight_phy_addr = d.weightsPhys(plan.hardops[i]);
    n->instr_phy_addr = d.instrPhys(plan.hardops[i]);
    hardop_extra(n, i);
  }
  for (size_t s = 0; s < kSegCount; ++s) {
    const auto seg = static_cast<Seg>(s);
    PhySegmentT record(new typename PhySegmentT::ContainerType());
    auto* n = record.get();
    n->segment_type = segment_of(seg);
    n->byte_size = plan.seg_bytes[s];
    n->phy_addr = d.seg_phys[s];
    n->logic = logic.at(n->segment_type);
    segment_extra(n, seg);
    out.emplace(n->segment_type, std::move(record));
  }
}

}  // namespace norvik::accel
