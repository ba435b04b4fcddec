#include "bind.h"

namespace norvik::gorn {

void bind_compile_targets(py::module_& m) {}

}  // namespace norvik::gorn
