#include "bind.h"
#include "norvik/quantize/run.h"

namespace norvik::qt {

void define_quantizer_module(py::module_& m) {
  // Only makes sure that pask, and through it gorn, has registered its classes.
  try {
    py::module_::import("norvik.pask");
  } catch (py::error_already_set&) {
    py::module_::import("pask");
  }
  bind_quantizer_options(m);
  bind_quantizer_logger(m);
  m.def(
      "run",
      [](const gorn::Network& network, const QuantizerOptions& options) { return RunQuantize(network, options); },
      "根据量化配置进行量化");
}

}  // namespace norvik::qt

// The standard module entry: refuses an interpreter other than the one the module was
// built for, joins the shared registry, creates the module and runs the init body.
PYBIND11_MODULE(quantizer, m) { norvik::qt::define_quantizer_module(m); }
