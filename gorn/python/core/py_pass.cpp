#include "bind.h"

namespace norvik::gorn {

void bind_pass(py::module_& m) {}

}  // namespace norvik::gorn
