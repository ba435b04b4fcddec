#include "bind.h"

namespace norvik::gorn {

void bind_ops(py::module_& m) {}

}  // namespace norvik::gorn
