#include "bind.h"

namespace norvik::gorn {

// The pass area: PassContext, PassInfo, Pass, NetworkPass, SequentialPass and the module
// function NORVIK_REGISTER_PASS register here, in this order. None is bound yet.
void bind_pass(py::module_& m) {}

}  // namespace norvik::gorn
