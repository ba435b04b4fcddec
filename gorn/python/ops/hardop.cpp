#include <unordered_map>

#include "bind.h"
#include "norvik/gorn/ops/hardop.h"
#include "norvik/python/text.h"
#include "op_binding.h"
#include "op_list.h"

namespace norvik::gorn {
// The device information of a HardOp as Python sees it: a dict of str to int.
using DeviceMap = MapOf<String, IntImm>;
}  // namespace norvik::gorn

namespace pybind11::detail {

// From a dict (or dict subclass) with str (as UTF-8), bytes or bytearray keys and int
// values in the signed 64-bit range: a new map whose values are new IntImm of type SInt64,
// each in a new host memory. Two keys of the same bytes (a str and its UTF-8 bytes) would
// lose an entry: they are refused with ValueError. To a new dict of str (decoded from
// UTF-8, UnicodeDecodeError otherwise) to int.
template <>
struct type_caster<norvik::gorn::DeviceMap> {
  PYBIND11_TYPE_CASTER(norvik::gorn::DeviceMap, const_name("dict[str, int]"));

  bool load(handle src, bool) {
    if (!PyDict_Check(src.ptr())) return false;
    std::unordered_map<std::string, int64_t> entries;
    PyObject *key, *val;
    Py_ssize_t pos = 0;
    while (PyDict_Next(src.ptr(), &pos, &key, &val)) {
      std::string k;
      if (!norvik::python::textFromPython(key, k)) return false;
      make_caster<int64_t> v;
      if (!PyLong_Check(val) || !v.load(val, false)) return false;
      if (!entries.emplace(std::move(k), cast_op<int64_t>(v)).second)
        throw value_error("device_info: the key " + repr(reinterpret_borrow<object>(key)).cast<std::string>() +
                          " names the same text as another key");
    }
    norvik::gorn::DeviceMap out;
    for (const auto& [k, v] : entries)
      out.set(norvik::gorn::String(k),
              norvik::gorn::IntImm(v, norvik::gorn::IntegerType::SInt64(), norvik::gorn::HostMem::Init()));
    value = std::move(out);
    return true;
  }

  // A key or value of another class (only a hand-made node holds one) raises gorn.Error.
  static handle cast(const norvik::gorn::DeviceMap& src, return_value_policy, handle) {
    std::unordered_map<std::string, int64_t> entries;
    for (const auto& [k, v] : src.items()) {
      if (!k.isInstance<norvik::gorn::String>() || !v.isInstance<norvik::gorn::IntImm>())
        throw norvik::Error("HardOp::device_info: an entry is not a String key with an IntImm value");
      entries[static_cast<const norvik::gorn::StringNode*>(k.get())->data] =
          static_cast<const norvik::gorn::IntImmNode*>(v.get())->value;
    }
    dict out;
    for (const auto& [k, v] : entries) out[norvik::python::strFromUtf8(k)] = int_(v);
    return out.release();
  }
};

}  // namespace pybind11::detail

namespace norvik::gorn {

// Two positional-only forms without docstrings: instr and params as lists of blocks, or
// as one block each. The class is shared with the device backend modules, which hand
// HardOp handles back to Python as instances of it.
void bind_hardop(py::module_& m) {
  OpBinding<HardOp>(m, "HardOp")
      .ctor([](const ValueList& inputs, const Array<Params>& instr, const Array<Params>& params,
               const IntList32& origin_ops_id, const DeviceMap& device_info) {
        return HardOp(inputs.value, instr, params, origin_ops_id.value, device_info, 0, Array<HardOp>());
      })
      .ctor([](const ValueList& inputs, const Params& instr, const Params& params, const IntList32& origin_ops_id,
               const DeviceMap& device_info) {
        return HardOp(inputs.value, Array<Params>({instr}), Array<Params>({params}), origin_ops_id.value, device_info,
                      0, Array<HardOp>());
      })
      .finish();
}

}  // namespace norvik::gorn
