/*
 * Adds cpurun's module-level helpers: loading an image or an ftmp file into a tensor, casting a
 * tensor between types on a Cpurun backend, and decoding a data file through a user-supplied
 * library. Each binding is a lambda that passes its arguments unchanged to the function of the
 * same name in cpurun::utils and returns its result. DecodeWithDecoder gets its tensor types
 * through TensorTypeList, whose caster below turns a Python sequence into a vector before the
 * call.
 */
#include <pybind11/stl.h>

#include "bind.h"
#include "norvik/cpurun/cpurun.h"

namespace norvik::cpurun {

// The data_type argument of DecodeWithDecoder: a sequence (not str or bytes) of TensorType
// objects; None, or any other item, makes the overload fail.
struct TensorTypeList {
  // The loaded TensorType objects, copied in the order of the sequence.
  std::vector<gorn::TensorType> items;
};

}  // namespace norvik::cpurun

namespace pybind11::detail {

// Input-only caster: load builds the list from Python, while cast gives back None, so the type is
// only usable as a parameter.
template <>
struct type_caster<norvik::cpurun::TensorTypeList> {
  PYBIND11_TYPE_CASTER(norvik::cpurun::TensorTypeList,
                       const_name("List[") + make_caster<norvik::gorn::TensorType>::name + const_name("]"));

  bool load(handle src, bool convert) {
    // Python counts str and bytes as sequences, but they are refused here. Returning false makes
    // pybind11 try the next overload, or raise TypeError if none is left.
    if (!isinstance<sequence>(src) || isinstance<bytes>(src) || isinstance<str>(src)) return false;
    auto seq = reinterpret_borrow<sequence>(src);
    value.items.clear();
    value.items.reserve(seq.size());
    for (auto item : seq) {
      // When convert is set, pybind11's class caster loads None as a null pointer. Refusing None
      // here, and testing p below, keeps a null from being dereferenced.
      if (item.is_none()) return false;
      make_caster<norvik::gorn::TensorType> c;
      if (!c.load(item, convert)) return false;
      auto* p = static_cast<norvik::gorn::TensorType*>(c.value);
      if (p == nullptr) return false;
      // Pushes a copy of the TensorType held by the Python object.
      value.items.push_back(*p);
    }
    return true;
  }
  static handle cast(const norvik::cpurun::TensorTypeList&, return_value_policy, handle) { return none().release(); }
};

}  // namespace pybind11::detail

namespace norvik::cpurun {

namespace u = norvik::cpurun::utils;

void bind_cpurun_utils(py::module_& m) {
  m.def(
      "Image2Tensor",
      [](const std::string& img_path, int32_t height, int32_t width) { return u::Image2Tensor(img_path, height, width); },
      py::arg("img_path"), py::arg("height"), py::arg("width"),
      "将img_path上的图片初始化为一个NorvikTensor并把高和宽resize为height和width对应的数值。\n\n\t\t\t:param img_path:    "
      "图片路径\n\t\t\t:param height:      resize 高\n\t\t\t:param width:       resize 宽\n\t\t\t:return:            "
      "图片转化而来的Tensor\n\t\t\t");
  // Second overload of Image2Tensor. pybind11 tries overloads in registration order, so (path,
  // int, int) selects the first one and (path, Value, bool) selects this one.
  m.def(
      "Image2Tensor",
      [](const std::string& img_path, const gorn::Value& value, bool bgr_order) {
        return u::Image2Tensor(img_path, value, bgr_order);
      },
      py::arg("img_path"), py::arg("value"), py::arg("bgr_order"),
      "将img_path上的图片初始化为一个NorvikTensor并把高和宽resize为height和width对应的数值。\n\n\t\t\t:param img_path:    "
      "图片路径\n\t\t\t:param value:       图片对应的gorn::Value\n\t\t\t:param bgr_order:\t图片读取格式\n\t\t\t:return:   "
      "         图片转化而来的Tensor\n\t\t\t");
  m.def(
      "Ftmp2Tensor", [](const std::string& ftmp_path, const gorn::Value& value) { return u::Ftmp2Tensor(ftmp_path, value); },
      py::arg("ftmp_path"), py::arg("value"),
      "将ftmp_path上的ftmp二进制文件的数据转化为value对应的Tensor。\n\n\t\t\t:param ftmp_path:   ftmp文件路径\n\t\t\t:param "
      "value:       ftmp对应的gorn value\n\t\t\t:return:            ftmp转化而来的Tensor\n\t\t\t");
  // The backend is bound by non-const reference, so it must be a Cpurun instance.
  m.def(
      "Cast",
      [](const pask::Tensor& input, const gorn::TensorType& input_type, const gorn::TensorType& output_type,
         pask::Cpurun& backend) { return u::Cast(input, input_type, output_type, backend); },
      py::arg("input"), py::arg("input_type"), py::arg("output_type"), py::arg("backend"),
      "将input Tensor转化为output_type所对应的Tensor。\n\n\t\t\t:param input:       输入Tensor\n\t\t\t:param input_type:  "
      "输入Tensor的data type\n\t\t\t:param output_type: 期望的Tensor data type\n\t\t\t:param backend:     执行该操作的cpurun\n\t\t\t");
  m.def(
      "DecodeWithDecoder",
      [](const std::string& dll_path, const std::string& file_path, const TensorTypeList& data_type) {
        return u::DecodeWithDecoder(dll_path, file_path, data_type.items);
      },
      py::arg("dll_path"), py::arg("file_path"), py::arg("data_type"),
      "将数据文件使用用户提供的CustomDecoder模块解析为HostDevice上的Pask Tensor。\n\n\t\t\t:param dll_path:    dll或so路径\n\t\t\t:param "
      "file_path:   数据文件路径\n\t\t\t:param data_type:   输出Tensors的TensorTypes，表示Tensor信息\n\t\t\t:return:            "
      "转自数据文件的Tensors\t\t\t\n\t\t\t");
}

}  // namespace norvik::cpurun
