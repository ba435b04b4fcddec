// Parameter blocks: construction from any buffer (one copy), copy-in, the export that numpy
// reads and writes in place, and filling by a Python function.

#include <pybind11/stl.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bind.h"
#include "norvik/gorn/data.h"
#include "norvik/gorn/quantized_type.h"
#include "norvik/python/buffer.h"
#include "norvik/python/handle.h"
#include "norvik/utils/check.h"

// A Python callable given to Params.fill; the two element forms differ only in how the
// callable's results are converted. None is taken in the converting pass as "no
// function", which fails when the first element is computed.
namespace norvik::gorn {
struct FloatElementFunc {
  py::object fn;
};
struct IntElementFunc {
  py::object fn;
};
}  // namespace norvik::gorn

namespace pybind11::detail {

template <typename Func>
struct element_func_caster {
  Func value;
  bool load(handle src, bool convert) {
    if (src.is_none()) {
      if (!convert) return false;
      value.fn = none();
      return true;
    }
    if (!PyCallable_Check(src.ptr())) return false;
    value.fn = reinterpret_borrow<object>(src);
    return true;
  }
  static handle cast(const Func& src, return_value_policy, handle) { return src.fn.inc_ref(); }
  template <typename T>
  using cast_op_type = movable_cast_op_type<T>;
  operator Func*() { return &value; }
  operator Func&() { return value; }
  operator Func&&() && { return std::move(value); }
};

template <>
struct type_caster<norvik::gorn::FloatElementFunc> : element_func_caster<norvik::gorn::FloatElementFunc> {
  static constexpr auto name = const_name("Callable[[int], float]");
};
template <>
struct type_caster<norvik::gorn::IntElementFunc> : element_func_caster<norvik::gorn::IntElementFunc> {
  static constexpr auto name = const_name("Callable[[int], int]");
};

}  // namespace pybind11::detail

namespace norvik::gorn {

namespace {

using python::denseRowMajor;
using python::elementTypeOf;
using python::failWith;
using python::viewBytes;

bool is_buffer_continuous(const py::buffer& b) { return denseRowMajor(b.request()); }

// Construction from a buffer: one copy of the buffer's bytes into a new block.
Params paramsFromBuffer(const py::buffer& b, const std::string& name, const Layout& layout, const MemType& mtype,
                        bool swap) {
  py::buffer_info info = b.request();
  ScalarType element = elementTypeOf(info.format);
  // The format fixes the element width; a view whose items are of another size would be
  // read past its end.
  uint64_t element_bytes = element.bytes();
  NORVIK_CHECK(static_cast<uint64_t>(info.itemsize) == element_bytes,
               "Buffer items of {} bytes do not match format {} ({} bytes per element)", info.itemsize, info.format,
               element_bytes);
  std::vector<int64_t> extents(info.shape.begin(), info.shape.end());
  TensorType dtype(element, Array<int64_t>(extents), layout, Array<MergedAxisDistr>());
  uint64_t n = dtype.bytes();
  DataBlock block = DataBlock::Allocate(n);
  if (!denseRowMajor(info)) failWith(__FILE__, __LINE__, "The innermost dimension is not stored continuously in memory");
  NORVIK_CHECK(viewBytes(info) == n, "Buffer of {} bytes does not hold {} bytes", viewBytes(info), n);
  if (n != 0) std::memcpy(block.data(), info.ptr, n);
  return Params(block, name, dtype, mtype, swap);
}

// setData and copyData: the buffer's bytes, whatever their format, into the parameter.
uint64_t copyInto(Params& self, const py::buffer& b, bool set_data) {
  py::buffer_info info = b.request();
  uint64_t buffer_bytes = viewBytes(info);
  TensorType t = self.tensorType();
  NORVIK_CHECK(t.defined(), "Params::{}: the data type is not a tensor type", set_data ? "setData" : "copyData");
  uint64_t data_bytes = t.bytes();
  NORVIK_CHECK(buffer_bytes == data_bytes, "Params need {} bytes, but buffer has {}", data_bytes, buffer_bytes);
  NORVIK_CHECK(is_buffer_continuous(b), "The innermost dimension is not stored continuously in memory");
  self.copyData(info.ptr);
  return data_bytes;
}

// ---------------------------------------------------------------------------------------
// Export: the view points into the node's data block and holds a share of it.
struct ParamsExport {
  using Handle = Params;
  static constexpr const char* kName = "Params";

  static std::unique_ptr<python::BufferView> describe(const Params& p) {
    ParamsNode* n = p.node("Params::export");
    TensorType t = downcastRef<TensorType>(n->dtype);
    if (!t.defined()) throw py::buffer_error("Params::export: the parameter has no tensor type");
    ScalarType e = t->element_dtype;
    if (!e.defined()) throw py::buffer_error("Params::export: the tensor type has no element type");
    if (e.isInstance<BaseQuantizedType>()) e = downcastRef<BaseQuantizedType>(e)->storage_dtype;
    if (!e.defined()) throw py::buffer_error("Params::export: the quantized element type has no storage type");
    auto itemsize = static_cast<Py_ssize_t>(e.bytes());
    std::string format = python::formatOf(e);
    if (n->block.empty()) throw py::buffer_error("Params::export: the parameter has no data");
    return python::denseView("Params::export", n->block.bytes, n->block.data(), n->block.size, itemsize,
                             std::move(format), arrayToVector(t->shape));
  }
};

// ---------------------------------------------------------------------------------------
template <typename T>
T elementResult(const py::object& fn, uint64_t i) {
  py::object result = fn(i);
  return py::cast<T>(result);
}

template <typename T>
void fillAs(Params& self, const py::object& fn) {
  std::function<T(uint64_t)> f;
  if (!fn.is_none()) f = [&fn](uint64_t i) { return elementResult<T>(fn, i); };
  self.fill<T>(f);
}

// Both fill overloads: the form follows the element type, floats for float types and
// integers for integer types; `declared` is used when the element type has neither, and
// then fails on the element type's width.
Params fillParams(Params& self, const py::object& fn, FillKind declared) {
  FillKind kind = FillElementKind(self);
  if (kind == FillKind::kNone) kind = declared;
  switch (kind) {
    case FillKind::kFloat:
      fillAs<float>(self, fn);
      break;
    case FillKind::kUnsigned:
      fillAs<uint32_t>(self, fn);
      break;
    default:
      fillAs<int32_t>(self, fn);
      break;
  }
  return self;
}

}  // namespace

void bind_params(py::module_& m) {
  // ---- Params ----------------------------------------------------------------------------
  py::class_<Params, Value> params(m, "Params", py::buffer_protocol(), "表示参数的类型");
  python::bind_default_init<Params>(params);
  // The default layout object is shared by every call that omits it, and layouts are
  // edited in place: each parameter gets its own copy, so that editing the layout of one
  // never changes that of another.
  Layout default_layout = Layout::Default(0);
  params.def(py::init([default_layout](const py::buffer& b, const std::string& name, const Layout& layout,
                                       const MemType& mtype, bool swap) {
               Layout own = layout.same_as(default_layout) ? downcastRef<Layout>(layout.clone()) : layout;
               return new Params(paramsFromBuffer(b, name, own, mtype, swap));
             }),
             py::arg("b"), py::arg("name") = std::string(), py::arg("layout") = default_layout,
             py::arg("mtype") = HostMem::Init(), py::arg("swap") = false,
             "\n\t\t\t\t构造函数, 从buffer构造\n\t\t\t\t:param b:\t\t\tpython buffer\n\t\t\t\t:param name:\t\t数据名字\n\t\t\t\t:"
             "param layout:\t\t数据排布\n\t\t\t\t:param mtype:\t\t存储类型\n\t\t\t\t:param swap:\t\t是否开启惰性加载\n\t\t\t\t");
  params.def(py::init([](const std::string& name, const TensorType& dtype, const MemType& mtype, bool swap) {
               return new Params(name, dtype, mtype, swap);
             }),
             py::arg("name"), py::arg("dtype"), py::arg("mtype") = HostMem::Init(), py::arg("swap") = false,
             "\n\t\t\t\t构造函数\n\t\t\t\t:param name:\t\t数据名字\n\t\t\t\t:param dtype:\t\t数据类型\n\t\t\t\t:param "
             "mtype:\t\t存储类型\n\t\t\t\t:param swap:\t\t是否开启惰性加载\n\t\t\t\t");
  params.def(py::init([](const TensorType& dtype, bool swap) { return new Params(dtype, swap); }),
             py::arg("dtype"), py::arg("swap") = false,
             "\n\t\t\t\t构造函数(默认数据和名字为空)\n\t\t\t\t:param dtype:\t\t数据类型\n\t\t\t\t:param swap:\t\t"
             "是否开启惰性加载\n\t\t\t\t");
  python::installBufferExport<ParamsExport>(params);
  params.def(
      "setData", [](Params& self, const py::buffer& b) { copyInto(self, b, true); }, py::arg("b"), "设置参数数据");
  params.def(
      "copyData", [](Params& self, const py::buffer& b) { return copyInto(self, b, false); }, py::arg("b"),
      "复制别的数据作为参数数据");
  params.def(
      "setLazy", [](Params& self, bool lazy) -> Params& { return self.setLazy(lazy); }, py::arg("lazy"),
      "设置标记该参数是从文件惰性加载的");
  params.def(
      "isLazyLoaded", [](const Params& self) { return self.isLazyLoaded(); }, "检查该参数是否是从文件惰性加载的");
  params.def(
      "isSwap", [](const Params& self) { return self.isSwap(); }, "检查该参数是否开启惰性加载");
  params.def(
      "setAllowNoData",
      [](Params& self, bool allow_no_data) -> Params& { return self.setAllowNoData(allow_no_data); },
      py::arg("allow_no_data"), "设置标记该参数是允许没有数据的");
  params.def(
      "isAllowNoData", [](const Params& self) { return self.isAllowNoData(); }, "检查该参数是否允许没有数据");
  params.def(
      "fill", [](Params& self, const FloatElementFunc& f) { return fillParams(self, f.fn, FillKind::kFloat); },
      "填充数据");
  params.def(
      "fill", [](Params& self, const IntElementFunc& f) { return fillParams(self, f.fn, FillKind::kSigned); },
      "填充数据");
  params.def(
      "hasData", [](const Params& self) { return self.hasData(); }, "检查参数是否包含数据");
  python::bind_handle_basics<Params>(params);
  python::bind_init<Params>(params);
}

}  // namespace norvik::gorn
