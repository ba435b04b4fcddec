/*
 * Binds TensorType to Python as a DataType subclass. It adds constructors with and without merged
 * distributions, query methods that forward to the C++ methods, setters, and read-only properties
 * for element dtype, shape, layout and merged distributions. The setters return their results in
 * two ways: setDimByAxis, setElementDtype and setLayout pass back the TensorType& that the C++
 * call returns. setShape, setMergedDistrs and mutateMergedDistr wrap the C++ result in a new
 * TensorType returned by value. Several methods give no py::arg names, so their arguments can only
 * be passed by position.
 */
#include <pybind11/stl.h>

#include "bind.h"
#include "norvik/gorn/tensor_type.h"
#include "norvik/python/handle.h"

namespace norvik::gorn {

namespace {

// kInitTensorDoc4 documents the four-argument constructor and kInitTensorDoc3 the three-argument
// one.
constexpr const char* kInitTensorDoc4 =
    "\n\t\t\t\t构造函数\n\t\t\t\t:param element_type:\t元素类型\n\t\t\t\t:param shape:\t\t\t张量的形状\n\t\t\t\t:param "
    "layout:\t\t\t张量的排布\n\t\t\t\t:param merged_distrs:\t维度的分布\n\t\t\t\t";
constexpr const char* kInitTensorDoc3 =
    "\n\t\t\t\t构造函数\n\t\t\t\t:param element_type:\t元素类型\n\t\t\t\t:param shape:\t\t\t张量的形状\n\t\t\t\t:param "
    "layout:\t\t\t张量的排布\n\t\t\t\t";

}  // namespace

void bind_tensor_type(py::module_& m) {
  py::class_<TensorType, DataType> cls(m, "TensorType", "表示张量数据类型");
  python::bind_default_init<TensorType>(cls);
  cls.def(py::init([](const ScalarType& element_type, const Array<int64_t>& shape, const Layout& layout,
                      const Array<MergedAxisDistr>& merged_distrs) {
            return new TensorType(element_type, shape, layout, merged_distrs);
          }),
          py::arg("element_type"), py::arg("shape"), py::arg("layout"), py::arg("merged_distrs"), kInitTensorDoc4);
  cls.def(py::init([](const ScalarType& element_type, const Array<int64_t>& shape, const Layout& layout) {
            // Passes an empty Array, so a tensor without distributions goes through the same
            // four-argument C++ constructor.
            return new TensorType(element_type, shape, layout, Array<MergedAxisDistr>());
          }),
          py::arg("element_type"), py::arg("shape"), py::arg("layout"), kInitTensorDoc3);
  // combine defaults to false on the Python side only; it is always passed through explicitly.
  cls.def(
      "dimSize", [](const TensorType& self, bool combine) { return self.dimSize(combine); },
      py::arg("combine") = false, "获取维度大小.");
  cls.def(
      "getDim", [](const TensorType& self, int64_t index, bool combine) { return self.getDim(index, combine); },
      py::arg("index"), py::arg("combine") = false,
      "\n\t\t\t\t获取张量索引指定的维度\n\t\t\t\t:param index:\t索引，为负数时表示从后往前\n\t\t\t\t:param combine: "
      "组合，大小写字母合并后的完整维度\n\t\t\t\t:return:\t\t索引对应的维度\n\t\t\t\t:raise:\t\t\t"
      "索引要小于张量的形状大小，否则抛出异常\n\t\t\t\t");
  cls.def(
      "getDimByAxis", [](const TensorType& self, char c, bool combine) { return self.getDimByAxis(c, combine); },
      py::arg("c"), py::arg("combine") = false,
      "\n\t\t\t\t获取张量排布中的指定轴的维度\n\t\t\t\t:param c:\t字符表示的张量排布中的坐标轴\n\t\t\t\t:param combine: "
      "组合，大小写字母合并后的完整维度\n\t\t\t\t:return:\t该坐标轴上的维度\n\t\t\t\t:raise:\t\t"
      "坐标轴不能为'*'以及张量的形状大小和排布大小要相等，否则抛出异常\n\t\t\t\t");
  // Mutates self in place and returns the reference from the C++ call, so calls can be chained in
  // Python.
  cls.def(
      "setDimByAxis",
      [](TensorType& self, char c, int64_t dim) -> TensorType& { return self.setDimByAxis(c, dim); },
      py::arg("c"), py::arg("dim"),
      "\n\t\t\t\t设置张量排布中的指定轴的维度\n\t\t\t\t:param c:\t字符表示的张量排布中的坐标轴\n\t\t\t\t:param dim:\t"
      "被设置的维度\n\t\t\t\t:raise:\t\t坐标轴不能为'*'以及张量的形状大小和排布大小要相等，否则抛出异常\n\t\t\t\t");
  cls.def(
      "setElementDtype",
      [](TensorType& self, const ScalarType& dtype) -> TensorType& { return self.setElementDtype(dtype); },
      py::arg("dtype"), "设置元素数据类型");
  // There is no py::arg, so shape cannot be passed by keyword. The result is rebuilt as a
  // TensorType value.
  cls.def(
      "setShape",
      [](TensorType& self, const Array<int64_t>& shape) { return TensorType(self.setShape(shape)); }, "设置形状");
  cls.def(
      "setLayout", [](TensorType& self, const Layout& layout) -> TensorType& { return self.setLayout(layout); },
      py::arg("layout"), "设置layout");
  cls.def(
      "setMergedDistrs",
      [](TensorType& self, const Array<MergedAxisDistr>& distrs) { return TensorType(self.setMergedDistrs(distrs)); },
      "设置维度分布");
  // The argument is positional only. The return value is whatever createAddMergedDistr gives,
  // converted by its own caster.
  cls.def(
      "createAddMergedDistr",
      [](TensorType& self, const Array<int64_t>& merged_axis) { return self.createAddMergedDistr(merged_axis); },
      "\n\t\t\t\t创建并添加维度分布, 默认融合分布所有元素全有效\n\t\t\t\t:param merged_axis:\t\t维度索引列表\n\t\t\t\t:"
      "return:\t\t\t\t创建的维度分布\n\t\t\t\t:raise:\t\t\t\t\t如果相应维度的分布已经存在则抛出异常\n\t\t\t\t");
  cls.def(
      "getMergedDistr",
      [](const TensorType& self, const Array<int64_t>& merged_axis) { return self.getMergedDistr(merged_axis); },
      "\n\t\t\t\t获取融合维度的分布\n\t\t\t\t:param merged_axis:\t\t维度索引列表\n\t\t\t\t:return:\t\t\t\t"
      "指定融合维度的分布，如果不存在则返回None\n\t\t\t\t");
  // merged_axis, start, end and valid are all positional only, since no py::arg names are given.
  cls.def(
      "mutateMergedDistr",
      [](TensorType& self, const Array<int64_t>& merged_axis, int64_t start, int64_t end, bool valid) {
        return TensorType(self.mutateMergedDistr(merged_axis, start, end, valid));
      },
      "\n\t\t\t\t调节指定分布\n\t\t\t\t:param merged_axis:\t\t维度索引列表\n\t\t\t\t:param start:\t\t\t"
      "范围开始(包含)\n\t\t\t\t:param end:\t\t\t\t范围结束(不包含)\n\t\t\t\t");
  cls.def(
      "hasNegativeDim", [](const TensorType& self) { return self.hasNegativeDim(); }, "检查是否有维度的尺寸是负的");
  cls.def(
      "isLayouted", [](const TensorType& self) { return self.isLayouted(); }, "判断是否是Layout后的张量数据类型");
  cls.def(
      "getChannel", [](const TensorType& self) { return self.getChannel(); }, "获取通道数");
  // Each property reads its field through node() with a label naming the property, as the
  // quantized types do.
  cls.def_property_readonly(
      "element_dtype",
      [](const TensorType& self) { return self.node("TensorType::element_dtype")->element_dtype; },
      "张量元素的数据类型");
  cls.def_property_readonly(
      "shape", [](const TensorType& self) { return self.node("TensorType::shape")->shape; }, "张量的形状");
  cls.def_property_readonly(
      "layout", [](const TensorType& self) { return self.node("TensorType::layout")->layout; }, "张量的排布");
  cls.def_property_readonly(
      "merged_distrs",
      [](const TensorType& self) { return self.node("TensorType::merged_distrs")->merged_distrs; },
      "维度的分布");
  python::bind_handle_basics<TensorType>(cls);
  python::bind_init<TensorType>(cls);
}

}  // namespace norvik::gorn
