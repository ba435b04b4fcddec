#include "bind.h"

namespace norvik::gorn {

void bind_layout(py::module_& m) {}

}  // namespace norvik::gorn
