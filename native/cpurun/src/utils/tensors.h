#pragma once

#include <string>

#include "kernels/core.h"
#include "norvik/pask/tensor.h"

namespace norvik::cpurun::utils {

// A new host tensor of `type` with zeroed memory for its data.
pask::Tensor HostTensor(const gorn::TensorType& type);
// The tensor type of a value, refused (with `where`) when it has none with known
// dimensions and element type.
TensorDesc ValueType(const gorn::Value& value, const char* where);

}  // namespace norvik::cpurun::utils
