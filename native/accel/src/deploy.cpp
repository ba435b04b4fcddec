/*
 * Places a plan in device memory and writes its weights and instructions there. Deploy first
 * checks all user memory, then gives each segment the user's chunk or a fresh aligned chunk of the
 * request's region; with chunk_per_transfer each input and output value gets a chunk of its own
 * instead, and on-chip values share one OCM chunk. It then encodes every hardware operator's
 * instructions with the operands' tagged physical addresses and copies each parameter block into
 * the weight segment. The returned Deployment answers where a value, weight block or operator's
 * instructions lie; Precheck reads the device memory back against a fresh encoding, and PlanText
 * prints the plan with or without a deployment.
 */
#include "norvik/accel/deploy.h"

#include <fmt/format.h>

#include <cstring>
#include <sstream>

#include "norvik/gorn/prefetch.h"

namespace norvik::accel {

// The fit is tested by subtraction, so offset plus bytes cannot overflow: in a chunk of 100 bytes,
// 50 bytes at offset 60 exceed the 40 left and are refused.
void CheckUserChunk(const pask::MemChunk& chunk, const pask::Device& device, uint64_t offset, uint64_t bytes,
                    const char* where) {
  if (!chunk.defined()) throw Error(fmt::format("{}: the memchunk is undefined", where));
  auto* c = chunk.get();
  if (!c->region.defined() || c->freed) throw Error(fmt::format("{}: the memchunk holds no memory (freed)", where));
  c->region.checkOpen(where);
  if (!c->region.get()->device.same_as(device))
    throw Error(fmt::format("{}: the memchunk is not memory of device {}", where, device.url()));
  if (!c->begin.hasAddr()) throw Error(fmt::format("{}: the memchunk has no physical address", where));
  if (offset > c->byte_size || bytes > c->byte_size - offset)
    throw Error(fmt::format("{}: {} bytes at offset {} do not fit in the memchunk of {} bytes", where, bytes, offset,
                            c->byte_size));
}

// Same bounds rule as CheckUserChunk; a chunk with a host pointer is read through it, any other
// through the region's window at its start address plus `offset`, and no window means the bytes
// cannot be reached.
char* DeviceBytes(const pask::MemChunk& chunk, uint64_t offset, uint64_t n, bool for_write, const char* where) {
  auto* c = chunk.node(where);
  if (!c->region.defined()) throw Error(fmt::format("{}: the chunk has no memory", where));
  c->region.checkOpen(where);
  if (c->freed) throw Error(fmt::format("{}: the chunk was freed", where));
  if (offset > c->byte_size || n > c->byte_size - offset)
    throw Error(fmt::format("{}: {} bytes at offset {} lie outside the chunk of {} bytes", where, n, offset,
                            c->byte_size));
  if (c->begin.hasCptr()) return chunk.hostData(offset, n, for_write, where);
  char* p = c->region.windowData(c->begin.addr() + offset, n);
  if (p == nullptr) throw Error(fmt::format("{}: the chunk is not device memory", where));
  return p;
}

namespace {

Place placeIn(const pask::MemChunk& chunk, uint64_t offset, bool user) {
  Place p;
  p.chunk = chunk;
  p.offset = offset;
  p.user = user;
  // The physical address is the chunk's start plus the offset into it.
  p.phys = chunk.begin().addr() + offset;
  return p;
}

// With chunk_per_transfer, inputs and outputs are placed value by value rather than as whole
// segments.
bool perValue(const DeployRequest& r, Seg seg) {
  return r.chunk_per_transfer && (seg == Seg::INPUT || seg == Seg::OUTPUT);
}

// Bytes of the request's region that the library's chunks of the plan take: every segment
// or value not in the user's memory, each from an aligned start.
uint64_t libraryBytes(const Plan& plan, const DeployRequest& r) {
  // Each chunk is counted from an aligned start: with an alignment of 64, a segment of 100 bytes
  // takes 128.
  auto room = [](uint64_t bytes) { return (bytes + kSegAlign - 1) / kSegAlign * kSegAlign; };
  uint64_t total = 0;
  for (size_t s = 0; s < kSegCount; ++s)
    if (!perValue(r, static_cast<Seg>(s)) && !r.user_segments[s]) total += room(plan.seg_bytes[s]);
  for (const auto& e : plan.values)
    if (perValue(r, e.seg) && r.user_values.count(e.v_id) == 0) total += room(e.bytes);
  return total;
}

// The library's chunks of a deployment in the request's region. A network that does not fit
// is refused with what it needs and the room the region had before its first chunk.
class SegmentAllocator {
 public:
  SegmentAllocator(const Plan& plan, const DeployRequest& r, const char* where)
      : need_(libraryBytes(plan, r)), where_(where) {
    // When the user's memory covers everything, the region is never looked up.
    if (need_ == 0) return;
    region_ = r.device.getMemRegion(r.region);
    before_ = region_.space(kSegAlign);
    // The whole need is tested against the region's free bytes before the first chunk is taken, so
    // a network that cannot fit fails before anything is allocated.
    if (need_ > before_.free) refuse();
  }

  Place operator()(uint64_t bytes) const {
    // An empty segment or value gets an empty place, with no chunk.
    if (bytes == 0) return Place();
    // The free total may be split: each chunk must also fit the largest free block at the time it
    // is taken.
    if (bytes > region_.space(kSegAlign).largest) refuse();
    return placeIn(region_.malloc(bytes, true, kSegAlign), 0, false);
  }

 private:
  [[noreturn]] void refuse() const {
    // The report gives the region's space as it was before this deployment took any of it.
    throw Error(fmt::format("{}: the network needs {} bytes ({:.1f} MiB) of region {}, which {}", where_, need_,
                            static_cast<double>(need_) / (1 << 20), region_.name(), pask::SpaceText(before_)));
  }

  uint64_t need_;
  const char* where_;
  pask::MemRegion region_;
  pask::MemSpace before_;
};

struct PhysContext {
  const Plan* plan;
  const Deployment* deployment;
};

// Operand addresses carry a tag in their top 8 bits: weights always the ETM tag, values the OCM or
// ETM tag by where the plan put them; no operand gives 0.
uint64_t physOperand(const Operand& operand, const void* context) {
  const auto* ctx = static_cast<const PhysContext*>(context);
  if (operand.weight != nullptr) {
    size_t index = static_cast<size_t>(operand.weight - ctx->plan->weights.data());
    return (kEtmPhysTag << 56) | (ctx->deployment->weightPhys(*ctx->plan, index) & kAddrMask);
  }
  if (operand.value == nullptr) return 0;
  uint64_t phys = ctx->deployment->physOf(*ctx->plan, *operand.value);
  return ((operand.value->ocm ? kOcmPhysTag : kEtmPhysTag) << 56) | (phys & kAddrMask);
}

const char* bytesOf(const gorn::Params& p, uint64_t bytes, const char* where) {
  gorn::DataBlock block = p.dataBlock();
  // Zero bytes need no data and give null, which callers take as nothing to copy.
  if (bytes == 0) return nullptr;
  // A block shorter than its planned bytes is refused with the parameter's id and name.
  if (block.empty() || block.size < bytes)
    throw Error(fmt::format("{}: parameter block {} ('{}') has no data to deploy", where, p.get()->v_id,
                            p.get()->name));
  return reinterpret_cast<const char*>(block.data());
}

// Host address of a whole segment of the plan in device memory; null for an empty segment.
char* segmentBytes(const Plan& plan, const Place& place, Seg seg, bool for_write, const char* where) {
  // An empty segment gives null without touching the chunk, which may be absent.
  const uint64_t bytes = plan.seg_bytes[static_cast<size_t>(seg)];
  if (bytes == 0) return nullptr;
  return DeviceBytes(place.chunk, place.offset, bytes, for_write, where);
}

// [offset, offset + n) of a segment, refused when it lies outside the segment.
template <typename Base>
Base* inSegment(const Plan& plan, Base* base, Seg seg, uint64_t offset, uint64_t n, const char* where) {
  const uint64_t bytes = plan.seg_bytes[static_cast<size_t>(seg)];
  // Tested by subtraction as in CheckUserChunk, so offset plus n cannot overflow.
  if (offset > bytes || n > bytes - offset)
    throw Error(fmt::format("{}: {} bytes at offset {} lie outside the {} segment of {} bytes", where, n, offset,
                            SegName(seg), bytes));
  return base + offset;
}

}  // namespace

// Reads an operator's instruction words back from device memory; with an empty instruction segment
// the result is empty.
std::vector<uint64_t> Deployment::instructions(const Plan& plan, size_t hardop) const {
  const HardOpPlan& h = plan.hardops.at(hardop);
  const char* where = "accel::Deployment::instructions";
  const char* base = segmentBytes(plan, segments[static_cast<size_t>(Seg::INSTR)], Seg::INSTR, false, where);
  std::vector<uint64_t> words(base == nullptr ? 0 : h.instr_words);
  if (!words.empty())
    std::memcpy(words.data(), inSegment(plan, base, Seg::INSTR, h.instr_offset, 8 * h.instr_words, where),
                8 * h.instr_words);
  return words;
}

namespace {

// Where a value that is not a weight lies: its segment, on-chip memory or its own transfer
// chunk, and its offset there.
const Place& baseOf(const Deployment& d, const ValuePlan& e, uint64_t& offset) {
  // On-chip memory is tried first, then a value's own transfer chunk, which holds only that value
  // and so starts at offset 0, then its segment at the planned offset.
  offset = e.offset;
  if (e.ocm) return d.ocm;
  if (!d.transfers.empty())
    if (auto t = d.transfers.find(e.v_id); t != d.transfers.end()) {
      offset = 0;
      return t->second;
    }
  return d.segments[static_cast<size_t>(e.seg)];
}

}  // namespace

Place Deployment::placeOf(const Plan& plan, const ValuePlan& e) const {
  // A weight value lies at its block in the weight segment; a negative weight index gives an empty
  // place.
  if (e.seg == Seg::WEIGHT) return e.weight < 0 ? Place() : weightPlace(plan, static_cast<size_t>(e.weight));
  uint64_t offset = 0;
  const Place& base = baseOf(*this, e, offset);
  // A base without a chunk, such as an empty segment, gives an empty place rather than an offset
  // into nothing.
  if (!base.chunk.defined()) return Place();
  Place p = base;
  p.offset += offset;
  p.phys += offset;
  return p;
}

// Same choice of place as placeOf, reduced to the physical address and whether it lies in the
// user's memory.
Deployment::Address Deployment::addressOf(const Plan& plan, const ValuePlan& e) const {
  if (e.seg == Seg::WEIGHT)
    return e.weight < 0 ? Address{}
                        : Address{weightPhys(plan, static_cast<size_t>(e.weight)),
                                  segments[static_cast<size_t>(Seg::WEIGHT)].user};
  uint64_t offset = 0;
  const Place& base = baseOf(*this, e, offset);
  return base.chunk.defined() ? Address{base.phys + offset, base.user} : Address{};
}

uint64_t Deployment::instrPhys(const HardOpPlan& hardop) const {
  return segments[static_cast<size_t>(Seg::INSTR)].phys + hardop.instr_offset;
}

uint64_t Deployment::weightsPhys(const HardOpPlan& hardop) const {
  return segments[static_cast<size_t>(Seg::WEIGHT)].phys + hardop.weights_offset;
}

Place Deployment::weightPlace(const Plan& plan, size_t weight) const {
  Place p = segments[static_cast<size_t>(Seg::WEIGHT)];
  if (!p.chunk.defined()) return p;
  p.offset += plan.weights[weight].offset;
  p.phys += plan.weights[weight].offset;
  return p;
}

// The block's offset is added only when the weight segment has a chunk.
uint64_t Deployment::weightPhys(const Plan& plan, size_t weight) const {
  const Place& p = segments[static_cast<size_t>(Seg::WEIGHT)];
  return p.phys + (p.chunk.defined() ? plan.weights[weight].offset : 0);
}

Deployment Deploy(const Plan& plan, const DeployRequest& r, const char* where) {
  Deployment d;
  // Check every user chunk before anything is allocated or written.
  for (size_t s = 0; s < kSegCount; ++s) {
    const auto& user = r.user_segments[s];
    if (!user) continue;
    CheckUserChunk(user->chunk, r.device, user->offset, plan.seg_bytes[s], where);
  }
  for (const auto& [id, chunk] : r.user_values) {
    const ValuePlan* e = plan.find(id);
    if (e == nullptr || (e->seg != Seg::INPUT && e->seg != Seg::OUTPUT))
      throw Error(fmt::format("{}: value {} is no input or output of the network view", where, id));
    CheckUserChunk(chunk, r.device, 0, e->bytes, where);
  }

  // Made only after every user chunk has passed, so a refused network has taken nothing from the
  // region.
  SegmentAllocator allocate(plan, r, where);
  for (size_t s = 0; s < kSegCount; ++s) {
    auto seg = static_cast<Seg>(s);
    // A per-value segment has no chunk of its own; its physical address is set below from its
    // values' chunks.
    if (perValue(r, seg)) continue;
    if (const auto& user = r.user_segments[s])
      d.segments[s] = placeIn(user->chunk, user->offset, true);
    else
      d.segments[s] = allocate(plan.seg_bytes[s]);
    d.seg_phys[s] = d.segments[s].phys;
  }
  for (const auto& e : plan.values) {
    if (!perValue(r, e.seg)) continue;
    auto user = r.user_values.find(e.v_id);
    d.transfers[e.v_id] = user != r.user_values.end() ? placeIn(user->second, 0, true) : allocate(e.bytes);
  }
  // A per-value segment's address is the lowest of its values' chunks: chunks at 0x2000 and 0x1000
  // give 0x1000; with none it stays 0.
  for (Seg seg : {Seg::INPUT, Seg::OUTPUT}) {
    if (!perValue(r, seg)) continue;
    uint64_t low = 0;
    for (const auto& [id, place] : d.transfers)
      if (plan.value(id).seg == seg && place.chunk.defined() && (low == 0 || place.phys < low)) low = place.phys;
    d.seg_phys[static_cast<size_t>(seg)] = low;
  }
  if (plan.ocm_bytes > 0) d.ocm = placeIn(r.device.getMemRegion("ocm").malloc(plan.ocm_bytes, true, kSegAlign), 0, false);

  const Place& instr = d.segments[static_cast<size_t>(Seg::INSTR)];
  const Place& weights = d.segments[static_cast<size_t>(Seg::WEIGHT)];
  // Everything is in place: write weights and instructions, each segment through one
  // reach of the device's memory. Each operator's instructions are encoded straight into
  // their place, and each block copied as its data is found. A user's chunk is written
  // only once nothing can fail: its instructions are encoded into host memory first, and
  // every block is checked for data before the first is copied into it; the instructions
  // reach a user's chunk last.
  if (weights.user)
    for (const auto& wp : plan.weights) bytesOf(wp.params, wp.bytes, where);
  char* base = segmentBytes(plan, instr, Seg::INSTR, true, where);
  std::vector<uint64_t> staged;
  // The staging buffer is rounded up to whole 8-byte words: a segment of 20 bytes takes 3 words.
  if (instr.user) staged.resize((plan.seg_bytes[static_cast<size_t>(Seg::INSTR)] + 7) / 8);
  char* to = instr.user ? reinterpret_cast<char*>(staged.data()) : base;
  PhysContext ctx{&plan, &d};
  // The operations in the order they are encoded: on a network larger than the caches the
  // walk asks for the nodes, value lists and values of the next few ahead of reading them.
  // The links are spaced by the largest merged operator, so that each reads lines asked for
  // at least one operator before.
  std::vector<const gorn::OperationNode*> encoded;
  // The stride is the largest operation count among the operators that have instructions, and
  // count their total, so `encoded` is sized once.
  size_t stride = 1, count = 0;
  for (const auto& h : plan.hardops)
    if (h.instr_words > 0) {
      count += h.ops.size();
      stride = std::max(stride, h.ops.size());
    }
  encoded.reserve(count);
  for (const auto& h : plan.hardops)
    if (h.instr_words > 0)
      for (const auto& op : h.ops) encoded.push_back(op.get());
  size_t next = 0;
  for (const auto& h : plan.hardops) {
    if (h.instr_words == 0) continue;
    // Asks for the operations of this operator and of a few ahead in the list before encoding
    // reads them.
    for (size_t i = 0; i < h.ops.size(); ++i) gorn::PrefetchOperations(encoded, next + i, false, stride);
    next += h.ops.size();
    // Bounds-checked against the segment, so an operator's words never reach past the instruction
    // segment.
    auto* out = reinterpret_cast<uint64_t*>(inSegment(plan, to, Seg::INSTR, h.instr_offset, 8 * h.instr_words, where));
    EncodeInstructions(plan, h, &physOperand, &ctx, out, out + h.instr_words);
  }
  char* block_base = segmentBytes(plan, weights, Seg::WEIGHT, true, where);
  // Each block is copied from a source read cold into device memory written for the first
  // time: the parameter node is asked for a few blocks ahead, then the block's lines.
  const size_t blocks = plan.weights.size();
  constexpr size_t kBlockAhead = 4;
  for (size_t i = 0; i < blocks; ++i) {
    // Two stages: the parameter node eight blocks ahead, so its data pointer is at hand when the
    // data and destination of the block four ahead are asked for.
    if (i + 2 * kBlockAhead < blocks)
      if (const auto* node = plan.weights[i + 2 * kBlockAhead].params.get()) __builtin_prefetch(&node->block);
    if (i + kBlockAhead < blocks && block_base != nullptr)
      if (const WeightPlan& ahead = plan.weights[i + kBlockAhead]; ahead.params.defined()) {
        gorn::PrefetchBytes(ahead.params.get()->block.data(), ahead.bytes, false);
        gorn::PrefetchBytes(block_base + ahead.offset, ahead.bytes, true);
      }
    const WeightPlan& wp = plan.weights[i];
    if (const char* source = bytesOf(wp.params, wp.bytes, where); source != nullptr)
      std::memcpy(inSegment(plan, block_base, Seg::WEIGHT, wp.offset, wp.bytes, where), source, wp.bytes);
  }
  // Only now, after every block has been copied, do the staged instructions reach the user's
  // chunk.
  if (instr.user)
    for (const auto& h : plan.hardops)
      if (h.instr_words > 0) std::memcpy(base + h.instr_offset, to + h.instr_offset, 8 * h.instr_words);
  return d;
}

// Compares the weight blocks with the current parameter data and each operator's instructions with
// a fresh encoding under this deployment's addresses; the first difference gives false.
bool Precheck(const Plan& plan, const Deployment& d) {
  const char* where = "precheck";
  const char* weights = segmentBytes(plan, d.segments[static_cast<size_t>(Seg::WEIGHT)], Seg::WEIGHT, false, where);
  for (const auto& wp : plan.weights) {
    // Blocks of zero bytes hold nothing to compare.
    if (wp.bytes == 0) continue;
    gorn::DataBlock block = wp.params.dataBlock();
    if (block.empty() || block.size < wp.bytes) return false;
    if (std::memcmp(inSegment(plan, weights, Seg::WEIGHT, wp.offset, wp.bytes, where), block.data(), wp.bytes) != 0)
      return false;
  }
  const char* instr = segmentBytes(plan, d.segments[static_cast<size_t>(Seg::INSTR)], Seg::INSTR, false, where);
  PhysContext ctx{&plan, &d};
  std::vector<uint64_t> words;
  for (const auto& h : plan.hardops) {
    // Operators without instructions are skipped, as when deploying.
    if (h.instr_words == 0) continue;
    words.resize(h.instr_words);
    try {
      EncodeInstructions(plan, h, &physOperand, &ctx, words.data(), words.data() + words.size());
    } catch (const Error&) {
      return false;  // the operator's words no longer fit its room: they do not match
    }
    if (std::memcmp(inSegment(plan, instr, Seg::INSTR, h.instr_offset, 8 * h.instr_words, where), words.data(),
                    8 * h.instr_words) != 0)
      return false;
  }
  return true;
}

std::string PlanText(const Plan& plan, const Deployment* d, const std::string& title) {
  std::ostringstream os;
  // Without a deployment every physical address prints as "-".
  auto phys = [&](uint64_t addr) { return d ? fmt::format("{:#x}", addr) : std::string("-"); };
  os << title << '\n';
  os << fmt::format("options: merge {}, recycling {}, fused activations {}, ocm scheme {} (chosen {}), alignment {}\n",
                    plan.options.merge, plan.options.recycle, plan.options.fuse_activations,
                    static_cast<int>(plan.options.ocm), static_cast<int>(plan.ocm_chosen), plan.options.align);
  os << "segments (type, logical address, bytes, physical address):\n";
  for (size_t s = 0; s < kSegCount; ++s)
    os << fmt::format("  {:<6} {:#012x} {:>12} {}\n", SegName(static_cast<Seg>(s)), plan.seg_logic[s],
                      plan.seg_bytes[s], phys(d ? d->seg_phys[s] : 0));
  os << fmt::format("  OCM    {:>12} bytes {}\n", plan.ocm_bytes, phys(d ? d->ocm.phys : 0));
  os << "values (id, segment, logical address, bytes, physical address, notes):\n";
  for (const auto& e : plan.values) {
    // Notes mark on-chip values and, for a value that is not real, the value whose address it
    // shares.
    std::string notes = e.ocm ? "ocm" : "";
    if (!e.real) notes += fmt::format("{}shares {}", notes.empty() ? "" : ", ", e.fake_from);
    os << fmt::format("  {:>6} {:<6} {:#012x} {:>12} {} {}\n", e.v_id, SegName(e.seg), e.logic_addr, e.bytes,
                      phys(d ? d->physOf(plan, e) : 0), notes);
  }
  os << "hardware operators (index, id, operations, weights, instructions, cycles):\n";
  for (size_t i = 0; i < plan.hardops.size(); ++i) {
    const auto& h = plan.hardops[i];
    std::string ops;
    for (const auto& op : h.ops) ops += fmt::format("{}{}", ops.empty() ? "" : ",", op.get()->op_id);
    os << fmt::format("  {:>4} {:>6} [{}] weights {:#x}+{} {} instr {:#x}+{} {} cycles {}\n", h.index, h.id, ops,
                      plan.seg_logic[0] + h.weights_offset, h.weights_bytes, phys(d ? d->weightsPhys(h) : 0),
                      plan.seg_logic[1] + h.instr_offset, 8 * h.instr_words, phys(d ? d->instrPhys(h) : 0),
                      h.cycles);
  }
  return os.str();
}

}  // namespace norvik::accel
