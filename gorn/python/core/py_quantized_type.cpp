/*
 * Exposes the quantized scalar types to Python as a class tree under ScalarType:
 * BaseQuantizedType, then CalibratedType, NormalizedType, QuantizedType and
 * NormalizedQuantizedType. Each class gets pybind11 constructors that wrap the matching C++
 * constructor, and read-only properties that read a field through self.node() with a label naming
 * the property. Each class is registered after its base, because py::class_ needs the base type to
 * exist already. The last step adds an implicit conversion so a NormalizedQuantizedType can be
 * passed where a NormalizedType argument is declared. It has to run after both of those classes
 * are registered, because it looks up NormalizedType's type info.
 */
#include <pybind11/stl.h>

#include "bind.h"
#include "norvik/gorn/quantized_type.h"
#include "norvik/python/handle.h"

namespace norvik::gorn {

namespace {

// Shared by both CalibratedType constructors, the scalar form and the array form.
constexpr const char* kCalibratedDoc =
    "\n\t\t\t\t构造函数\n\t\t\t\t:param min:\t\t\t\t\t统计最小值\n\t\t\t\t:param max:\t\t\t\t\t统计最大值\n\t\t\t\t:"
    "param sat:\t\t\t\t\t统计饱和点\n\t\t\t\t:param storage_dtype:\t\t存储类型，即量化的目标类型\n\t\t\t\t:param "
    "expressed_dtype:\t\t表达类型，即数据的原始类型\n\t\t\t\t";

// Lets a NormalizedQuantizedType stand where a NormalizedType is taken: the argument
// becomes the normalized type it was quantized from (same storage and expressed dtypes,
// same coefficients). An undefined or never-constructed object is not converted.
void registerNormalizedConversion() {
  // get_type_info returns null while NormalizedType is not yet registered. Failing here makes a
  // wrong registration order show up at import time instead of the conversion being silently
  // skipped.
  auto* tinfo = py::detail::get_type_info(typeid(NormalizedType));
  if (tinfo == nullptr) py::pybind11_fail("NormalizedType is not registered");
  // pybind11 tries these conversions when a NormalizedType argument does not load directly.
  // Returning nullptr means "not convertible", and overload resolution then moves on.
  tinfo->implicit_conversions.emplace_back([](PyObject* obj, PyTypeObject*) -> PyObject* {
    // The flag stops the conversion from re-entering itself while it is already running. It is a
    // function-local static, so every call shares it.
    static bool running = false;
    if (running) return nullptr;
    running = true;
    // The destructor clears the flag on every way out of the lambda, including the early returns
    // and exceptions.
    struct Reset {
      ~Reset() { running = false; }
    } reset;
    py::detail::make_caster<NormalizedQuantizedType> caster;
    // With convert=false only real NormalizedQuantizedType instances match, so no chain of further
    // conversions starts. A null value means the Python object exists but its C++ object was never
    // constructed.
    if (!caster.load(obj, false) || caster.value == nullptr) return nullptr;
    const auto& from = *static_cast<const NormalizedQuantizedType*>(caster.value);
    // An undefined handle gives no conversion, so the argument simply fails to match this
    // overload.
    if (!from.defined()) return nullptr;
    try {
      // release() hands the new reference to pybind11, which takes ownership of the returned
      // object.
      return py::cast(from.toNormalized()).release().ptr();
    } catch (py::error_already_set&) {
      // A Python error left set would disturb the call that is still trying overloads. It is
      // therefore cleared, and the conversion is reported as impossible; any other C++ exception
      // is swallowed the same way.
      PyErr_Clear();
    } catch (...) {
    }
    return nullptr;
  });
}

}  // namespace

void bind_quantized_types(py::module_& m) {
  py::class_<BaseQuantizedType, ScalarType> base(m, "BaseQuantizedType", "表示基本的量化类型");
  base.def_property_readonly(
      "storage_dtype",
      [](const BaseQuantizedType& self) { return self.node("BaseQuantizedType::storage_dtype")->storage_dtype; },
      "存储类型，即量化的目标类型");
  base.def_property_readonly(
      "expressed_dtype",
      [](const BaseQuantizedType& self) {
        return self.node("BaseQuantizedType::expressed_dtype")->expressed_dtype;
      },
      "表达类型，即数据的原始类型");
  python::bind_handle_basics<BaseQuantizedType>(base);

  py::class_<CalibratedType, BaseQuantizedType> calibrated(m, "CalibratedType", "表示校准后的数据类型");
  python::bind_default_init<CalibratedType>(calibrated);
  // pybind11 converts the FloatType::FP32() default to a Python object once, when the binding is
  // defined, not on each call.
  calibrated.def(py::init([](float min, float max, float sat, const ScalarType& storage, const ScalarType& expressed) {
                   return new CalibratedType(min, max, sat, storage, expressed);
                 }),
                 py::arg("min"), py::arg("max"), py::arg("sat"), py::arg("storage_dtype"),
                 py::arg("expressed_dtype") = FloatType::FP32(), kCalibratedDoc);
  // pybind11 first tries every overload without conversions. A call with three floats therefore
  // picks the scalar form above, while sequences cannot load as float and fall through to this
  // per-element form.
  calibrated.def(py::init([](const Array<float>& min, const Array<float>& max, const Array<float>& sat,
                             const ScalarType& storage, const ScalarType& expressed) {
                   return new CalibratedType(min, max, sat, storage, expressed);
                 }),
                 py::arg("min"), py::arg("max"), py::arg("sat"), py::arg("storage_dtype"),
                 py::arg("expressed_dtype") = FloatType::FP32(), kCalibratedDoc);
  calibrated.def_property_readonly(
      "min", [](const CalibratedType& self) { return self.node("CalibratedType::min")->min; }, "统计的最小值");
  calibrated.def_property_readonly(
      "max", [](const CalibratedType& self) { return self.node("CalibratedType::max")->max; }, "统计的最大值");
  calibrated.def_property_readonly(
      "sat", [](const CalibratedType& self) { return self.node("CalibratedType::sat")->sat; }, "统计的饱和点");
  python::bind_handle_basics<CalibratedType>(calibrated);
  python::bind_init<CalibratedType>(calibrated);

  py::class_<NormalizedType, BaseQuantizedType> normalized(m, "NormalizedType", "表示归一化后的数据类型");
  python::bind_default_init<NormalizedType>(normalized);
  // Unlike CalibratedType, there is only an array form here, so a lone float is not accepted as
  // normratio.
  normalized.def(py::init([](const Array<float>& normratio, const ScalarType& storage, const ScalarType& expressed) {
                   return new NormalizedType(normratio, storage, expressed);
                 }),
                 py::arg("normratio"), py::arg("storage_dtype"), py::arg("expressed_dtype") = FloatType::FP32(),
                 "\n\t\t\t\t构造函数\n\t\t\t\t:param normratio:\t\t\t归一化系数\n\t\t\t\t:param storage_dtype:\t\t"
                 "存储类型，即量化的目标类型\n\t\t\t\t:param expressed_dtype:\t\t表达类型，即数据的原始类型\n\t\t\t\t");
  normalized.def_property_readonly(
      "normratio", [](const NormalizedType& self) { return self.node("NormalizedType::normratio")->normratio; },
      "归一化系数");
  python::bind_handle_basics<NormalizedType>(normalized);
  python::bind_init<NormalizedType>(normalized);

  py::class_<QuantizedType, BaseQuantizedType> quantized(m, "QuantizedType", "表示量化后的数据类型");
  python::bind_default_init<QuantizedType>(quantized);
  quantized.def(
      py::init([](const QuantizedScaleArray& scale, const ScalarType& storage, const ScalarType& expressed) {
        return new QuantizedType(scale, storage, expressed);
      }),
      py::arg("scale"), py::arg("storage_dtype"), py::arg("expressed_dtype") = FloatType::FP32(),
      "\n\t\t\t\t构造函数\n\t\t\t\t:param scale:\t\t\t\t量化的缩放因子\n\t\t\t\t:param storage_dtype:\t\t"
      "存储类型，即量化的目标类型\n\t\t\t\t:param expressed_dtype:\t\t表达类型，即数据的原始类型\n\t\t\t\t");
  // zero_points is a separate overload, not a default argument. Positional calls are told apart by
  // their count and by whether the second argument loads as a ScalarType or as an integer array.
  quantized.def(py::init([](const QuantizedScaleArray& scale, const Array<int64_t>& zero_points,
                            const ScalarType& storage, const ScalarType& expressed) {
                  return new QuantizedType(scale, zero_points, storage, expressed);
                }),
                py::arg("scale"), py::arg("zero_points"), py::arg("storage_dtype"),
                py::arg("expressed_dtype") = FloatType::FP32(),
                "\n\t\t\t\t构造函数\n\t\t\t\t:param scale:\t\t\t\t量化的缩放因子\n\t\t\t\t:param zero_points:\t\t\t"
                "量化的零点\n\t\t\t\t:param storage_dtype:\t\t存储类型，即量化的目标类型\n\t\t\t\t:param "
                "expressed_dtype:\t\t表达类型，即数据的原始类型\n\t\t\t\t");
  quantized.def_property_readonly(
      "scale", [](const QuantizedType& self) { return self.node("QuantizedType::scale")->scale; },
      "量化的缩放因子");
  quantized.def_property_readonly(
      "zero_points",
      [](const QuantizedType& self) { return self.node("QuantizedType::zero_points")->zero_points; },
      "量化的零点");
  python::bind_handle_basics<QuantizedType>(quantized);
  python::bind_init<QuantizedType>(quantized);

  // The Python base is QuantizedType, so instances also expose scale and zero_points.
  py::class_<NormalizedQuantizedType, QuantizedType> norm_quantized(m, "NormalizedQuantizedType",
                                                                    "表示采用归一化的量化类型");
  python::bind_default_init<NormalizedQuantizedType>(norm_quantized);
  norm_quantized.def(py::init([](const Array<float>& normratio, const QuantizedScaleArray& scale,
                                 const ScalarType& storage, const ScalarType& expressed) {
                       return new NormalizedQuantizedType(normratio, scale, storage, expressed);
                     }),
                     py::arg("normratio"), py::arg("scale"), py::arg("storage_dtype"),
                     py::arg("expressed_dtype") = FloatType::FP32(),
                     "\n\t\t\t\t构造函数\n\t\t\t\t:param normratio:\t\t\t归一化系数\n\t\t\t\t:param scale:\t\t\t\t"
                     "量化的缩放因子\n\t\t\t\t:param storage_dtype:\t\t存储类型，即量化的目标类型\n\t\t\t\t:param "
                     "expressed_dtype:\t\t表达类型，即数据的原始类型\n\t\t\t\t");
  // Builds from an existing NormalizedType plus a scale. The storage and expressed dtypes are not
  // arguments here.
  norm_quantized.def(py::init([](const NormalizedType& nomalized, const QuantizedScaleArray& scale) {
                       return new NormalizedQuantizedType(nomalized, scale);
                     }),
                     py::arg("nomalized"), py::arg("scale"),
                     "\n\t\t\t\t构造函数\n\t\t\t\t:param nomalized:\t\t\t归一化类型的对象\n\t\t\t\t:param scale:\t\t\t\t"
                     "量化的缩放因子\n\t\t\t\t");
  // Placed after NormalizedType and NormalizedQuantizedType are both registered. Each call appends
  // one more entry to NormalizedType's conversion list.
  registerNormalizedConversion();
  python::bind_handle_basics<NormalizedQuantizedType>(norm_quantized);
  python::bind_init<NormalizedQuantizedType>(norm_quantized);
}

}  // namespace norvik::gorn
