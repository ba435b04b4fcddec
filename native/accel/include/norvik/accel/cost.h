#pragma once

// The cycle cost model of the simulated accelerators.
//
// An operation does multiply-accumulates (convolutions, transposed convolutions, matrix
// products: output elements times the length of the sum behind each) or element
// operations (everything else: the larger of its input and output element counts). Its
// compute cycles are
//     ceil(MACs / macs_per_cycle) + ceil(elements / elements_per_cycle).
// A hardware operator moves through external memory its instructions, the weights it
// reads, the inputs it reads from outside itself and the outputs it hands on (values in
// on-chip memory move for free); its cycles are
//     launch_cycles + max(sum of its operations' compute cycles,
//                         ceil(moved bytes / ddr_bytes_per_cycle)),
// since the array computes while the next data streams in. Merging hardware operators
// keeps the values they pass among themselves on chip and saves launches.

#include <cstdint>

#include "norvik/accel/plan.h"

namespace norvik::accel {

struct OpWork {
  uint64_t macs = 0;
  uint64_t elements = 0;
};

OpWork WorkOf(const gorn::Operation& op);
// A value's tensor type node, read in place without taking a count of it; null when the
// value is undefined or has no tensor type.
const gorn::TensorTypeNode* TypeNodeOf(const gorn::Value& v);
uint64_t ComputeCycles(const OpWork& work, const CostModel& model);
uint64_t MemoryCycles(uint64_t bytes, const CostModel& model);

}  // namespace norvik::accel
