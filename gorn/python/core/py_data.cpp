#include "bind.h"

namespace norvik::gorn {

void bind_data(py::module_& m) {}

}  // namespace norvik::gorn
