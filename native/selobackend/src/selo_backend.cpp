/*
 * Implements SeloBackendNode by passing planning, deployment and forwards to an accel::Accelerator
 * built with a Selo device profile, and copies the accelerator's state into the node's record
 * fields. The accelerator sits in a SeloStateNode behind the node's state handle; accelOf creates
 * it on first use and copies the node's option flags into it on every call. fillPlanRecords
 * rebuilds the plan records after each bind, unbind or replan, and fillDeployRecords adds the
 * physical side once per deployment. Option changes go through checkConfigurable, which is how
 * they are refused once deployed.
 */
#include "norvik/selobackend/selo_backend.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "norvik/accel/accelerator.h"
#include "norvik/accel/records.h"
#include "norvik/simdevices/selo_device.h"

namespace norvik::pask {

namespace detail {

// The library's part of a SeloBackendNode: the plan and deployment, behind the node's
// library handle.
class SeloStateNode : public gorn::NodeBase<SeloStateNode, gorn::Node> {
 public:
  // The accelerator is held by shared_ptr and is null when default-constructed.
  explicit SeloStateNode(std::shared_ptr<accel::Accelerator> a = nullptr) : accel(std::move(a)) {}
  template <typename F>
  void visitFields(F&&) {}
  std::shared_ptr<accel::Accelerator> accel;
};

}  // namespace detail

namespace {

// ctrl registers of the Selo device (selo_device.h).
constexpr uint64_t kDTypeReg = 0x00;
constexpr uint64_t kRowsReg = 0x04;
constexpr uint64_t kColsReg = 0x08;

bool acceptsDevice(const Device& d) { return d.isInstance<SeloDevice>(); }

// Each enabled MPE does 512 / width multiply-accumulates or 128 / width element
// operations per cycle (width: the data width in bits); 32 bytes of PL DDR per cycle.
accel::CostModel costModel(const Device& d) {
  // A zero width or MPE count falls back to 8 bits and 1 MPE so the divisions stay defined; width
  // 8 with 4 rows and 4 cols gives 16 * 64 = 1024 multiply-accumulates and 16 * 16 = 256 element
  // operations per cycle.
  uint64_t width = d.readReg("ctrl", kDTypeReg, true);
  uint64_t mpes = d.readReg("ctrl", kRowsReg, true) * d.readReg("ctrl", kColsReg, true);
  if (width == 0) width = 8;
  if (mpes == 0) mpes = 1;
  return accel::CostModel{mpes * (512 / width), mpes * (128 / width), 32, 300};
}

// clkFreq() is scaled by 1e6, so 250 becomes 2.5e8.
double clockHz(const Device& d) { return static_cast<double>(gorn::downcastRef<SeloDevice>(d).clkFreq()) * 1e6; }

// The last two arguments are ignored; only address, size and cycles reach the device.
void recordRun(const Device& d, uint64_t addr, uint64_t size, uint64_t cycles, uint64_t, uint64_t) {
  gorn::downcastRef<SeloDevice>(d).recordRun(addr, size, cycles);
}

const accel::DeviceProfile kProfile{"SeloBackend", "Selo", "plddr", false, &acceptsDevice, &costModel, &clockHz,
                                    &recordRun};

// Atomic so backends bound on different threads still get distinct ids; ids start at 1, leaving 0
// to mean none assigned yet.
std::atomic<int32_t> next_id{0};

Segment segmentOf(accel::Seg seg) {
  switch (seg) {
    case accel::Seg::WEIGHT: return Segment::WEIGHT;
    case accel::Seg::INSTR: return Segment::INSTR;
    case accel::Seg::INPUT: return Segment::INPUT;
    case accel::Seg::OUTPUT: return Segment::OUTPUT;
    // FTMP falls through to the return below, which also catches any value outside these cases.
    case accel::Seg::FTMP: break;
  }
  return Segment::FTMP;
}

// Called by const methods too; recopying the flags on each call is how option changes reach the
// accelerator.
accel::Accelerator& accelOf(SeloBackendNode* n) {
  if (!n->state.defined())
    n->state = gorn::ObjectRef(new detail::SeloStateNode(std::make_shared<accel::Accelerator>(kProfile)));
  auto* s = static_cast<detail::SeloStateNode*>(n->state.get());
  s->accel->options.merge = n->speed_mode;
  s->accel->options.recycle = n->is_compressftmp_;
  s->accel->options.fuse_activations = n->fuse_activations;
  return *s->accel;
}

// The accelerator, or null before the first use.
const accel::Accelerator* stateOf(const SeloBackendNode* n) {
  return n->state.defined() ? static_cast<detail::SeloStateNode*>(n->state.get())->accel.get() : nullptr;
}

// Every record, is_applied_ included, is reset first and forward_info gets a new node, so handles
// to the old ForwardInfo keep the old maps; when unbound all records stay empty and planned is
// false.
void fillPlanRecords(SeloBackendNode* n) {
  n->value_info.clear();
  n->logic_segment_map.clear();
  n->phy_segment_map.clear();
  n->value_list.clear();
  n->record_order.clear();
  n->chunks.clear();
  n->is_applied_ = false;
  auto* fwd = new ForwardInfoNode();
  n->forward_info = ForwardInfo(fwd);
  const accel::Accelerator* a = stateOf(n);
  n->planned = a != nullptr && a->bound();
  if (!n->planned) return;
  const accel::Plan& plan = a->plan();

  n->record_order.values =
      accel::FillValueInfos<ValueInfo>(plan, &segmentOf, [](ValueInfoNode*, const accel::ValuePlan&) {}, n->value_info);
  for (const accel::ValuePlan* e : accel::RealOrder(plan)) n->value_list.push_back(e->value);
  auto hardops = accel::MakeHardOpInfos<HardOpInfo>(a->sharedPlan(), [&plan](HardOpInfoNode* i, const accel::HardOpPlan& h) {
    // Sizes are in bytes, 8 per instruction word: 12 words give 96.
    i->instr_logic_size = 8 * h.instr_words;
    i->instr_data = accel::LogicalInstructions(plan, h);
  }, n->record_order.hardops);
  accel::FillLogicSegments<LogicSegment>(plan, n->record_order.values, hardops, &segmentOf, n->logic_segment_map);
  fwd->value_map.insert(n->value_info.begin(), n->value_info.end());
  fwd->hardop_map = hardops;
  // The end hint costs constant time while op ids come in ascending; the map keeps them sorted
  // either way.
  for (const auto& [op_id, sync] : accel::SyncOfOps(plan)) fwd->idx_map.emplace_hint(fwd->idx_map.end(), op_id, sync);
}

void fillDeployRecords(SeloBackendNode* n) {
  const accel::Accelerator* a = stateOf(n);
  const accel::Deployment* d = a ? a->deployment() : nullptr;
  // Returns when nothing is deployed or the records are already filled, so the call on every
  // forward fills them once per deployment.
  if (d == nullptr || n->is_applied_) return;
  const accel::Plan& plan = a->plan();
  // A hardware operator counts as user memory when either its weights or its instruction segment
  // is in the user's chunk.
  const bool user_hardops = d->segments[static_cast<size_t>(accel::Seg::WEIGHT)].user ||
                            d->segments[static_cast<size_t>(accel::Seg::INSTR)].user;
  accel::FillDeployRecords<PhySegment>(
      plan, *d, n->record_order, n->logic_segment_map, &segmentOf, n->phy_segment_map,
      [](ValueInfoNode* v, const accel::Deployment::Address& address) { v->user_used = address.user; },
      [&](HardOpInfoNode* h, size_t i) {
        h->instr_data = d->instructions(plan, i);
        h->user_used = user_hardops;
      },
      [&](PhySegmentNode* p, accel::Seg seg) {
        const accel::Place& place = d->segments[static_cast<size_t>(seg)];
        p->memchunk = place.chunk;
        p->user_used = place.user;
        if (place.chunk.defined()) n->chunks.push_back(place.chunk);
      });
  // chunks ends with each defined segment chunk followed by the OCM chunk.
  if (d->ocm.chunk.defined()) n->chunks.push_back(d->ocm.chunk);
  n->is_applied_ = true;
}

}  // namespace

SeloBackendNode::~SeloBackendNode() = default;

// Only options are copied; a planned original makes the clone bind again, which replans, and the
// clone gets its own id since it starts at 0.
gorn::Object* SeloBackendNode::cloneNode(int64_t) const {
  auto copy = std::make_unique<SeloBackendNode>();
  copy->speed_mode = speed_mode;
  copy->is_compressftmp_ = is_compressftmp_;
  copy->fuse_activations = fuse_activations;
  copy->time_profile = time_profile;
  if (planned) copy->bind(network_view, device);
  return copy.release();
}

void SeloBackendNode::bind(const gorn::NetworkView& view, const Device& dev) {
  BackendNode::bind(view, dev);
  // On failure the base binding is undone and the records cleared before rethrowing, so the node
  // never looks bound to a view the accelerator refused.
  try {
    accelOf(this).bind(view, dev);
  } catch (...) {
    BackendNode::unbind();
    fillPlanRecords(this);
    throw;
  }
  // Assigned at the first successful bind and kept across later rebinds.
  if (selobackend_id == 0) selobackend_id = ++next_id;
  fillPlanRecords(this);
}

void SeloBackendNode::unbind() {
  // The accelerator is unbound first so fillPlanRecords sees bound() false and clears the records;
  // the base unbind comes last.
  accelOf(this).unbind();
  fillPlanRecords(this);
  BackendNode::unbind();
}

std::string SeloBackendNode::refusal(const gorn::Operation& op) const { return accel::Accelerator::Refusal(op); }

void SeloBackendNode::initOp(const gorn::Operation& op) { accelOf(this).initOp(op); }

std::vector<Tensor> SeloBackendNode::forwardOp(const gorn::Operation& op, const std::vector<Tensor>& inputs,
                                               const std::vector<Tensor>& outputs) {
  accel::Accelerator& a = accelOf(this);
  // The first forward deploys; the records take the instructions as written, before any
  // operation runs.
  a.apply("Backend::forwardOp");
  fillDeployRecords(this);
  // Elapsed times are collected only when time_profile is set.
  return a.forwardOp(op, inputs, outputs, time_profile ? &elapses : nullptr);
}

void SeloBackendNode::apply() {
  accelOf(this).apply("Backend::apply");
  fillDeployRecords(this);
}

gorn::ObjectRef SeloBackendNode::fork() const { return gorn::ObjectRef(cloneNode(1)); }

NORVIK_REGISTER_NODE(SeloBackendNode);

gorn::HardOp& HardOpInfoNode::netHardop() { return net_hardop.get(); }

// ---------------------------------------------------------------------------------------

namespace {

// Applies an option change to the plan; refused once deployed.
void configure(SeloBackendNode* n, const char* call, bool SeloBackendNode::*flag) {
  // checkConfigurable runs before the flag is set, so a refused change leaves the node untouched.
  accel::Accelerator& a = accelOf(n);
  a.checkConfigurable(call);
  n->*flag = true;
  accelOf(n);  // takes the new options over
  // An unbound accelerator needs no replan; bind calls accelOf, which passes the flag on then.
  if (a.bound()) {
    a.replan();
    fillPlanRecords(n);
  }
}

}  // namespace

void SeloBackend::speedMode() { configure(node("SeloBackend::speedMode"), "speedMode", &SeloBackendNode::speed_mode); }

void SeloBackend::compressFtmp() {
  configure(node("SeloBackend::compressFtmp"), "compressFtmp", &SeloBackendNode::is_compressftmp_);
}

void SeloBackend::log() const {
  auto* n = node("SeloBackend::log");
  // The title names no device when none is bound.
  accelOf(n).writeLog(fmt::format("selobackend_{}.log", n->selobackend_id),
                      fmt::format("SeloBackend {} on {}", n->selobackend_id, n->device.defined() ? n->device.url() : ""),
                      "SeloBackend::log");
}

uint64_t SeloBackend::getDeploySize() const {
  const accel::Accelerator* a = stateOf(node("SeloBackend::getDeploySize"));
  // Nothing is deployed before the accelerator exists, hence 0.
  return a ? a->deploySize() : 0;
}

bool SeloBackend::precheck() const {
  const accel::Accelerator* a = stateOf(node("SeloBackend::precheck"));
  return a != nullptr && a->precheck();
}

void SeloBackend::userSetSegment(MemChunk& memchunk, Segment segment_type, uint64_t offset) {
  const char* where = "SeloBackend::setUserSegment";
  auto* n = node(where);
  accel::Accelerator& a = accelOf(n);
  a.checkConfigurable("setUserSegment");
  accel::Seg seg;
  switch (segment_type) {
    case Segment::WEIGHT: seg = accel::Seg::WEIGHT; break;
    case Segment::INSTR: seg = accel::Seg::INSTR; break;
    case Segment::INPUT: seg = accel::Seg::INPUT; break;
    case Segment::OUTPUT: seg = accel::Seg::OUTPUT; break;
    case Segment::FTMP: seg = accel::Seg::FTMP; break;
    // Reached by values cast from other integers, such as Segment(7).
    default:
      throw Error(fmt::format("{}: {} is not a Segment (WEIGHT 0, INSTR 1, INPUT 2, OUTPUT 3, FTMP 4)", where,
                              static_cast<int32_t>(segment_type)));
  }
  a.setUserSegment(seg, memchunk, offset, where);
}

}  // namespace norvik::pask
