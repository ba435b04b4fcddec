#pragma once

// The Selo backend: deploys a network view on a (simulated) Selo accelerator and runs it.
//
// The node classes SeloBackendNode and ForwardInfoNode are defined here, inline, so that
// the Python module builds a node with exactly the members below (SeloBackend.Init())
// and the library, which registers SeloBackendNode under its type key when it loads,
// fills them. Initialised with a view and a Selo device, the backend plans the view's
// memory (ValueInfo per value, HardOpInfo per hardware operator, logical segments,
// forward information); speedMode merges hardware operators, compressFtmp lets feature
// maps whose lifetimes do not overlap share addresses, setUserSegment places a segment in
// the user's chunk; apply deploys the plan into device memory. A forward runs the host
// kernels over the device's memory and counts each hardware operator's modelled cycles.

#include <cstdint>
#include <list>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "norvik/accel/record_members.h"
#include "norvik/gorn/ops/hardop.h"
#include "norvik/pask/backend.h"

namespace norvik::pask {

enum class Segment : int32_t { WEIGHT = 0, INSTR = 1, INPUT = 2, OUTPUT = 3, FTMP = 4 };

class NORVIK_API ValueInfoNode : public gorn::NodeBase<ValueInfoNode, gorn::Node> {
 public:
  gorn::Value value;
  bool is_ocm = false;
  bool is_host = false;
  std::vector<gorn::Value> real_to;
  gorn::Value fake_from;
  uint64_t logic_addr = 0;
  bool user_used = false;
  uint64_t phy_addr = 0;
  uint64_t byte_size = 0;
  Segment segment = Segment::FTMP;
  template <typename F>
  void visitFields(F&& f) {
    f("value", value);
    f("is_ocm", is_ocm);
    f("is_host", is_host);
    f("fake_from", fake_from);
    f("logic_addr", logic_addr);
    f("user_used", user_used);
    f("phy_addr", phy_addr);
    f("byte_size", byte_size);
    f("segment", segment);
  }
};

class NORVIK_API ValueInfo : public gorn::ObjectRef {
  NORVIK_OBJECT_REF(ValueInfo, gorn::ObjectRef, ValueInfoNode)
};

class NORVIK_API HardOpInfoNode : public gorn::NodeBase<HardOpInfoNode, gorn::Node> {
 public:
  uint64_t weights_logic_addr = 0;
  uint64_t weights_size = 0;
  uint64_t instr_logic_addr = 0;
  uint64_t instr_logic_size = 0;
  bool user_used = false;
  uint64_t weight_phy_addr = 0;
  uint64_t instr_phy_addr = 0;
  accel::LazyHardOp net_hardop;  // read through netHardop()
  std::vector<uint64_t> instr_data;  // the instruction words as deployed (physical addresses)
  std::vector<int64_t> merge_from;
  std::pair<int32_t, int32_t> sync_idx{0, 0};
  // The HardOp node, made from the plan on the first read.
  gorn::HardOp& netHardop();
  template <typename F>
  void visitFields(F&& f) {
    f("weights_logic_addr", weights_logic_addr);
    f("weights_size", weights_size);
    f("instr_logic_addr", instr_logic_addr);
    f("instr_logic_size", instr_logic_size);
    f("user_used", user_used);
    f("weight_phy_addr", weight_phy_addr);
    f("instr_phy_addr", instr_phy_addr);
    f("net_hardop", netHardop());
  }
};

class NORVIK_API HardOpInfo : public gorn::ObjectRef {
  NORVIK_OBJECT_REF(HardOpInfo, gorn::ObjectRef, HardOpInfoNode)
};

class NORVIK_API LogicSegmentNode : public gorn::NodeBase<LogicSegmentNode, gorn::Node>,
                                   public accel::LogicSegmentMembers<Segment, ValueInfo, HardOpInfo> {
 public:
  template <typename F>
  void visitFields(F&& f) {
    visitMembers(f);
  }
};

class NORVIK_API LogicSegment : public gorn::ObjectRef {
  NORVIK_OBJECT_REF(LogicSegment, gorn::ObjectRef, LogicSegmentNode)
};

class NORVIK_API PhySegmentNode : public gorn::NodeBase<PhySegmentNode, gorn::Node>,
                                  public accel::PhySegmentMaps<LogicSegment> {
 public:
  Segment segment_type = Segment::WEIGHT;
  uint64_t byte_size = 0;
  uint64_t phy_addr = 0;
  MemChunk memchunk;
  bool user_used = false;
  template <typename F>
  void visitFields(F&& f) {
    f("segment_type", segment_type);
    f("byte_size", byte_size);
    f("phy_addr", phy_addr);
    f("memchunk", memchunk);
    f("user_used", user_used);
  }
};

class NORVIK_API PhySegment : public gorn::ObjectRef {
  NORVIK_OBJECT_REF(PhySegment, gorn::ObjectRef, PhySegmentNode)
};

// What a forward needs: every ValueInfo and HardOpInfo by id, and the synchronisation
// pair of every operation a hardware operator covers, by op id in ascending order.
class NORVIK_API ForwardInfoNode : public gorn::NodeBase<ForwardInfoNode, gorn::Node> {
 public:
  std::unordered_map<int64_t, ValueInfo> value_map;
  std::unordered_map<int64_t, HardOpInfo> hardop_map;
  std::map<int32_t, std::pair<int32_t, int32_t>> idx_map;
  template <typename F>
  void visitFields(F&&) {}
};

class NORVIK_API ForwardInfo : public gorn::ObjectRef {
  NORVIK_OBJECT_REF(ForwardInfo, gorn::ObjectRef, ForwardInfoNode)
};

// A new ForwardInfoNode with empty maps, in a handle that holds its only count.
inline ForwardInfo makeForwardInfo() { return ForwardInfo(new ForwardInfoNode()); }

class NORVIK_API SeloBackendNode : public gorn::NodeBase<SeloBackendNode, BackendNode> {
 public:
  SeloBackendNode() = default;
  ~SeloBackendNode() override;
  template <typename F>
  void visitFields(F&& f) {
    f("forward_info", forward_info);
    f("is_compressftmp_", is_compressftmp_);
    f("is_applied_", is_applied_);
    f("selobackend_id", selobackend_id);
  }

  std::map<int64_t, ValueInfo> value_info;
  ForwardInfo forward_info = makeForwardInfo();
  gorn::ObjectRef state;  // the library's plan and deployment, made when first initialised
  std::unordered_map<Segment, LogicSegment> logic_segment_map;
  std::unordered_map<Segment, PhySegment> phy_segment_map;
  std::list<gorn::Value> value_list;
  accel::RecordOrder<ValueInfo, HardOpInfo> record_order;  // the records above in the plan's order
  std::vector<MemChunk> chunks;  // device memory of the deployment, the user's included
  bool speed_mode = false;
  bool is_compressftmp_ = false;
  bool is_applied_ = false;
  bool fuse_activations = true;
  bool planned = false;
  int32_t selobackend_id = 0;  // given when first initialised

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
};

class NORVIK_API SeloBackend : public gorn::ObjectRef {
  NORVIK_OBJECT_REF(SeloBackend, gorn::ObjectRef, SeloBackendNode)
  // Merges consecutive hardware operators that feed each other.
  void speedMode();
  // Lets feature maps whose lifetimes do not overlap share addresses.
  void compressFtmp();
  // Writes the plan to ${working directory}/.norvik/logs/selobackend_<id>.log.
  void log() const;
  // Bytes of the deployed segments (0 before deployment).
  uint64_t getDeploySize() const;
  bool precheck() const;
  // The user's chunk for a segment, which starts `offset` bytes into it; the chunk must
  // be memory of the backend's device and hold the segment from there.
  void userSetSegment(MemChunk& memchunk, Segment segment_type, uint64_t offset);
};

}  // namespace norvik::pask
