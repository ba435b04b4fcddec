/*
 * Exposes layouts to Python: AxisName and AxisUnit describe single axes, and Layout is an ordered
 * list of axes built from a list, a string or named factories. Most adders and editors return
 * Layout& so that calls chain, e.g. Layout().N().H().W().C(), and pybind11 returns the same Python
 * object each time. The one-letter adders are generated from tables: upper-case letters add a
 * plain axis, while lower-case letters either add an axis with a unit or read that unit, depending
 * on the argument count. Axis characters cross the boundary as one-character str values.
 */
#include "bind.h"
#include "norvik/gorn/layout.h"
#include "norvik/python/handle.h"

namespace norvik::gorn {

namespace {

// These doc strings are shared by the constructor and __eq__ overloads of both axis classes.
constexpr const char* kAxisInitDoc = "\n\t\t\t\t构造函数\n\t\t\t\t:param name:\t\t坐标轴的名字\n\t\t\t\t";
constexpr const char* kAxisEqDoc = "检查该坐标轴和另一个是否相同";
constexpr const char* kUnitInitDoc =
    "\n\t\t\t\t构造函数\n\t\t\t\t:param name:\t\t坐标轴的名字\n\t\t\t\t:param unit:\t\t坐标轴的单位长度\n\t\t\t\t";
constexpr const char* kUnitInitZeroDoc = "\n\t\t\t\t构造函数(默认单位长度为0)\n\t\t\t\t:param name:\t\t坐标轴的名字\n\t\t\t\t";

// A str of one character: the byte as its Latin-1 character.
py::str latin1Char(char c) {
  // Latin-1 maps each byte to the code point of the same value, e.g. 0xE9 to 'é', so no byte can
  // fail to decode the way a lone high byte would under UTF-8.
  PyObject* s = PyUnicode_DecodeLatin1(&c, 1, nullptr);
  // A failed decode leaves a Python error set, which error_already_set carries up to pybind11.
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

void bind_axis_name(py::module_& m) {
  py::class_<AxisName, ObjectRef> cls(m, "AxisName", "表示Layout中的一个大写坐标轴");
  python::bind_default_init<AxisName>(cls);
  // __eq__ is a plain method, not an operator, so comparing with an object of another class raises
  // TypeError instead of returning False.
  cls.def(py::init([](char name) { return new AxisName(name); }), py::arg("name"), kAxisInitDoc)
      .def(
          "__eq__", [](const AxisName& self, const AxisName& other) { return self == other; }, kAxisEqDoc)
      .def_property_readonly(
          "name", [](const AxisName& self) { return self.name(); }, "坐标轴的名字");
  python::bind_handle_basics<AxisName>(cls);
  python::bind_init<AxisName>(cls);
}

void bind_axis_unit(py::module_& m) {
  py::class_<AxisUnit, AxisName> cls(m, "AxisUnit", "表示Layout中的一个小写坐标轴");
  python::bind_default_init<AxisUnit>(cls);
  // AxisUnit('h') with the unit left out is handled by the one-argument overload. The __eq__ here
  // replaces AxisName's for this class and requires an AxisUnit, so comparing with a plain
  // AxisName raises TypeError.
  cls.def(py::init([](char name, uint64_t unit) { return new AxisUnit(name, unit); }), py::arg("name"),
          py::arg("unit"), kUnitInitDoc)
      .def(py::init([](char name) { return new AxisUnit(name); }), py::arg("name"), kUnitInitZeroDoc)
      .def(
          "setUnit", [](AxisUnit& self, uint64_t unit) -> AxisUnit& { return self.setUnit(unit); },
          py::arg("unit"))
      .def(
          "__eq__", [](const AxisUnit& self, const AxisUnit& other) { return self == other; }, kAxisEqDoc)
      .def_property_readonly(
          "unit", [](const AxisUnit& self) { return self.unit(); }, "坐标轴的单位长度");
  python::bind_handle_basics<AxisUnit>(cls);
  python::bind_init<AxisUnit>(cls);
}

std::string adderDoc(char axis) {
  return std::string("向Layout中添加坐标轴") + axis;
}

std::string unitAdderDoc(char axis) {
  return std::string("\n\t\t\t\t向Layout中添加坐标轴") + axis + "\n\t\t\t\t:param unit:\t坐标轴的单位长度\n\t\t\t\t";
}

std::string unitGetterDoc(char axis) { return std::string("获取坐标轴") + axis + "的单位长度"; }

}  // namespace

void bind_layout(py::module_& m) {
  bind_axis_name(m);
  bind_axis_unit(m);

  py::class_<Layout, ObjectRef> cls(m, "Layout", "表示排布的类型");
  python::bind_default_init<Layout>(cls);
  // The overload is chosen by argument type: a list of AxisName objects, a layout string, or
  // nothing. Default's size defaults to 0, so Layout.Default() and Layout.Default(0) are the same
  // call.
  cls.def(py::init([](Array<AxisName> axis) { return new Layout(std::move(axis)); }), py::arg("axis"),
          "\n\t\t\t\t构造函数\n\t\t\t\t:param axis:\t\t表示坐标轴的列表\n\t\t\t\t")
      .def(py::init([](const std::string& layout) { return new Layout(layout); }), py::arg("layout"),
           "\n\t\t\t\t构造函数，从字符串构造\n\t\t\t\t:param layout:\t\t表示Layout的字符串\n\t\t\t\t")
      .def_static(
          "Default", [](int64_t size) { return Layout::Default(size); }, py::arg("size") = 0, "创建一个默认Layout")
      .def_static(
          "NHWC", []() { return Layout::NHWC(); }, "创建一个NHWC")
      .def_static(
          "NCHW", []() { return Layout::NCHW(); }, "创建一个NCHW")
      .def_static(
          "HWIO", []() { return Layout::HWIO(); }, "创建一个HWIO")
      .def_static(
          "OIHW", []() { return Layout::OIHW(); }, "创建一个OIHW")
      .def(
          "has", [](const Layout& self, char c) { return self.has(c); }, py::arg("c"),
          "\n\t\t\t\t检查Layout中是否包含某一坐标轴\n\t\t\t\t:param c:\t\t字符表示的坐标轴\n\t\t\t\t")
      .def(
          "get", [](const Layout& self, char c) { return self.get(c); }, py::arg("c"),
          "\n\t\t\t\t获取Layout中的某一坐标轴\n\t\t\t\t:param c:\t\t字符表示的坐标轴\n\t\t\t\t:return:\t\t若坐标轴不存在则返回None\n\t\t\t\t");

  // Upper-case adders, in the order N H W D C I O.
  using Adder = Layout& (Layout::*)();
  // Each member-function pointer is paired with its letter, and each entry becomes a zero-argument
  // Python method named by that letter.
  const std::pair<char, Adder> upper[] = {{'N', &Layout::N}, {'H', &Layout::H}, {'W', &Layout::W},
                                          {'D', &Layout::D}, {'C', &Layout::C}, {'I', &Layout::I},
                                          {'O', &Layout::O}};
  for (const auto& [letter, adder] : upper) {
    // The init-capture copies the pointer because a C++17 lambda cannot capture a structured
    // binding. pybind11 copies the name and doc strings during def, so the temporary strings can
    // end with the statement.
    cls.def(
        std::string(1, letter).c_str(), [adder = adder](Layout& self) -> Layout& { return (self.*adder)(); },
        adderDoc(letter).c_str());
  }
  // num defaults to 1, so X() adds one unnamed axis and X(3) asks for three.
  cls.def(
      "X", [](Layout& self, uint32_t num) -> Layout& { return self.X(num); }, py::arg("num") = 1,
      "\n\t\t\t\t向Layout中添加坐标轴*, *表示无名坐标\n\t\t\t\t:param num:\t\t坐标轴*的个数\n\t\t\t\t");

  // Lower-case adders (with a unit) and unit getters (without), one name per letter.
  for (char letter : {'n', 'h', 'w', 'd', 'c', 'i', 'o'}) {
    const std::string name(1, letter);
    // Two overloads share one name: layout.h(16) adds a unit axis and returns the layout, while
    // layout.h() returns h's unit; pybind11 chooses by argument count.
    cls.def(
        name.c_str(), [letter](Layout& self, int64_t unit) -> Layout& { return self.addUnit(letter, unit); },
        py::arg("unit"), unitAdderDoc(letter).c_str());
    cls.def(
        name.c_str(), [letter](const Layout& self) { return self.getUnit(letter); }, unitGetterDoc(letter).c_str());
  }

  // In this chain, getAxisCharName passes its result through latin1Char so any byte reaches Python
  // as one character, and __getitem__ on its own makes a Layout iterable with for, which stops at
  // the first IndexError.
  cls.def(
         "isDefault", [](const Layout& self) { return self.isDefault(); }, "检查该Layout是否是layout(default)")
      .def(
          "numAxis", [](const Layout& self) { return self.numAxis(); }, "获取Layout中的坐标轴数量")
      .def(
          "getIndexOf", [](const Layout& self, char c) { return self.getIndexOf(c); }, py::arg("c"),
          "\n\t\t\t\t获取指定坐标轴在Layout中的位置索引\n\t\t\t\t:param c:\t字符表示的坐标轴\n\t\t\t\t")
      .def(
          "getAxisCharName", [](const Layout& self, int64_t index) { return latin1Char(self.getAxisCharName(index)); },
          py::arg("index"), "\n\t\t\t\t获取指定索引位置的坐标轴字符名称\n\t\t\t\t:param index:\t索引位置\n\t\t\t\t")
      .def(
          "__getitem__", [](const Layout& self, int64_t index) { return self[index]; }, "获取指定索引位置的坐标轴")
      .def(
          "swapAxis",
          [](Layout& self, int64_t left_index, int64_t right_index) -> Layout& {
            // Returns the layout itself so edits can chain, e.g. l.swapAxis(0, 3).eraseAxis(1).
            return self.swapAxis(left_index, right_index);
          },
          py::arg("left_index"), py::arg("right_index"),
          "\n\t\t\t\t交换两个坐标轴\n\t\t\t\t:param left_index:\t\t被交换的索引之一\n\t\t\t\t:param "
          "right_index:\t\t被交换的索引之二\n\t\t\t\t")
      .def(
          "insertAxis",
          [](Layout& self, int64_t index, const AxisName& axis_name) -> Layout& {
            return self.insertAxis(index, axis_name);
          },
          py::arg("index"), py::arg("axis_name"),
          "\n\t\t\t\t插入坐标轴\n\t\t\t\t:param index:\t\t\t被插入的位置索引\n\t\t\t\t:param "
          "axis_name:\t\t被插入的坐标轴\n\t\t\t\t")
      .def(
          "eraseAxis", [](Layout& self, int64_t index) -> Layout& { return self.eraseAxis(index); },
          py::arg("index"), "\n\t\t\t\t删除坐标轴\n\t\t\t\t:param index:\t\t\t被删除的位置索引\n\t\t\t\t")
      .def_static(
          "CheckAxisNameUpper", [](char c) { return Layout::CheckAxisNameUpper(c); }, py::arg("c"),
          "\n\t\t\t\t检查坐标轴的字符名是否是大写\n\t\t\t\t:param c:\t\t\t\t坐标轴的字符名\n\t\t\t\t")
      .def(
          "toString", [](const Layout& self) { return self.toString(); }, "获取字符串形式的Layout")
      .def_property_readonly(
          "axis_names", [](const Layout& self) { return self.axisNames(); }, "坐标轴的序列");
  python::bind_handle_basics<Layout>(cls);
  python::bind_init<Layout>(cls);
}

}  // namespace norvik::gorn
