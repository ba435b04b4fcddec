#include "bind.h"

namespace norvik::gorn {

void bind_pattern(py::module_& m) {}

}  // namespace norvik::gorn
