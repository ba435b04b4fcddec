#include "bind.h"

namespace norvik::gorn {

void bind_data_type(py::module_& m) {
  bind_tensor_type(m);
  bind_quantized_types(m);
}

}  // namespace norvik::gorn
