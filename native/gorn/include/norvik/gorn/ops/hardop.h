#pragma once

// The hardware operator: work prepared for an accelerator, as one operator. The device
// backend libraries build HardOp nodes; this library owns the class so that every module
// shares it.

#include "norvik/gorn/op_node.h"

namespace norvik::gorn {

class HardOp;

// Attributes:
//   instr: the instruction blocks the accelerator runs, in order.
//   params: the parameter blocks those instructions read, in order.
//   origin_ops_id: the op ids of the network operators this one was made from.
//   device_info: named integers the backend records for the device.
//   layer_count: how many layers of the original network the operator covers.
//   sub_hard_ops: hardware operators nested in this one.
// The inputs are the values the instructions read; a HardOp has no output until its
// backend sets them (no type inference). Host computation does not run HardOps.
class NORVIK_API HardOpNode : public OpNodeBase<HardOpNode> {
 public:
  Array<Params> instr;
  Array<Params> params;
  Array<int64_t> origin_ops_id;
  MapOf<String, IntImm> device_info;
  int64_t layer_count;
  Array<HardOp> sub_hard_ops;
  static const auto& Attrs() {
    static const auto table = std::make_tuple(
        AttrDef("instr", &HardOpNode::instr).readOnly().doc("指令"),
        AttrDef("params", &HardOpNode::params).readOnly().doc("参数"),
        AttrDef("origin_ops_id", &HardOpNode::origin_ops_id).doc("原始的Op ID列表"),
        AttrDef("device_info", &HardOpNode::device_info).doc("设备信息"),
        AttrDef("layer_count", &HardOpNode::layer_count).defaultInt(0).noProperty(),
        AttrDef("sub_hard_ops", &HardOpNode::sub_hard_ops).noProperty());
    return table;
  }
  NORVIK_OP_NODE(HardOpNode)
  void validate() const override;
};

class NORVIK_API HardOp : public Operation {
  NORVIK_OBJECT_REF(HardOp, Operation, HardOpNode)
  HardOp(const Array<Value>& inputs, const Array<Params>& instr, const Array<Params>& params,
         const Array<int64_t>& origin_ops_id, const MapOf<String, IntImm>& device_info, int64_t layer_count,
         const Array<HardOp>& sub_hard_ops);
};

}  // namespace norvik::gorn
