#include "norvik/accel/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "norvik/accel/cost.h"
#include "norvik/accel/record_members.h"
#include "norvik/gorn/op_facts.h"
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
  if (values.empty() || v_id < values.front().v_id || v_id > values.back().v_id) return nullptr;
  // Ids rise by at least one per entry: the entry of v_id lies no further from either end
  // of the table than its id does, which leaves a few entries to search when ids are
  // nearly dense (a single look for dense ids).
  const auto size = static_cast<int64_t>(values.size());
  const int64_t low = std::max<int64_t>(0, size - 1 - (values.back().v_id - v_id));
  const int64_t high = std::min<int64_t>(size - 1, v_id - values.front().v_id);
  if (low > high) return nullptr;
  auto it = std::lower_bound(values.begin() + low, values.begin() + high + 1, v_id,
                             [](const ValuePlan& e, int64_t id) { return e.v_id < id; });
  return it == values.begin() + high + 1 || it->v_id != v_id ? nullptr : &*it;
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
  return unindexedWeight(n);
}

const WeightPlan* Plan::unindexedWeight(const gorn::Object* params) const {
  if (unindexed_weights.empty()) return nullptr;
  auto it = unindexed_weights.find(params);
  return it == unindexed_weights.end() ? nullptr : &weights[it->second];
}

uint64_t ValueBytes(const gorn::Value& value) {
  const gorn::TensorTypeNode* t = TypeNodeOf(value);
  if (t == nullptr) return 0;
  uint64_t bits = t->bits();
  uint64_t bytes = bits / 8 + (bits % 8 != 0);
  // A bool element has no storage bits; it takes one byte.
  if (bytes == 0) bytes = t->numElements();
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

// An operation whose output keeps its input's bytes in order (its node's facts say so).
bool renamesMemory(const gorn::Operation& op) { return gorn::OpFactsOf(op.typeKey()).same_bytes; }

uint32_t typeCode(std::string_view key) {
  uint32_t h = 2166136261u;
  for (unsigned char c : key) h = (h ^ c) * 16777619u;
  return h & 0xffffffu;
}

uint64_t weightBytes(const gorn::Params& p) {
  gorn::DataBlock block = p.dataBlock();
  return block.empty() ? ValueBytes(p) : block.size;
}

// Scratch of BoundaryIds(), kept by callers that ask many times.
struct BoundaryScratch {
  std::vector<int64_t> made;
  std::vector<std::pair<int64_t, uint64_t>> inside_uses;  // value id, reads by these operations
};

// The boundary of the operations at positions [begin, end): onRead(item, id) for each
// value they read from outside themselves (once), onLeave(item, id, entry) for each value
// they make that is read after them or delivered. inputsOf(pos, f) and outputsOf(pos, f)
// call f(item, id) for an operation's defined non-parameter inputs and defined outputs;
// find(id) gives a value's entry or null.
// A hardware operator holds a few operations (kMaxMerge groups at most): its values are
// kept in short lists searched in place, not in hash tables built per call.
template <typename Pos, typename InputsOf, typename OutputsOf, typename Find, typename OnRead, typename OnLeave>
void BoundaryIds(Pos begin, Pos end, InputsOf&& inputsOf, OutputsOf&& outputsOf, Find&& find, OnRead&& onRead,
                 OnLeave&& onLeave, BoundaryScratch& s) {
  s.made.clear();
  s.inside_uses.clear();
  auto uses_inside = [&](int64_t id) {
    return std::find_if(s.inside_uses.begin(), s.inside_uses.end(), [id](const auto& u) { return u.first == id; });
  };
  for (Pos pos = begin; pos != end; ++pos) {
    inputsOf(pos, [&](const auto& item, int64_t id) {
      auto u = uses_inside(id);
      if (u != s.inside_uses.end()) {
        ++u->second;
        return;
      }
      s.inside_uses.emplace_back(id, 1);
      if (!Contains(s.made, id)) onRead(item, id);
    });
    outputsOf(pos, [&](const auto&, int64_t id) { s.made.push_back(id); });
  }
  for (Pos pos = begin; pos != end; ++pos)
    outputsOf(pos, [&](const auto& item, int64_t id) {
      const ValuePlan* e = find(id);
      uint64_t all = e == nullptr ? 0 : e->uses;
      auto in = uses_inside(id);
      uint64_t inside = in == s.inside_uses.end() ? 0 : in->second;
      if ((e != nullptr && (e->seg == Seg::OUTPUT || e->shared)) || all > inside) onLeave(item, id, e);
    });
}

// Values the operations [first, last) read from outside themselves, and the values they
// make that are read after them or delivered.
void Boundary(const Plan& plan, const gorn::Operation* first, const gorn::Operation* last,
              std::vector<gorn::Value>* reads, std::vector<gorn::Value>* leaves) {
  BoundaryScratch scratch;
  BoundaryIds(
      first, last,
      [](const gorn::Operation* op, auto&& f) {
        for (const auto& v : op->get()->inputs.vec())
          if (v.defined() && !v.isParams()) f(v, v.get()->v_id);
      },
      [](const gorn::Operation* op, auto&& f) {
        for (const auto& v : op->get()->outputs.vec())
          if (v.defined()) f(v, v.get()->v_id);
      },
      [&plan](int64_t id) { return plan.find(id); }, [reads](const gorn::Value& v, int64_t) { reads->push_back(v); },
      [leaves](const gorn::Value& v, int64_t, const ValuePlan*) { leaves->push_back(v); }, scratch);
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

// Value entries by id: a table indexed by id for the ids of a network (they count up from
// 0 with few gaps), a hash table for ids beyond it.
class IdIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  explicit IdIndex(size_t expected) : limit_(8 * expected + 1024) {}

  // The entry of `id`, or kNone.
  uint32_t find(int64_t id) const {
    if (id >= 0 && static_cast<uint64_t>(id) < limit_)
      return static_cast<uint64_t>(id) < dense_.size() ? dense_[static_cast<size_t>(id)] : kNone;
    auto it = sparse_.find(id);
    return it == sparse_.end() ? kNone : it->second;
  }

  // The entry of `id`, made `next` when it has none; whether it was made.
  std::pair<uint32_t, bool> tryEmplace(int64_t id, uint32_t next) {
    if (id >= 0 && static_cast<uint64_t>(id) < limit_) {
      auto k = static_cast<size_t>(id);
      if (k >= dense_.size()) dense_.resize(std::min<size_t>(limit_, std::max(k + 1, 2 * dense_.size())), kNone);
      uint32_t& slot = dense_[k];
      if (slot != kNone) return {slot, false};
      slot = next;
      return {next, true};
    }
    auto [it, added] = sparse_.try_emplace(id, next);
    return {it->second, added};
  }

  // Entries in order of id, when no id lies outside the table: the permutation that sorts
  // them; empty otherwise.
  std::vector<uint32_t> order() const {
    std::vector<uint32_t> out;
    if (!sparse_.empty()) return out;
    for (uint32_t e : dense_)
      if (e != kNone) out.push_back(e);
    return out;
  }

  // Moves every entry to where `moved` (old entry -> new entry) puts it.
  void renumber(const std::vector<uint32_t>& moved) {
    for (uint32_t& e : dense_)
      if (e != kNone) e = moved[e];
    for (auto& [id, e] : sparse_) e = moved[e];
  }

 private:
  size_t limit_;
  std::vector<uint32_t> dense_;
  std::unordered_map<int64_t, uint32_t> sparse_;
};

class Planner {
 public:
  Planner(const gorn::NetworkView& view, const Options& options) : index_(3 * view.get()->ops.size()) {
    plan_.view = view;
    plan_.options = options;
  }

  Plan run() {
    const auto& ops = plan_.view.get()->ops.vec();
    // Tables keyed per operation or per value: sized once instead of grown.
    plan_.values.reserve(3 * ops.size());
    records_.reserve(ops.size() + 1);
    inputs_.reserve(3 * ops.size());
    outputs_.reserve(ops.size());
    blocks_.reserve(2 * ops.size());
    hardware_.reserve(ops.size());
    collectValues(ops);
    groupOps();
    mergeGroups();
    placeWeights();
    sortValues();
    placeValues();
    layoutSegments();
    buildHardOps();
    return std::move(plan_);
  }

 private:
  // What the planner keeps of one operation, read from its nodes in one pass: the later
  // steps walk these records instead of the network's nodes.
  struct OpRecord {
    gorn::Operation op;  // a hardware operation, handed on to its HardOpPlan
    int64_t op_id = -1;
    uint32_t inputs = 0;  // its defined inputs: from here in inputs_ to the next record's
    uint32_t outputs = 0;  // its defined outputs, in outputs_
    uint32_t blocks = 0;   // the parameter blocks it reads, in blocks_
    uint64_t words = 0;    // instruction words
    uint64_t cycles = 0;   // compute cycles
    bool hardware = false;
    bool activation = false;
    // An activation whose single data input the operation just before made.
    bool fed_by_previous = false;
    uint32_t fed_value = 0;  // that input's entry
  };
  struct InputRef {
    int64_t id;
    bool params;
  };
  struct Block {
    gorn::Params params;  // moved into Plan::weights when placed
    int64_t id;
    uint64_t bytes;
  };

  // The value's entry, made in `seg` when new. While values are collected they are
  // appended; sortValues() then orders them by id.
  ValuePlan& entry(const gorn::Value& v, Seg seg) { return plan_.values[entryIndex(v, v.get()->v_id, seg)]; }

  uint32_t entryIndex(const gorn::Value& v, int64_t id, Seg seg) {
    auto& values = plan_.values;
    // Ids mostly grow in execution order: the last one again is found without a look-up.
    if (!values.empty() && values.back().v_id == id) return static_cast<uint32_t>(values.size() - 1);
    auto [k, added] = index_.tryEmplace(id, static_cast<uint32_t>(values.size()));
    if (!added) return k;
    ValuePlan& e = values.emplace_back();
    e.value = v;
    e.v_id = id;
    e.seg = seg;
    e.bytes = ValueBytes(v);
    return k;
  }

  ValuePlan& at(int64_t id) { return plan_.values[index_.find(id)]; }
  const ValuePlan* find(int64_t id) const {
    uint32_t k = index_.find(id);
    return k == IdIndex::kNone ? nullptr : &plan_.values[k];
  }

  void sortValues() {
    auto& values = plan_.values;
    // Ids mostly grow in execution order: a list already in order stays, and so does its index.
    if (std::is_sorted(values.begin(), values.end(),
                       [](const ValuePlan& a, const ValuePlan& b) { return a.v_id < b.v_id; }))
      return;
    std::vector<uint32_t> order = index_.order();
    if (order.size() != values.size()) {  // ids outside the table: sorted by comparison
      order.resize(values.size());
      for (uint32_t k = 0; k < order.size(); ++k) order[k] = k;
      std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return values[a].v_id < values[b].v_id; });
    }
    std::vector<ValuePlan> sorted;
    sorted.reserve(values.size());
    std::vector<uint32_t> moved(values.size());
    for (uint32_t k : order) {
      moved[k] = static_cast<uint32_t>(sorted.size());
      sorted.push_back(std::move(values[k]));
    }
    values = std::move(sorted);
    index_.renumber(moved);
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

    const CostModel& model = plan_.options.cost;
    for (size_t k = 0; k < ops.size(); ++k) {
      const auto* n = ops[k].get();
      auto pos = static_cast<int32_t>(k);
      OpRecord& r = records_.emplace_back();
      r.inputs = static_cast<uint32_t>(inputs_.size());
      r.outputs = static_cast<uint32_t>(outputs_.size());
      r.blocks = static_cast<uint32_t>(blocks_.size());
      uint32_t data_count = 0, data_entry = 0;
      const gorn::Value* data = nullptr;
      for (const auto& v : n->inputs.vec()) {
        if (!v.defined()) continue;
        if (v.isParams()) {
          if (v.get()->v_id >= 0) entry(v, Seg::WEIGHT);
          inputs_.push_back({v.get()->v_id, true});
          continue;
        }
        inputs_.push_back({v.get()->v_id, false});
        data_entry = entryIndex(v, v.get()->v_id, Seg::INPUT);  // made outside the view when not seen yet
        ValuePlan& e = plan_.values[data_entry];
        e.last = std::max(e.last, pos);
        ++e.uses;
        data = &v;
        ++data_count;
      }
      for (const auto& v : n->outputs.vec()) {
        if (!v.defined()) continue;
        int64_t id = v.get()->v_id;
        outputs_.push_back(id);
        Seg seg = inputs.count(id) ? Seg::INPUT : outputs.count(id) ? Seg::OUTPUT : Seg::FTMP;
        ValuePlan& e = entry(v, seg);
        if (seg != Seg::INPUT) e.first = pos;
        e.last = std::max(e.last, pos);
      }
      r.hardware = !isTransfer(ops[k]) && !renames(ops[k], data_count == 1 ? data : nullptr);
      if (!r.hardware) continue;
      for (const auto& v : n->inputs.vec())
        if (v.defined() && v.isParams()) {
          auto p = gorn::downcastRef<gorn::Params>(v);
          blocks_.push_back({p, p.get()->v_id, weightBytes(p)});
        }
      const gorn::Array<gorn::Params> attrs = n->paramsAttrs(true);
      for (const auto& p : attrs.vec())
        if (p.defined()) blocks_.push_back({p, p.get()->v_id, weightBytes(p)});
      r.words = 2 + static_cast<uint64_t>(n->inputs.size() + n->outputs.size() + attrs.size());
      r.cycles = ComputeCycles(WorkOf(ops[k]), model);
      r.op = ops[k];
      r.op_id = n->op_id;
      r.activation = n->isActivate();
      r.fed_by_previous = data_count == 1 && k > 0 && r.activation && data->get()->producer == ops[k - 1].get();
      r.fed_value = data_entry;
    }
    OpRecord& end = records_.emplace_back();
    end.inputs = static_cast<uint32_t>(inputs_.size());
    end.outputs = static_cast<uint32_t>(outputs_.size());
    end.blocks = static_cast<uint32_t>(blocks_.size());
    // A real value lives as long as the values sharing its address.
    for (const auto& [root, fakes] : plan_.real_to)
      for (int64_t f : fakes) at(root).last = std::max(at(root).last, at(f).last);
  }

  // Whether `op` is a renaming whose output shares the address of its single data input
  // `data` (a feature map of the same size); records the sharing when it is.
  bool renames(const gorn::Operation& op, const gorn::Value* data) {
    const auto* n = op.get();
    if (data == nullptr || !renamesMemory(op) || n->outputs.size() != 1 || !n->outputs[0].defined()) return false;
    ValuePlan& in = at(data->get()->v_id);
    ValuePlan& out = at(n->outputs[0].get()->v_id);
    if (in.seg != Seg::FTMP || out.seg != Seg::FTMP || in.bytes == 0 || in.bytes != out.bytes) return false;
    int64_t root = in.real ? in.v_id : in.fake_from;
    out.real = false;
    out.fake_from = root;
    at(root).shared = true;
    plan_.real_to[root].push_back(out.v_id);
    plan_.fake_ops[n] = out.v_id;
    return true;
  }

  // Hardware operations are grouped in order: each group is a range of positions, and
  // hardware_ lists the positions of all of them.
  void groupOps() {
    for (size_t k = 0; k + 1 < records_.size(); ++k) {
      const OpRecord& r = records_[k];
      if (!r.hardware) continue;
      // An operator takes at most one activation along (a convolution and its ReLU).
      bool open = !group_start_.empty() && hardware_.size() - group_start_.back() == 1 &&
                  !records_[hardware_.back()].activation;
      if (!(plan_.options.fuse_activations && open && records_[k - 1].hardware && fuses(r)))
        group_start_.push_back(static_cast<uint32_t>(hardware_.size()));
      hardware_.push_back(static_cast<uint32_t>(k));
    }
    group_start_.push_back(static_cast<uint32_t>(hardware_.size()));
  }

  // An activation reading only the single-use result of the operation just before.
  bool fuses(const OpRecord& r) const {
    if (!r.fed_by_previous) return false;
    const ValuePlan& e = plan_.values[r.fed_value];
    return e.seg == Seg::FTMP && e.real && !e.shared && e.uses == 1;
  }

  // Groups each hardware operator runs: one, or several merged (merged_start_ indexes
  // group_start_).
  void mergeGroups() {
    // Values the current merged operator makes: a few groups' outputs, a short list.
    std::vector<int64_t> produced;
    size_t groups = group_start_.size() - 1;
    for (size_t g = 0; g < groups; ++g) {
      bool joins = false;
      if (plan_.options.merge && !merged_start_.empty() && g - merged_start_.back() < kMaxMerge)
        forGroupOps(g, [&](const OpRecord& r, const OpRecord& next) {
          for (uint32_t i = r.inputs; i < next.inputs; ++i)
            if (Contains(produced, inputs_[i].id)) joins = true;
        });
      if (!joins) {
        merged_start_.push_back(static_cast<uint32_t>(g));
        produced.clear();
      }
      forGroupOps(g, [&](const OpRecord& r, const OpRecord& next) {
        produced.insert(produced.end(), outputs_.begin() + r.outputs, outputs_.begin() + next.outputs);
      });
    }
    merged_start_.push_back(static_cast<uint32_t>(groups));
  }

  template <typename F>
  void forGroupOps(size_t g, F&& f) const {
    for (uint32_t i = group_start_[g]; i < group_start_[g + 1]; ++i) f(records_[hardware_[i]], records_[hardware_[i] + 1]);
  }

  // Hardware operator h runs hardware_[first(h)] .. hardware_[first(h + 1) - 1].
  uint32_t first(size_t h) const { return group_start_[merged_start_[h]]; }

  void placeWeights() {
    uint64_t end = 0;
    size_t count = merged_start_.size() - 1;
    plan_.hardops.reserve(count);
    plan_.weights.reserve(blocks_.size());  // blocks read by several operations are few
    for (size_t i = 0; i < count; ++i) {
      HardOpPlan& h = plan_.hardops.emplace_back();
      h.index = static_cast<int32_t>(i);
      h.weights_offset = AlignUp(end, plan_.options.align);
      h.ops.reserve(first(i + 1) - first(i));
      for (uint32_t j = first(i); j < first(i + 1); ++j) {
        uint32_t k = hardware_[j];
        h.ops.push_back(std::move(records_[k].op));
        for (uint32_t b = records_[k].blocks; b < records_[k + 1].blocks; ++b) {
          size_t w = placeBlock(blocks_[b], &end);
          if (std::find(h.weights.begin(), h.weights.end(), w) == h.weights.end()) h.weights.push_back(w);
        }
      }
      h.weights_bytes = std::max(h.weights_offset, end) - h.weights_offset;
      h.id = records_[hardware_[first(i)]].op_id;
      h.layer_count = static_cast<int32_t>(h.ops.size());
    }
    plan_.seg_bytes[static_cast<size_t>(Seg::WEIGHT)] = end;
  }

  // The index in Plan::weights of a parameter block, placed after `*end` when new.
  size_t placeBlock(Block& block, uint64_t* end) {
    const gorn::Params& p = block.params;
    // Blocks get a ValueInfo too when they have an id of their own; the others are found
    // by their node.
    int64_t id = block.id;
    ValuePlan* e = id >= 0 ? &plan_.values[entryIndex(p, id, Seg::WEIGHT)] : nullptr;
    bool own = e != nullptr && e->value.same_as(p);
    if (own && e->weight >= 0) return static_cast<size_t>(e->weight);
    if (!own && !plan_.unindexed_weights.empty()) {
      auto it = plan_.unindexed_weights.find(p.get());
      if (it != plan_.unindexed_weights.end()) return it->second;
    }
    size_t index = plan_.weights.size();
    if (!own) plan_.unindexed_weights.emplace(p.get(), index);
    WeightPlan& w = plan_.weights.emplace_back();
    w.params = std::move(block.params);
    w.bytes = block.bytes;
    w.offset = AlignUp(*end, plan_.options.align);
    *end = w.offset + w.bytes;
    if (own) {
      w.v_id = id;
      e->offset = w.offset;
      e->bytes = w.bytes;
      e->weight = static_cast<int32_t>(index);
    }
    return index;
  }

  // Feature maps in FTMP or on chip, then the transfers: the values are read in one pass.
  void placeValues() {
    std::vector<ValuePlan*> maps;
    std::array<std::vector<int64_t>, 2> transfers;  // INPUT and OUTPUT values, by id
    for (auto& e : plan_.values) {
      if (e.seg == Seg::FTMP && e.real) maps.push_back(&e);
      if (e.seg == Seg::INPUT || e.seg == Seg::OUTPUT) transfers[e.seg == Seg::OUTPUT].push_back(e.v_id);
    }
    placeFeatureMaps(maps);
    placeTransfers(Seg::INPUT, transfers[0]);
    placeTransfers(Seg::OUTPUT, transfers[1]);
  }

  void placeFeatureMaps(const std::vector<ValuePlan*>& maps) {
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
    for (const auto& [root, fakes] : plan_.real_to)
      for (int64_t f : fakes) {
        at(f).offset = at(root).offset;
        at(f).ocm = at(root).ocm;
      }
  }

  void chooseOcm(const std::vector<ValuePlan*>& maps) {
    std::vector<detail::OcmCandidate> candidates;
    for (const ValuePlan* e : maps) {
      if (e->bytes == 0) continue;
      uint64_t reads = e->uses;
      if (e->shared)
        for (int64_t f : plan_.sharers(e->v_id)) reads += at(f).uses;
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
        best = std::move(ids);
        chosen = scheme;
      }
    }
    if (o.ocm == OcmScheme::BEST_SCORE) plan_.ocm_chosen = chosen;
    std::vector<detail::Slot> slots;
    for (int64_t id : best) {
      ValuePlan& e = at(id);
      e.ocm = true;
      slots.push_back(detail::Slot{e.first, e.last, e.bytes, e.v_id, 0});
    }
    plan_.ocm_bytes = detail::PlaceSlots(slots, o.align, true);
    for (const auto& s : slots) at(s.key).offset = s.offset;
  }

  // The values of `seg` (INPUT or OUTPUT; `ids` lists them by id) one after the other: those
  // the view lists first, in its order.
  void placeTransfers(Seg seg, const std::vector<int64_t>& ids) {
    std::vector<int64_t> order;
    std::unordered_set<int64_t> seen;
    gorn::Array<gorn::Value> listed = seg == Seg::INPUT ? plan_.view.inputs() : plan_.view.outputs();
    for (const auto& v : listed.vec())
      if (v.defined() && seen.insert(v.get()->v_id).second) order.push_back(v.get()->v_id);
    for (int64_t id : ids)
      if (seen.insert(id).second) order.push_back(id);
    uint64_t end = 0;
    for (int64_t id : order) {
      ValuePlan* e = plan_.find(id);
      if (e == nullptr || e->seg != seg) continue;
      e->offset = AlignUp(end, plan_.options.align);
      end = e->offset + e->bytes;
    }
    plan_.seg_bytes[static_cast<size_t>(seg)] = end;
  }

  void layoutSegments() {
    // Instruction blocks are encoded against the final logical addresses, but their own
    // sizes do not depend on addresses: count them first.
    uint64_t instr_end = 0;
    for (size_t i = 0; i < plan_.hardops.size(); ++i) {
      HardOpPlan& h = plan_.hardops[i];
      uint64_t words = 1;
      for (uint32_t j = first(i); j < first(i + 1); ++j) words += records_[hardware_[j]].words;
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

  void buildHardOps() {
    const CostModel& model = plan_.options.cost;
    plan_.op_runs.reserve(hardware_.size());
    int32_t layers = 0;
    for (size_t i = 0; i < plan_.hardops.size(); ++i) {
      HardOpPlan& h = plan_.hardops[i];
      if (merged_start_[i + 1] - merged_start_[i] > 1)
        for (uint32_t g = merged_start_[i]; g < merged_start_[i + 1]; ++g)
          h.merge_from.push_back(records_[hardware_[group_start_[g]]].op_id);

      // Cost: the operations compute while the operator's data moves.
      uint64_t read = 0, written = 0;
      boundaryBytes(first(i), first(i + 1), &read, &written);
      h.read_bytes = 8 * h.instr_words + read;
      for (size_t w : h.weights) h.read_bytes += plan_.weights[w].bytes;
      h.written_bytes = written;
      uint64_t moved = h.read_bytes + h.written_bytes;
      uint64_t compute = 0;
      OpRun* last = nullptr;
      for (size_t j = 0; j < h.ops.size(); ++j) {
        uint64_t c = records_[hardware_[first(i) + j]].cycles;
        last = &plan_.op_runs[h.ops[j].get()];
        last->cycles = c;
        compute += c;
      }
      h.cycles = model.launch_cycles + std::max(compute, MemoryCycles(moved, model));
      last->cycles += h.cycles - compute;
      last->ends = static_cast<int64_t>(i);
      layers += 1;
      h.sync = {h.index, layers};
    }
  }

  // Bytes that the hardware operations hardware_[begin, end) move through external
  // memory: the values they read from outside themselves, and those they make that are
  // read after them or delivered (values on chip move none).
  void boundaryBytes(uint32_t begin, uint32_t end, uint64_t* read, uint64_t* written) {
    auto moved = [](const ValuePlan* e) { return e != nullptr && !e->ocm ? e->bytes : 0; };
    BoundaryIds(
        begin, end,
        [this](uint32_t j, auto&& f) {
          const OpRecord &r = records_[hardware_[j]], &next = records_[hardware_[j] + 1];
          for (uint32_t i = r.inputs; i < next.inputs; ++i)
            if (!inputs_[i].params) f(i, inputs_[i].id);
        },
        [this](uint32_t j, auto&& f) {
          const OpRecord &r = records_[hardware_[j]], &next = records_[hardware_[j] + 1];
          for (uint32_t o = r.outputs; o < next.outputs; ++o) f(o, outputs_[o]);
        },
        [this](int64_t id) { return find(id); }, [&](uint32_t, int64_t id) { *read += moved(find(id)); },
        [&](uint32_t, int64_t, const ValuePlan* e) { *written += moved(e); }, boundary_);
  }

  Plan plan_;
  IdIndex index_;                   // value id -> entry in plan_.values
  std::vector<OpRecord> records_;   // per operation of the view, and one past the last
  std::vector<InputRef> inputs_;    // the operations' defined inputs, in order
  std::vector<int64_t> outputs_;    // the operations' defined outputs' ids, in order
  std::vector<Block> blocks_;       // the parameter blocks hardware operations read, in order
  std::vector<uint32_t> hardware_;  // positions of the operations that run on the hardware
  std::vector<uint32_t> group_start_;   // first of each group in hardware_, and its end
  std::vector<uint32_t> merged_start_;  // first group of each hardware operator, and the end
  BoundaryScratch boundary_;            // boundaryBytes() scratch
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

namespace {

// The operand word of a value an operation reads or makes; 0 when the plan does not place it.
uint64_t operandWord(const Plan& plan, const gorn::Value& v, AddressFn address, const void* context) {
  if (!v.defined()) return 0;
  const auto* n = v.get();
  Operand o;
  // Most parameter blocks are found through their value entry: no type check needed.
  const ValuePlan* e = n->v_id >= 0 ? plan.find(n->v_id) : nullptr;
  if (e != nullptr && e->weight >= 0 && plan.weights[static_cast<size_t>(e->weight)].params.get() == n) {
    o.weight = &plan.weights[static_cast<size_t>(e->weight)];
  } else if (v.isParams()) {
    o.weight = plan.unindexedWeight(n);
    if (o.weight == nullptr) return 0;
  } else {
    o.value = e;
    if (o.value == nullptr) return 0;
  }
  return address(o, context);
}

using ParamsList = std::vector<const gorn::Params*>;

// Encodes the hardware operator's words, handing each to put in order.
template <typename Put>
void encode(const Plan& plan, const HardOpPlan& hardop, AddressFn address, const void* context, Put&& put) {
  // Operations of one type follow each other: its code is hashed once per run of them.
  std::string_view key;
  uint32_t code = 0;
  ParamsList attrs;
  for (const auto& op : hardop.ops) {
    const auto* n = op.get();
    std::string_view k = op.typeKey();
    if (k.data() != key.data() || k.size() != key.size()) {
      key = k;
      code = typeCode(k);
    }
    // The blocks of its attributes, held by the operation while it is encoded.
    attrs.clear();
    n->visitParamsAttrs(
        true, [](const gorn::Params& p, void* list) { static_cast<ParamsList*>(list)->push_back(&p); }, &attrs);
    put((kOpWord << 56) | (uint64_t{code} << 24) | (static_cast<uint64_t>(n->inputs.size() & 0xff) << 16) |
        (static_cast<uint64_t>(attrs.size() & 0xff) << 8) | static_cast<uint64_t>(n->outputs.size() & 0xff));
    put(static_cast<uint64_t>(n->op_id));
    for (const auto& v : n->inputs.vec()) put(operandWord(plan, v, address, context));
    for (const gorn::Params* p : attrs) put(operandWord(plan, *p, address, context));
    for (const auto& v : n->outputs.vec()) put(operandWord(plan, v, address, context));
  }
  put((kEndWord << 56) | static_cast<uint64_t>(hardop.layer_count));
}

}  // namespace

std::vector<uint64_t> EncodeInstructions(const Plan& plan, const HardOpPlan& hardop, AddressFn address,
                                         const void* context) {
  std::vector<uint64_t> words;
  words.reserve(hardop.instr_words);
  encode(plan, hardop, address, context, [&words](uint64_t w) { words.push_back(w); });
  return words;
}

void EncodeInstructions(const Plan& plan, const HardOpPlan& hardop, AddressFn address, const void* context,
                        uint64_t* out, const uint64_t* end) {
  auto mismatch = [&hardop](const char* how) {
    return Error(fmt::format("accel: the instructions of hardware operator {} take {} than its {} words", hardop.index,
                             how, hardop.instr_words));
  };
  encode(plan, hardop, address, context, [&](uint64_t w) {
    if (out == end) throw mismatch("more");
    *out++ = w;
  });
  if (out != end) throw mismatch("fewer");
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
