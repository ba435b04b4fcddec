/*
 * Turns an operation into an amount of work and that work into cycles under a cost model. WorkOf
 * counts multiply-accumulates, or, when there are none, the larger of its non-parameter input
 * elements and its output elements; ComputeCycles and MemoryCycles divide these counts by the
 * model's per-cycle rates, rounding up.
 */
#include "norvik/accel/cost.h"

#include <algorithm>

#include "norvik/gorn/op_facts.h"

namespace norvik::accel {

namespace {

// Rounds up: 10 over 4 gives 3; a rate of 0 leaves the count as it is instead of dividing by zero.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return b == 0 ? a : a / b + (a % b != 0); }

}  // namespace

const gorn::TensorTypeNode* TypeNodeOf(const gorn::Value& v) {
  if (!v.defined()) return nullptr;
  const gorn::DataType& t = v.get()->dtype;
  return t.isInstance<gorn::TensorType>() ? static_cast<const gorn::TensorTypeNode*>(t.get()) : nullptr;
}

OpWork WorkOf(const gorn::Operation& op) {
  const auto* n = op.get();
  const uint64_t out = gorn::OutputElements(*n);
  uint64_t in = 0;
  // Parameter inputs are left out: only data flowing between operations counts as elements.
  for (const auto& v : n->inputs.vec())
    if (v.defined() && !v.isParams()) in += gorn::TensorElements(v);
  OpWork work;
  work.macs = gorn::MacsOf(op);
  // Element work is counted only for operations without multiply-accumulates, so the two terms
  // never add up for one operation.
  if (work.macs == 0) work.elements = std::max(in, out);
  return work;
}

uint64_t ComputeCycles(const OpWork& work, const CostModel& model) {
  return ceilDiv(work.macs, model.macs_per_cycle) + ceilDiv(work.elements, model.elements_per_cycle);
}

uint64_t MemoryCycles(uint64_t bytes, const CostModel& model) { return ceilDiv(bytes, model.ddr_bytes_per_cycle); }

}  // namespace norvik::accel
