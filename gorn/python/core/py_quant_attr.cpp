#include "bind.h"

namespace norvik::gorn {

void bind_quant_attr(py::module_& m) {}

}  // namespace norvik::gorn
