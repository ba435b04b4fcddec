#include "bind.h"

namespace norvik::gorn {

// The pattern area: Pattern and the pattern classes, the implicit conversion from
// AnycardsPattern to ValuePattern and the module functions Wildcard, Anycards, IsOp,
// IsOptionalOp and PATTERN_REQUIRE register here, in this order. None is bound yet.
void bind_pattern(py::module_& m) {}

}  // namespace norvik::gorn
