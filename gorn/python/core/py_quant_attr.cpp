/*
 * Registers the quantization attribute classes for Python: the DistrUnvalidValue enum,
 * MergedAxisDistr validity masks, NormratioArray, and QuantizedScale and QuantizedScaleArray with
 * their exponent forms. Each class gets constructors, chaining setters that hand back the
 * receiver's handle, and read-only properties that read fields from the node. Classes whose
 * default constructor already creates a node go through bind_node_default_basics, so a failed
 * down-cast still yields an undefined handle. bind_quant_attr registers each base class before its
 * derived class, and the enum before MergedAxisDistr, whose setUValue takes it.
 */
#include <pybind11/stl.h>

#include "bind.h"
#include "norvik/gorn/quant_attr.h"
#include "norvik/python/handle.h"

namespace norvik::gorn {

namespace {

// Shared docstring for every default constructor in this file.
constexpr const char* kAttrDefaultInitDoc = "默认构造函数.";

// type_key, clone and the down-cast constructor for the classes whose default
// constructor makes a node: a failed down-cast must still give an undefined handle.
template <typename T, typename Cls>
void bind_node_default_basics(Cls& cls) {
  python::bind_type_key<T>(cls);
  cls.def(
      "clone",
      [](const T& self, int64_t depth) {
        // The clone comes back as a plain ObjectRef and is rewrapped as T around the same object;
        // depth defaults to 1.
        ObjectRef copy = self.clone(depth);
        return T(copy.get());
      },
      py::arg("depth") = 1, python::kCloneDoc);
  // Any ObjectRef-derived handle matches this parameter, since every class here derives from
  // ObjectRef.
  cls.def(py::init([](const ObjectRef& parent) {
            // A T is built from an explicit null pointer rather than by default construction,
            // because the default constructor would create a node.
            return new T(parent.isInstance<T>() ? parent.get() : static_cast<Object*>(nullptr));
          }),
          python::kDowncastDoc);
}

void bind_distr_unvalid_value(py::module_& m) {
  // export_values also places ZERO and NONE in the module namespace; NONE is an enum member, not
  // Python's None.
  py::enum_<DistrUnvalidValue>(m, "DistrUnvalidValue", "分布的无效值")
      .value("ZERO", DistrUnvalidValue::ZERO, "无效值填充0")
      .value("NONE", DistrUnvalidValue::NONE, "无效值不存在")
      .export_values();
}

void bind_merged_axis_distr(py::module_& m) {
  py::class_<MergedAxisDistr, ObjectRef> cls(
      m, "MergedAxisDistr",
      "\n\t\t\t\t表示通道分布的类.\n\t\t\t\tMergedAxisDistr使用掩码来表示多个维度融合后元素是否有效，掩码的数量和融合后元素数相同。\n\t\t\t\t当掩码为1时表示该通道有效，为0表示无效。\n\t\t\t");
  python::bind_default_init<MergedAxisDistr>(cls, kAttrDefaultInitDoc);
  // element_num defaults to 0 and init defaults to true, the initial value of every mask entry.
  cls.def(py::init([](Array<int64_t> merged_axis, int64_t element_num, bool init) {
            return new MergedAxisDistr(std::move(merged_axis), element_num, init);
          }),
          py::arg("merged_axis"), py::arg("element_num") = 0, py::arg("init") = true,
          "\n\t\t\t\t构造函数.\n\t\t\t\t:param merged_axis:\t\t坐标轴索引\n\t\t\t\t:param element_num:\t\t元素的数量\n\t\t\t\t:param init:\t\t\tvalid_mask的初始值，默认为true\n\t\t\t\t");
  cls.def(
      "setMergedAxis",
      [](MergedAxisDistr& self, Array<int64_t> merged_axis) {
        // The result of setMergedAxis is wrapped in a new handle rather than returned by
        // reference.
        return MergedAxisDistr(self.setMergedAxis(std::move(merged_axis)));
      },
      py::arg("merged_axis"), "\n\t\t\t\t设置融合坐标.\n\t\t\t\t:param merged_axis:\t\t坐标轴索引\n\t\t\t\t");
  // Chaining members return the receiver's own handle by reference: the binding layer
  // then answers with the receiver object itself when its class is the declared one.
  cls.def(
      "append",
      [](MergedAxisDistr& self, int64_t element_num, bool valid) -> MergedAxisDistr& {
        // Under the copy policy Python receives a copy of the receiver's handle.
        return self.append(element_num, valid);
      },
      py::arg("element_num"), py::arg("valid"), py::return_value_policy::copy);
  cls.def(
      "append",
      [](MergedAxisDistr& self, Array<bool> other_valid_mask) {
        // This overload is chosen by arity (one mask argument against two scalars) and returns a
        // new handle wrapping the result of append.
        return MergedAxisDistr(self.append(other_valid_mask));
      },
      py::arg("other_valid_mask"),
      "\n\t\t\t\t合并另一个valid_mask.\n\t\t\t\t:param other_valid_mask:\t数组表示的有效掩码\n\t\t\t\t");
  cls.def(
      "setValid",
      [](MergedAxisDistr& self, int64_t start, int64_t end) -> MergedAxisDistr& { return self.setValid(start, end); },
      py::arg("start"), py::arg("end"), py::return_value_policy::copy, "标记[start, end)范围有效.");
  cls.def(
      "setUnvalid",
      [](MergedAxisDistr& self, int64_t start, int64_t end) -> MergedAxisDistr& {
        return self.setUnvalid(start, end);
      },
      py::arg("start"), py::arg("end"), py::return_value_policy::copy, "标记[start, end)范围无效.");
  cls.def(
      "setUValue",
      [](MergedAxisDistr& self, DistrUnvalidValue uvalue) -> MergedAxisDistr& { return self.setUValue(uvalue); },
      py::arg("uvalue"), py::return_value_policy::copy, "设置无效元素的值");
  cls.def(
      "allSections", [](const MergedAxisDistr& self) { return self.allSections(); },
      "\n\t\t\t\t获取所有的片段.\n\t\t\t\t:return: 表示片段的list，其中每个元素为一个tuple.\n\t\t\t\t\t\t tuple的三个元素分别表示该片段的[开始, 结束)以及是否有效.\n\t\t\t\t");
  // validSections and unvalidSections have no docstrings; their results go through the stl.h
  // conversions.
  cls.def("validSections", [](const MergedAxisDistr& self) { return self.validSections(); });
  cls.def("unvalidSections", [](const MergedAxisDistr& self) { return self.unvalidSections(); });
  cls.def(
      "totalValidNum", [](const MergedAxisDistr& self) { return self.totalValidNum(); }, "获取总的有效元素数.");
  cls.def(
      "totalUnvalidNum", [](const MergedAxisDistr& self) { return self.totalUnvalidNum(); }, "获取总的无效元素数.");
  cls.def(
      "totalNum", [](const MergedAxisDistr& self) { return self.totalNum(); }, "获取总的元素数.");
  cls.def(
      "isValid", [](const MergedAxisDistr& self, int64_t index) { return self.isValid(index); }, py::arg("index"),
      "\n\t\t\t\t检查指定的元素是否有效.\n\t\t\t\t:param index:\t通道索引\n\t\t\t\t:return: 如果有效则返回true\n\t\t\t\t");
  // All properties read the node directly; the string passed to node() names the accessor for the
  // node lookup.
  cls.def_property_readonly(
      "merged_axis",
      [](const MergedAxisDistr& self) { return self.node("MergedAxisDistr::merged_axis")->merged_axis; },
      "融合的维度索引列表");
  cls.def_property_readonly(
      "valid_mask", [](const MergedAxisDistr& self) { return self.node("MergedAxisDistr::valid_mask")->valid_mask; },
      "元素掩码列表");
  cls.def_property_readonly(
      "uvalue", [](const MergedAxisDistr& self) { return self.node("MergedAxisDistr::uvalue")->uvalue; },
      "无效元素的值");
  python::bind_handle_basics<MergedAxisDistr>(cls);
  python::bind_init<MergedAxisDistr>(cls);
}

void bind_normratio_array(py::module_& m) {
  py::class_<NormratioArray, ObjectRef> cls(m, "NormratioArray", "表示归一化系数列表.");
  // A plain lambda is used here instead of bind_default_init, so that bind_node_default_basics can
  // supply the down-cast constructor.
  cls.def(py::init([]() { return new NormratioArray(); }), kAttrDefaultInitDoc);
  // axis defaults to -1 when omitted.
  cls.def(py::init([](Array<float> data, int64_t axis) { return new NormratioArray(std::move(data), axis); }),
          py::arg("data"), py::arg("axis") = -1);
  // Chained like the MergedAxisDistr setters: the receiver's handle is returned and copied.
  cls.def(
      "setAxis", [](NormratioArray& self, int64_t axis) -> NormratioArray& { return self.setAxis(axis); },
      py::arg("axis"), py::return_value_policy::copy);
  cls.def_property_readonly(
      "data", [](const NormratioArray& self) { return self.node("NormratioArray::data")->data; }, "归一化系数");
  cls.def_property_readonly(
      "axis", [](const NormratioArray& self) { return self.node("NormratioArray::axis")->axis; }, "系数对应的维度");
  // bind_node_default_basics replaces bind_handle_basics for this node-creating default
  // constructor.
  bind_node_default_basics<NormratioArray>(cls);
  python::bind_init<NormratioArray>(cls);
}

void bind_quantized_scale(py::module_& m) {
  py::class_<QuantizedScale, ObjectRef> cls(m, "QuantizedScale", "表示量化缩放系数.");
  python::bind_default_init<QuantizedScale>(cls, kAttrDefaultInitDoc);
  // The scale is stored as the unadapted origin_scale.
  cls.def(py::init([](float origin_scale) { return new QuantizedScale(origin_scale); }), py::arg("origin_scale"),
          "\n\t\t\t\t构造函数.\n\t\t\t\t:param origin_scale:\t\t未适配硬件的原始浮点缩放系数\n\t\t\t\t");
  cls.def_property_readonly(
      "origin_scale",
      [](const QuantizedScale& self) { return self.node("QuantizedScale::origin_scale")->origin_scale; },
      "未适配硬件的原始浮点缩放系数");
  python::bind_handle_basics<QuantizedScale>(cls);
  python::bind_init<QuantizedScale>(cls);
}

void bind_quantized_scale_array(py::module_& m) {
  py::class_<QuantizedScaleArray, ObjectRef> cls(m, "QuantizedScaleArray", "表示量化缩放系数列表.");
  cls.def(py::init([]() { return new QuantizedScaleArray(); }), kAttrDefaultInitDoc);
  cls.def(py::init([](Array<float> origin_scale, int64_t axis) {
            return new QuantizedScaleArray(std::move(origin_scale), axis);
          }),
          py::arg("origin_scale"), py::arg("axis") = -1,
          "\n\t\t\t\t构造函数.\n\t\t\t\t:param origin_scale:\t\t未适配硬件的原始浮点缩放系数列表\n\t\t\t\t:param axis:\t\t\t\torigin_scale系数对应的维度，默认为-1，表示最后一维\n\t\t\t\t");
  // Builds a new array from two existing arrays, passed as lhs and rhs.
  cls.def(py::init([](const QuantizedScaleArray& lhs, const QuantizedScaleArray& rhs) {
            return new QuantizedScaleArray(lhs, rhs);
          }),
          py::arg("lhs"), py::arg("rhs"),
          "\n\t\t\t\t构造函数.\n\t\t\t\t:param lhs:\t\t待拼接输入1\n\t\t\t\t:param rhs:\t\t待拼接输入2\n\t\t\t\t");
  // n is unsigned, so a negative count fails the cast; the array holds n entries built from val.
  cls.def(py::init([](uint64_t n, const QuantizedScale& val) { return new QuantizedScaleArray(n, val); }),
          py::arg("n"), py::arg("val"),
          "\n\t\t\t\t构造函数，从初始值构造.\n\t\t\t\t:param n:\t\t元素数量\n\t\t\t\t:param val:\t\t初始值\n\t\t\t\t");
  cls.def(
      "size", [](const QuantizedScaleArray& self) { return self.size(); }, "获取Array的大小.");
  cls.def(
      "empty", [](const QuantizedScaleArray& self) { return self.empty(); }, "检查Array是否为空.");
  // An index outside [0, size) raises, so iterating with `for` ends with an error
  // instead of running forever.
  cls.def(
      "__getitem__", [](const QuantizedScaleArray& self, int64_t index) { return self[index]; },
      "通过索引访问元素.");
  cls.def(
      "front", [](const QuantizedScaleArray& self) { return self.front(); }, "获取存储的第一个元素.");
  cls.def(
      "back", [](const QuantizedScaleArray& self) { return self.back(); }, "获取存储的最后一个元素.");
  cls.def(
      "split",
      [](QuantizedScaleArray& self, int64_t begin, int64_t end, int64_t stride) {
        // stride defaults to 1; begin, end and stride are passed to split unchanged.
        return self.split(begin, end, stride);
      },
      py::arg("begin"), py::arg("end"), py::arg("stride") = 1, "通过索引访问子列表.");
  cls.def(
      "setAxis", [](QuantizedScaleArray& self, int64_t axis) -> QuantizedScaleArray& { return self.setAxis(axis); },
      py::arg("axis"), py::return_value_policy::copy);
  cls.def_property_readonly(
      "origin_scale",
      [](const QuantizedScaleArray& self) { return self.node("QuantizedScaleArray::origin_scale")->origin_scale; },
      "未适配硬件的原始浮点缩放系数列表");
  bind_node_default_basics<QuantizedScaleArray>(cls);
  python::bind_init<QuantizedScaleArray>(cls);
}

void bind_exp_quantized_scale(py::module_& m) {
  // Deriving from QuantizedScale gives this class the inherited origin_scale property.
  py::class_<ExpQuantizedScale, QuantizedScale> cls(m, "ExpQuantizedScale");
  python::bind_default_init<ExpQuantizedScale>(cls, kAttrDefaultInitDoc);
  // The parameter m shadows the module variable only inside this capture-free lambda.
  cls.def(py::init([](int64_t m, int64_t exp, float origin_scale) {
            return new ExpQuantizedScale(m, exp, origin_scale);
          }),
          py::arg("m"), py::arg("exp"), py::arg("origin_scale"),
          "\n\t\t\t\t构造函数.\n\t\t\t\t:param m:\t\t\t\tm*2^(-exp)中的m\n\t\t\t\t:param exp:\t\t\t\tm*2^(-exp)中的exp\n\t\t\t\t:param origin_scale:\t未适配硬件的原始浮点缩放系数\n\t\t\t\t");
  cls.def_property_readonly(
      "m", [](const ExpQuantizedScale& self) { return self.node("ExpQuantizedScale::m")->m; }, "m*2^(-exp)中的m");
  cls.def_property_readonly(
      "exp", [](const ExpQuantizedScale& self) { return self.node("ExpQuantizedScale::exp")->exp; },
      "m*2^(-exp)中的exp");
  python::bind_handle_basics<ExpQuantizedScale>(cls);
  python::bind_init<ExpQuantizedScale>(cls);
}

void bind_exp_quantized_scale_array(py::module_& m) {
  py::class_<ExpQuantizedScaleArray, QuantizedScaleArray> cls(m, "ExpQuantizedScaleArray");
  cls.def(py::init([]() { return new ExpQuantizedScaleArray(); }), kAttrDefaultInitDoc);
  // The three arrays and axis are moved into the native constructor; axis defaults to -1.
  cls.def(py::init([](Array<int64_t> m, Array<int64_t> exp, Array<float> origin_scale, int64_t axis) {
            return new ExpQuantizedScaleArray(std::move(m), std::move(exp), std::move(origin_scale), axis);
          }),
          py::arg("m"), py::arg("exp"), py::arg("origin_scale"), py::arg("axis") = -1,
          "\n\t\t\t\t构造函数.\n\t\t\t\t:param m:\t\t\t\tm*2^(-exp)中的m\n\t\t\t\t:param exp:\t\t\t\tm*2^(-exp)中的exp\n\t\t\t\t:param origin_scale:\t未适配硬件的原始浮点缩放系数\n\t\t\t\t:param axis:\t\t\t三种系数对应的维度，默认为-1，表示最后一维\n\t\t\t\t");
  // The parameters are typed as the base QuantizedScaleArray, so plain and exponent arrays are
  // both accepted.
  cls.def(py::init([](const QuantizedScaleArray& lhs, const QuantizedScaleArray& rhs) {
            return new ExpQuantizedScaleArray(lhs, rhs);
          }),
          py::arg("lhs"), py::arg("rhs"),
          "\n\t\t\t\t构造函数.\n\t\t\t\t:param lhs:\t\t待拼接输入1\n\t\t\t\t:param rhs:\t\t待拼接输入2\n\t\t\t\t");
  cls.def(py::init([](uint64_t n, const QuantizedScale& val) { return new ExpQuantizedScaleArray(n, val); }),
          py::arg("n"), py::arg("val"),
          "\n\t\t\t\t构造函数，从初始值构造.\n\t\t\t\t:param n:\t\t元素数量\n\t\t\t\t:param val:\t\t初始值\n\t\t\t\t");
  cls.def(
      "setAxis",
      [](ExpQuantizedScaleArray& self, int64_t axis) -> ExpQuantizedScaleArray& { return self.setAxis(axis); },
      py::arg("axis"), py::return_value_policy::copy);
  cls.def_property_readonly(
      "m", [](const ExpQuantizedScaleArray& self) { return self.node("ExpQuantizedScaleArray::m")->m; },
      "m*2^(-exp)中的m");
  cls.def_property_readonly(
      "exp", [](const ExpQuantizedScaleArray& self) { return self.node("ExpQuantizedScaleArray::exp")->exp; },
      "m*2^(-exp)中的exp");
  // Same default-node handling as QuantizedScaleArray.
  bind_node_default_basics<ExpQuantizedScaleArray>(cls);
  python::bind_init<ExpQuantizedScaleArray>(cls);
}

}  // namespace

void bind_quant_attr(py::module_& m) {
  // Order matters: the enum is registered first, and each base class before its derived class.
  bind_distr_unvalid_value(m);
  bind_merged_axis_distr(m);
  bind_normratio_array(m);
  bind_quantized_scale(m);
  bind_quantized_scale_array(m);
  bind_exp_quantized_scale(m);
  bind_exp_quantized_scale_array(m);
}

}  // namespace norvik::gorn
