/*
 * Registers the six comparison operators through bindBinary, so each has only the lhs/rhs
 * constructor form, and all six share one docstring string.
 */
#include "bind.h"
#include "norvik/gorn/ops/arith.h"
#include "op_binding.h"
#include "op_list.h"

namespace norvik::gorn {

// The six comparisons, each registered at its own place in the registry's order.
namespace {
// Under layout {5, 8} the name "lhs " and its colon are 5 wide, so (8 - 5 + 3) / 4 = 1 tab
// precedes each text.
const std::string kCompareDoc = ParamDoc({5, 8}, {{"lhs ", "左操作数"}, {"rhs ", "右操作数"}});
}  // namespace

void bind_equal(py::module_& m) { bindBinary<Equal>(m, "Equal", kCompareDoc.c_str()); }
void bind_greater(py::module_& m) { bindBinary<Greater>(m, "Greater", kCompareDoc.c_str()); }
void bind_greaterequal(py::module_& m) { bindBinary<GreaterEqual>(m, "GreaterEqual", kCompareDoc.c_str()); }
void bind_less(py::module_& m) { bindBinary<Less>(m, "Less", kCompareDoc.c_str()); }
void bind_lessequal(py::module_& m) { bindBinary<LessEqual>(m, "LessEqual", kCompareDoc.c_str()); }
void bind_notequal(py::module_& m) { bindBinary<NotEqual>(m, "NotEqual", kCompareDoc.c_str()); }

}  // namespace norvik::gorn
