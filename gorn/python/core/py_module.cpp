#include "bind.h"

namespace norvik::gorn {

// The init body: every registration of the module, in its fixed order. Base classes and
// the classes of default argument values come before the classes that use them.
void define_gorn_module(py::module_& m) {
  m.attr("__doc__") = py::str("norvik gorn python interface");
  bind_error(m);            // Error, InternalError and their translators
  bind_object_ref(m);       // ObjectRef
  bind_string(m);           // String
  bind_version(m);          // the nine version functions
  bind_files(m);            // how a write waiting for its turn lets Python run
  bind_mem_type(m);         // MemType, HostMem, OnChipMem, ExternalMem, ChunkMem
  bind_data_type(m);        // DataType, ScalarType, BoolType, IntegerType, Semantics, FloatType
  bind_tensor_type(m);      // TensorType
  bind_quantized_types(m);  // the quantized types
  bind_quant_attr(m);       // quantisation attributes
  bind_layout(m);           // AxisName, AxisUnit, Layout
  bind_data(m);             // Data, ScalarImm, IntImm, Bool, FloatImm
  bind_value(m);            // Value
  bind_params(m);           // Params
  bind_compile_targets(m);  // compile targets
  bind_operation(m);        // Operation
  bind_io(m);               // Input, Output
  bind_ops(m);              // the 97 operator registrations of ops/op_list.h, in its order
  bind_pass(m);             // PassContext, PassInfo, Pass, NetworkPass, SequentialPass, NORVIK_REGISTER_PASS
  bind_pattern(m);          // the pattern classes, Wildcard, Anycards, IsOp, IsOptionalOp, PATTERN_REQUIRE
  bind_network(m);          // Framework, ValueUsesInfo, NetworkBase, Network, NetworkRewriter, NetworkView
}

}  // namespace norvik::gorn

// The standard module entry: refuses an interpreter other than the one the module was
// built for, joins the shared registry, creates the module and runs the init body.
PYBIND11_MODULE(gorn, m) { norvik::gorn::define_gorn_module(m); }
