/*
 * Exposes Operation, a handle to an OperationNode, to Python as a subclass of ObjectRef. Graph
 * edits, tags, outputs and navigation forward to the native Operation, and the setters that return
 * Operation& are bound with kCopyPolicy as their return policy. Attribute access has two tiers.
 * setAttr and getAttr first look up a row with findOpAttrRow and use its set or get hook, then
 * fall back to the node's generic Any store through anyFromAttrValue and attrValueFromAny.
 * setAttrs, hasAttr and attrs call the node's own methods without a row lookup. Read-only
 * properties return node fields by value, fetched through opNode.
 */
#include <pybind11/stl.h>

#include "attr_value.h"
#include "bind.h"
#include "norvik/gorn/network.h"
#include "norvik/gorn/operation.h"
#include "norvik/python/handle.h"
#include "norvik/python/text.h"

namespace norvik::gorn {

namespace {

// Each binding passes a label that names itself, such as "Operation::getAttr", so every node
// lookup is tagged with the calling binding.
OperationNode* opNode(const Operation& op, const char* where) { return op.node(where); }

}  // namespace

void bind_operation(py::module_& m) {
  // Operation also derives from ObjectRef on the Python side, so ObjectRef methods such as
  // same_as, defined and typeKey work on it unchanged.
  py::class_<Operation, ObjectRef> cls(m, "Operation", "表示算子的类型");
  cls.def(
         "nonParamsInputs", [](const Operation& self) { return self.nonParamsInputs(); }, "获取算子非Params的输入列表")
      .def(
          "paramsInputs",
          [](const Operation& self) {
            // Each element of paramsInputs is copied into a vector of Value and then wrapped as
            // Array<Value>, so Python receives Value handles whatever element type paramsInputs
            // yields.
            std::vector<Value> out;
            for (const auto& p : self.paramsInputs()) out.push_back(p);
            return Array<Value>(std::move(out));
          },
          "获取算子Params的输入列表")
      .def(
          "__getitem__", [](const Operation& self, int64_t index) { return self[index]; }, "获取算子索引指定的输出")
      .def(
          "setCompileTarget",
          [](Operation& self, const CompileTarget& target) -> Operation& { return self.setCompileTarget(target); },
          py::arg("target"), "设置算子的编译目标", kCopyPolicy)
      .def(
          "setTag",
          [](Operation& self, const std::string& key, const ObjectRef& value) -> Operation& {
            return self.setTag(key, value);
          },
          py::arg("key"), py::arg("value"),
          "\n\t\t\t\t设置算子的标签\n\t\t\t\t:param key:\t\t\t标签的键\n\t\t\t\t:param value:\t\t标签的值\n\t\t\t\t", kCopyPolicy)
      .def(
          "getTag", [](const Operation& self, const std::string& key) { return self.getTag(key); }, py::arg("key"),
          "\n\t\t\t\t获取算子的标签\n\t\t\t\t:param key:\t\t\t标签的键\n\t\t\t\t:return: 标签的值（可选项）\n\t\t\t\t")
      .def(
          "removeTag", [](Operation& self, const std::string& key) { return self.removeTag(key); }, py::arg("key"),
          "\n\t\t\t\t删除算子的标签\n\t\t\t\t:param key:\t\t\t标签的键\n\t\t\t\t:return: "
          "如果标签存在则返回true，否则返回false\n\t\t\t\t")
      .def(
          "addInput", [](Operation& self, const Value& v) -> Operation& { return self.addInput(v); }, py::arg("v"),
          "\n\t\t\t\t添加算子的输入\n\t\t\t\t:param v:\t\t指定的输入值\n\t\t\t\t", kCopyPolicy)
      .def(
          "removeInputById", [](Operation& self, int64_t v_id) -> Operation& { return self.removeInputById(v_id); },
          py::arg("v_id"), "\n\t\t\t\t移除算子指定ID的输入\n\t\t\t\t:param v_id:\t输入的ID\n\t\t\t\t", kCopyPolicy)
      .def(
          "setInput",
          [](Operation& self, int64_t index, const Value& v) -> Operation& { return self.setInput(index, v); },
          py::arg("index"), py::arg("v"),
          "\n\t\t\t\t设置算子索引指定位置的值\n\t\t\t\t:param index:\t索引\n\t\t\t\t:param v:\t\t指定的输入值\n\t\t\t\t", kCopyPolicy)
      .def(
          "insertInput",
          [](Operation& self, int64_t index, const Value& v) -> Operation& { return self.insertInput(index, v); },
          py::arg("index"), py::arg("v"),
          "\n\t\t\t\t插入输入\n\t\t\t\tindex表示插入后的索引，比如输入为空时应指定index为0\n\t\t\t\t:param "
          "index:\t插入输入后的索引\n\t\t\t\t:param v:\t\t指定的输入值\n\t\t\t\t",
          kCopyPolicy)
      .def(
          "replaceInput",
          [](Operation& self, const Value& old_input, const Value& new_input) -> Operation& {
            return self.replaceInput(old_input, new_input);
          },
          py::arg("old_input"), py::arg("new_input"),
          "\n\t\t\t\t替换输入\n\t\t\t\t:param old_input:\t老的输入\n\t\t\t\t:param new_input:\t新的输入\n\t\t\t\t", kCopyPolicy)
      .def(
          "connectInput", [](Operation& self, int64_t index, Value& v) { self.connectInput(index, v); },
          py::arg("index"), py::arg("v"),
          "\n\t\t\t\t连接输入, 将v作为Op的第index个输入\n\t\t\t\t:param index:\t\t输入的索引\n\t\t\t\t:param "
          "v:\t\t\t被连接的输入Value\n\t\t\t\t")
      .def(
          "setInputs", [](Operation& self, const Array<Value>& inputs) { return Operation(self.setInputs(inputs)); },
          py::arg("inputs"), "\n\t\t\t\t设置算子的输入序列\n\t\t\t\t:param inputs:\t\t指定的输入序列\n\t\t\t\t")
      .def(
          "clearInputs", [](Operation& self) -> Operation& { return self.clearInputs(); }, "清除算子所有的输入",
          kCopyPolicy)
      .def(
          "getInputIndex", [](const Operation& self, const Value& v) { return self.getInputIndex(v); }, py::arg("v"),
          "\n\t\t\t\t获取输入的索引，即是算子的第几个输入\n\t\t\t\t:param\tv\t\t指定的输入Value\n\t\t\t\t:raise:\t\t\t"
          "如果v不是Op的任何输入则抛出异常\n\t\t\t\t")
      .def(
          "getInputIndex", [](const Operation& self, int64_t v_id) { return self.getInputIndex(v_id); },
          py::arg("v_id"),
          "\n\t\t\t\t获取输入的索引，即是算子的第几个输入\n\t\t\t\t:param\tv_id\t指定的输入Value的ID\n\t\t\t\t:raise:\t\t"
          "\t如果v不是Op的任何输入则抛出异常\n\t\t\t\t")
      .def(
          "inferResults", [](Operation& self, bool override_) { return self.inferResults(override_); },
          py::arg("override") = false,
          "\n\t\t\t\t推断算子的输出类型，并获取输出\n\t\t\t\t该方法调用算子注册的TypeInfer函数来推断输出的类型\n\t\t\t\t:"
          "param:\t\toverride\t是否覆盖已有输出，默认为否，如果已有输出则不再推断\n\t\t\t\t:raise:\t\t\t\t\t"
          "如果没有注册TypeInfer函数，则抛出异常\n\t\t\t\t")
      .def(
          "inferResults",
          [](Operation& self, const Array<TensorType>& dtypes, bool override_) {
            // The caller's output types are used instead of inferring them; override_ is forwarded
            // exactly as in the single-argument overload.
            return self.inferResults(dtypes, override_);
          },
          py::arg("dtypes"), py::arg("override") = false,
          "\n\t\t\t\t根据指定的输出类型列表，获取算子的输出\n\t\t\t\t该方法调用算子注册的TypeInfer函数来推断输出的类型\n\t\t"
          "\t\t:param dtypes:\t\t\t输出的数据类型列表\n\t\t\t\t:param override:\t\t"
          "是否覆盖已有输出，默认为否，如果已有输出则不再推断\n\t\t\t\t")
      .def(
          "setOutputs",
          [](Operation& self, const Array<Value>& outputs) { return Operation(self.setOutputs(outputs)); },
          py::arg("outputs"), "\n\t\t\t\t设置算子的输出序列\n\t\t\t\t:param outputs:\t\t指定的输出序列\n\t\t\t\t")
      .def(
          "setOutput",
          [](Operation& self, int64_t index, const Value& v) -> Operation& { return self.setOutput(index, v); },
          py::arg("index"), py::arg("v"),
          "\n\t\t\t\t设置算子索引指定位置的输出\n\t\t\t\t:param index:\t索引\n\t\t\t\t:param v:\t\t指定的输出值\n\t\t\t\t",
          kCopyPolicy)
      .def(
          "setName", [](Operation& self, const std::string& name) -> Operation& { return self.setName(name); },
          py::arg("name"), "设置算子的名字", kCopyPolicy)
      .def(
          "setId", [](Operation& self, int64_t op_id) -> Operation& { return self.setId(op_id); }, py::arg("op_id"),
          "设置算子的ID", kCopyPolicy)
      .def(
          "isBoundToNetwork", [](const Operation& self) { return self.isBoundToNetwork(); }, "检查算子是否绑定到了网络")
      .def(
          "network", [](const Operation& self) { return downcastRef<Network>(self.networkRef()); },
          "获取算子绑定的网络")
      .def(
          "preOp", [](const Operation& self) { return self.preOp(); }, "获取算子执行序的上一个算子")
      .def(
          "nextOp", [](const Operation& self) { return self.nextOp(); }, "获取算子执行序的下一个算子")
      .def(
          "producers", [](const Operation& self) { return self.producers(false); }, "获取算子的生产者算子列表")
      .def(
          "consumers", [](const Operation& self) { return self.consumers(); }, "获取算子的消费者算子列表")
      .def_static(
          "Create",
          [](const std::string& name, const python::PathText& dll_file) { return Operation::Create(name, dll_file.text); },
          "\n\t\t\t\t根据名字创建算子\n\t\t\t\t:param name:\t\t\t算子的名字\n\t\t\t\t:param dll_file:\t\t"
          "算子所在DLL路径(可选)\n\t\t\t\t")
      .def(
          "setAttr",
          [](Operation& self, std::string_view key, AttrValue value) {
            // The node is fetched once and handed both to the row lookup and to the row's set
            // hook.
            OperationNode* n = opNode(self, "Operation::setAttr");
            // The typed row takes the value only when the row exists, has a set hook and that hook
            // returns true. In every other case, including a hook that rejects the value, control
            // falls through to the generic store below.
            if (const OpAttrRow* row = findOpAttrRow(n, key); row && row->set && row->set(n, value)) return;
            // Generic path: the key is copied into a std::string and the value converted to Any,
            // so attributes that have no row are still stored.
            self.setAttr(std::string(key), anyFromAttrValue(value));
          },
          py::arg("key"), py::arg("value"),
          "\n\t\t\t\t设置算子中某个属性的值\n\t\t\t\t:param key:\t\t属性的字符串名称\n\t\t\t\t:param value:\t属性值\n\t\t\t\t")
      .def(
          "setAttrs",
          [](Operation& self, const AttrDict& attrs) {
            // Unlike setAttr, no attribute row is consulted here. Every value is converted to Any
            // first, in the dictionary's order, and the whole list goes to setAttrs in a single
            // call.
            std::vector<std::pair<std::string, Any>> items;
            items.reserve(attrs.items.size());
            for (const auto& [key, value] : attrs.items) items.emplace_back(key, anyFromAttrValue(value));
            self.setAttrs(items);
          },
          py::arg("attrs"), "\n\t\t\t\t根据属性的字典设置属性值\n\t\t\t\t:param attrs:\t属性字典\n\t\t\t\t")
      .def(
          "hasAttr",
          [](const Operation& self, const std::string& key) {
            // An empty Any is passed as the value argument, whereas the two-argument overload
            // below passes the converted value to match against.
            return opNode(self, "Operation::hasAttr")->hasAttr(key, Any());
          },
          "\n\t\t\t\t检查算子中某个属性是否存在\n\t\t\t\t:param key:\t\t属性的字符串名称\n\t\t\t\t")
      .def(
          "hasAttr",
          [](const Operation& self, const std::string& key, const AttrValue& value) {
            return opNode(self, "Operation::hasAttr")->hasAttr(key, anyFromAttrValue(value));
          },
          "\n\t\t\t\t检查算子中某个属性是否存在并等于指定的值\n\t\t\t\t:param key:\t\t属性的字符串名称\n\t\t\t\t:param "
          "value:\t属性的值\n\t\t\t\t")
      .def(
          "getAttr",
          [](const Operation& self, std::string_view key) {
            const OperationNode* n = opNode(self, "Operation::getAttr");
            // A row with a get hook answers directly with the Python object it builds. Otherwise
            // the value is read from the generic Any store below.
            if (const OpAttrRow* row = findOpAttrRow(n, key); row && row->get) return AttrResult{row->get(n)};
            Any any = n->getAttr(std::string(key));
            AttrValue out;
            // An Any that attrValueFromAny cannot express as an AttrValue is still returned to
            // Python, wrapped as an ObjectRef.
            if (!attrValueFromAny(any, out)) out.v = ObjectRef(any);
            // The caster returns a new reference, which reinterpret_steal adopts without a further
            // increment. Both paths wrap their result in AttrResult so the lambda has a single
            // return type.
            return AttrResult{py::reinterpret_steal<py::object>(
                py::detail::make_caster<AttrValue>::cast(out, py::return_value_policy::move, py::handle()))};
          },
          "\n\t\t\t\t获取算子中的某个属性\n\t\t\t\t:param key:\t\t属性的字符串名称\n\t\t\t\t")
      .def(
          "attrs",
          [](const Operation& self) {
            AttrDict out;
            // Entries come from the node's attrs() directly, with no row lookup, so row get hooks
            // play no part in this dictionary.
            for (const auto& [name, any] : opNode(self, "Operation::attrs")->attrs()) {
              AttrValue v;
              // Entries that attrValueFromAny cannot convert are left out of the dictionary,
              // unlike getAttr, which returns such values wrapped as ObjectRef.
              if (attrValueFromAny(any, v)) out.items.emplace_back(name, std::move(v));
            }
            return out;
          },
          "\n\t\t\t\t获取算子中所有属性的字典\n\t\t\t\t")
      .def(
          "paramsAttrs",
          [](const Operation& self, bool is_defined) {
            return opNode(self, "Operation::paramsAttrs")->paramsAttrs(is_defined);
          },
          py::arg("is_defined") = false, "\n\t\t\t\t获取算子中所有Params属性的列表\n\t\t\t\t")
      .def(
          "checkBound", [](const Operation& self) { opNode(self, "Operation::checkBound")->checkBound(); },
          "检查算子的属性是否都满足边界条件. 不满足则抛出异常")
      .def(
          "checkNull", [](const Operation& self) { opNode(self, "Operation::checkNull")->checkNull(); },
          "检查算子的属性是否都不为空. 为空则抛出异常")
      .def(
          "isActivate", [](const Operation& self) { return opNode(self, "Operation::isActivate")->isActivate(); },
          "检查该算子是否是激活算子")
      .def_property_readonly(
          "op_id", [](const Operation& self) { return opNode(self, "Operation::op_id")->op_id; }, "算子的ID")
      .def_property_readonly(
          "name",
          [](const Operation& self) { return python::strFromUtf8(opNode(self, "Operation::name")->name); },
          "算子的名字")
      .def_property_readonly(
          "inputs", [](const Operation& self) { return opNode(self, "Operation::inputs")->inputs; }, "算子的输入列表")
      .def_property_readonly(
          "outputs", [](const Operation& self) { return opNode(self, "Operation::outputs")->outputs; },
          "算子的输出列表")
      .def_property_readonly(
          "compile_target",
          [](const Operation& self) { return opNode(self, "Operation::compile_target")->compile_target; },
          "算子的编译目标")
      .def_property_readonly(
          "tags", [](const Operation& self) { return opNode(self, "Operation::tags")->tags; }, "一些标记");
  // The helper's shared handle bindings are added last, after every Operation-specific method and
  // property.
  python::bind_handle_basics<Operation>(cls);
}

}  // namespace norvik::gorn
