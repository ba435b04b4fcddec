#include "norvik/accel/cost.h"

#include <algorithm>
#include <string_view>

namespace norvik::accel {

namespace {

uint64_t elementsOf(const gorn::Value& v) {
  const gorn::TensorTypeNode* t = TypeNodeOf(v);
  return t != nullptr ? t->numElements() : 0;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

uint64_t ceilDiv(uint64_t a, uint64_t b) { return b == 0 ? a : a / b + (a % b != 0); }

}  // namespace

const gorn::TensorTypeNode* TypeNodeOf(const gorn::Value& v) {
  if (!v.defined()) return nullptr;
  const gorn::DataType& t = v.get()->dtype;
  return t.isInstance<gorn::TensorType>() ? static_cast<const gorn::TensorTypeNode*>(t.get()) : nullptr;
}

OpWork WorkOf(const gorn::Operation& op) {
  const auto* n = op.get();
  const auto& ins = n->inputs.vec();
  uint64_t out = 0, in = 0;
  for (const auto& v : n->outputs.vec()) out += elementsOf(v);
  for (const auto& v : ins)
    if (v.defined() && !v.isParams()) in += elementsOf(v);
  std::string_view key = op.typeKey();
  OpWork work;
  // Weight tensors lead with the dimension the products are spread over.
  auto perRow = [](const gorn::Value& w) -> uint64_t {
    const gorn::TensorTypeNode* t = TypeNodeOf(w);
    if (t == nullptr || t->shape.size() == 0 || t->shape[0] <= 0) return 0;
    return t->numElements() / static_cast<uint64_t>(t->shape[0]);
  };
  if (startsWith(key, "norvik::gorn::ConvTranspose") && ins.size() >= 2) {
    work.macs = elementsOf(ins[0]) * perRow(ins[1]);
  } else if (startsWith(key, "norvik::gorn::Conv") && ins.size() >= 2) {
    work.macs = out * perRow(ins[1]);
  } else if (key == "norvik::gorn::MatmulNode" && !ins.empty()) {
    const gorn::TensorTypeNode* x = TypeNodeOf(ins[0]);
    uint64_t k = x != nullptr && x->shape.size() > 0 ? static_cast<uint64_t>(std::max<int64_t>(0, x->shape.vec().back())) : 0;
    work.macs = out * k;
  }
  if (work.macs == 0) work.elements = std::max(in, out);
  return work;
}

uint64_t ComputeCycles(const OpWork& work, const CostModel& model) {
  return ceilDiv(work.macs, model.macs_per_cycle) + ceilDiv(work.elements, model.elements_per_cycle);
}

uint64_t MemoryCycles(uint64_t bytes, const CostModel& model) { return ceilDiv(bytes, model.ddr_bytes_per_cycle); }

}  // namespace norvik::accel
