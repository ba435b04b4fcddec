#include "bind.h"
#include "op_list.h"

namespace norvik::gorn {

// The registration functions of the operators not bound yet register nothing.
#define NORVIK_OP_PLACEHOLDER_bound(name)
#define NORVIK_OP_PLACEHOLDER_pending(name) \
  void bind_##name(py::module_&) {}
#define NORVIK_OP_PLACEHOLDER(name, state) NORVIK_OP_PLACEHOLDER_##state(name)
NORVIK_GORN_OPS(NORVIK_OP_PLACEHOLDER)

// Registers every operator class, in the order of the list; the first failure ends the
// import.
void bind_ops(py::module_& m) {
#define NORVIK_CALL_OP(name, state) bind_##name(m);
  NORVIK_GORN_OPS(NORVIK_CALL_OP)
#undef NORVIK_CALL_OP
}

}  // namespace norvik::gorn
