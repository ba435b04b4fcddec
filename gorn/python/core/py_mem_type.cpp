#include "bind.h"

namespace norvik::gorn {

void bind_mem_type(py::module_& m) {}

}  // namespace norvik::gorn
