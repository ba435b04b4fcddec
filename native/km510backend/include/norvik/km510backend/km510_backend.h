#pragma once

// The KM510 backend: deploys a network view on a (simulated) KM510 chip and runs it.
//
// When initialised with a view and a KM510 device, the backend plans the view's memory:
// hardware operators, a ValueInfo for every value in its segment, a HardOpInfo per
// hardware operator, the logical segments and the forward information. Configuration
// calls (user chunks, merging, memory recycling, the OCM scheme) change that plan before
// deployment; apply deploys it (chunks, physical addresses, weights and instructions in
// device memory) and fills the physical segments. A forward runs the host kernels over
// the device's memory and counts each hardware operator's modelled cycles on the device.
// The library registers KM510BackendNode under its type key when it loads.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "norvik/accel/record_members.h"
#include "norvik/gorn/ops/hardop.h"
#include "norvik/pask/backend.h"

namespace norvik::accel {
class Accelerator;
}

namespace norvik::pask::km510 {

enum class SegmentType : int32_t { WEIGHT = 0, INSTR = 1, FTMP = 2, INPUT = 3, OUTPUT = 4 };
enum class OcmOpt : int32_t { NONE = 0, OPTION1 = 1, OPTION2 = 2, OPTION3 = 3, BEST_SCORE = -1 };

class ValueInfo;
class HardOpInfo;
class MemChunkInfo;

// One value of the view: where it lies (segment, logical and physical byte address,
// size), whether it has an address of its own (`real`) or shares that of `fake_from`,
// and whether it lies in on-chip memory.
class NORVIK_API ValueInfoNode : public gorn::NodeBase<ValueInfoNode, gorn::Node> {
 public:
  gorn::Value value;
  bool real = true;
  bool is_ocm = false;
  bool is_host = false;
  std::vector<gorn::Value> real_to;
  gorn::Value fake_from;
  uint64_t logic_addr = 0;
  uint64_t phy_addr = 0;
  uint64_t byte_size = 0;
  SegmentType segment = SegmentType::FTMP;
  template <typename F>
  void visitFields(F&& f) {
    f("value", value);
    f("real", real);
    f("is_ocm", is_ocm);
    f("is_host", is_host);
    f("fake_from", fake_from);
    f("logic_addr", logic_addr);
    f("phy_addr", phy_addr);
    f("byte_size", byte_size);
    f("segment", segment);
  }
};

class NORVIK_API ValueInfo : public gorn::ObjectRef {
  NORVIK_OBJECT_REF(ValueInfo, gorn::ObjectRef, ValueInfoNode)
};

// One hardware operator: its weights and instructions in the segments, the HardOp node,
// its synchronisation pair (run index, device layer count when done) and, when merged,
// the ids of the hardware operators it was made of.
class NORVIK_API HardOpInfoNode : public gorn::NodeBase<HardOpInfoNode, gorn::Node> {
 public:
  uint64_t weights_logic_addr = 0;
  uint64_t weights_size = 0;
  uint64_t instr_logic_addr = 0;
  uint64_t instr_size = 0;
  uint64_t weight_phy_addr = 0;
  uint64_t instr_phy_addr = 0;
  accel::LazyHardOp net_hardop;  // read through netHardop()
  std::pair<int32_t, int32_t> sync_idx{0, 0};
  std::vector<int64_t> merge_from;
  // The HardOp node, made from the plan on the first read.
  gorn::HardOp& netHardop();
  template <typename F>
  void visitFields(F&& f) {
    f("weights_logic_addr", weights_logic_addr);
    f("weights_size", weights_size);
    f("instr_logic_addr", instr_logic_addr);
    f("instr_size", instr_size);
    f("weight_phy_addr", weight_phy_addr);
    f("instr_phy_addr", instr_phy_addr);
    f("net_hardop", netHardop());
  }
};

class NORVIK_API HardOpInfo : public gorn::ObjectRef {
  NORVIK_OBJECT_REF(HardOpInfo, gorn::ObjectRef, HardOpInfoNode)
};

class NORVIK_API LogicSegmentNode : public gorn::NodeBase<LogicSegmentNode, gorn::Node>,
                                   public accel::LogicSegmentMembers<SegmentType, ValueInfo, HardOpInfo> {
 public:
  template <typename F>
  void visitFields(F&& f) {
    visitMembers(f);
  }
};

class NORVIK_API LogicSegment : public gorn::ObjectRef {
  NORVIK_OBJECT_REF(LogicSegment, gorn::ObjectRef, LogicSegmentNode)
};

// A chunk of device memory behind a physical segment, and whether the user gave it.
class NORVIK_API MemChunkInfoNode : public gorn::NodeBase<MemChunkInfoNode, gorn::Node> {
 public:
  MemChunk memChunk;
  bool user_used = false;
  std::unordered_map<int64_t, MemChunk> staged_chunk;
  template <typename F>
  void visitFields(F&& f) {
    f("memChunk", memChunk);
    f("user_used", user_used);
  }
};

class NORVIK_API MemChunkInfo : public gorn::ObjectRef {
  NORVIK_OBJECT_REF(MemChunkInfo, gorn::ObjectRef, MemChunkInfoNode)
};

// A segment as deployed: its physical address and size, and the chunks behind it (one
// for the weight, instruction and feature-map segments, one per value for inputs and
// outputs).
class NORVIK_API PhySegmentNode : public gorn::NodeBase<PhySegmentNode, gorn::Node>,
                                  public accel::PhySegmentMaps<LogicSegment> {
 public:
  SegmentType segment_type = SegmentType::WEIGHT;
  uint64_t byte_size = 0;
  uint64_t phy_addr = 0;
  std::unordered_map<int64_t, MemChunkInfo> multi_chunk;
  MemChunkInfo single_chunk;
  template <typename F>
  void visitFields(F&& f) {
    f("segment_type", segment_type);
    f("byte_size", byte_size);
    f("phy_addr", phy_addr);
    f("single_chunk", single_chunk);
  }
};

class NORVIK_API PhySegment : public gorn::ObjectRef {
  NORVIK_OBJECT_REF(PhySegment, gorn::ObjectRef, PhySegmentNode)
};

class NORVIK_API ForwardInfoNode : public gorn::NodeBase<ForwardInfoNode, gorn::Node> {
 public:
  std::unordered_map<int64_t, ValueInfo> value_map;
  std::unordered_map<int64_t, HardOpInfo> hardop_map;
  std::unordered_map<int32_t, std::pair<int32_t, int32_t>> idx_map;
  std::unordered_map<int64_t, MemChunkInfo> memchunk_map;
  template <typename F>
  void visitFields(F&&) {}
};

class NORVIK_API ForwardInfo : public gorn::ObjectRef {
  NORVIK_OBJECT_REF(ForwardInfo, gorn::ObjectRef, ForwardInfoNode)
};

class NORVIK_API KM510BackendNode : public gorn::NodeBase<KM510BackendNode, BackendNode> {
 public:
  KM510BackendNode();
  ~KM510BackendNode() override;
  template <typename F>
  void visitFields(F&& f) {
    f("forward_info", forwardInfo());
    f("km510backend_id", km510backend_id);
    f("is_applied", is_applied);
    f("is_mergeHardop", is_mergeHardop);
    f("is_etmOptimize", is_etmOptimize);
    f("ocmopt", ocmopt);
  }

  // The records of the plan and of its deployment are made when first read (a session that
  // only runs the network reads none of them); read them through these.
  ForwardInfo& forwardInfo();
  std::unordered_map<SegmentType, LogicSegment>& logicSegmentMap();
  std::unordered_map<SegmentType, PhySegment>& phySegmentMap();
  std::unordered_map<int64_t, ValueInfo>& valueInfo();

  ForwardInfo forward_info;
  std::unordered_map<SegmentType, LogicSegment> logic_segment_map;
  std::unordered_map<SegmentType, PhySegment> phy_segment_map;
  std::unordered_map<int64_t, ValueInfo> value_info;
  accel::RecordOrder<ValueInfo, HardOpInfo> record_order;  // the records above in the plan's order
  bool plan_records = false;    // the records above hold the current plan
  bool deploy_records = false;  // and its deployment
  int32_t km510backend_id = 0;  // given when first initialised
  bool is_applied = false;
  bool is_mergeHardop = true;
  bool is_etmOptimize = true;
  OcmOpt ocmopt = OcmOpt::NONE;
  std::shared_ptr<accel::Accelerator> accel;

  // A new node with the same options, initialised with the same view and device.
  gorn::Object* cloneNode(int64_t depth) const override;
  void bind(const gorn::NetworkView& view, const Device& device) override;
  void unbind() override;
  std::string refusal(const gorn::Operation& op) const override;
  void initOp(const gorn::Operation& op) override;
  std::vector<Tensor> forwardOp(const gorn::Operation& op, const std::vector<Tensor>& inputs,
                                const std::vector<Tensor>& outputs) override;
  void apply() override;
  gorn::ObjectRef fork() const override;

  // Plans again after an option changed; refused once deployed.
  void configure(const char* call);
  void syncOptions();
  // Drops the records (a new plan, or none); they are made again when read.
  void resetRecords();
  // Makes what the records lack of the plan and the deployment.
  void makeRecords();
  void fillPlanRecords();
  void fillDeployRecords();
  // Once deployed: is_applied, the chosen OCM scheme, and the records when made.
  void deployed();
};

class NORVIK_API KM510Backend : public gorn::ObjectRef {
  NORVIK_OBJECT_REF(KM510Backend, gorn::ObjectRef, KM510BackendNode)
  static KM510Backend Init();
  // Writes the plan to ${working directory}/.norvik/logs/km510backend_<id>.log.
  void log() const;
  // Whether device memory still holds the deployed weights and instructions (false
  // before deployment).
  bool precheck() const;
  // The user's chunk for the weight, instruction or feature-map segment; it must be
  // memory of the backend's device and hold the segment.
  void userReuseSegment(MemChunk& memchunk, SegmentType segment_type);
  // The user's chunk for an input or output value (to connect networks on one device).
  void userConnectNetwork(MemChunk& memchunk, int64_t v_id);
  void disableMergeHardOp();
  void disableEtmOptimize();
  void ocmOptimize(OcmOpt option);
};

}  // namespace norvik::pask::km510
