#include <pybind11/pybind11.h>

#include "norvik/python/caster.h"
#include "norvik/selo_scriba/selo_scriba.h"

// The options class is registered by module scriba; this module only converts to it.
NORVIK_VALUE_RECORD(norvik::scb::ScribaOptions);

namespace norvik::scb {

namespace py = pybind11;

void bind_make_network_scriba(py::module_& m) {
  m.def(
      "MakeNetworkScriba",
      [](gorn::Network network, const ScribaOptions& options) { ::MakeNetworkScriba(std::move(network), options); },
      py::arg("network"), py::arg("options"), "\n\t\t\t为网络模型生成指令.\n\n\t\t\t:param\tnetwork:\t    网络\n\t\t\t:param\toptions:\t    配置信息\n\t\t\t");
}

void define_selo_scriba_module(py::module_& m) {
  m.attr("__doc__") = py::str("norvik selo scriba python interface");
  try {
    py::module_::import("norvik.gorn");
    py::module_::import("norvik.pask");
  } catch (py::error_already_set&) {
    py::module_::import("gorn");
    py::module_::import("pask");
  }
  bind_make_network_scriba(m);
}

}  // namespace norvik::scb

// The standard module entry: refuses an interpreter other than the one the module was
// built for, joins the shared registry, creates the module and runs the init body.
PYBIND11_MODULE(selo_scriba, m) { norvik::scb::define_selo_scriba_module(m); }
