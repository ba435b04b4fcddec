#include "bind.h"
#include "op_list.h"

namespace norvik::gorn {

// Registers every operator class, in the order of the list; the first failure ends the
// import.
void bind_ops(py::module_& m) {
#define NORVIK_CALL_OP(name) bind_##name(m);
  NORVIK_GORN_OPS(NORVIK_CALL_OP)
#undef NORVIK_CALL_OP
}

}  // namespace norvik::gorn
