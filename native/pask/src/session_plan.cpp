#include "session_plan.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "norvik/gorn/ops/io.h"
#include "norvik/gorn/prefetch.h"
#include "norvik/gorn/visitor.h"
#include "session_internal.h"

namespace norvik::pask::detail {

namespace {

const void* asKey(uint64_t v) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(v)); }

// The parameter block's bytes of a value that is one; null otherwise. Asked of every value
// by every forward: the classes of plain values and parameter blocks answer without a walk
// up the class registry.
const gorn::Object* blockOf(const gorn::ValueNode* vn) {
  static const uint32_t plain = gorn::ValueNode::RuntimeTypeIndex(), params = gorn::ParamsNode::RuntimeTypeIndex();
  const uint32_t index = vn->typeIndex();
  if (index == plain || (index != params && !gorn::TypeRegistry::IsDerived(index, params))) return nullptr;
  return reinterpret_cast<const gorn::Object*>(static_cast<const gorn::ParamsNode*>(vn)->block.bytes.get());
}

}  // namespace

uint64_t Place(const std::vector<Span>& spans, size_t steps, std::vector<uint64_t>& offsets) {
  // Values living at most kShort steps are found by the step they start at, among the few
  // steps before the value placed; the others are all looked at.
  constexpr size_t kShort = 64;
  std::vector<uint32_t> order(spans.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (spans[a].bytes != spans[b].bytes) return spans[a].bytes > spans[b].bytes;
    return spans[a].from != spans[b].from ? spans[a].from < spans[b].from : a < b;
  });
  std::vector<std::vector<uint32_t>> starting(steps);
  std::vector<uint32_t> long_lived;
  std::vector<std::pair<uint64_t, uint64_t>> taken;  // the bytes of the placed values living with it
  offsets.assign(spans.size(), 0);
  uint64_t size = 0;
  for (uint32_t v : order) {
    const Span& s = spans[v];
    taken.clear();
    auto meet = [&](uint32_t u) {
      if (spans[u].from <= s.to && spans[u].to >= s.from) taken.push_back({offsets[u], offsets[u] + spans[u].bytes});
    };
    for (uint32_t u : long_lived) meet(u);
    for (size_t f = s.from >= kShort ? s.from - kShort + 1 : 0; f <= s.to; ++f)
      for (uint32_t u : starting[f]) meet(u);
    std::sort(taken.begin(), taken.end());
    uint64_t at = 0;
    for (const auto& [begin, end] : taken) {
      if (begin >= at + s.bytes) break;
      at = std::max(at, end);
    }
    offsets[v] = at;
    size = std::max(size, at + s.bytes);
    (s.to - s.from < kShort ? starting[s.from] : long_lived).push_back(v);
  }
  return size;
}

bool SameType(const gorn::TensorType& a, const gorn::TensorType& b) {
  if (a.same_as(b)) return true;
  if (!a.defined() || !b.defined()) return false;
  // Tensors made from arrays each carry an element type object of their own: equal types
  // compare by structure.
  return (a->element_dtype == b->element_dtype || gorn::StructuralEqual(a->element_dtype, b->element_dtype)) &&
         a->shape.vec() == b->shape.vec();
}

// Visits, in a fixed order, everything a plan depends on: the view, each operation, its
// backend and that backend's state, each value with its type and parameter block. Stops
// (returning false) when `visit` does.
template <typename F>
bool SessionPlan::Walk(const SessionNode* s, F&& visit) {
  const auto* view = s->network_view.get();
  if (!visit(view)) return false;
  const auto& ops = view->ops.vec();
  if (!visit(asKey(ops.size())) || s->bindings.size() != ops.size()) return false;
  for (size_t k = 0; k < ops.size(); ++k) {
    // The walk compares pointers: it reads the values, not their types.
    gorn::PrefetchOperations(ops, k, false, 2);
    const auto* op = ops[k].get();
    const BackendNode* b = s->backends.vec()[s->bindings[k]].get();
    if (!visit(op) || !visit(b) || !visit(asKey(b->plan_epoch))) return false;
    for (const auto* list : {&op->inputs.vec(), &op->outputs.vec()}) {
      if (!visit(asKey(list->size()))) return false;
      for (const auto& v : *list) {
        const gorn::ValueNode* vn = v.get();
        if (!visit(vn)) return false;
        if (vn && (!visit(vn->dtype.get()) || !visit(blockOf(vn)))) return false;
      }
    }
  }
  return true;
}

namespace {

// A sequence of pointers as one number (its length mixed in).
struct WatchDigest {
  uint64_t h = 0x9e3779b97f4a7c15ull, count = 0;
  void add(const void* p) {
    h = (h ^ reinterpret_cast<uintptr_t>(p)) * 0xff51afd7ed558ccdull;
    h ^= h >> 29;
    ++count;
  }
  uint64_t value() const { return h ^ (count * 0xc4ceb9fe1a85ec53ull); }
};

}  // namespace

uint64_t SessionPlan::Digest(const SessionNode* s) {
  WatchDigest d;
  Walk(s, [&](const void* p) {
    d.add(p);
    return true;
  });
  return d.value();
}

bool SessionPlan::fits(const SessionNode* s, const std::vector<Tensor>& inputs) const {
  if (inputs.size() != input_types_.size()) return false;
  for (size_t k = 0; k < inputs.size(); ++k)
    if (!inputs[k].defined() || !SameType(inputs[k].get()->dtype, input_types_[k])) return false;
  if (!usable_) return Digest(s) == watch_digest_;
  size_t i = 0;
  bool same = Walk(s, [&](const void* p) { return i < watch_.size() && watch_[i++] == p; });
  return same && i == watch_.size();
}

std::shared_ptr<SessionPlan> SessionPlan::Make(const SessionNode* s, const std::vector<Tensor>& inputs) {
  const char* where = "Session::forward";
  auto plan = std::make_shared<SessionPlan>();
  Walk(s, [&](const void* p) {
    plan->watch_.push_back(p);
    return true;
  });
  plan->watch_.shrink_to_fit();
  for (const auto& t : inputs) plan->input_types_.push_back(t.defined() ? t.get()->dtype : gorn::TensorType());
  bool built = false;
  try {
    built = plan->build(s, inputs, where);
  } catch (const Error&) {
    // Left to the unplanned run, which reports what failed.
  }
  if (!built) {
    plan->slots_.clear();
    plan->slots_.shrink_to_fit();
    plan->steps_.clear();
    plan->steps_.shrink_to_fit();
    plan->arena_ = MemChunk();
    WatchDigest d;
    for (const void* p : plan->watch_) d.add(p);
    plan->watch_digest_ = d.value();
    plan->watch_.clear();
    plan->watch_.shrink_to_fit();
  }
  plan->usable_ = built;
  return plan;
}

bool SessionPlan::build(const SessionNode* s, const std::vector<Tensor>& inputs, const char* where) {
  const MemRegion& host = HostDevice::MemRegion();
  const auto* view = s->network_view.get();
  gorn::Array<gorn::Value> view_inputs = s->network_view.inputs();
  if (inputs.size() != static_cast<size_t>(view_inputs.size()) ||
      s->bindings.size() != static_cast<size_t>(view->ops.size()))
    return false;
  for (const auto& b : s->backends.vec())
    if (b.get()->device.defined() && !b.get()->device.defaultMemRegion().same_as(host)) return false;

  std::unordered_map<const gorn::Object*, uint32_t> slot_of;  // by value node
  // Values that read their slot in another shape, by value node.
  std::unordered_map<const gorn::Object*, gorn::TensorType> shape_of;
  auto addSlot = [&](Slot::Kind kind, gorn::TensorType type, uint64_t bytes) {
    Slot slot;
    slot.kind = kind;
    slot.type = std::move(type);
    slot.bytes = bytes;
    slots_.push_back(std::move(slot));
    return static_cast<uint32_t>(slots_.size() - 1);
  };
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Tensor& t = inputs[i];
    if (!t.defined() || !view_inputs[static_cast<int64_t>(i)].defined()) return false;
    uint32_t slot = addSlot(Slot::kInput, t.dtype(), t.byteSize(where));
    input_slots_.push_back(slot);
    slot_of[view_inputs[static_cast<int64_t>(i)].get()] = slot;
  }

  std::unordered_map<const gorn::Object*, uint32_t> delivered;  // by value node, what Output operations give
  const auto& ops = view->ops.vec();
  // Who reads each value: how many operations, and the last of them; and the view's outputs.
  std::unordered_map<const gorn::Object*, std::pair<size_t, size_t>> readers;
  for (size_t k = 0; k < ops.size(); ++k) {
    const auto& ins = ops[k]->inputs.vec();
    for (size_t i = 0; i < ins.size(); ++i)
      if (ins[i].defined() && std::find(ins.begin(), ins.begin() + static_cast<std::ptrdiff_t>(i), ins[i]) ==
                                  ins.begin() + static_cast<std::ptrdiff_t>(i)) {
        auto& r = readers[ins[i].get()];
        r = {r.first + 1, k};
      }
  }
  std::unordered_set<const gorn::Object*> view_output;
  for (const auto& v : s->network_view.outputs().vec())
    if (v.defined()) view_output.insert(v.get());

  // The slot of a value computed before, or of a parameter block (made on first use).
  auto slotOf = [&](const gorn::Value& v) -> std::optional<uint32_t> {
    if (!v.defined()) return std::nullopt;
    auto it = slot_of.find(v.get());
    if (it != slot_of.end()) return it->second;
    if (!v.isInstance<gorn::Params>()) return std::nullopt;
    // Read in place: the slot holds the block's bytes, not a tensor over them.
    gorn::DataBlock block = gorn::downcastRef<gorn::Params>(v).dataBlock();
    const Tensor typed(v);  // the value's type and bytes, without data
    const uint64_t bytes = typed.byteSize(where);
    if (block.empty() || block.size < bytes) return std::nullopt;
    uint32_t slot = addSlot(Slot::kParams, typed.dtype(), bytes);
    slots_[slot].block = std::move(block.bytes);
    slots_[slot].data = reinterpret_cast<char*>(slots_[slot].block.get());
    return slot_of.emplace(v.get(), slot).first->second;
  };
  // The operations that could join operation k's step: each the only reader of the one
  // before's only output, which is no output of the view, on the same backend, with its
  // other inputs computed before k; `at` gets their positions.
  constexpr size_t kMaxJoined = 4;
  auto followers = [&](size_t k, std::vector<size_t>& at) {
    std::vector<gorn::Operation> next;
    at.clear();
    size_t tail = k;
    while (next.size() < kMaxJoined) {
      const auto& outs = ops[tail]->outputs.vec();
      if (outs.size() != 1 || !outs[0].defined() || view_output.count(outs[0].get())) break;
      auto r = readers.find(outs[0].get());
      if (r == readers.end() || r->second.first != 1) break;
      const size_t j = r->second.second;
      const gorn::Operation& op = ops[j];
      if (j <= tail || s->bindings[j] != s->bindings[k] || op.isInstance<gorn::Output>() ||
          op->outputs.size() != 1)
        break;
      bool ready = true;
      for (const auto& v : op->inputs.vec())
        ready = ready && v.defined() &&
                (v.same_as(outs[0]) || slot_of.count(v.get()) || v.isInstance<gorn::Params>());
      if (!ready) break;
      next.push_back(op);
      at.push_back(j);
      tail = j;
    }
    return next;
  };

  std::vector<bool> joined(ops.size(), false);
  std::vector<size_t> next_at;  // positions of the operations a step takes in
  std::vector<uint32_t> row_major;  // slots read in place by a step that computes nothing
  std::vector<gorn::TensorType> types;
  for (size_t k = 0; k < ops.size(); ++k) {
    if (joined[k]) continue;
    const gorn::Operation& op = ops[k];
    Step step;
    types.clear();
    const bool is_input = op.isInstance<gorn::Input>();
    for (const auto& v : (is_input ? op.get()->outputs : op.get()->inputs).vec()) {
      std::optional<uint32_t> slot = slotOf(v);
      if (!slot) return false;
      step.ins.push_back(*slot);
      auto shaped = shape_of.find(v.get());
      types.push_back(shaped == shape_of.end() ? slots_[*slot].type : shaped->second);
    }
    Backend backend = s->backends[static_cast<int64_t>(s->bindings[k])];
    std::vector<gorn::Operation> next = is_input ? std::vector<gorn::Operation>() : followers(k, next_at);
    step.op = backend.get()->planOp(op, types, next);
    if (!step.op || step.op->fused > next.size()) return false;
    const gorn::Operation* last = &op;
    for (size_t j = 0; j < step.op->fused; ++j) {
      // The other inputs of each operation taken in, after the first one's.
      for (const auto& v : next[j]->inputs.vec())
        if (!v.same_as((*last)->outputs[0])) {
          std::optional<uint32_t> slot = slotOf(v);
          if (!slot) return false;
          step.ins.push_back(*slot);
        }
      joined[next_at[j]] = true;
      last = &next[j];
    }
    const auto& outs = (*last)->outputs.vec();
    if (step.op->outputs.size() < outs.size() || step.op->inputs.size() != step.ins.size()) return false;
    if (step.op->passes_through) {
      // Each output is its input's memory, which therefore stays row-major.
      for (uint32_t in : step.ins) row_major.push_back(in);
      for (size_t i = 0; i < outs.size(); ++i) {
        if (!outs[i].defined()) return false;
        slot_of[outs[i].get()] = step.ins[i];
        if (!SameType(step.op->outputs[i].dtype, types[i])) shape_of[outs[i].get()] = step.op->outputs[i].dtype;
        if (op.isInstance<gorn::Output>()) delivered[op.get()->inputs[static_cast<int64_t>(i)].get()] = step.ins[i];
      }
      continue;
    }
    for (size_t i = 0; i < step.op->outputs.size(); ++i) {
      const KernelTensor& t = step.op->outputs[i];
      uint32_t slot = addSlot(Slot::kPooled, t.dtype, t.bytes);
      step.outs.push_back(slot);
      if (i < outs.size() && outs[i].defined()) slot_of[outs[i].get()] = slot;
      if (op.isInstance<gorn::Output>() && i < step.ins.size())
        delivered[op.get()->inputs[static_cast<int64_t>(i)].get()] = slot;
    }
    steps_.push_back(std::move(step));
  }

  // The view's outputs keep memory of their own; one that is an input or a parameter
  // block is left to the unplanned run, which copies it.
  for (const auto& v : s->network_view.outputs().vec()) {
    if (!v.defined()) return false;
    auto it = delivered.find(v.get());
    if (it == delivered.end()) {
      it = slot_of.find(v.get());
      if (it == slot_of.end()) return false;
    }
    Slot& slot = slots_[it->second];
    if (slot.kind == Slot::kInput || slot.kind == Slot::kParams) return false;
    if (slot.kind == Slot::kPooled) {
      slot.kind = Slot::kKept;
      slot.tensor = Tensor(slot.type, CheckFunc()).mallocOn(host);
      slot.data = slot.tensor.hostData(slot.bytes, true, where);
    }
    auto shaped = shape_of.find(v.get());
    output_slots_.push_back({it->second, shaped == shape_of.end() ? gorn::TensorType() : shaped->second});
  }

  layouts(row_major);
  for (const auto& b : s->backends.vec()) b.get()->planned();

  // Liveness: a pooled value lives from its step to its last reader (or its step alone
  // when nothing reads it), and gets bytes of the plan's arena no other value living at the
  // same time has.
  constexpr size_t kNone = SIZE_MAX;
  std::vector<size_t> last(slots_.size(), kNone);
  for (size_t j = 0; j < steps_.size(); ++j)
    for (uint32_t in : steps_[j].ins) last[in] = j;
  std::vector<uint32_t> pooled;
  std::vector<Span> spans;
  for (size_t j = 0; j < steps_.size(); ++j) {
    Step& step = steps_[j];
    for (uint32_t out : step.outs) {
      if (slots_[out].kind == Slot::kKept) {
        step.renew.push_back(out);
        continue;
      }
      pooled.push_back(out);
      spans.push_back({(slots_[out].bytes + 63) / 64 * 64, j, last[out] == kNone ? j : last[out]});
    }
  }
  std::vector<uint64_t> offsets;
  const uint64_t size = Place(spans, steps_.size(), offsets);
  arena_ = host.malloc(std::max<uint64_t>(size, 64), true, 64);
  for (size_t i = 0; i < pooled.size(); ++i) {
    Slot& slot = slots_[pooled[i]];
    slot.data = arena_.hostData(offsets[i], slot.bytes, true, where);
  }
  // Grown one entry at a time, the lists hold up to twice their entries: a large network's
  // plan keeps only what it uses.
  slots_.shrink_to_fit();
  steps_.shrink_to_fit();
  return true;
}

void SessionPlan::layouts(const std::vector<uint32_t>& row_major) {
  // A pooled value whose step can write it in a layout that every step reading it reads
  // as well is kept in that layout: no conversion to row-major and back between them.
  // Each step's layouts, its inputs' then its outputs', in one list from at[j], each key by
  // its number (0: row-major): a large network's texts are not kept while it is planned.
  // `bytes`: the layout's bytes while layouts are chosen; once the step is switched to it
  // (`used`), the tensor's row-major bytes in the step, to go back to.
  struct Found {
    uint32_t key = 0;
    bool use = false;
    bool used = false;
    uint64_t bytes = 0;
  };
  std::unordered_map<std::string, uint32_t> numbers;
  std::vector<Found> found;
  std::vector<size_t> at(2 * steps_.size() + 1);
  for (size_t j = 0; j < steps_.size(); ++j)
    for (bool outputs : {false, true}) {
      at[2 * j + outputs] = found.size();
      const size_t n = outputs ? steps_[j].op->outputs.size() : steps_[j].ins.size();
      std::vector<KernelLayout> made;
      try {
        made = steps_[j].op->layouts(outputs);
      } catch (const Error&) {
        // A step that cannot name its layouts keeps its values row-major.
      }
      for (size_t i = 0; i < n; ++i) {
        Found f;
        if (i < made.size() && !made[i].key.empty()) {
          f.key = numbers.try_emplace(std::move(made[i].key), static_cast<uint32_t>(numbers.size() + 1)).first->second;
          f.bytes = made[i].bytes;
        }
        found.push_back(f);
      }
    }
  at.back() = found.size();
  auto in = [&](size_t j, size_t i) -> Found& { return found[at[2 * j] + i]; };
  auto out = [&](size_t j, size_t o) -> Found& { return found[at[2 * j + 1] + o]; };
  std::vector<bool> fixed(slots_.size(), false);
  for (uint32_t slot : row_major) fixed[slot] = true;
  // The (step, input) pairs reading each slot, from first[slot] in one list.
  std::vector<uint32_t> first(slots_.size() + 1, 0);
  for (const Step& step : steps_)
    for (uint32_t slot : step.ins) ++first[slot + 1];
  for (size_t k = 1; k < first.size(); ++k) first[k] += first[k - 1];
  std::vector<std::pair<uint32_t, uint32_t>> readers(first.back());
  {
    std::vector<uint32_t> next(first.begin(), first.end() - 1);
    for (size_t j = 0; j < steps_.size(); ++j)
      for (size_t i = 0; i < steps_[j].ins.size(); ++i)
        readers[next[steps_[j].ins[i]]++] = {static_cast<uint32_t>(j), static_cast<uint32_t>(i)};
  }
  bool any = false;
  // Each switched slot's step and output, and its row-major bytes.
  struct Maker {
    uint32_t step, output;
    uint64_t row_major;
  };
  std::unordered_map<uint32_t, Maker> maker;
  for (size_t p = 0; p < steps_.size(); ++p)
    for (size_t o = 0; o < steps_[p].outs.size(); ++o) {
      const uint32_t slot = steps_[p].outs[o];
      Found& made = out(p, o);
      if (made.key == 0 || fixed[slot] || slots_[slot].kind != Slot::kPooled) continue;
      bool read = false, agree = true;
      for (uint32_t r = first[slot]; r < first[slot + 1]; ++r)
        if (auto [j, i] = readers[r]; j > p) {
          read = true;
          agree = agree && in(j, i).key == made.key;
        }
      if (!read || !agree) continue;
      made.use = true;
      for (uint32_t r = first[slot]; r < first[slot + 1]; ++r)
        if (auto [j, i] = readers[r]; j > p) in(j, i).use = true;
      maker[slot] = {static_cast<uint32_t>(p), static_cast<uint32_t>(o), slots_[slot].bytes};
      slots_[slot].bytes = std::max(slots_[slot].bytes, made.bytes);
      any = true;
    }
  if (!any) return;
  // A slot whose switch a step refused stays row-major for its maker and every reader.
  auto rowMajor = [&](uint32_t slot) {
    const Maker& m = maker.at(slot);
    out(m.step, m.output).use = false;
    for (uint32_t r = first[slot]; r < first[slot + 1]; ++r)
      if (auto [j, i] = readers[r]; j > m.step) in(j, i).use = false;
    slots_[slot].bytes = m.row_major;
  };
  // Each step is switched to what is chosen for it. A step that refuses is left as it was
  // and the slots it would switch stay row-major, so that the steps already switched for
  // them are switched back in the next round; the plan keeps every other layout. A step
  // that refuses even row-major leaves the plan unusable.
  std::vector<bool> use_in, use_out;
  for (bool again = true; again;) {
    again = false;
    for (size_t j = 0; j < steps_.size(); ++j) {
      bool differs = false, wanted = false;
      for (size_t k = at[2 * j]; k < at[2 * j + 2]; ++k) {
        differs = differs || found[k].use != found[k].used;
        wanted = wanted || found[k].use;
      }
      if (!differs) continue;
      PlannedOp& op = *steps_[j].op;
      use_in.assign(at[2 * j + 1] - at[2 * j], false);
      use_out.assign(at[2 * j + 2] - at[2 * j + 1], false);
      for (size_t i = 0; i < use_in.size(); ++i) use_in[i] = in(j, i).use;
      for (size_t o = 0; o < use_out.size(); ++o) use_out[o] = out(j, o).use;
      try {
        op.useLayouts(use_in, use_out);
      } catch (const Error&) {
        if (!wanted) throw;
        for (size_t i = 0; i < use_in.size(); ++i)
          if (use_in[i]) rowMajor(steps_[j].ins[i]);
        for (size_t o = 0; o < use_out.size(); ++o)
          if (use_out[o]) rowMajor(steps_[j].outs[o]);
        again = true;
        continue;
      }
      auto size = [&](KernelTensor& t, Found& f, uint32_t slot) {
        if (f.use && !f.used) f.bytes = t.bytes;
        if (f.use != f.used) t.bytes = f.use ? slots_[slot].bytes : f.bytes;
        f.used = f.use;
      };
      for (size_t i = 0; i < use_in.size(); ++i) size(op.inputs[i], in(j, i), steps_[j].ins[i]);
      for (size_t o = 0; o < use_out.size(); ++o) size(op.outputs[o], out(j, o), steps_[j].outs[o]);
    }
  }
}

std::vector<Tensor> SessionPlan::run(const std::vector<Tensor>& inputs, const char* where) {
  struct Release {
    SessionPlan& p;
    ~Release() {
      for (uint32_t slot : p.input_slots_) p.slots_[slot].tensor = Tensor();
    }
  } release{*this};
  for (size_t i = 0; i < inputs.size(); ++i) {
    Slot& slot = slots_[input_slots_[i]];
    slot.tensor = inputs[i];
    slot.data = inputs[i].hostData(slot.bytes, false, where);
  }
  for (Step& step : steps_) {
    for (uint32_t out : step.renew) {
      Slot& slot = slots_[out];
      if (!slot.tensor.isExclusive()) {
        slot.tensor = Tensor(slot.type, CheckFunc()).mallocOn(HostDevice::MemRegion());
        slot.data = slot.tensor.hostData(slot.bytes, true, where);
      }
    }
    PlannedOp& op = *step.op;
    for (size_t i = 0; i < step.ins.size(); ++i) op.inputs[i].data = slots_[step.ins[i]].data;
    for (size_t i = 0; i < step.outs.size(); ++i) op.outputs[i].data = slots_[step.outs[i]].data;
    op.run();
  }
  std::vector<Tensor> results;
  results.reserve(output_slots_.size());
  for (const auto& [slot, shape] : output_slots_) {
    Tensor& t = slots_[slot].tensor.setReady(true);
    results.push_back(shape.defined() ? Tensor(shape, t.chunk(), 0, CheckFunc()) : t);
  }
  return results;
}

}  // namespace norvik::pask::detail
