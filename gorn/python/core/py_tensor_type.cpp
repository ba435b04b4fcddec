#include "bind.h"

namespace norvik::gorn {

void bind_tensor_type(py::module_& m) {}

void bind_quantized_types(py::module_& m) {}

}  // namespace norvik::gorn
