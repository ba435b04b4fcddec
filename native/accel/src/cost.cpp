#include "norvik/accel/cost.h"

#include <algorithm>
#include <string_view>

namespace norvik::accel {

namespace {

uint64_t elementsOf(const gorn::Value& v) {
  if (!v.defined()) return 0;
  gorn::TensorType t = v.tensorType();
  return t.defined() ? t.numElements() : 0;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

uint64_t ceilDiv(uint64_t a, uint64_t b) { return b == 0 ? a : a / b + (a % b != 0); }

}  // namespace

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
    if (!w.defined()) return 0;
    gorn::TensorType t = w.tensorType();
    if (!t.defined() || t.dimSize() == 0 || t.getDim(0) <= 0) return 0;
    return t.numElements() / static_cast<uint64_t>(t.getDim(0));
  };
  if (startsWith(key, "norvik::gorn::ConvTranspose") && ins.size() >= 2) {
    work.macs = elementsOf(ins[0]) * perRow(ins[1]);
  } else if (startsWith(key, "norvik::gorn::Conv") && ins.size() >= 2) {
    work.macs = out * perRow(ins[1]);
  } else if (key == "norvik::gorn::MatmulNode" && !ins.empty() && ins[0].defined()) {
    gorn::TensorType x = ins[0].tensorType();
    uint64_t k = x.defined() && x.dimSize() > 0 ? static_cast<uint64_t>(std::max<int64_t>(0, x.getDim(-1))) : 0;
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
