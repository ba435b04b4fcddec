#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "norvik/pask/session.h"

namespace norvik::pask::detail {

// Whether two tensor types have the same element type and shape.
bool SameType(const gorn::TensorType& a, const gorn::TensorType& b);

// What a value takes of a plan's memory: `bytes` from step `from` to step `to`, both included.
struct Span {
  uint64_t bytes;
  size_t from, to;
};
// Offsets of the spans in one block of memory, such that two spans whose steps overlap
// share no byte; returns the block's size. Largest first, each span takes the lowest offset
// clear of those placed before it that it meets.
uint64_t Place(const std::vector<Span>& spans, size_t steps, std::vector<uint64_t>& offsets);

// A session's forward made once and run many times while nothing observes the operations:
// every value has a slot by position, each operation is a step its backend prepared, and
// the memory of an intermediate value is reused once its last reader has run. Only the
// view's outputs keep memory of their own, renewed when a caller still holds the last one.
class SessionPlan {
 public:
  // The plan of the session's view for inputs like `inputs`. A session that cannot be
  // planned (an operation its backend runs only through forwardOp, memory that is not the
  // host's, a value without a tensor) gets a plan that is not usable, and is run as before.
  static std::shared_ptr<SessionPlan> Make(const SessionNode* s, const std::vector<Tensor>& inputs);

  // Whether the plan still describes the session: the same operations, values, types,
  // parameter blocks and backends (in the same state), and inputs of the planned types.
  bool fits(const SessionNode* s, const std::vector<Tensor>& inputs) const;
  bool usable() const { return usable_; }
  // The view's outputs for the inputs.
  std::vector<Tensor> run(const std::vector<Tensor>& inputs, const char* where);

  struct Slot {
    enum Kind : uint8_t { kInput, kParams, kPooled, kKept };
    gorn::TensorType type;
    uint64_t bytes = 0;
    char* data = nullptr;
    Tensor tensor;  // an input (during a run) or a kept value
    std::shared_ptr<uint8_t> block;  // a parameter block's bytes
    Kind kind = kPooled;
  };
  struct Step {
    std::unique_ptr<PlannedOp> op;
    std::vector<uint32_t> ins, outs;
    std::vector<uint32_t> renew;  // kept slots the step writes
  };

 private:
  template <typename F>
  static bool Walk(const SessionNode* s, F&& visit);
  // What Walk visits, in order, as one number (its count mixed in).
  static uint64_t Digest(const SessionNode* s);
  // Fills the plan; false when the session cannot be planned.
  bool build(const SessionNode* s, const std::vector<Tensor>& inputs, const char* where);
  // Keeps values between steps in a layout both take, except `row_major` slots.
  void layouts(const std::vector<uint32_t>& row_major);

  bool usable_ = false;
  std::vector<const void*> watch_;  // what Walk visits, in order
  // A plan that cannot be used keeps only a digest of what Walk visits: were a changed
  // session taken for the same, it would still run unplanned, as it must.
  uint64_t watch_digest_ = 0;
  std::vector<gorn::TensorType> input_types_;
  std::vector<Slot> slots_;
  std::vector<Step> steps_;
  MemChunk arena_;  // the pooled values' memory
  std::vector<uint32_t> input_slots_;
  // Per output of the view: its slot, and its type when it reads the slot in another shape.
  std::vector<std::pair<uint32_t, gorn::TensorType>> output_slots_;
};

}  // namespace norvik::pask::detail
