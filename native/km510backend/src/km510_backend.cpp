/*
 * Implements the KM510 backend by delegating planning, deployment and forward runs to an
 * accel::Accelerator built from a KM510 device profile, and by turning the accelerator's plan and
 * deployment into the ValueInfo, HardOpInfo, segment and ForwardInfo records. The records are
 * built lazily: each accessor calls makeRecords, which fills the plan records while bound and the
 * deployment records once the accelerator has applied. resetRecords drops both whenever the
 * binding or the options change. Option setters check that the accelerator is still configurable,
 * store the option and call configure, which syncs options and replans if bound. Deployment
 * happens through apply or on the first forwardOp, and both paths end in deployed().
 */
#include "norvik/km510backend/km510_backend.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <utility>
#include <vector>

#include "norvik/accel/accelerator.h"
#include "norvik/accel/records.h"
#include "norvik/simdevices/km510_device.h"

namespace norvik::pask::km510 {

namespace {

// clockHz reads this register and uses its raw value as the clock frequency.
constexpr uint64_t kVexoClkReg = 0x08;  // ctrl register of the compute clock, in Hz

// The profile accepts only KM510Device instances.
bool acceptsDevice(const Device& d) { return d.isInstance<KM510Device>(); }

// A 4 x 4 MPE array, each MPE 64 multiply-accumulates or 16 element operations per
// cycle; 64 bytes of DDR per cycle.
accel::CostModel costModel(const Device&) { return accel::CostModel{16 * 64, 16 * 16, 64, 200}; }

double clockHz(const Device& d) { return static_cast<double>(d.readReg("ctrl", kVexoClkReg, true)); }

void recordRun(const Device& d, uint64_t addr, uint64_t size, uint64_t cycles, uint64_t read_bytes,
               uint64_t written_bytes) {
  // Passes one hardware operator's modelled cycles and byte traffic to the device, which counts
  // them.
  gorn::downcastRef<KM510Device>(d).recordRun(addr, size, cycles, read_bytes, written_bytes);
}

// Bundles the backend and device names with the four callbacks above; each node's accelerator is
// built from it.
const accel::DeviceProfile kProfile{"KM510Backend", "KM510", "ddr", true, &acceptsDevice, &costModel, &clockHz,
                                    &recordRun};

// Shared by all nodes; ids start at 1, so a km510backend_id of 0 means none was given yet.
std::atomic<int32_t> next_id{0};

// A plain numeric cast, so accel::Seg and SegmentType must keep the same values (WEIGHT 0 to
// OUTPUT 4).
SegmentType segmentOf(accel::Seg seg) { return static_cast<SegmentType>(static_cast<int32_t>(seg)); }

MemChunkInfo chunkInfo(const accel::Place& place) {
  auto* n = new MemChunkInfoNode();
  n->memChunk = place.chunk;
  n->user_used = place.user;
  return MemChunkInfo(n);
}

}  // namespace

// forward_info starts as an empty node, so forwardInfo never hands out an undefined reference.
KM510BackendNode::KM510BackendNode()
    : forward_info(new ForwardInfoNode()), accel(std::make_shared<accel::Accelerator>(kProfile)) {}

KM510BackendNode::~KM510BackendNode() = default;

void KM510BackendNode::syncOptions() {
  accel->options.merge = is_mergeHardop;
  accel->options.recycle = is_etmOptimize;
  // Cast by number, so BEST_SCORE (-1) reaches the accelerator as the same value.
  accel->options.ocm = static_cast<accel::OcmScheme>(ocmopt);
}

void KM510BackendNode::configure(const char* call) {
  // Throws once deployed, before anything changes; on an unbound backend the options are only
  // stored and are used at the next bind.
  accel->checkConfigurable(call);
  syncOptions();
  if (accel->bound()) {
    accel->replan();
    resetRecords();
  }
}

void KM510BackendNode::resetRecords() {
  value_info.clear();
  logic_segment_map.clear();
  phy_segment_map.clear();
  record_order.clear();
  is_applied = false;
  // A fresh node, because fillPlanRecords and fillDeployRecords only add entries.
  forward_info = ForwardInfo(new ForwardInfoNode());
  plan_records = deploy_records = false;
}

// Plan records come first because fillDeployRecords reads logic_segment_map and record_order; when
// unbound the accessors return empty maps.
void KM510BackendNode::makeRecords() {
  if (!accel->bound()) return;
  if (!plan_records) {
    fillPlanRecords();
    plan_records = true;
  }
  if (!deploy_records && accel->applied()) {
    fillDeployRecords();
    deploy_records = true;
  }
}

ForwardInfo& KM510BackendNode::forwardInfo() {
  makeRecords();
  return forward_info;
}

std::unordered_map<SegmentType, LogicSegment>& KM510BackendNode::logicSegmentMap() {
  makeRecords();
  return logic_segment_map;
}

std::unordered_map<SegmentType, PhySegment>& KM510BackendNode::phySegmentMap() {
  makeRecords();
  return phy_segment_map;
}

std::unordered_map<int64_t, ValueInfo>& KM510BackendNode::valueInfo() {
  makeRecords();
  return value_info;
}

void KM510BackendNode::deployed() {
  is_applied = true;
  // Replaces the configured scheme with the one the deployment chose, e.g. BEST_SCORE with a
  // concrete option.
  ocmopt = static_cast<OcmOpt>(accel->plan().ocm_chosen);
  // Without plan records nothing is filled; makeRecords later fills both sets in the right order.
  if (plan_records && !deploy_records) {
    fillDeployRecords();
    deploy_records = true;
  }
}

void KM510BackendNode::fillPlanRecords() {
  const accel::Plan& plan = accel->plan();
  auto* fwd = forward_info.get();

  // Values are recorded in plan order; each hard-op record's instr_size is 8 bytes per instruction
  // word, so 12 words give 96.
  record_order.values = accel::FillValueInfos<ValueInfo>(
      plan, &segmentOf, [](ValueInfoNode* n, const accel::ValuePlan& e) { n->real = e.real; }, value_info);
  auto hardops = accel::MakeHardOpInfos<HardOpInfo>(
      accel->sharedPlan(), [](HardOpInfoNode* n, const accel::HardOpPlan& h) { n->instr_size = 8 * h.instr_words; },
      record_order.hardops);
  accel::FillLogicSegments<LogicSegment>(plan, record_order.values, hardops, &segmentOf, logic_segment_map);
  fwd->value_map = value_info;
  fwd->hardop_map = hardops;
  // One synchronisation pair per operator id.
  for (const auto& [op_id, sync] : accel::SyncOfOps(plan)) fwd->idx_map.emplace(op_id, sync);
}

void KM510BackendNode::fillDeployRecords() {
  const accel::Plan& plan = accel->plan();
  const accel::Deployment* d = accel->deployment();
  auto* fwd = forward_info.get();
  std::unordered_map<int64_t, MemChunkInfo> per_value;
  // Chunks of the values transferred on their own, keyed by value id.
  for (const auto& [id, place] : d->transfers) per_value.emplace(id, chunkInfo(place));
  MemChunkInfo ocm = d->ocm.chunk.defined() ? chunkInfo(d->ocm) : MemChunkInfo();
  std::array<PhySegmentNode*, accel::kSegCount> segs{};
  // The value and hard-op callbacks do nothing; the segment callback keeps each PhySegmentNode by
  // segment index, sets its single chunk, and adds the per-value chunks of values in that segment
  // to multi_chunk.
  accel::FillDeployRecords<PhySegment>(
      plan, *d, record_order, logic_segment_map, &segmentOf, phy_segment_map,
      [](ValueInfoNode*, const accel::Deployment::Address&) {}, [](HardOpInfoNode*, size_t) {},
      [&](PhySegmentNode* n, accel::Seg seg) {
        const auto s = static_cast<size_t>(seg);
        segs[s] = n;
        if (d->segments[s].chunk.defined()) n->single_chunk = chunkInfo(d->segments[s]);
        for (const auto& [id, info] : per_value)
          if (plan.value(id).seg == seg) n->multi_chunk.emplace(id, info);
      });
  // Segment by segment, each in order of value id.
  std::array<std::vector<std::pair<int64_t, const MemChunkInfo*>>, accel::kSegCount> chunks;
  for (const auto& e : plan.values) {
    auto chunk = per_value.find(e.v_id);
    const MemChunkInfo& where =
        e.ocm ? ocm : chunk != per_value.end() ? chunk->second : segs[static_cast<size_t>(e.seg)]->single_chunk;
    // Values whose chosen chunk is undefined get no entry.
    if (where.defined()) chunks[static_cast<size_t>(e.seg)].emplace_back(e.v_id, &where);
  }
  for (const auto& seg : chunks)
    for (const auto& [id, where] : seg) fwd->memchunk_map.emplace(id, *where);
}

// Copies only options and time_profile and binds again to the same view and device; depth is
// ignored, and the copy must deploy again.
gorn::Object* KM510BackendNode::cloneNode(int64_t) const {
  auto copy = std::make_unique<KM510BackendNode>();
  copy->is_mergeHardop = is_mergeHardop;
  copy->is_etmOptimize = is_etmOptimize;
  copy->ocmopt = static_cast<OcmOpt>(accel->options.ocm);  // as configured, before deployment chose
  copy->time_profile = time_profile;
  copy->syncOptions();
  if (accel->bound()) copy->bind(network_view, device);
  return copy.release();
}

void KM510BackendNode::bind(const gorn::NetworkView& view, const Device& dev) {
  // Base bind comes first; on a failure the catch undoes it and drops the records before
  // rethrowing.
  BackendNode::bind(view, dev);
  try {
    syncOptions();
    accel->bind(view, dev);
  } catch (...) {
    BackendNode::unbind();
    resetRecords();
    throw;
  }
  // An id is given only on the first successful bind and kept across rebinds.
  if (km510backend_id == 0) km510backend_id = ++next_id;
  resetRecords();
}

void KM510BackendNode::unbind() {
  // Undoes bind in reverse order.
  accel->unbind();
  resetRecords();
  BackendNode::unbind();
}

std::string KM510BackendNode::refusal(const gorn::Operation& op) const { return accel::Accelerator::Refusal(op); }

void KM510BackendNode::initOp(const gorn::Operation& op) { accel->initOp(op); }

std::vector<Tensor> KM510BackendNode::forwardOp(const gorn::Operation& op, const std::vector<Tensor>& inputs,
                                                const std::vector<Tensor>& outputs) {
  // Read before the call because the accelerator may deploy during the first forward.
  bool was_deployed = accel->applied();
  std::vector<Tensor> outs = accel->forwardOp(op, inputs, outputs, time_profile ? &elapses : nullptr);
  if (!was_deployed) deployed();
  return outs;
}

void KM510BackendNode::apply() {
  // A second call does nothing.
  if (accel->applied()) return;
  accel->apply("Backend::apply");
  deployed();
}

gorn::ObjectRef KM510BackendNode::fork() const { return gorn::ObjectRef(cloneNode(1)); }

NORVIK_REGISTER_NODE(KM510BackendNode);

// Built on the first read and reused after that.
gorn::HardOp& HardOpInfoNode::netHardop() { return net_hardop.get(); }

// ---------------------------------------------------------------------------------------

KM510Backend KM510Backend::Init() { return KM510Backend(new KM510BackendNode()); }

void KM510Backend::log() const {
  auto* n = node("KM510Backend::log");
  // The file name carries the backend id; the header has an empty device part when no device is
  // set.
  n->accel->writeLog(fmt::format("km510backend_{}.log", n->km510backend_id),
                     fmt::format("KM510Backend {} on {}", n->km510backend_id, n->device.defined() ? n->device.url() : ""),
                     "KM510Backend::log");
}

bool KM510Backend::precheck() const { return node("KM510Backend::precheck")->accel->precheck(); }

void KM510Backend::userReuseSegment(MemChunk& memchunk, SegmentType segment_type) {
  const char* where = "KM510Backend::userReuseSegment";
  auto* n = node(where);
  n->accel->checkConfigurable("userReuseSegment");
  // Inputs and outputs are refused here; they take per-value chunks through userConnectNetwork.
  if (segment_type != SegmentType::WEIGHT && segment_type != SegmentType::INSTR && segment_type != SegmentType::FTMP)
    throw Error(fmt::format("{}: segment type {} is not WEIGHT, INSTR or FTMP (inputs and outputs: userConnectNetwork)",
                            where, static_cast<int32_t>(segment_type)));
  n->accel->setUserSegment(static_cast<accel::Seg>(segment_type), memchunk, 0, where);
}

void KM510Backend::userConnectNetwork(MemChunk& memchunk, int64_t v_id) {
  const char* where = "KM510Backend::userConnectNetwork";
  auto* n = node(where);
  n->accel->checkConfigurable("userConnectNetwork");
  n->accel->setUserValue(v_id, memchunk, where);
}

void KM510Backend::disableMergeHardOp() {
  auto* n = node("KM510Backend::disableMergeHardOp");
  // Checked before the flag changes, so a refused call leaves the option as it was.
  n->accel->checkConfigurable("disableMergeHardOp");
  n->is_mergeHardop = false;
  n->configure("disableMergeHardOp");
}

void KM510Backend::disableEtmOptimize() {
  auto* n = node("KM510Backend::disableEtmOptimize");
  n->accel->checkConfigurable("disableEtmOptimize");
  n->is_etmOptimize = false;
  n->configure("disableEtmOptimize");
}

void KM510Backend::ocmOptimize(OcmOpt option) {
  const char* where = "KM510Backend::ocmOptimize";
  auto* n = node(where);
  n->accel->checkConfigurable("ocmOptimize");
  // The option is checked before it is stored, so an invalid value never reaches configure.
  if (!accel::IsOcmScheme(static_cast<int32_t>(option)))
    throw Error(fmt::format("{}: {} is not an OcmOpt (NONE 0, OPTION1 1, OPTION2 2, OPTION3 3, BEST_SCORE -1)", where,
                            static_cast<int32_t>(option)));
  n->ocmopt = option;
  n->configure("ocmOptimize");
}

}  // namespace norvik::pask::km510
