// Test-only helpers for operator reflection that no binding reaches: dynamic values of
// exactly the attribute types, structural-comparison hooks, attribute visitors, and
// operators made natively (as a backend library makes them).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "norvik/gorn/ops/arith.h"
#include "norvik/gorn/ops/hardop.h"
#include "norvik/gorn/op_facts.h"
#include "norvik/gorn/ops/reduce.h"
#include "norvik/pask/kernel.h"
#include "norvik/python/caster.h"

// The parser's converter table (native/parser/src/onnx_graph.h, which needs the ONNX
// headers): only its keys are read.
namespace norvik::parser::onnx_import {
class NodeCtx;
const std::map<std::string, std::function<void(NodeCtx&)>>& ConverterTable();
}  // namespace norvik::parser::onnx_import

// The type keys Cpurun registers with an integer kernel (native/cpurun/src/kernels/core.h).
namespace norvik::cpurun {
std::vector<std::string> IntegerKernelKeys();
}  // namespace norvik::cpurun

namespace py = pybind11;
using namespace norvik::gorn;

namespace {

// An Any of the native type named by `kind`, made from a Python value.
Any anyOf(const std::string& kind, const py::handle& v) {
  if (kind == "empty") return Any();
  if (kind == "int64") return Any::From(v.cast<int64_t>());
  if (kind == "bool") return Any::From(v.cast<bool>());
  if (kind == "float") return Any::From(v.cast<float>());
  if (kind == "string") return Any::From(v.cast<std::string>());
  if (kind == "handle") return Any::From(v.cast<ObjectRef>());
  if (kind == "intimm") return Any::From(v.cast<IntImm>());
  if (kind == "optional_intimm") return Any::From(v.is_none() ? Optional<IntImm>() : Optional<IntImm>(v.cast<IntImm>()));
  if (kind == "tensor_type") return Any::From(v.cast<TensorType>());
  if (kind == "qsa") return Any::From(v.cast<QuantizedScaleArray>());
  if (kind == "scalars") return Any::From(v.cast<Array<ScalarImm>>());
  if (kind == "int64s") return Any::From(v.cast<Array<int64_t>>());
  if (kind == "params_list") return Any::From(v.cast<Array<Params>>());
  if (kind == "hardops") {
    std::vector<HardOp> ops;
    for (auto item : v) ops.push_back(item.cast<HardOp>());
    return Any::From(Array<HardOp>(ops));
  }
  if (kind == "device_map") {
    MapOf<String, IntImm> map;
    for (auto [k, val] : v.cast<py::dict>())
      map.set(String(k.cast<std::string>()), IntImm(val.cast<int64_t>(), HostMem::Init()));
    return Any::From(map);
  }
  if (kind == "div_mode") return Any::From(static_cast<DivNode::Mode>(v.cast<int32_t>()));
  if (kind == "rounding_mode") return Any::From(static_cast<DivideScalarNode::RoundingMode>(v.cast<int32_t>()));
  throw std::invalid_argument("unknown kind " + kind);
}

OperationNode* nodeOf(const Operation& op) { return op.node("probe"); }

// Writes `text` over every enumeration (string) field it is handed, and reads the rest.
class EnumNameWriter : public AttrVisitor {
 public:
  EnumNameWriter(std::string field, std::string text) : field_(std::move(field)), text_(std::move(text)) {}
  void visit(const char*, int64_t*) override {}
  void visit(const char*, double*) override {}
  void visit(const char*, bool*) override {}
  void visit(const char* name, std::string* value) override {
    if (field_ == name) *value = text_;
  }
  void visit(const char*, ObjectRef*, const HandleInfo&) override {}

 private:
  std::string field_, text_;
};

// The fields an AttrVisitor is handed, in order, as (name, kind, handle type name).
class FieldLister : public AttrVisitor {
 public:
  void visit(const char* name, int64_t*) override { add(name, "int64", ""); }
  void visit(const char* name, double*) override { add(name, "double", ""); }
  void visit(const char* name, bool*) override { add(name, "bool", ""); }
  void visit(const char* name, std::string* v) override { add(name, "string", *v); }
  void visit(const char* name, ObjectRef*, const HandleInfo& info) override { add(name, "handle", std::string(info.type_name)); }
  py::list fields;

 private:
  void add(const char* name, const char* kind, const std::string& extra) { fields.append(py::make_tuple(name, kind, extra)); }
};

}  // namespace

void defineOpsProbe(py::module_& m) {
  m.def("set_attr_any", [](const Operation& op, const std::string& key, const std::string& kind, py::handle v) {
    nodeOf(op)->setAttr(key, anyOf(kind, v));
  });
  m.def("has_attr_any", [](const Operation& op, const std::string& key, const std::string& kind, py::handle v) {
    return nodeOf(op)->hasAttr(key, anyOf(kind, v));
  });
  // The node's bulk setter with {name: (kind, value)}.
  m.def("set_attrs_any", [](const Operation& op, const py::dict& d) {
    AttrInputMap map;
    for (auto [k, v] : d) {
      auto pair = v.cast<py::tuple>();
      map[k.cast<std::string>()] = anyOf(pair[0].cast<std::string>(), pair[1]);
    }
    nodeOf(op)->setAttrs(map);
  });
  m.def("visit_fields", [](const Operation& op) {
    FieldLister lister;
    nodeOf(op)->accept(lister);
    return lister.fields;
  });
  m.def("write_enum_name", [](const Operation& op, const std::string& field, const std::string& text) {
    EnumNameWriter writer(field, text);
    nodeOf(op)->accept(writer);
  });
  m.def("set_rounding_value", [](const DivideScalar& op, int32_t v) {
    op.node("probe")->rounding_mode = static_cast<DivideScalarNode::RoundingMode>(v);
  });
  // A structural-comparison hook for a type key answering `result`, and its removal.
  m.def("register_overrive", [](const std::string& key, bool result) {
    RegisterOverriveFunc(key, [result](const Node*, Node*, const ReduceVisitor&) { return result; });
  });
  m.def("remove_overrive", [](const std::string& key) { RemoveOverriveFunc(key); });
  // A HardOp as a backend library builds it: nested operators and a layer count.
  m.def("native_hardop", [](const py::list& nested, int64_t layer_count) {
    std::vector<HardOp> ops;
    for (auto item : nested) ops.push_back(item.cast<HardOp>());
    return HardOp(Array<Value>(), Array<Params>(), Array<Params>(), Array<int64_t>({7}), MapOf<String, IntImm>(),
                  layer_count, Array<HardOp>(ops));
  });
  // The nested operators, in order.
  m.def("sub_hard_ops", [](const HardOp& op) {
    py::list out;
    for (const auto& h : op.node("probe")->sub_hard_ops.vec()) out.append(py::cast(h));
    return out;
  });
  // The device map's entries as (key, IntImm) in map order.
  m.def("device_entries", [](const HardOp& op) {
    py::list out;
    for (const auto& [k, v] : op.node("probe")->device_info.typedItems())
      out.append(py::make_tuple(py::bytes(k.str()), v));
    return out;
  });
  // The registries the README's operator tables are checked against: each operator's
  // facts, the type keys with a kernel, the ONNX operators the parser converts.
  m.def("op_facts", [] {
    py::dict out;
    for (const auto& key : OpFactsKeys()) {
      const OpFacts& f = OpFactsOf(key);
      py::dict d;
      d["weight_input"] = f.weight_input;
      d["bias_input"] = f.bias_input;
      d["macs"] = f.macs != nullptr;
      out[py::str(key)] = d;
    }
    return out;
  });
  m.def("kernel_keys", [] { return norvik::pask::KernelTable::Global().typeKeys(); });
  m.def("integer_kernel_keys", [] { return norvik::cpurun::IntegerKernelKeys(); });
  m.def("onnx_converters", [] {
    std::vector<std::string> out;
    for (const auto& entry : norvik::parser::onnx_import::ConverterTable()) out.push_back(entry.first);
    return out;
  });
  m.def("weight_axis", [](const Operation& op, int64_t input) { return WeightAxisOf(op, input); });
  m.def("macs", [](const Operation& op) { return MacsOf(op); });
  // The device map with one value that is not an IntImm.
  m.def("corrupt_device_info", [](const HardOp& op) {
    op.node("probe")->device_info.Map::set(String("bad"), HostMem::Init());
  });
}
