#include "bind.h"

namespace norvik::pask {

// Registers nothing yet; keeps its place in the module's registration order.
void bind_tensor(py::module_&) {}

}  // namespace norvik::pask
