#include "bind.h"

namespace norvik::gorn {

void bind_data_type(py::module_& m) {}

}  // namespace norvik::gorn
