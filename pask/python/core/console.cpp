#include "console.h"

#include <pybind11/pybind11.h>

#include <memory>

#include "norvik/utils/logger.h"

namespace norvik::pask {

namespace py = pybind11;

namespace {

// Each line is written (and flushed) as it comes, under the GIL, from whichever thread
// logs it; a writer that raises is reported as an unraisable exception, as Python does
// for errors it cannot hand to a caller.
class PythonStdout : public SinkTarget {
 public:
  void writeLine(std::string_view line) override {
    if (!Py_IsInitialized()) return;
    py::gil_scoped_acquire gil;
    py::error_scope outer;  // an exception in flight in the caller stays as it was
    try {
      py::object out = py::module_::import("sys").attr("stdout");
      if (out.is_none()) return;
      std::string text(line);
      text.push_back('\n');
      auto str = py::reinterpret_steal<py::object>(
          PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
      if (!str) throw py::error_already_set();
      out.attr("write")(str);
      out.attr("flush")();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("norvik console");
    }
  }
};

}  // namespace

void installPythonConsole() { SetConsoleTarget(std::make_shared<PythonStdout>()); }

}  // namespace norvik::pask
