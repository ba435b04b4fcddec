// Code generation: grouping and the memory plan through the shared planner, and the
// instruction blocks (scriba.h).

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "norvik/gorn/ops/hardop.h"
#include "norvik/gorn/ops/io.h"
#include "norvik/planner/planner.h"
#include "norvik/scriba/scriba.h"
#include "norvik/utils/error.h"
#include "norvik/utils/hash.h"

namespace norvik::scb {

namespace {

using namespace gorn;

constexpr const char* kWhere = "scriba";
constexpr uint64_t kAlign = 64;
constexpr uint32_t kChained = 0xFFFFFFFFu;

uint64_t alignUp(uint64_t n) { return planner::AlignUp(n, kAlign); }

void checkRange(const char* name, int32_t v, int32_t lo, int32_t hi) {
  if (v < lo || v > hi) throw Error(fmt::format("{}: {} = {} is outside {} to {}", kWhere, name, v, lo, hi));
}

// "name=value,name=value": names are identifiers, values decimal or 0x-hex integers.
std::vector<std::pair<std::string, int64_t>> parseDeviceInfo(const std::string& text) {
  std::vector<std::pair<std::string, int64_t>> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(pos, end - pos);
    pos = end + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string name = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
    bool ident = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0]));
    for (char ch : name) ident = ident && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_');
    int64_t v = 0;
    bool number = !value.empty();
    try {
      size_t used = 0;
      v = std::stoll(value, &used, 0);
      number = number && used == value.size();
    } catch (...) {
      number = false;
    }
    if (!ident || !number)
      throw Error(fmt::format("{}: device_info item '{}' is not name=integer", kWhere, item.substr(0, item.find('\0'))));
    out.emplace_back(name, v);
  }
  return out;
}

uint64_t bytesOf(const Value& v) {
  TensorType t = v.tensorType();
  if (!t.defined() || !t->element_dtype.defined())
    throw Error(fmt::format("{}: value '{}' ({}) has no known type", kWhere, v->name, v->v_id));
  uint64_t n = t->numElements();
  uint64_t bits = t->element_dtype.bits();
  if (bits == 0) bits = 8;  // a bool element takes one byte
  if (n > std::numeric_limits<uint64_t>::max() / bits) throw Error(fmt::format("{}: value '{}' is too large", kWhere, v->name));
  return (n * bits + 7) / 8;
}

struct Placement {
  uint32_t memory = 0;  // 0 DDR, 1 OCM
  uint64_t addr = 0;
  uint64_t bytes = 0;
};

uint64_t addAddr(uint64_t base, uint64_t offset) {
  if (base > std::numeric_limits<uint64_t>::max() - offset)
    throw Error(fmt::format("{}: ddr_base {} leaves no room for the memory plan", kWhere, base));
  return base + offset;
}

}  // namespace

void Generate(Network& net, const ScribaOptions& o, Family family, stage::StageLog& log) {
  auto* n = net.node(kWhere);
  checkRange("rows", o.rows, 1, 1024);
  checkRange("cols", o.cols, 1, 1024);
  checkRange("cores", o.cores, 1, 64);
  checkRange("xlmopt", o.xlmopt, 0, 3);
  checkRange("klmopt", o.klmopt, 0, 3);
  checkRange("icropt", o.icropt, 0, 1);
  checkRange("ocmopt", o.ocmopt, -1, 2);
  checkRange("etmopt", o.etmopt, -2, 2);
  auto device = parseDeviceInfo(o.device_info);
  net.validate();

  const std::vector<Operation> ops = arrayToVector(n->ops);
  auto isWork = [](const Operation& op) { return !op.isInstance<Input>() && !op.isInstance<Output>() && !op.isInstance<HardOp>(); };

  // Per value: the position of the operation that makes it, of its last reader, and its
  // place in the memory plan; one table for all, sized once (values and parameters, and
  // the groups' new outputs).
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  struct Slot {
    size_t made = kNone;
    size_t last_use = kNone;
    bool placed = false;
    Placement place;
  };
  std::unordered_map<const Object*, Slot> slots;
  slots.reserve(3 * ops.size() + 16);

  // Steps: the operations that do work, in order, and the last reader of every value. A
  // step is chained to the one just before it when its first input is that operation's
  // single output, read by it alone.
  std::vector<planner::Step> steps;
  steps.reserve(ops.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    for (const auto& v : ops[i]->inputs.vec())
      if (v.defined()) slots[v.get()].last_use = i;
    if (!isWork(ops[i])) continue;
    const bool after_work = !steps.empty() && steps.back().position + 1 == i;
    planner::Step& step = steps.emplace_back();
    step.position = static_cast<uint32_t>(i);
    if (!o.no_mergeops && after_work) {
      const Operation& prev = ops[i - 1];
      bool chained = prev->outputs.size() == 1 && ops[i]->inputs.size() >= 1 && ops[i]->inputs[0].same_as(prev->outputs[0]);
      if (chained)
        for (const ValueUse& use : prev->outputs[0]->uses) chained = chained && use.op == ops[i].get();
      step.chained = chained;
    }
  }
  // Groups: runs of chained steps, of any length, each one hardware operator.
  planner::GroupRules rules;
  rules.fuse = !o.no_mergeops;
  const planner::Grouping grouping = planner::Group(steps, rules);
  std::vector<std::pair<size_t, size_t>> groups;  // first and last position
  std::vector<int64_t> group_of(ops.size(), -1);
  for (size_t g = 0; g < grouping.hardops(); ++g) {
    groups.emplace_back(steps[grouping.first(g)].position, steps[grouping.first(g + 1) - 1].position);
    for (size_t i = groups.back().first; i <= groups.back().second; ++i) group_of[i] = static_cast<int64_t>(g);
  }

  // The memory plan. Values made and read inside one group go on chip when ocmopt is not
  // 0, each while its operation runs (one per operation: the one the next reads), so at
  // offset 0. The others go to DDR, each region at least one unit of kAlign and held until after its
  // last reader (for ever when nobody reads it); with etmopt not 0 a region is reused
  // once free (first fit below the top, else at the top).
  std::vector<planner::Slot> ddr_slots, ocm_slots;
  std::vector<Placement*> ddr_of, ocm_of;
  int64_t key = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    for (const auto& v : ops[i]->outputs.vec()) {
      if (!v.defined() || v.isParams()) continue;
      Slot& slot = slots[v.get()];
      slot.made = i;
      Placement& p = slot.place;
      p.bytes = bytesOf(v);
      const size_t lu = slot.last_use;
      bool internal = group_of[i] >= 0 && lu != kNone && group_of[lu] == group_of[i] && v.getUsesNum() == 1;
      const auto at = static_cast<int64_t>(i);
      if (internal && o.ocmopt != 0) {
        p.memory = 1;
        ocm_slots.push_back(planner::Slot{at, at, alignUp(p.bytes), key++, 0});
        ocm_of.push_back(&p);
      } else {
        const int64_t last = lu == kNone ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(lu);
        ddr_slots.push_back(planner::Slot{at, last, alignUp(std::max<uint64_t>(p.bytes, 1)), key++, 0});
        ddr_of.push_back(&p);
      }
      slot.placed = true;
    }
  }
  const uint64_t ddr_top =
      planner::PlaceSlots(ddr_slots, planner::SlotRules{kAlign, o.etmopt != 0, planner::Fit::kBelowTop, kWhere});
  const uint64_t ocm_peak = planner::PlaceSlots(ocm_slots, planner::SlotRules{kAlign, true, planner::Fit::kLowest, kWhere});
  for (size_t k = 0; k < ddr_slots.size(); ++k) ddr_of[k]->addr = ddr_slots[k].offset;
  for (size_t k = 0; k < ocm_slots.size(); ++k) ocm_of[k]->addr = ocm_slots[k].offset;
  uint64_t params_at = alignUp(ddr_top);
  for (const Params& p : net.collectParams()) {
    Slot& slot = slots[p.get()];
    slot.place = Placement{0, params_at, bytesOf(p)};
    slot.placed = true;
    params_at += alignUp(std::max<uint64_t>(slot.place.bytes, 1));
  }
  for (auto& [node, slot] : slots)
    if (slot.placed && slot.place.memory == 0) slot.place.addr = addAddr(o.ddr_base, slot.place.addr);
  addAddr(o.ddr_base, params_at);
  log.line(fmt::format("memory plan: {} bytes of activations and parameters from ddr_base {:#x}, {} bytes of OCM",
                       params_at, o.ddr_base, ocm_peak));

  // One HardOp per group, in execution order. The lists are kept between groups.
  auto imm = [](int64_t v) { return IntImm(v, HostMem::Init()); };
  std::vector<uint32_t> words;
  std::vector<Value> taken, outs;
  std::vector<Params> params;
  std::vector<int64_t> origin;
  std::vector<Operation> group;
  for (size_t g = 0; g < groups.size(); ++g) {
    const auto [first, last_at] = groups[g];
    const size_t count = last_at - first + 1;
    words.assign({static_cast<uint32_t>(family), 1u, static_cast<uint32_t>(count), static_cast<uint32_t>(o.rows),
                  static_cast<uint32_t>(o.cols), static_cast<uint32_t>(o.cores), static_cast<uint32_t>(o.xlmopt),
                  static_cast<uint32_t>(o.klmopt), static_cast<uint32_t>(o.icropt), static_cast<uint32_t>(o.ocmopt),
                  static_cast<uint32_t>(o.etmopt)});
    taken.clear();
    params.clear();
    origin.clear();
    const Placement* prev_out = nullptr;
    for (size_t i = first; i <= last_at; ++i) {
      const Operation& op = ops[i];
      origin.push_back(op->op_id);
      words.push_back(hash::Fnv1a32(op.typeKey()));
      words.push_back(static_cast<uint32_t>(op->inputs.size()));
      words.push_back(static_cast<uint32_t>(op->outputs.size()));
      auto operand = [&](const Value& v, bool input) -> const Slot& {
        auto it = slots.find(v.get());
        if (it == slots.end() || !it->second.placed)
          throw Error(fmt::format("{}: value '{}' has no place in the memory plan", kWhere, v->name));
        const Placement& p = it->second.place;
        if (input && o.icropt == 1 && prev_out && prev_out->memory == p.memory && prev_out->addr == p.addr) {
          words.push_back(kChained);
        } else {
          words.insert(words.end(), {p.memory, static_cast<uint32_t>(p.addr), static_cast<uint32_t>(p.addr >> 32),
                                     static_cast<uint32_t>(p.bytes), static_cast<uint32_t>(p.bytes >> 32)});
        }
        return it->second;
      };
      for (const auto& v : op->inputs.vec()) {
        const Slot& slot = operand(v, true);
        if (v.isParams()) {
          Params p = downcastRef<Params>(v);
          if (std::none_of(params.begin(), params.end(), [&](const Params& q) { return q.same_as(p); })) params.push_back(p);
        } else if ((slot.made == kNone || slot.made < first || slot.made > last_at) &&
                   std::none_of(taken.begin(), taken.end(), [&](const Value& t) { return t.same_as(v); })) {
          taken.push_back(v);
        }
      }
      const Array<Params> attr_params = op.get()->paramsAttrs(true);
      for (const auto& p : attr_params.vec()) {
        auto it = slots.find(p.get());
        if (it != slots.end() && it->second.placed) operand(p, true);
        if (std::none_of(params.begin(), params.end(), [&](const Params& q) { return q.same_as(p); })) params.push_back(p);
      }
      for (const auto& v : op->outputs.vec()) operand(v, false);
      prev_out = op->outputs.empty() ? nullptr : &slots[op->outputs[0].get()].place;
      uint64_t elems = op->outputs.empty() ? 0 : op->outputs[0].tensorType()->numElements();
      uint64_t per_tile = static_cast<uint64_t>(o.rows) * static_cast<uint64_t>(o.cols) * 16;
      uint64_t tiles = (elems + per_tile - 1) / per_tile;
      words.push_back(static_cast<uint32_t>(std::min<uint64_t>(tiles, 0xFFFFFFFFu)));
      for (int32_t c = 0; c < o.cores; ++c) {
        uint64_t share = tiles / static_cast<uint64_t>(o.cores) + (static_cast<uint64_t>(c) < tiles % o.cores ? 1 : 0);
        words.push_back(static_cast<uint32_t>(std::min<uint64_t>(share, 0xFFFFFFFFu)));
      }
    }

    // The instruction block as one UInt32 parameter block. It and the HardOp's outputs take
    // ids from the process's count, past every id a network of the process holds.
    DataBlock block = DataBlock::AllocateForOverwrite(words.size() * 4);
    std::memcpy(block.data(), words.data(), words.size() * 4);
    Params instr(block, fmt::format("hardop{}.instr", g),
                 TensorType(IntegerType::UInt32(), Array<int64_t>({static_cast<int64_t>(words.size())}), Layout::Init()),
                 HostMem::Init(), false);
    MapOf<String, IntImm> info;
    info.set(String("rows"), imm(o.rows));
    info.set(String("cols"), imm(o.cols));
    info.set(String("cores"), imm(o.cores));
    info.set(String("ddr_base"), imm(static_cast<int64_t>(o.ddr_base)));
    for (const auto& [k, v] : device) info.set(String(k), imm(v));

    // Outputs: the last operation's, as new values of the same types.
    const Operation& last = ops[last_at];
    outs.clear();
    for (const auto& v : last->outputs.vec()) {
      Value out(v->name, v.tensorType(), HostMem::Init());
      // Later groups read it where the group wrote it.
      Slot& made = slots[out.get()];
      made.place = slots[v.get()].place;
      made.placed = true;
      outs.push_back(out);
    }
    HardOp hard(Array<Value>(taken), Array<Params>({instr}), Array<Params>(params), Array<int64_t>(origin), info,
                static_cast<int64_t>(count), Array<HardOp>());
    hard.setOutputs(Array<Value>(outs));
    hard.setName(fmt::format("hardop{}", g));

    // In place: the HardOp where the group was, its outputs read where the group's were.
    group.assign(ops.begin() + static_cast<std::ptrdiff_t>(first), ops.begin() + static_cast<std::ptrdiff_t>(last_at + 1));
    net.collapse(group, hard, arrayToVector(last->outputs));
    log.line(fmt::format("hardop{}: {} operation(s) from op {}, {} instruction words, {} parameter blocks", g, count,
                         origin.front(), words.size(), params.size()));
  }
  net.validate();
}

}  // namespace norvik::scb
