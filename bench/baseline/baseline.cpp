// Bench-only module (built with the test helpers, never installed): the least a pybind11
// binding can do for the calls the network benchmark times, as the yardstick for them.
// A class with a constructor taking an object, one property and one method.
#include <pybind11/pybind11.h>

#include <vector>

namespace py = pybind11;

namespace {

struct Node {
  explicit Node(py::object input) : input(std::move(input)) {}
  py::object input;
  double value = 0.0;
  std::vector<py::object> added;
};

}  // namespace

PYBIND11_MODULE(_norvik_baseline, m) {
  py::class_<Node>(m, "Node")
      .def(py::init<py::object>(), py::arg("input"))
      .def_readwrite("value", &Node::value)
      .def(
          "add", [](Node& self, py::object other) -> Node& {
            self.added.push_back(std::move(other));
            return self;
          },
          py::arg("other"), py::return_value_policy::reference);
}
