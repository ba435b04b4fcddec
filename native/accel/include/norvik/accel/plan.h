#pragma once

// The memory plan of a network view on an accelerator, shared by the KM510 and Selo
// backend libraries (compiled into each of them, with hidden visibility).
//
// A plan groups the operations of the view into hardware operators, gives every value a
// place in one of five segments of a logical address space, and encodes each hardware
// operator's instructions against those logical addresses:
//
//   WEIGHT  parameter blocks, in the order the hardware operators first read them
//   INSTR   the instruction blocks, one per hardware operator
//   FTMP    feature maps: every value computed inside the view that it does not deliver
//   INPUT   the values the view takes from outside
//   OUTPUT  the values the view delivers
//
// Segments follow each other in that order from logical address 0, each starting on a
// 4 KiB boundary; values start on `Options::align`. Values placed in on-chip memory (OCM)
// take no FTMP room: their logical address is their offset in the OCM.
//
// Grouping and placement are the shared planner's (norvik/planner/planner.h); this file
// says what the accelerators ask of it.
//
// Grouping. Input and Output operations are transfers, not hardware work. A Reshape or
// Squeeze between two feature maps of equal size only renames memory: its output shares
// the address of its input ("fake" value) and it runs no instructions. Every other
// operation starts a hardware operator, except an activation that reads the single-use
// result of the non-activation operation just before it, which joins that operator (when
// `fuse_activations`; one activation at most). With `merge`, consecutive hardware operators that feed each other
// run as one (coherent execution), up to kMaxMerge of them.
//
// Instruction words (64-bit), per operation of a hardware operator:
//   kOpWord << 56 | type code (24 bits) << 24 | inputs << 16 | attribute params << 8 | outputs
//   the operation's op id
//   one operand word per input, per parameter block of its attributes, per output
// and after the last operation: kEndWord << 56 | layer count. The type code is the low 24
// bits of the FNV-1a hash of the operator's type key. An operand word is a tag in the top
// byte and an address below: kEtmTag / kOcmTag with a logical address in the plan, and
// after deployment kEtmPhysTag / kOcmPhysTag with the physical address; 0 for an absent
// operand.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "norvik/gorn/network.h"
#include "norvik/gorn/ops/hardop.h"
#include "norvik/gorn/pointer_table.h"
#include "norvik/planner/planner.h"

namespace norvik::accel {

enum class Seg : int32_t { WEIGHT = 0, INSTR = 1, FTMP = 2, INPUT = 3, OUTPUT = 4 };
constexpr size_t kSegCount = 5;
const char* SegName(Seg seg);

using planner::AlignUp;
using planner::IsOcmScheme;
using planner::OcmScheme;

constexpr uint64_t kSegAlign = 4096;
constexpr size_t kMaxMerge = 8;
constexpr uint64_t kOpWord = 0xA1;
constexpr uint64_t kEtmTag = 0xA2;
constexpr uint64_t kOcmTag = 0xA3;
constexpr uint64_t kEtmPhysTag = 0xB2;
constexpr uint64_t kOcmPhysTag = 0xB3;
constexpr uint64_t kEndWord = 0xAF;
constexpr uint64_t kAddrMask = (uint64_t{1} << 56) - 1;

// What a device's cost model counts with (cost.h).
struct CostModel {
  uint64_t macs_per_cycle = 1;       // multiply-accumulates of the whole MPE array per cycle
  uint64_t elements_per_cycle = 1;   // element operations of the whole array per cycle
  uint64_t ddr_bytes_per_cycle = 1;  // external memory bandwidth
  uint64_t launch_cycles = 0;        // fixed cost of starting one hardware operator
};

struct Options {
  bool fuse_activations = true;
  bool merge = false;
  bool recycle = false;  // FTMP values whose lifetimes do not overlap share addresses
  uint64_t align = 64;
  OcmScheme ocm = OcmScheme::NONE;
  uint64_t ocm_capacity = 0;
  CostModel cost;
};

struct ValuePlan {
  gorn::Value value;
  int64_t v_id = -1;
  uint64_t bytes = 0;
  uint64_t offset = 0;  // in the segment, or in the OCM
  uint64_t logic_addr = 0;
  int64_t fake_from = -1;  // the real value whose address a fake one shares
  // Positions in the view of the producing and of the last reading operation (-1: made
  // outside the view).
  int32_t first = -1;
  int32_t last = -1;
  Seg seg = Seg::FTMP;
  uint32_t uses = 0;    // reads by operations of the view
  int32_t weight = -1;  // a parameter block's index in Plan::weights
  bool real = true;
  bool ocm = false;
  bool shared = false;  // fake values share its address (Plan::real_to lists them)
};

// A parameter block placed in the WEIGHT segment.
struct WeightPlan {
  gorn::Params params;
  int64_t v_id = -1;  // -1 for a block held in an attribute
  uint64_t offset = 0;
  uint64_t bytes = 0;
};

struct HardOpPlan {
  int64_t id = -1;  // op id of its first operation
  int32_t index = 0;
  std::vector<gorn::Operation> ops;
  std::vector<int64_t> merge_from;  // ids of the hardware operators merged into this one
  std::vector<size_t> weights;      // indexes into Plan::weights that it reads
  uint64_t weights_offset = 0;      // the blocks it places first, in the WEIGHT segment
  uint64_t weights_bytes = 0;
  uint64_t instr_offset = 0;
  uint64_t instr_words = 0;  // instruction words (LogicalInstructions gives them)
  int32_t layer_count = 0;      // operations covered
  std::pair<int32_t, int32_t> sync{0, 0};  // run index, device layer count when done
  uint64_t cycles = 0;
  uint64_t read_bytes = 0;     // through external memory: instructions, weights, inputs
  uint64_t written_bytes = 0;  // outputs handed on through external memory
};

// What forwarding needs of an operation that runs on the hardware.
struct OpRun {
  uint64_t cycles = 0;     // modelled cycles, its hardware operator's launch and data included when last
  int64_t ends = -1;       // index of the hardware operator it ends, or -1
};

struct Plan {
  gorn::NetworkView view;
  Options options;
  std::vector<ValuePlan> values;     // in order of value id
  // A real value's id -> the fake values sharing its address (few: renamings only).
  std::unordered_map<int64_t, std::vector<int64_t>> real_to;
  std::vector<WeightPlan> weights;
  std::vector<HardOpPlan> hardops;
  std::array<uint64_t, kSegCount> seg_bytes{};
  std::array<uint64_t, kSegCount> seg_logic{};
  uint64_t ocm_bytes = 0;
  OcmScheme ocm_chosen = OcmScheme::NONE;
  std::array<uint64_t, 4> ocm_scores{};  // saved DDR bytes of NONE, OPTION1 .. OPTION3
  // Per operation node that runs on the hardware; ops that run as an address alias.
  gorn::PointerTable<OpRun> op_runs;
  std::unordered_map<const gorn::Object*, int64_t> fake_ops;  // -> the fake value's id
  // Parameter block node -> weights index for the blocks placed without a value entry of
  // their own (no id, or an id another block holds); the others are found by their entry.
  std::unordered_map<const gorn::Object*, size_t> unindexed_weights;

  uint64_t segLogicEnd() const;
  const ValuePlan* find(int64_t v_id) const;
  ValuePlan* find(int64_t v_id);
  // The value's entry; norvik::Error when the plan has none.
  const ValuePlan& value(int64_t v_id) const;
  // The fake values sharing the address of real value `v_id`, in the order found.
  const std::vector<int64_t>& sharers(int64_t v_id) const;
  // The placed block of a parameter node, or null.
  const WeightPlan* findWeight(const gorn::Value& params) const;
  // The placed block of a parameter node without a value entry of its own, or null.
  const WeightPlan* unindexedWeight(const gorn::Object* params) const;
};

// The values with an address of their own, in plan order: those outside the WEIGHT
// segment by id, then the parameter blocks in WEIGHT order.
std::vector<const ValuePlan*> RealOrder(const Plan& plan);

// Per operation id of the hardware operators, in order of op id: (run index, device layer
// count when its hardware operator is done).
std::vector<std::pair<int32_t, std::pair<int32_t, int32_t>>> SyncOfOps(const Plan& plan);

// The HardOp node of hardware operator `index`: its instructions, the parameter blocks it
// reads, copies of the values it reads and hands on, and for a merged one a HardOp per
// operator it was merged from. Made when asked for; the plan keeps what it is made from.
gorn::HardOp MakeHardOp(const Plan& plan, size_t index);

// Bytes a value of this type takes in device memory; 0 when it has no tensor type.
uint64_t ValueBytes(const gorn::Value& value);
// Why the plan cannot place the values of `op` ("" when it can).
std::string PlacementRefusal(const gorn::Operation& op);

// Plans a view. The view's values without a tensor type get no room (an operation using
// them is refused, see PlacementRefusal).
Plan BuildPlan(const gorn::NetworkView& view, const Options& options);

// Instruction words of a hardware operator, with operand addresses from `address`
// (value id or weight index, see Operand).
struct Operand {
  const ValuePlan* value = nullptr;  // a value of the view
  const WeightPlan* weight = nullptr;
};
using AddressFn = uint64_t (*)(const Operand& operand, const void* context);
std::vector<uint64_t> EncodeInstructions(const Plan& plan, const HardOpPlan& hardop, AddressFn address,
                                         const void* context);
// The same words written to [out, end), for a caller that holds their room; norvik::Error
// when they do not fill it exactly (words before the fault are written).
void EncodeInstructions(const Plan& plan, const HardOpPlan& hardop, AddressFn address, const void* context,
                             uint64_t* out, const uint64_t* end);
// The operand word of the logical plan.
uint64_t LogicalOperand(const Operand& operand, const void* plan);
// A hardware operator's instruction words with logical addresses.
std::vector<uint64_t> LogicalInstructions(const Plan& plan, const HardOpPlan& hardop);

}  // namespace norvik::accel
