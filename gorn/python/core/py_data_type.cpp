/*
 * Exposes the data-type hierarchy to Python: DataType with its quantization and storage accessors,
 * ScalarType with type predicates, BoolType, IntegerType and FloatType as concrete scalar classes,
 * and the Semantics record that FloatType is built from and returns. bind_data_type registers them
 * base first, because each py::class_ names its base. setStorageType is routed through
 * setStorageTypeChecked, which looks up pybind11's registry of live instances to find the Python
 * class that owns a handle, so that a concrete Python class never ends up holding a node of
 * another class. The FloatSemantics caster lets pybind11 reject a Semantics object whose
 * constructor never ran.
 */
#include <pybind11/stl.h>

#include <typeinfo>

#include "bind.h"
#include "norvik/gorn/data_type.h"
#include "norvik/python/handle.h"

// Semantics is a value record held by value: an instance whose __init__ never ran has no
// record, and is refused (TypeError) instead of having uninitialised memory read.
namespace pybind11::detail {
// load is redefined only to pass this class to load_impl, which then calls the load_value below
// instead of the base class's version.
template <>
class type_caster<norvik::gorn::FloatSemantics> : public type_caster_base<norvik::gorn::FloatSemantics> {
 public:
  bool load(handle src, bool convert) { return this->template load_impl<type_caster>(src, convert); }
  void load_value(value_and_holder&& v_h) { this->value = v_h.holder_constructed() ? v_h.value_ptr() : nullptr; }
};
}  // namespace pybind11::detail

namespace norvik::gorn {

using python::kDefaultInitDoc;

namespace {

const char* const kFloatInitDoc =
    "\n\t\t\t\t构造函数\n\t\t\t\t:param emax:\t\t指数的最大值\n\t\t\t\t:param emin:\t\t指数的最小值\n\t\t\t\t:param precision:\t尾数的精度(位数)\n\t\t\t\t:param bits:\t\t浮点数的位数\n\t\t\t\t";

// Whether the Python object that owns `self` is exactly a DataType or ScalarType (or a
// Python subclass of one), whose handle may hold any scalar type node.
bool ownerTakesAnyScalar(const DataType& self) {
  // registered_instances maps each C++ address to the Python objects that wrap it; self is the
  // handle stored inside its Python object, so its address finds that owner.
  auto& instances = py::detail::get_internals().registered_instances;
  auto range = instances.equal_range(static_cast<const void*>(&self));
  for (auto it = range.first; it != range.second; ++it) {
    const auto* info = py::detail::get_type_info(Py_TYPE(it->second));
    if (info == nullptr) continue;
    // The first owner with known type info decides. For example, a FloatType object gives
    // typeid(FloatType), which is neither of the two, so the result is false.
    return *info->cpptype == typeid(DataType) || *info->cpptype == typeid(ScalarType);
  }
  // With no registered owner the answer is false, so the stricter same-class rule applies.
  return false;
}

// setStorageType replaces the handle of a plain scalar type by the new type. A Python
// object of a concrete class (BoolType, IntegerType, FloatType, ...) must keep a node of
// that class, so there the new type must be of the same node class as the old one.
void setStorageTypeChecked(DataType& self, const ScalarType& type) {
  // The change is made on a copy first, so a refused replacement leaves self and its Python object
  // untouched.
  DataType updated = self;
  updated.setStorageType(type);
  // There is nothing to check when the copy still refers to the same node.
  if (updated.same_as(self)) return;
  const Object* before = self.get();
  const Object* after = updated.get();
  // Example: a FloatType object holding FP32 and given IntegerType.SInt8() fails here, because the
  // node classes differ and its owner is FloatType; a DataType object holding FP32 takes the SInt8
  // node.
  NORVIK_CHECK(ownerTakesAnyScalar(self) || before->typeIndex() == after->typeIndex(),
               "DataType::setStorageType: a {} cannot be replaced by a {} in place", before->typeKey(),
               after->typeKey());
  // Assigning into self replaces the handle inside the Python object that was passed, so the
  // caller sees the new type in place.
  self = std::move(updated);
}

void bind_data_type_base(py::module_& m) {
  py::class_<DataType, ObjectRef> cls(m, "DataType", "表示数据类型的类型");
  cls.def(
      "bits", [](const DataType& self) { return self.bits(); }, "获取该数据类型所占位数.");
  cls.def(
      "bytes", [](const DataType& self) { return self.bytes(); }, "获取该数据类型所占字节数.");
  cls.def(
      "numElements", [](const DataType& self) { return self.numElements(); }, "获取数据类型的元素个数.");
  cls.def(
      "getNormratio", [](const DataType& self) { return self.getNormratio(); },
      "\n\t\t\t\t获取(可选的)归一化系数\n\t\t\t\t:return:  如果该DataType是 NormalizedType 或 NormalizedQuantizedType,\n\t\t\t\t\t\t  则返回相应的归一化系数，否则返回None\n\t\t\t\t");
  // The Python sequence arrives already converted to an Array<float>, which is moved into the call
  // rather than copied again.
  cls.def(
      "setNormratio", [](DataType& self, Array<float> normratio) { return self.setNormratio(std::move(normratio)); },
      py::arg("normratio"),
      "\n\t\t\t\t尝试设置归一化系数\n\t\t\t\t:return:  如果该DataType是 NormalizedType 或 NormalizedQuantizedType,\n\t\t\t\t\t\t  则设置相应的归一化系数并返回True，否则返回False\n\t\t\t\t");
  cls.def(
      "getScale", [](const DataType& self) { return self.getScale(); },
      "\n\t\t\t\t获取(可选的)量化缩放因子\n\t\t\t\t:return:  如果该DataType是 QuantizedType,\n\t\t\t\t\t\t  则返回相应的量化缩放因子，否则返回std::nullopt\n\t\t\t\t");
  cls.def(
      "setScale", [](DataType& self, const QuantizedScaleArray& scale) { return self.setScale(scale); },
      py::arg("scale"),
      "\n\t\t\t\t尝试设置量化缩放因子\n\t\t\t\t:return:  如果该DataType是 QuantizedType,\n\t\t\t\t\t\t  则设置相应的量化缩放因子并返回true，否则返回false\n\t\t\t\t");
  cls.def(
      "getZeroPoints", [](const DataType& self) { return self.getZeroPoints(); },
      "\n\t\t\t\t获取(可选的)量化的零点\n\t\t\t\t:return:  如果该DataType是 QuantizedType,\n\t\t\t\t\t\t\t则返回相应的量化的零点，否则返回std::nullopt\n\t\t\t\t");
  cls.def(
      "setZeroPoints",
      [](DataType& self, Array<int64_t> zero_points) { return self.setZeroPoints(std::move(zero_points)); },
      py::arg("zero_points"),
      "\n\t\t\t\t尝试设置量化的零点\n\t\t\t\t:return:  如果该DataType是 QuantizedType,\n\t\t\t\t\t\t\t则设置相应的量化的零点并返回true，否则返回false\n\t\t\t\t");
  cls.def(
      "getStorageType", [](const DataType& self) { return self.getStorageType(); },
      "\n\t\t\t\t获取存储类型\n\t\t\t\t:return:  如果该DataType是非量化类型，则返回本身；\n\t\t\t\t\t\t  如果该DataType是量化类型，则返回相应的storage_dtype；\n\t\t\t\t\t\t  如果该DataType是TensorType，对其element_dtype做以上处理\n\t\t\t\t");
  // Bound to the checked helper instead of the member function, so the class-preserving rule
  // applies to every Python caller.
  cls.def("setStorageType", &setStorageTypeChecked, py::arg("type"),
          "\n\t\t\t\t获取存储类型\n\t\t\t\t:return:  如果该DataType是非量化类型，则设置本身；\n\t\t\t\t\t\t  如果该DataType是量化类型，则设置相应的storage_dtype；\n\t\t\t\t\t\t  如果该DataType是TensorType，对其element_dtype做以上处理\n\t\t\t\t");
  python::bind_handle_basics<DataType>(cls);
}

void bind_scalar_type(py::module_& m) {
  py::class_<ScalarType, DataType> cls(m, "ScalarType", "表示标量数据类型的类型");
  using Pred = bool (ScalarType::*)() const;
  // Wraps a zero-argument const predicate. fn is captured by value because each registered lambda
  // outlives this call, while cls is only used here, during registration.
  auto pred = [&cls](const char* name, Pred fn, const char* doc) {
    cls.def(
        name, [fn](const ScalarType& self) { return (self.*fn)(); }, doc);
  };
  pred("isSigned", &ScalarType::isSigned, "检查是否是有符号的整数");
  // isSInt and isUInt take the width, e.g. isSInt(8); the fixed-width predicates below take no
  // argument.
  cls.def(
      "isSInt", [](const ScalarType& self, uint64_t n) { return self.isSInt(n); }, py::arg("N"),
      "检查是否是N位的sint");
  cls.def(
      "isUInt", [](const ScalarType& self, uint64_t n) { return self.isUInt(n); }, py::arg("N"),
      "检查是否是N位的uint");
  pred("isSInt8", &ScalarType::isSInt8, "检查是否是sint8");
  pred("isUInt8", &ScalarType::isUInt8, "检查是否是uint8");
  pred("isSInt16", &ScalarType::isSInt16, "检查是否是sint16");
  pred("isUInt16", &ScalarType::isUInt16, "检查是否是uint16");
  pred("isSInt32", &ScalarType::isSInt32, "检查是否是sint32");
  pred("isUInt32", &ScalarType::isUInt32, "检查是否是uint32");
  pred("isSInt64", &ScalarType::isSInt64, "检查是否是sint64");
  pred("isUInt64", &ScalarType::isUInt64, "检查是否是uint64");
  pred("isBool", &ScalarType::isBool, "检查是否是bool");
  pred("isBF16", &ScalarType::isBF16, "检查该浮点类型是否是bf16");
  pred("isFPE7M8", &ScalarType::isFPE7M8, "检查该浮点类型是否是fpe7m8");
  pred("isFPE6M9", &ScalarType::isFPE6M9, "检查该浮点类型是否是fpe6m9");
  pred("isFP16", &ScalarType::isFP16, "检查该浮点类型是否是fp16");
  pred("isFP32", &ScalarType::isFP32, "检查该浮点类型是否是fp32");
  pred("isFP64", &ScalarType::isFP64, "检查该浮点类型是否是fp64");
  pred("isTF32", &ScalarType::isTF32, "检查该浮点类型是否是tf32");
  python::bind_handle_basics<ScalarType>(cls);
}

void bind_bool_type(py::module_& m) {
  py::class_<BoolType, ScalarType> cls(m, "BoolType", "表示布尔数据类型的类型");
  python::bind_default_init<BoolType>(cls, kDefaultInitDoc);
  python::bind_handle_basics<BoolType>(cls);
  python::bind_init<BoolType>(cls);
}

void bind_integer_type(py::module_& m) {
  py::class_<IntegerType, ScalarType> cls(m, "IntegerType", "表示整型数据类型的类型");
  python::bind_default_init<IntegerType>(cls, kDefaultInitDoc);
  // Takes the sign flag and the bit width as separate arguments; the static factories below cover
  // the named widths.
  cls.def(py::init([](bool sign, int bits) { return new IntegerType(sign, bits); }), py::arg("sign"),
          py::arg("bits"), "\n\t\t\t\t构造函数\n\t\t\t\t:param sign:\t整型的符号\n\t\t\t\t:param bits:\t整型的位数\n\t\t\t\t");
  // These map straight to the C++ static functions: SInt(N) and UInt(N) take any width, and the
  // others are fixed.
  cls.def_static("SInt", &IntegerType::SInt, py::arg("N"), "创建一个指定位数的sint");
  cls.def_static("UInt", &IntegerType::UInt, py::arg("N"), "创建一个指定位数的uint");
  cls.def_static("SInt8", &IntegerType::SInt8, "创建一个sint8");
  cls.def_static("UInt8", &IntegerType::UInt8, "创建一个uint8");
  cls.def_static("SInt16", &IntegerType::SInt16, "创建一个sint16");
  cls.def_static("UInt16", &IntegerType::UInt16, "创建一个uint16");
  cls.def_static("SInt32", &IntegerType::SInt32, "创建一个sint32");
  cls.def_static("UInt32", &IntegerType::UInt32, "创建一个uint32");
  cls.def_static("SInt64", &IntegerType::SInt64, "创建一个sint64");
  cls.def_static("UInt64", &IntegerType::UInt64, "创建一个uint64");
  python::bind_handle_basics<IntegerType>(cls);
  python::bind_init<IntegerType>(cls);
}

void bind_semantics(py::module_& m) {
  using Semantics = FloatType::Semantics;
  // Held by pybind11's default holder rather than as an ObjectRef handle, and bind_handle_basics
  // is not applied to it.
  py::class_<Semantics> cls(m, "Semantics", "表示浮点语义的结构体");
  // The fields keep their signed and unsigned 64-bit types, unlike the int-only FloatType
  // constructor.
  cls.def(py::init([](int64_t emax, int64_t emin, uint64_t precision, uint64_t bits) {
            return new Semantics(emax, emin, precision, bits);
          }),
          py::arg("emax"), py::arg("emin"), py::arg("precision"), py::arg("bits"), kFloatInitDoc);
  // All four fields are read-only from Python once the record is constructed.
  cls.def_readonly("emax", &Semantics::emax, "指数的最大值");
  cls.def_readonly("emin", &Semantics::emin, "指数的最小值");
  cls.def_readonly("precision", &Semantics::precision, "尾数的精度(位数)");
  cls.def_readonly("bits", &Semantics::bits, "浮点数的位数");
  // A plain method, not an operator: another argument class is a TypeError, and the
  // class becomes unhashable.
  cls.def(
      "__eq__", [](const Semantics& self, const Semantics& other) { return self == other; }, "重载等于运算符");
}

void bind_float_type(py::module_& m) {
  py::class_<FloatType, ScalarType> cls(m, "FloatType", "表示浮点数据类型的类型");
  python::bind_default_init<FloatType>(cls, kDefaultInitDoc);
  // Four numbers pick this overload, and a single Semantics object picks the next one.
  cls.def(py::init([](int emax, int emin, int precision, int bits) {
            return new FloatType(emax, emin, precision, bits);
          }),
          py::arg("emax"), py::arg("emin"), py::arg("precision"), py::arg("bits"), kFloatInitDoc);
  // Fields that do not fit the 32-bit constructor are refused by the library (no cut).
  cls.def(py::init([](const FloatType::Semantics& sem) { return new FloatType(sem); }), py::arg("sem"),
          "\n\t\t\t\t构造函数\n\t\t\t\t:param sem:\t\t浮点语义\n\t\t\t\t");
  // Each call returns a new Semantics object, so compare two with ==, not with is.
  cls.def(
      "semantics", [](const FloatType& self) { return self.semantics(); }, "获取该浮点类型的浮点语义");
  // Each named format returns a new FloatType, e.g. FloatType.FP16().semantics() gives its record.
  cls.def_static("BF16", &FloatType::BF16, "创建一个bf16");
  cls.def_static("FPE7M8", &FloatType::FPE7M8, "创建一个fpe7m8");
  cls.def_static("FPE6M9", &FloatType::FPE6M9, "创建一个fpe6m9");
  cls.def_static("FP16", &FloatType::FP16, "创建一个fp16");
  cls.def_static("FP32", &FloatType::FP32, "创建一个fp32");
  cls.def_static("FP64", &FloatType::FP64, "创建一个fp64");
  cls.def_static("TF32", &FloatType::TF32, "创建一个tf32");
  python::bind_handle_basics<FloatType>(cls);
  python::bind_init<FloatType>(cls);
}

}  // namespace

void bind_data_type(py::module_& m) {
  // The order matters: DataType comes before ScalarType, which comes before the concrete classes,
  // and Semantics comes before FloatType so that FloatType's constructor signature and the
  // semantics() result name a registered Python class.
  bind_data_type_base(m);
  bind_scalar_type(m);
  bind_bool_type(m);
  bind_integer_type(m);
  bind_semantics(m);
  bind_float_type(m);
}

}  // namespace norvik::gorn
