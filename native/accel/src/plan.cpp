#include "norvik/accel/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "norvik/accel/cost.h"
#include "norvik/accel/record_members.h"
#include "norvik/gorn/ops/io.h"
#include "placement.h"

namespace norvik::accel {

const char* SegName(Seg seg) {
  switch (seg) {
    case Seg::WEIGHT: return "WEIGHT";
    case Seg::INSTR: return "INSTR";
    case Seg::FTMP: return "FTMP";
    case Seg::INPUT: return "INPUT";
    case Seg::OUTPUT: return "OUTPUT";
  }
  return "?";
}

bool IsOcmScheme(int32_t value) { return value >= -1 && value <= 3; }

uint64_t AlignUp(uint64_t n, uint64_t align) { return align <= 1 ? n : (n + align - 1) / align * align; }

uint64_t Plan::segLogicEnd() const {
  return seg_logic[kSegCount - 1] + seg_bytes[kSegCount - 1];
}

const ValuePlan* Plan::find(int64_t v_id) const {
  auto it = std::lower_bound(values.begin(), values.end(), v_id,
                             [](const ValuePlan& e, int64_t id) { return e.v_id < id; });
  return it == values.end() || it->v_id != v_id ? nullptr : &*it;
}

ValuePlan* Plan::find(int64_t v_id) { return const_cast<ValuePlan*>(std::as_const(*this).find(v_id)); }

const std::vector<int64_t>& Plan::sharers(int64_t v_id) const {
  static const std::vector<int64_t> kNone;
  auto it = real_to.find(v_id);
  return it == real_to.end() ? kNone : it->second;
}

const ValuePlan& Plan::value(int64_t v_id) const {
  const ValuePlan* e = find(v_id);
  if (e == nullptr) throw Error(fmt::format("accel::Plan: value {} is not in the plan", v_id));
  return *e;
}

const WeightPlan* Plan::findWeight(const gorn::Value& params) const {
  const auto* n = params.get();
  if (n->v_id >= 0)
    if (const ValuePlan* e = find(n->v_id); e != nullptr && e->weight >= 0) {
      const WeightPlan& w = weights[static_cast<size_t>(e->weight)];
      if (w.params.get() == n) return &w;
    }
  if (unindexed_weights.empty()) return nullptr;
  auto it = unindexed_weights.find(n);
  return it == unindexed_weights.end() ? nullptr : &weights[it->second];
}

uint64_t ValueBytes(const gorn::Value& value) {
  if (!value.defined()) return 0;
  gorn::TensorType t = value.tensorType();
  if (!t.defined()) return 0;
  uint64_t bytes = t.bytes();
  // A bool element has no storage bits; it takes one byte.
  if (bytes == 0) bytes = t.numElements();
  return bytes;
}

std::string PlacementRefusal(const gorn::Operation& op) {
  const auto* n = op.get();
  auto check = [](const gorn::Value& v) -> std::string {
    if (!v.defined() || v.isParams()) return "";
    if (!v.tensorType().defined())
      return fmt::format("value {} has no tensor type; device memory is planned for typed values only", v.get()->v_id);
    return "";
  };
  for (const auto& v : n->inputs.vec())
    if (auto why = check(v); !why.empty()) return fmt::format("{}: {}", op.typeKey(), why);
  for (const auto& v : n->outputs.vec())
    if (auto why = check(v); !why.empty()) return fmt::format("{}: {}", op.typeKey(), why);
  return "";
}

namespace {

bool Contains(const std::vector<int64_t>& ids, int64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

bool isTransfer(const gorn::Operation& op) { return op.isInstance<gorn::Input>() || op.isInstance<gorn::Output>(); }

bool renamesMemory(const gorn::Operation& op) {
  std::string_view key = op.typeKey();
  return key == "norvik::gorn::ReshapeNode" || key == "norvik::gorn::SqueezeNode";
}

uint32_t typeCode(std::string_view key) {
  uint32_t h = 2166136261u;
  for (unsigned char c : key) h = (h ^ c) * 16777619u;
  return h & 0xffffffu;
}

uint64_t weightBytes(const gorn::Params& p) {
  gorn::DataBlock block = p.dataBlock();
  return block.empty() ? ValueBytes(p) : block.size;
}

// Values the operations [first, last) read from outside themselves, and the values they
// make that are read after them or delivered.
// A hardware operator holds a few operations (kMaxMerge groups at most): its values are
// kept in short lists searched in place, not in hash tables built per call.
void Boundary(const Plan& plan, const gorn::Operation* first, const gorn::Operation* last,
              std::vector<gorn::Value>* reads, std::vector<gorn::Value>* leaves) {
  std::vector<int64_t> made;
  std::vector<std::pair<int64_t, uint64_t>> inside_uses;  // value id, reads by these operations
  auto uses_inside = [&](int64_t id) {
    return std::find_if(inside_uses.begin(), inside_uses.end(), [id](const auto& u) { return u.first == id; });
  };
  for (const gorn::Operation* op = first; op != last; ++op) {
    for (const auto& v : op->get()->inputs.vec()) {
      if (!v.defined() || v.isParams()) continue;
      int64_t id = v.get()->v_id;
      auto u = uses_inside(id);
      if (u != inside_uses.end()) {
        ++u->second;
        continue;
      }
      inside_uses.emplace_back(id, 1);
      if (!Contains(made, id)) reads->push_back(v);
    }
    for (const auto& v : op->get()->outputs.vec())
      if (v.defined()) made.push_back(v.get()->v_id);
  }
  for (const gorn::Operation* op = first; op != last; ++op)
    for (const auto& v : op->get()->outputs.vec()) {
      if (!v.defined()) continue;
      int64_t id = v.get()->v_id;
      const ValuePlan* e = plan.find(id);
      uint64_t all = e == nullptr ? 0 : e->uses;
      auto in = uses_inside(id);
      uint64_t inside = in == inside_uses.end() ? 0 : in->second;
      bool leaves_ops = (e != nullptr && (e->seg == Seg::OUTPUT || e->shared)) || all > inside;
      if (leaves_ops) leaves->push_back(v);
    }
}

gorn::Value Mirror(const gorn::Value& v) {
  gorn::Value m(v.get()->name, v.tensorType(), v.get()->mtype);
  m.setId(v.get()->v_id);
  return m;
}

// A HardOp node over the operations [first, last) with these instruction words and
// weight blocks (indexes into Plan::weights).
gorn::HardOp BuildHardOp(const Plan& plan, const gorn::Operation* first, const gorn::Operation* last,
                         const std::vector<uint64_t>& words, const std::vector<size_t>& weights, int32_t index,
                         const std::vector<gorn::HardOp>& subs) {
  std::vector<gorn::Value> reads, leaves;
  Boundary(plan, first, last, &reads, &leaves);
  std::vector<gorn::Value> inputs, outputs;
  for (const auto& v : reads) inputs.push_back(Mirror(v));
  for (const auto& v : leaves) outputs.push_back(Mirror(v));
  gorn::DataBlock block = gorn::DataBlock::Allocate(8 * words.size());
  if (!words.empty()) std::memcpy(block.data(), words.data(), 8 * words.size());
  gorn::TensorType type(gorn::IntegerType::UInt(64), gorn::Array<int64_t>({static_cast<int64_t>(words.size())}),
                        gorn::Layout::Init());
  gorn::Params instr(block, fmt::format("hardop_{}_instr", index), type, gorn::HostMem::Init(), false);
  std::vector<gorn::Params> params;
  for (size_t w : weights) params.push_back(plan.weights[w].params);
  std::vector<int64_t> origin;
  for (const gorn::Operation* op = first; op != last; ++op) origin.push_back(op->get()->op_id);
  gorn::MapOf<gorn::String, gorn::IntImm> info;
  uint64_t weight_bytes = 0;
  for (size_t w : weights) weight_bytes += plan.weights[w].bytes;
  auto put = [&info](const char* key, int64_t value) {
    info.set(gorn::String(key), gorn::IntImm(value, gorn::HostMem::Init()));
  };
  put("index", index);
  put("instr_bytes", static_cast<int64_t>(8 * words.size()));
  put("weights_bytes", static_cast<int64_t>(weight_bytes));
  gorn::HardOp h(gorn::Array<gorn::Value>(inputs), gorn::Array<gorn::Params>({instr}), gorn::Array<gorn::Params>(params),
                 gorn::Array<int64_t>(origin), info, static_cast<int64_t>(last - first),
                 gorn::Array<gorn::HardOp>(subs));
  h.setId(first->get()->op_id);
  h.setName(fmt::format("hardop_{}", index));
  h.setOutputs(gorn::Array<gorn::Value>(outputs));
  return h;
}

bool ReadsWeight(const gorn::Operation& op, const gorn::Params& p) {
  for (const auto& v : op.get()->inputs.vec())
    if (v.same_as(p)) return true;
  const gorn::Array<gorn::Params> attrs = op.get()->paramsAttrs(true);
  for (const auto& q : attrs.vec())
    if (q.same_as(p)) return true;
  return false;
}

class Planner {
 public:
  Planner(const gorn::NetworkView& view, const Options& options) {
    plan_.view = view;
    plan_.options = options;
  }

  Plan run() {
    const auto& ops = plan_.view.get()->ops.vec();
    // Tables keyed per operation or per value: sized once instead of rehashed as they grow.
    index_.reserve(3 * ops.size());
    plan_.values.reserve(3 * ops.size());
    plan_.op_runs.reserve(ops.size());
    placed_.reserve(2 * ops.size());
    collectValues(ops);
    std::vector<std::vector<gorn::Operation>> groups = groupOps(ops);
    std::vector<std::vector<size_t>> merged = mergeGroups(groups);
    placeWeights(groups, merged);
    sortValues();
    placeFeatureMaps();
    placeTransfers();
    layoutSegments();
    buildHardOps(groups, merged);
    return std::move(plan_);
  }

 private:
  // The value's entry, made in `seg` when new. While values are collected they are
  // appended and found through `index_`; sortValues() then orders them by id.
  ValuePlan& entry(const gorn::Value& v, Seg seg) {
    int64_t id = v.get()->v_id;
    auto& values = plan_.values;
    // Ids mostly grow in execution order: the last one again is found without a look-up.
    if (!values.empty() && values.back().v_id == id) return values.back();
    auto [it, added] = index_.try_emplace(id, values.size());
    if (!added) return values[it->second];
    ValuePlan& e = values.emplace_back();
    e.value = v;
    e.v_id = id;
    e.seg = seg;
    e.bytes = ValueBytes(v);
    return e;
  }

  ValuePlan& at(int64_t id) { return plan_.values[index_.at(id)]; }

  void sortValues() {
    auto& values = plan_.values;
    auto byId = [](const ValuePlan& a, const ValuePlan& b) { return a.v_id < b.v_id; };
    if (!std::is_sorted(values.begin(), values.end(), byId)) std::sort(values.begin(), values.end(), byId);
    values.shrink_to_fit();
    index_ = {};
  }

  void collectValues(const gorn::ArrayStorage<gorn::Operation>& ops) {
    std::unordered_set<int64_t> inputs, outputs;
    const gorn::Array<gorn::Value> view_inputs = plan_.view.inputs(), view_outputs = plan_.view.outputs();
    for (const auto& v : view_inputs.vec())
      if (v.defined()) inputs.insert(v.get()->v_id);
    for (const auto& v : view_outputs.vec())
      if (v.defined()) outputs.insert(v.get()->v_id);
    for (const auto& v : view_inputs.vec())
      if (v.defined() && !v.isParams()) entry(v, Seg::INPUT);

    for (size_t k = 0; k < ops.size(); ++k) {
      const auto* n = ops[k].get();
      auto pos = static_cast<int32_t>(k);
      for (const auto& v : n->inputs.vec()) {
        if (!v.defined()) continue;
        if (v.isParams()) {
          if (v.get()->v_id >= 0) entry(v, Seg::WEIGHT);
          continue;
        }
        ValuePlan& e = entry(v, Seg::INPUT);  // made outside the view when not seen yet
        e.last = std::max(e.last, pos);
        ++e.uses;
      }
      for (const auto& v : n->outputs.vec()) {
        if (!v.defined()) continue;
        int64_t id = v.get()->v_id;
        Seg seg = inputs.count(id) ? Seg::INPUT : outputs.count(id) ? Seg::OUTPUT : Seg::FTMP;
        ValuePlan& e = entry(v, seg);
        if (seg != Seg::INPUT) e.first = pos;
        e.last = std::max(e.last, pos);
      }
      // A renaming whose input and output are feature maps of one size shares the address.
      if (renamesMemory(ops[k]) && n->outputs.size() == 1 && n->outputs[0].defined()) {
        std::vector<gorn::Value> data;
        for (const auto& v : n->inputs.vec())
          if (v.defined() && !v.isParams()) data.push_back(v);
        if (data.size() != 1) continue;
        ValuePlan& in = at(data[0].get()->v_id);
        ValuePlan& out = at(n->outputs[0].get()->v_id);
        if (in.seg != Seg::FTMP || out.seg != Seg::FTMP || in.bytes == 0 || in.bytes != out.bytes) continue;
        int64_t root = in.real ? in.v_id : in.fake_from;
        out.real = false;
        out.fake_from = root;
        at(root).shared = true;
        plan_.real_to[root].push_back(out.v_id);
        plan_.fake_ops[n] = out.v_id;
      }
    }
    // A real value lives as long as the values sharing its address.
    for (auto& e : plan_.values)
      if (!e.real) {
        ValuePlan& root = at(e.fake_from);
        root.last = std::max(root.last, e.last);
      }
    for (auto& e : plan_.values)
      if (e.first >= 0 && e.last < e.first) e.last = e.first;
  }

  bool runsOnHardware(const gorn::Operation& op) const {
    return !isTransfer(op) && plan_.fake_ops.count(op.get()) == 0;
  }

  std::vector<std::vector<gorn::Operation>> groupOps(const gorn::ArrayStorage<gorn::Operation>& ops) {
    std::vector<std::vector<gorn::Operation>> groups;
    const gorn::Object* previous = nullptr;  // the operation just before, when it was grouped
    for (const auto& op : ops) {
      if (!runsOnHardware(op)) {
        previous = nullptr;
        continue;
      }
      // An operator takes at most one activation along (a convolution and its ReLU).
      bool open = !groups.empty() && groups.back().size() == 1 && !groups.back().front().get()->isActivate();
      if (plan_.options.fuse_activations && open && previous != nullptr && fusesInto(op, previous)) {
        groups.back().push_back(op);
      } else {
        groups.push_back({op});
      }
      previous = op.get();
    }
    return groups;
  }

  // An activation reading only the single-use result of `producer`.
  bool fusesInto(const gorn::Operation& op, const gorn::Object* producer) const {
    const auto* n = op.get();
    if (!n->isActivate()) return false;
    std::vector<gorn::Value> data;
    for (const auto& v : n->inputs.vec())
      if (v.defined() && !v.isParams()) data.push_back(v);
    if (data.size() != 1) return false;
    const gorn::Value& v = data[0];
    auto found = index_.find(v.get()->v_id);
    if (found == index_.end()) return false;
    const ValuePlan& e = plan_.values[found->second];
    if (e.seg != Seg::FTMP || !e.real || e.shared) return false;
    return v.get()->producer == producer && e.uses == 1;
  }

  // Indexes of the groups each hardware operator runs: one group, or several merged.
  std::vector<std::vector<size_t>> mergeGroups(const std::vector<std::vector<gorn::Operation>>& groups) {
    std::vector<std::vector<size_t>> merged;
    // Values the current merged operator makes: a few groups' outputs, a short list.
    std::vector<int64_t> produced;
    for (size_t g = 0; g < groups.size(); ++g) {
      bool joins = false;
      if (plan_.options.merge && !merged.empty() && merged.back().size() < kMaxMerge) {
        for (const auto& op : groups[g])
          for (const auto& v : op.get()->inputs.vec())
            if (v.defined() && Contains(produced, v.get()->v_id)) joins = true;
      }
      if (!joins) {
        merged.push_back({});
        produced.clear();
      }
      merged.back().push_back(g);
      for (const auto& op : groups[g])
        for (const auto& v : op.get()->outputs.vec())
          if (v.defined()) produced.push_back(v.get()->v_id);
    }
    return merged;
  }

  void placeWeights(const std::vector<std::vector<gorn::Operation>>& groups,
                    const std::vector<std::vector<size_t>>& merged) {
    auto& placed = placed_;
    uint64_t end = 0;
    for (const auto& hw : merged) {
      HardOpPlan h;
      h.index = static_cast<int32_t>(plan_.hardops.size());
      h.weights_offset = AlignUp(end, plan_.options.align);
      for (size_t g : hw) {
        for (const auto& op : groups[g]) {
          h.ops.push_back(op);
          std::vector<gorn::Params> blocks;
          for (const auto& v : op.get()->inputs.vec())
            if (v.defined() && v.isParams()) blocks.push_back(gorn::downcastRef<gorn::Params>(v));
          const gorn::Array<gorn::Params> attrs = op.get()->paramsAttrs(true);
          for (const auto& p : attrs.vec())
            if (p.defined()) blocks.push_back(p);
          for (const auto& p : blocks) {
            auto [it, added] = placed.try_emplace(p.get(), plan_.weights.size());
            if (added) {
              WeightPlan w;
              w.params = p;
              // Blocks held in attributes get a ValueInfo too when they have an id of their own.
              int64_t id = p.get()->v_id;
              ValuePlan* e = id >= 0 ? &entry(p, Seg::WEIGHT) : nullptr;
              if (e != nullptr && e->value.same_as(p)) w.v_id = id;
              w.bytes = weightBytes(p);
              w.offset = AlignUp(end, plan_.options.align);
              end = w.offset + w.bytes;
              if (w.v_id >= 0) {
                e->offset = w.offset;
                e->bytes = w.bytes;
                e->weight = static_cast<int32_t>(plan_.weights.size());
              } else {
                plan_.unindexed_weights.emplace(p.get(), plan_.weights.size());
              }
              plan_.weights.push_back(std::move(w));
            }
            if (std::find(h.weights.begin(), h.weights.end(), it->second) == h.weights.end())
              h.weights.push_back(it->second);
          }
        }
      }
      h.weights_bytes = std::max(h.weights_offset, end) - h.weights_offset;
      h.id = h.ops.front().get()->op_id;
      h.layer_count = static_cast<int32_t>(h.ops.size());
      plan_.hardops.push_back(std::move(h));
    }
    plan_.seg_bytes[static_cast<size_t>(Seg::WEIGHT)] = end;
  }

  void placeFeatureMaps() {
    std::vector<ValuePlan*> maps;
    for (auto& e : plan_.values)
      if (e.seg == Seg::FTMP && e.real) maps.push_back(&e);
    const Options& o = plan_.options;
    plan_.ocm_chosen = o.ocm;
    if (o.ocm != OcmScheme::NONE && o.ocm_capacity > 0) chooseOcm(maps);
    std::vector<detail::Slot> slots;
    std::vector<ValuePlan*> placed;
    for (ValuePlan* e : maps)
      if (!e->ocm) {
        slots.push_back(detail::Slot{e->first, e->last, e->bytes, e->v_id, 0});
        placed.push_back(e);
      }
    plan_.seg_bytes[static_cast<size_t>(Seg::FTMP)] = detail::PlaceSlots(slots, o.align, o.recycle);
    for (size_t i = 0; i < slots.size(); ++i) placed[i]->offset = slots[i].offset;
    for (auto& e : plan_.values)
      if (!e.real) {
        const ValuePlan& root = plan_.value(e.fake_from);
        e.offset = root.offset;
        e.ocm = root.ocm;
      }
  }

  void chooseOcm(const std::vector<ValuePlan*>& maps) {
    std::vector<detail::OcmCandidate> candidates;
    for (const ValuePlan* e : maps) {
      if (e->bytes == 0) continue;
      uint64_t reads = e->uses;
      if (e->shared)
        for (int64_t f : plan_.sharers(e->v_id)) reads += plan_.value(f).uses;
      candidates.push_back(detail::OcmCandidate{e->v_id, e->first, e->last, e->bytes, e->bytes * (1 + reads)});
    }
    const Options& o = plan_.options;
    std::vector<int64_t> best;
    OcmScheme chosen = o.ocm;
    uint64_t best_score = 0;
    for (int32_t s = 1; s <= 3; ++s) {
      auto scheme = static_cast<OcmScheme>(s);
      if (o.ocm != OcmScheme::BEST_SCORE && o.ocm != scheme) continue;
      uint64_t score = 0;
      std::vector<int64_t> ids = detail::ChooseOcm(candidates, o.ocm_capacity, o.align, scheme, &score);
      plan_.ocm_scores[static_cast<size_t>(s)] = score;
      // Ties go to the lower scheme number.
      if (best.empty() && chosen == scheme) best = ids;
      if (o.ocm == OcmScheme::BEST_SCORE && (s == 1 || score > best_score)) {
        best_score = score;
        best = ids;
        chosen = scheme;
      }
    }
    if (o.ocm == OcmScheme::BEST_SCORE) plan_.ocm_chosen = chosen;
    std::vector<detail::Slot> slots;
    for (int64_t id : best) {
      ValuePlan& e = *plan_.find(id);
      e.ocm = true;
      slots.push_back(detail::Slot{e.first, e.last, e.bytes, e.v_id, 0});
    }
    plan_.ocm_bytes = detail::PlaceSlots(slots, o.align, true);
    for (const auto& s : slots) plan_.find(s.key)->offset = s.offset;
  }

  void placeTransfers() {
    for (Seg seg : {Seg::INPUT, Seg::OUTPUT}) {
      std::vector<int64_t> order;
      std::unordered_set<int64_t> seen;
      gorn::Array<gorn::Value> listed = seg == Seg::INPUT ? plan_.view.inputs() : plan_.view.outputs();
      for (const auto& v : listed.vec())
        if (v.defined() && seen.insert(v.get()->v_id).second) order.push_back(v.get()->v_id);
      for (const auto& e : plan_.values)
        if (e.seg == seg && seen.insert(e.v_id).second) order.push_back(e.v_id);
      uint64_t end = 0;
      for (int64_t id : order) {
        ValuePlan* e = plan_.find(id);
        if (e == nullptr || e->seg != seg) continue;
        e->offset = AlignUp(end, plan_.options.align);
        end = e->offset + e->bytes;
      }
      plan_.seg_bytes[static_cast<size_t>(seg)] = end;
    }
  }

  void layoutSegments() {
    // Instruction blocks are encoded against the final logical addresses, but their own
    // sizes do not depend on addresses: count them first.
    uint64_t instr_end = 0;
    for (auto& h : plan_.hardops) {
      uint64_t words = 1;
      for (const auto& op : h.ops) {
        const auto* n = op.get();
        words += 2 + static_cast<uint64_t>(n->inputs.size() + n->outputs.size() + n->paramsAttrs(true).size());
      }
      h.instr_offset = AlignUp(instr_end, plan_.options.align);
      h.instr_words = words;
      instr_end = h.instr_offset + 8 * words;
    }
    plan_.seg_bytes[static_cast<size_t>(Seg::INSTR)] = instr_end;
    uint64_t at = 0;
    for (size_t s = 0; s < kSegCount; ++s) {
      plan_.seg_logic[s] = at;
      at = AlignUp(at + plan_.seg_bytes[s], kSegAlign);
    }
    for (auto& e : plan_.values) e.logic_addr = e.ocm ? e.offset : plan_.seg_logic[static_cast<size_t>(e.seg)] + e.offset;
  }

  void buildHardOps(const std::vector<std::vector<gorn::Operation>>& groups,
                    const std::vector<std::vector<size_t>>& merged) {
    const CostModel& model = plan_.options.cost;
    int32_t layers = 0;
    for (size_t i = 0; i < plan_.hardops.size(); ++i) {
      HardOpPlan& h = plan_.hardops[i];
      if (merged[i].size() > 1)
        for (size_t g : merged[i]) h.merge_from.push_back(groups[g].front().get()->op_id);

      // Cost: the operations compute while the operator's data moves.
      std::vector<gorn::Value> reads, leaves;
      Boundary(plan_, h.ops.data(), h.ops.data() + h.ops.size(), &reads, &leaves);
      h.read_bytes = 8 * h.instr_words + movedBytes(reads);
      for (size_t w : h.weights) h.read_bytes += plan_.weights[w].bytes;
      h.written_bytes = movedBytes(leaves);
      uint64_t moved = h.read_bytes + h.written_bytes;
      uint64_t compute = 0;
      for (const auto& op : h.ops) {
        uint64_t c = ComputeCycles(WorkOf(op), model);
        plan_.op_runs[op.get()].cycles = c;
        compute += c;
      }
      h.cycles = model.launch_cycles + std::max(compute, MemoryCycles(moved, model));
      OpRun& last = plan_.op_runs[h.ops.back().get()];
      last.cycles += h.cycles - compute;
      last.ends = static_cast<int64_t>(i);
      layers += 1;
      h.sync = {h.index, layers};
    }
  }

  uint64_t movedBytes(const std::vector<gorn::Value>& values) const {
    uint64_t bytes = 0;
    for (const auto& v : values) {
      const ValuePlan* e = plan_.find(v.get()->v_id);
      if (e != nullptr && !e->ocm) bytes += e->bytes;
    }
    return bytes;
  }

  Plan plan_;
  std::unordered_map<int64_t, size_t> index_;  // value id -> entry, while values are collected
  std::unordered_map<const gorn::Object*, size_t> placed_;  // parameter block node -> weights index
};

}  // namespace

uint64_t LogicalOperand(const Operand& operand, const void* context) {
  const auto* plan = static_cast<const Plan*>(context);
  if (operand.weight != nullptr) return (kEtmTag << 56) | ((plan->seg_logic[0] + operand.weight->offset) & kAddrMask);
  if (operand.value == nullptr) return 0;
  return ((operand.value->ocm ? kOcmTag : kEtmTag) << 56) | (operand.value->logic_addr & kAddrMask);
}

std::vector<uint64_t> LogicalInstructions(const Plan& plan, const HardOpPlan& hardop) {
  return EncodeInstructions(plan, hardop, &LogicalOperand, &plan);
}

std::vector<uint64_t> EncodeInstructions(const Plan& plan, const HardOpPlan& hardop, AddressFn address,
                                         const void* context) {
  auto operand = [&](const gorn::Value& v) -> uint64_t {
    if (!v.defined()) return 0;
    Operand o;
    if (v.isParams()) {
      o.weight = plan.findWeight(v);
      if (o.weight == nullptr) return 0;
    } else {
      o.value = plan.find(v.get()->v_id);
      if (o.value == nullptr) return 0;
    }
    return address(o, context);
  };
  std::vector<uint64_t> words;
  size_t count = 1;
  for (const auto& op : hardop.ops) count += 2 + op.get()->inputs.size() + op.get()->outputs.size();
  words.reserve(std::max<size_t>(count, hardop.instr_words));
  for (const auto& op : hardop.ops) {
    const auto* n = op.get();
    gorn::Array<gorn::Params> attrs = n->paramsAttrs(true);
    words.push_back((kOpWord << 56) | (uint64_t{typeCode(op.typeKey())} << 24) |
                    (static_cast<uint64_t>(n->inputs.size() & 0xff) << 16) |
                    (static_cast<uint64_t>(attrs.size() & 0xff) << 8) | static_cast<uint64_t>(n->outputs.size() & 0xff));
    words.push_back(static_cast<uint64_t>(n->op_id));
    for (const auto& v : n->inputs.vec()) words.push_back(operand(v));
    for (const auto& p : attrs.vec()) words.push_back(operand(p));
    for (const auto& v : n->outputs.vec()) words.push_back(operand(v));
  }
  words.push_back((kEndWord << 56) | static_cast<uint64_t>(hardop.layer_count));
  return words;
}

std::vector<const ValuePlan*> RealOrder(const Plan& plan) {
  std::vector<const ValuePlan*> out;
  for (const auto& e : plan.values)
    if (e.real && e.seg != Seg::WEIGHT) out.push_back(&e);
  for (const auto& w : plan.weights)
    if (w.v_id >= 0) out.push_back(plan.find(w.v_id));
  return out;
}

std::vector<std::pair<int32_t, std::pair<int32_t, int32_t>>> SyncOfOps(const Plan& plan) {
  std::vector<std::pair<int32_t, std::pair<int32_t, int32_t>>> out;
  for (const auto& h : plan.hardops)
    for (const auto& op : h.ops) out.emplace_back(static_cast<int32_t>(op.get()->op_id), h.sync);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

gorn::HardOp MakeHardOp(const Plan& plan, size_t index) {
  const HardOpPlan& h = plan.hardops.at(index);
  const gorn::Operation* ops = h.ops.data();
  std::vector<gorn::HardOp> subs;
  // A merged operator's groups start at the operations whose ids merge_from lists.
  size_t begin = 0;
  for (size_t k = 0; k < h.merge_from.size(); ++k) {
    size_t end = begin + 1;
    if (k + 1 == h.merge_from.size()) end = h.ops.size();
    while (end < h.ops.size() && ops[end].get()->op_id != h.merge_from[k + 1]) ++end;
    HardOpPlan base;
    base.ops.assign(ops + begin, ops + end);
    base.layer_count = static_cast<int32_t>(base.ops.size());
    std::vector<size_t> weights;
    for (size_t w : h.weights)
      for (const auto& op : base.ops)
        if (ReadsWeight(op, plan.weights[w].params) && std::find(weights.begin(), weights.end(), w) == weights.end())
          weights.push_back(w);
    subs.push_back(BuildHardOp(plan, ops + begin, ops + end, LogicalInstructions(plan, base),
                               weights, h.index, {}));
    begin = end;
  }
  return BuildHardOp(plan, ops, ops + h.ops.size(), LogicalInstructions(plan, h), h.weights, h.index, subs);
}

gorn::HardOp& LazyHardOp::get() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!made_.defined() && plan) {
    made_ = MakeHardOp(*plan, index);
    plan.reset();
  }
  return made_;
}

Plan BuildPlan(const gorn::NetworkView& view, const Options& options) {
  view.node("accel::BuildPlan");
  return Planner(view, options).run();
}

}  // namespace norvik::accel
