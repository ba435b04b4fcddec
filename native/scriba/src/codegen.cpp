// Code generation: grouping, the memory plan and the instruction blocks (scriba.h).

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <queue>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "norvik/gorn/ops/hardop.h"
#include "norvik/gorn/ops/io.h"
#include "norvik/scriba/scriba.h"
#include "norvik/utils/error.h"
#include "norvik/utils/hash.h"

namespace norvik::scb {

namespace {

using namespace gorn;

constexpr const char* kWhere = "scriba";
constexpr uint64_t kAlign = 64;
constexpr uint32_t kChained = 0xFFFFFFFFu;

uint64_t alignUp(uint64_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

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

class Planner {
 public:
  Planner(const ScribaOptions& o) : o_(o) {}

  // DDR regions for activations in execution order, reusing freed ones when etmopt allows.
  uint64_t allocate(uint64_t bytes) {
    uint64_t size = alignUp(std::max<uint64_t>(bytes, 1));
    if (o_.etmopt != 0) {
      for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->second < size) continue;
        uint64_t at = it->first, rest = it->second - size;
        free_.erase(it);
        if (rest) free_.emplace(at + size, rest);
        return at;
      }
    }
    uint64_t at = top_;
    if (top_ > std::numeric_limits<uint64_t>::max() - size) throw Error(fmt::format("{}: the memory plan overflows", kWhere));
    top_ += size;
    return at;
  }
  void release(uint64_t at, uint64_t bytes) {
    if (o_.etmopt == 0) return;
    uint64_t size = alignUp(std::max<uint64_t>(bytes, 1));
    auto it = free_.emplace(at, size).first;
    // Merge with the neighbours.
    auto next = std::next(it);
    if (next != free_.end() && it->first + it->second == next->first) {
      it->second += next->second;
      free_.erase(next);
    }
    if (it != free_.begin()) {
      auto prev = std::prev(it);
      if (prev->first + prev->second == it->first) {
        prev->second += it->second;
        free_.erase(it);
      }
    }
  }
  uint64_t top() const { return top_; }

 private:
  const ScribaOptions& o_;
  uint64_t top_ = 0;
  std::map<uint64_t, uint64_t> free_;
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

  // Groups: runs of consecutive operations, each feeding only the next (first and last
  // position); and the last reader of every value.
  std::vector<std::pair<size_t, size_t>> groups;
  std::vector<int64_t> group_of(ops.size(), -1);
  for (size_t i = 0; i < ops.size(); ++i) {
    for (const auto& v : ops[i]->inputs.vec())
      if (v.defined()) slots[v.get()].last_use = i;
    if (!isWork(ops[i])) continue;
    bool join = false;
    if (!o.no_mergeops && !groups.empty() && groups.back().second + 1 == i) {
      const Operation& prev = ops[i - 1];
      join = prev->outputs.size() == 1 && ops[i]->inputs.size() >= 1 && ops[i]->inputs[0].same_as(prev->outputs[0]);
      if (join)
        for (const ValueUse& use : prev->outputs[0]->uses) join = join && use.op == ops[i].get();
    }
    if (join) {
      groups.back().second = i;
    } else {
      groups.emplace_back(i, i);
    }
    group_of[i] = static_cast<int64_t>(groups.size() - 1);
  }

  // The memory plan. A region is freed after its value's last reader: (position, address,
  // bytes) in a queue ordered by position.
  Planner ddr(o);
  using Free = std::tuple<size_t, uint64_t, uint64_t>;
  std::priority_queue<Free, std::vector<Free>, std::greater<Free>> frees;
  uint64_t ocm_peak = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    uint64_t ocm_top = 0;
    for (const auto& v : ops[i]->outputs.vec()) {
      if (!v.defined() || v.isParams()) continue;
      Slot& slot = slots[v.get()];
      slot.made = i;
      Placement& p = slot.place;
      p.bytes = bytesOf(v);
      const size_t lu = slot.last_use;
      bool internal = group_of[i] >= 0 && lu != kNone && group_of[lu] == group_of[i] && v.getUsesNum() == 1;
      if (internal && o.ocmopt != 0) {
        p.memory = 1;
        p.addr = ocm_top;
        ocm_top += alignUp(p.bytes);
      } else {
        p.addr = ddr.allocate(p.bytes);
        if (lu != kNone) frees.emplace(lu, p.addr, p.bytes);  // a value nobody reads keeps its region
      }
      slot.placed = true;
    }
    ocm_peak = std::max(ocm_peak, ocm_top);
    for (; !frees.empty() && std::get<0>(frees.top()) == i; frees.pop())
      ddr.release(std::get<1>(frees.top()), std::get<2>(frees.top()));
  }
  uint64_t params_at = alignUp(ddr.top());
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

    // The instruction block as one UInt32 parameter block.
    DataBlock block = DataBlock::AllocateForOverwrite(words.size() * 4);
    std::memcpy(block.data(), words.data(), words.size() * 4);
    Params instr(block, fmt::format("hardop{}.instr", g),
                 TensorType(IntegerType::UInt32(), Array<int64_t>({static_cast<int64_t>(words.size())}), Layout::Init()),
                 HostMem::Init(), false);
    // New values follow every id the network holds (the process-wide ids may already be
    // taken by a network read from files).
    int64_t next_id = net->next_value_id;
    if (next_id > std::numeric_limits<int64_t>::max() - 1 - static_cast<int64_t>(ops[last_at]->outputs.size()))
      throw Error("scriba: no free value id for the HardOp's values");
    instr.setId(next_id++);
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
      out.setId(next_id++);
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
