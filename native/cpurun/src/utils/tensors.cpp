/*
 * Allocates new tensors' data in the host memory region, and turns a value's tensor type into a
 * description, raising errors prefixed with the caller's where label.
 */
#include "utils/tensors.h"

#include <fmt/format.h>


#include "norvik/pask/device.h"
#include "norvik/utils/error.h"

namespace norvik::cpurun::utils {

pask::Tensor HostTensor(const gorn::TensorType& type) {
  pask::Tensor t(type, pask::CheckFunc());
  t.mallocOn(pask::HostDevice::MemRegion());
  return t;
}

TensorDesc ValueType(const gorn::Value& value, const char* where) {
  // An undefined value is refused before its tensor type is read.
  if (!value.defined()) throw Error(fmt::format("{}: the value is undefined", where));
  TensorDesc d = Describe(value.tensorType());
  if (d.elem == Elem::kOther)
    throw Error(fmt::format("{}: the value has no tensor type of known dimensions and element type", where));
  return d;
}

}  // namespace norvik::cpurun::utils
