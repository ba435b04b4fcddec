#include "bind.h"

namespace norvik::gorn {

void bind_network(py::module_& m) {}

}  // namespace norvik::gorn
