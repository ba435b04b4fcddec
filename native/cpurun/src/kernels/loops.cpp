/*
 * Holds the shared element-type check for the loop kernels, and FlaggedKernel's run, which raises
 * the error after the inner loop has finished.
 */
#include "kernels/loops.h"

#include "norvik/utils/error.h"

namespace norvik::cpurun {

Elem SameNumberType(const OpContext& ctx, size_t inputs) {
  const TensorDesc& out = ctx.out.at(0);
  for (size_t i = 0; i < inputs; ++i) {
    const TensorDesc& d = ctx.in.at(i);
    if (d.elem != out.elem || d.quantized || out.quantized)
      ctx.refuse(fmt::format("input {} ({}) and the output ({}) must have one element type", i,
                             pask::ElementTypeName(d.type->element_dtype),
                             pask::ElementTypeName(out.type->element_dtype)));
  }
  return out.elem;
}

void FlaggedKernel::run(const void* const* in, void* const* out) {
  // The flag is cleared first so that a flag raised by an earlier run does not fail this one.
  flag_->store(false, std::memory_order_relaxed);
  inner_->run(in, out);
  if (flag_->load(std::memory_order_relaxed)) throw Error(why_);
}

}  // namespace norvik::cpurun
