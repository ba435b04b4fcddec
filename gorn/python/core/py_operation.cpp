#include "bind.h"

namespace norvik::gorn {

void bind_operation(py::module_& m) {}

}  // namespace norvik::gorn
