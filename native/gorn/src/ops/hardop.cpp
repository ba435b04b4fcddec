/*
 * Checks and builds the HardOp operator, which carries instruction and parameter blocks, a map of
 * device integers, a layer count and nested HardOps. validate requires each of these to be well
 * formed, and the constructor passes every argument unchanged through MakeOp.
 */
#include "norvik/gorn/ops/hardop.h"

#include "norvik/gorn/ops/op_check.h"

namespace norvik::gorn {

void HardOpNode::validate() const {
  // A minimum of zero admits any number of inputs; the call still checks that every input is
  // defined.
  check::MinInputCount(*this, 0);
  for (const auto& p : instr) NORVIK_CHECK(p.defined(), "{}: an instruction block is undefined", typeKey());
  for (const auto& p : params) NORVIK_CHECK(p.defined(), "{}: a parameter block is undefined", typeKey());
  for (const auto& [key, value] : device_info.items()) {
    NORVIK_CHECK(key.isInstance<String>(), "{}: a device_info key is not a String", typeKey());
    NORVIK_CHECK(value.isInstance<IntImm>(), "{}: device_info[{}] is not an IntImm", typeKey(),
                 static_cast<const StringNode*>(key.get())->data);
  }
  NORVIK_CHECK(layer_count >= 0, "{}: layer_count {} is negative", typeKey(), layer_count);
  for (const auto& op : sub_hard_ops) NORVIK_CHECK(op.defined(), "{}: a nested HardOp is undefined", typeKey());
}

HardOp::HardOp(const Array<Value>& inputs, const Array<Params>& instr, const Array<Params>& params,
               const Array<int64_t>& origin_ops_id, const MapOf<String, IntImm>& device_info, int64_t layer_count,
               const Array<HardOp>& sub_hard_ops)
    : HardOp(MakeOp<HardOp>(inputs, instr, params, origin_ops_id, device_info, layer_count, sub_hard_ops)) {}

// A HardOp's outputs come from its backend.
NORVIK_REGISTER_OP(HardOpNode, nullptr);

}  // namespace norvik::gorn
