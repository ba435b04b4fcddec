// The operators a network starts and ends with: Input makes the values it is given the
// types of, Output takes the values the network delivers.

#include "bind.h"
#include "norvik/gorn/ops/io.h"
#include "norvik/python/handle.h"

namespace norvik::gorn {

namespace {

// The positional arguments of a variadic constructor as handles of class T: one list
// argument gives its elements, otherwise the arguments themselves. None does not match
// (the next overload is tried); another object raises the cast error.
template <typename T>
std::vector<T> variadicHandles(const py::args& args) {
  py::sequence items = args;
  if (args.size() == 1 && PyList_Check(args[0].ptr())) items = py::reinterpret_borrow<py::sequence>(args[0]);
  std::vector<T> out;
  out.reserve(items.size());
  for (auto item : items) {
    if (item.is_none()) throw py::reference_cast_error();
    out.push_back(item.cast<T>());
  }
  return out;
}

template <typename T, typename Element, typename Make>
void bindVariadicOp(py::module_& m, const char* name, const char* class_doc, const char* init_doc, Make make) {
  py::class_<T, Operation> cls(m, name, class_doc);
  python::bind_default_init<T>(cls);
  cls.def(py::init([make](const py::args& args) {
            return new T(make(Array<Element>(variadicHandles<Element>(args))));
          }),
          init_doc);
  python::bind_handle_basics<T>(cls);
  python::bind_init<T>(cls);
}

}  // namespace

void bind_io(py::module_& m) {
  bindVariadicOp<Input, TensorType>(
      m, "Input", "表示输入算子",
      "\n\t\t\t\t构造函数，根据数据类型列表构造Input\n\t\t\t\t该方法会根据指定的数据类型创建Input的输出\n\t\t\t\t:param "
      "dtypes:\t数据类型列表或可变参数\n\t\t\t\t",
      [](const Array<TensorType>& dtypes) { return Input(dtypes); });
  bindVariadicOp<Output, Value>(
      m, "Output", "表示输出算子",
      "\n\t\t\t\t构造函数，根据Value列表构造Output\n\t\t\t\t该方法会将指定的Value列表作为Output的输入\n\t\t\t\t:param "
      "values:\tValue列表或可变参数\n\t\t\t\t",
      [](const Array<Value>& values) { return Output(values); });
}

}  // namespace norvik::gorn
