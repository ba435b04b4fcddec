/*
 * Exposes the gorn pattern-matching types to Python through pybind11. Custom casters turn a Python
 * sequence of text into native type keys and a list or tuple of classes into class handles.
 * Helpers turn a class's type_key, an index or a node address into native values. Each bind
 * function registers one pattern class with its constructors, chaining methods and read-only node
 * fields. bind_pattern registers the base Pattern first, then the subclasses, then the
 * module-level builders IsOp and IsOptionalOp, which pick an overload by the shape of their first
 * argument.
 */
#include <pybind11/functional.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "attr_value.h"
#include "bind.h"
#include "norvik/gorn/pattern.h"
#include "norvik/python/handle.h"
#include "norvik/utils/hash.h"
#include "string_list.h"

namespace norvik::gorn {
namespace {

// Operator type keys: any sequence but str, bytes and bytearray, of str (as UTF-8) or
// bytes and bytearray (as they are).
struct TypeKeys {
  // Owns the key text; views() only points into it, so a TypeKeys must stay alive while its views
  // are used.
  std::vector<std::string> keys;
  // The returned views dangle once keys changes or this TypeKeys is destroyed; each constructor
  // below uses them within the call that receives op_type.
  std::vector<std::string_view> views() const { return std::vector<std::string_view>(keys.begin(), keys.end()); }
};

// One type key given as text: str (as UTF-8), bytes or bytearray.
struct TypeKeyText {
  std::string text;
};

// Operator classes: a list or a tuple of classes.
struct TypeClasses {
  // Each element is a counted reference taken in the caster, so the classes stay alive as long as
  // this value.
  std::vector<pybind11::type> classes;
};

}  // namespace
}  // namespace norvik::gorn

namespace pybind11::detail {

template <>
struct type_caster<norvik::gorn::TypeKeys> {
  // The name is only what pybind11 prints in signatures and overload-mismatch messages.
  PYBIND11_TYPE_CASTER(norvik::gorn::TypeKeys, const_name("List[str]"));

  // A sequence whose length or items cannot be had does not match (the error is cleared).
  bool load(handle src, bool) {
    PyObject* o = src.ptr();
    // str, bytes and bytearray are sequences too, so without this check a plain "add" would load
    // as the keys "a", "d", "d".
    if (!PySequence_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) return false;
    Py_ssize_t n = PySequence_Size(o);
    // PySequence_Size reports failure as -1 with a Python error set; clearing it lets pybind11 try
    // the next overload without a pending exception.
    if (n < 0) {
      PyErr_Clear();
      return false;
    }
    norvik::gorn::TypeKeys out;
    for (Py_ssize_t i = 0; i < n; ++i) {
      // PySequence_GetItem returns a new reference or null, so the result is stolen into an owning
      // object.
      auto item = reinterpret_steal<object>(PySequence_GetItem(o, i));
      std::string text;
      if (!item) PyErr_Clear();
      // One bad item rejects the whole argument; out is dropped and value is left as it was.
      if (!item || !norvik::python::textFromPython(item.ptr(), text)) return false;
      out.keys.push_back(std::move(text));
    }
    // value is assigned only after every item has converted.
    value = std::move(out);
    return true;
  }
};

template <>
struct type_caster<norvik::gorn::TypeClasses> {
  PYBIND11_TYPE_CASTER(norvik::gorn::TypeClasses, const_name("List[type]"));

  bool load(handle src, bool) {
    // A single class is neither a list nor a tuple, so it goes to the py::type overloads instead.
    if (!PyList_Check(src.ptr()) && !PyTuple_Check(src.ptr())) return false;
    norvik::gorn::TypeClasses out;
    for (auto item : reinterpret_borrow<sequence>(src)) {
      // Any non-class element rejects the argument, so IsOp([x, y]) with value patterns falls
      // through to the args-only overload.
      if (!PyType_Check(item.ptr())) return false;
      out.classes.push_back(reinterpret_borrow<type>(item));
    }
    value = std::move(out);
    return true;
  }
};

template <>
struct type_caster<norvik::gorn::TypeKeyText> {
  PYBIND11_TYPE_CASTER(norvik::gorn::TypeKeyText, const_name("str"));

  // Whatever textFromPython accepts becomes the single key; a failed load fails only this
  // overload.
  bool load(handle src, bool) { return norvik::python::textFromPython(src.ptr(), value.text); }
};

}  // namespace pybind11::detail

namespace norvik::gorn {

namespace {

using python::bind_default_init;
using python::bind_handle_basics;
using python::bind_init;


// The class attribute type_key as native text. A missing attribute raises the lookup's
// AttributeError; a value that is no text raises the cast error.
std::string classTypeKey(const py::handle& cls) {
  // attr() raises through pybind11 as error_already_set when the class has no type_key.
  py::object key = cls.attr("type_key");
  std::string text;
  // The message names both the class and the Python type of its type_key value.
  if (!python::textFromPython(key.ptr(), text))
    throw py::cast_error("Unable to cast the type_key of " + std::string(py::str(cls)) + " (" +
                         std::string(py::str(py::type::handle_of(key))) + ") to a native string");
  return text;
}

// The inputs of IsOp and IsOptionalOp: one list argument gives its elements, otherwise
// the positional arguments themselves; each converts to ValuePattern with conversions
// (an AnycardsPattern becomes an undefined ValuePattern). None fails the overload (the
// next one is tried); another object raises the cast error.
Array<ValuePattern> inputsOf(const py::args& args) {
  // By default the positional arguments themselves are the inputs.
  py::sequence items = args;
  // Only a list is unpacked: IsOp("add", [a, b]) and IsOp("add", a, b) give the same inputs, while
  // a lone tuple is passed to the caster as one input.
  if (args.size() == 1 && PyList_Check(args[0].ptr())) items = py::reinterpret_borrow<py::sequence>(args[0]);
  std::vector<ValuePattern> out;
  out.reserve(items.size());
  for (auto item : items) {
    // Loading with convert set enables implicit conversions, such as AnycardsPattern to
    // ValuePattern.
    py::detail::make_caster<ValuePattern> caster;
    if (!caster.load(item, true))
      throw py::cast_error("Unable to cast Python instance of type " + std::string(py::str(py::type::handle_of(item))) +
                           " to C++ type 'norvik::gorn::ValuePattern'");
    // For None the caster loads a null pointer, and casting it to a reference throws pybind11's
    // reference_cast_error, which the dispatcher treats as an overload mismatch.
    out.push_back(py::detail::cast_op<const ValuePattern&>(caster));
  }
  return Array<ValuePattern>(out);
}

template <typename P>
P buildOp(const std::vector<std::string>& keys, const py::args& args) {
  // Inputs are converted before the pattern exists, so a bad input raises without building
  // anything.
  Array<ValuePattern> inputs = inputsOf(args);
  // The views point into keys, which the caller keeps alive for this whole call; empty keys give a
  // pattern with no type keys.
  P pattern(std::vector<std::string_view>(keys.begin(), keys.end()));
  // The inputs are attached through the call operator, and pattern itself is returned.
  pattern(std::move(inputs));
  return pattern;
}

// One key per class in list order; the first class without a usable type_key raises and stops the
// loop, and an empty list gives no keys.
std::vector<std::string> classTypeKeys(const TypeClasses& type) {
  std::vector<std::string> keys;
  for (const auto& cls : type.classes) keys.push_back(classTypeKey(cls));
  return keys;
}

// An output index or a use count within the range of the native signed 64-bit field.
int64_t checkedIndex(uint64_t index) {
  if (index > static_cast<uint64_t>(INT64_MAX))
    throw py::type_error("index " + std::to_string(index) + " is out of range: it must be at most 2**63 - 1");
  return static_cast<int64_t>(index);
}

// 64-bit FNV-1a over the eight bytes of the node's address, lowest byte first.
uint64_t nodeHash(const ObjectRef& ref) {
  uint64_t address = reinterpret_cast<uintptr_t>(ref.get());
  char bytes[8];
  // The shifts fix the byte order whatever the host's endianness; on a 32-bit address the top four
  // bytes are zero.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(address >> (8 * i));
  return hash::Fnv1a64(std::string_view(bytes, sizeof bytes));
}

// Shared docstrings: kInputsDoc for both __call__ methods, kOpTypeDoc for both type-key
// constructors, and kOrDoc for every __or__ overload.
const char* const kInputsDoc = "\n\t\t\t\t设置算子的输入模式\n\t\t\t\t:param\tinputs:\t\t输入模式列表\n\t\t\t\t";
const char* const kOpTypeDoc = "\n\t\t\t\t构造函数\n\t\t\t\t:param\top_type:\t\t算子的类型字符串列表\n\t\t\t\t";
const char* const kOrDoc = "或逻辑的操作符重载";

void bindAttrPattern(py::module_& m) {
  py::class_<AttrPattern, Pattern> cls(m, "AttrPattern", "表示匹配算子属性的模式");
  bind_default_init<AttrPattern>(cls);
  // The AttrValue argument is converted to the node's Any form before construction.
  cls.def(py::init([](const std::string& key, const AttrValue& value) {
            return new AttrPattern(key, anyFromAttrValue(value));
          }))
      .def_property_readonly(
          "key", [](const AttrPattern& self) { return self.node("AttrPattern::key")->key; }, "属性的键")
      .def_property_readonly(
          "value",
          [](const AttrPattern& self) {
            const Any& any = self.node("AttrPattern::value")->value;
            AttrValue out;
            // A value of no alternative (or none) reads as a handle: the value's own node.
            if (!attrValueFromAny(any, out)) out.v = any.has_value() ? ObjectRef(any) : ObjectRef();
            return out;
          },
          "属性的值");
  bind_handle_basics<AttrPattern>(cls);
  bind_init<AttrPattern>(cls);
}

void bindOpPattern(py::module_& m) {
  py::class_<OpPattern, Pattern> cls(m, "OpPattern", "表示匹配算子的模式");
  bind_default_init<OpPattern>(cls);
  // The TypeKeys caster accepts a list of str or bytes, but not a bare string.
  cls.def(py::init([](const TypeKeys& op_type) { return new OpPattern(op_type.views()); }), py::arg("op_type"),
          kOpTypeDoc)
      .def(
          "__call__", [](OpPattern& self, const Array<ValuePattern>& inputs) { return OpPattern(self(inputs)); },
          py::arg("inputs"), kInputsDoc)
      .def(
          "__getitem__",
          [](const OpPattern& self, uint64_t index) { return self[static_cast<uint64_t>(checkedIndex(index))]; },
          "获取算子的输出模式")
      .def(
          "__hash__", [](const OpPattern& self) { return nodeHash(self); }, "哈希方法")
      .def(
          "hasAttr", [](OpPattern& self, const std::string& key) { return OpPattern(self.hasAttr(key, Any())); },
          py::arg("key"), "\n\t\t\t\t为算子添加属性模式，匹配键\n\t\t\t\t:param\tkey:\t\t属性的键\n\t\t\t\t")
      .def(
          "hasAttr",
          [](OpPattern& self, const std::string& key, const AttrValue& value) {
            return OpPattern(self.hasAttr(key, anyFromAttrValue(value)));
          },
          py::arg("key"), py::arg("value"),
          "\n\t\t\t\t为算子添加属性模式，匹配键和值\n\t\t\t\t:param\tkey:\t\t属性的键\n\t\t\t\t:param\tvalue:\t\t属性的值"
          "\n\t\t\t\t")
      .def(
          "setConstraint",
          [](OpPattern& self, OpConstraint cfunc) -> OpPattern& { return self.setConstraint(std::move(cfunc)); },
          py::arg("cfunc"), kCopyPolicy,
          "\n\t\t\t\t描述算子的约束函数\n\t\t\t\t:param\tcfunc:\t\t约束函数，满足约束时返回True\n\t\t\t\t")
      .def(
          "onTarget", [](OpPattern& self, const py::type& target) { return OpPattern(self.onTarget(classTypeKey(target))); },
          "描述算子的编译目标")
      .def(
          "__or__", [](const OpPattern& self, const OpPattern& other) { return OrPattern(self, other); }, kOrDoc)
      .def(
          "__or__", [](const OpPattern& self, const OrPattern& other) { return OrPattern(self, other); }, kOrDoc)
      .def_property_readonly(
          "op_type", [](const OpPattern& self) { return stringsToList(self.node("OpPattern::op_type")->op_type); }, "算子的类型")
      .def_property_readonly(
          "attrs", [](const OpPattern& self) { return self.node("OpPattern::attrs")->attrs; }, "算子的属性")
      .def_property_readonly(
          "inputs", [](const OpPattern& self) { return self.node("OpPattern::inputs")->inputs; }, "算子的输入")
      .def_property_readonly(
          "target_type", [](const OpPattern& self) { return self.node("OpPattern::target_type")->target_type; },
          "算子的编译目标类型")
      .def_property_readonly(
          "cfunc", [](const OpPattern& self) { return self.node("OpPattern::cfunc")->constraint; }, "算子的约束函数");
  bind_handle_basics<OpPattern>(cls);
  bind_init<OpPattern>(cls);
}

void bindOptionalOpPattern(py::module_& m) {
  // Inherited OpPattern methods such as hasAttr return plain OpPattern handles; only __call__ is
  // redefined here, so calling keeps the OptionalOpPattern type.
  py::class_<OptionalOpPattern, OpPattern> cls(m, "OptionalOpPattern", "表示匹配可选算子的模式");
  bind_default_init<OptionalOpPattern>(cls);
  cls.def(py::init([](const TypeKeys& op_type) { return new OptionalOpPattern(op_type.views()); }),
          py::arg("op_type"), kOpTypeDoc)
      .def(
          "__call__",
          [](OptionalOpPattern& self, const Array<ValuePattern>& inputs) { return OptionalOpPattern(self(inputs)); },
          py::arg("inputs"), kInputsDoc);
  bind_handle_basics<OptionalOpPattern>(cls);
  bind_init<OptionalOpPattern>(cls);
}

void bindAnycardsPattern(py::module_& m) {
  // There is no Python constructor with arguments; instances come from the module function
  // Anycards.
  py::class_<AnycardsPattern, Pattern> cls(m, "AnycardsPattern", "表示模式匹配的通配符");
  bind_default_init<AnycardsPattern>(cls);
  bind_handle_basics<AnycardsPattern>(cls);
  bind_init<AnycardsPattern>(cls);
}

void bindValuePattern(py::module_& m) {
  py::class_<ValuePattern, Pattern> cls(m, "ValuePattern", "表示匹配算子输入的模式");
  bind_default_init<ValuePattern>(cls);
  // index goes through checkedIndex, but uses is passed through unchecked.
  cls.def(py::init([](const OpPattern& op_pattern, uint64_t index, int64_t uses, const TensorType& dtype) {
            return new ValuePattern(op_pattern, checkedIndex(index), uses, dtype);
          }),
          py::arg("op_pattern"), py::arg("index"), py::arg("uses") = -1, py::arg("dtype") = TensorType(),
          "\n\t\t\t\t构造函数\n\t\t\t\t:param\top_pattern:\t产生该Value的算子\n\t\t\t\t:param\tindex:\t\t\t该Value在算子输出中的索引位置"
          "\n\t\t\t\t:param\tuses:\t\t\t使用该Value的Op数量，默认为-1，表示任意数量\n\t\t\t\t:param\tdtype:\t\t\t该Value的数据类型"
          "\n\t\t\t\t")
      .def(py::init([](const AnycardsPattern&) { return new ValuePattern(); }), "构造函数，从通配符构造")
      .def(
          "hasUses", [](const ValuePattern& self, unsigned int uses) { return self.hasUses(uses); }, py::arg("uses"),
          "\n\t\t\t\t描述Value的使用次数\n\t\t\t\t:param\tuses:\t\t使用次数\n\t\t\t\t:return:\t\t\t新的模式\n\t\t\t\t")
      .def(
          "hasDtype", [](const ValuePattern& self, const TensorType& dtype) { return self.hasDtype(dtype); },
          py::arg("dtype"),
          "\n\t\t\t\t描述Value的数据类型\n\t\t\t\t:param\tdtype:\t\t该Value的数据类型\n\t\t\t\t:return:\t\t\t新的模式\n\t\t\t\t")
      .def(
          "isWildcard", [](const ValuePattern& self) { return self.isWildcard(); }, "检查该模式是否是Wildcard")
      .def(
          "isAnycards", [](const ValuePattern& self) { return self.isAnycards(); }, "检查该模式是否是Anycards")
      .def_property_readonly(
          "op_pattern", [](const ValuePattern& self) { return self.node("ValuePattern::op_pattern")->op_pattern; },
          "产生Value的算子")
      .def_property_readonly(
          "index", [](const ValuePattern& self) { return self.node("ValuePattern::index")->index; },
          "该Value在算子输出中的索引位置")
      .def_property_readonly(
          "uses", [](const ValuePattern& self) { return self.node("ValuePattern::uses")->uses; },
          "使用该Value的Op数量，默认为-1，表示任意数量")
      .def_property_readonly(
          "dtype", [](const ValuePattern& self) { return self.node("ValuePattern::dtype")->dtype; }, "该Value的数据类型");
  bind_handle_basics<ValuePattern>(cls);
  bind_init<ValuePattern>(cls);
  // Registered after ValuePattern exists, this lets an AnycardsPattern be passed wherever a
  // ValuePattern is expected, including inside inputsOf.
  py::implicitly_convertible<AnycardsPattern, ValuePattern>();
}

void bindOrPattern(py::module_& m) {
  py::class_<OrPattern, Pattern> cls(m, "OrPattern", "表示模式匹配中的或逻辑");
  bind_default_init<OrPattern>(cls);
  // Any two Pattern subclasses can be combined here, unlike the __or__ overloads.
  cls.def(py::init([](const Pattern& left, const Pattern& right) { return new OrPattern(left, right); }),
          py::arg("left"), py::arg("right"),
          "\n\t\t\t\t构造函数\n\t\t\t\t:param\tleft:\t\t左操作数\n\t\t\t\t:param\tright:\t\t右操作数\n\t\t\t\t")
      .def(
          "__or__", [](const OrPattern& self, const OpPattern& other) { return OrPattern(self, other); }, kOrDoc)
      .def(
          "__or__", [](const OrPattern& self, const OrPattern& other) { return OrPattern(self, other); }, kOrDoc)
      .def_property_readonly(
          "left", [](const OrPattern& self) { return self.node("OrPattern::left")->left; }, "左操作数")
      .def_property_readonly(
          "right", [](const OrPattern& self) { return self.node("OrPattern::right")->right; }, "右操作数");
  bind_handle_basics<OrPattern>(cls);
  bind_init<OrPattern>(cls);
}

void bindPatternFunctions(py::module_& m) {
  m.def(
      "Wildcard", []() { return ValuePattern::Wildcard(); }, "构造一个通配符模式，匹配任意一个输入");
  m.def(
      "Anycards", []() { return makeRef<AnycardsPattern, AnycardsPatternNode>(); },
      "构造一个通配符模式，匹配任意数量输入");

  const char* const is_op = "构造一个匹配算子的模式, 匹配指定的算子类型";
  // All three docstrings contain the is_op phrase, which later code replaces to make the
  // IsOptionalOp docs.
  static const std::string key_doc = std::string("\n\t\t\t\t") + is_op +
                                     "\n\t\t\t\t:param\ttype_key:\t算子的类型字符串\n\t\t\t\t:param\targs:\t\t"
                                     "算子输入的列表，或者以可变参数形式给出的算子输入\n\t\t\t\t";
  static const std::string class_doc = std::string("\n\t\t\t\t") + is_op +
                                       "\n\t\t\t\t:param\ttype:\t\t算子类型，以python类的形式给出\n\t\t\t\t:param\targs:\t\t"
                                       "算子输入的列表，或者以可变参数形式给出的算子输入\n\t\t\t\t";
  static const std::string args_doc = std::string("\n\t\t\t\t") + is_op +
                                      "\n\t\t\t\t:param\targs:\t\t算子输入的列表，或者以可变参数形式给出的算子输入\n\t\t\t\t";
  // pybind11 tries overloads in registration order. IsOp("add", x) takes the text form, IsOp(Conv,
  // x) the class form and IsOp([Conv, Relu], x) the class-list form. IsOp(x, y) fails all three
  // and reaches the args-only form with no type keys.
  m.def(
      "IsOp", [](const TypeKeyText& type_key, const py::args& args) { return buildOp<OpPattern>({type_key.text}, args); },
      py::arg("type_key"), key_doc.c_str());
  m.def(
      "IsOp", [](const py::type& type, const py::args& args) { return buildOp<OpPattern>({classTypeKey(type)}, args); },
      py::arg("type"), class_doc.c_str());
  m.def(
      "IsOp",
      [](const TypeClasses& type, const py::args& args) {
        return buildOp<OpPattern>(classTypeKeys(type), args);
      },
      py::arg("type"), class_doc.c_str());
  m.def(
      "IsOp", [](const py::args& args) { return buildOp<OpPattern>({}, args); }, args_doc.c_str());

  const char* const is_optional = "构造一个匹配可选算子的模式, 匹配指定的算子类型";
  // The find always succeeds here, because each source docstring starts with "\n\t\t\t\t" followed
  // by is_op.
  static const std::string opt_key_doc = std::string(key_doc).replace(key_doc.find(is_op), std::string(is_op).size(), is_optional);
  static const std::string opt_class_doc =
      std::string(class_doc).replace(class_doc.find(is_op), std::string(is_op).size(), is_optional);
  static const std::string opt_args_doc =
      std::string(args_doc).replace(args_doc.find(is_op), std::string(is_op).size(), is_optional);
  // The same dispatch order as IsOp, without a class-list overload.
  m.def(
      "IsOptionalOp",
      [](const TypeKeyText& type_key, const py::args& args) {
        return buildOp<OptionalOpPattern>({type_key.text}, args);
      },
      py::arg("type_key"), opt_key_doc.c_str());
  m.def(
      "IsOptionalOp",
      [](const py::type& type, const py::args& args) {
        return buildOp<OptionalOpPattern>({classTypeKey(type)}, args);
      },
      py::arg("type"), opt_class_doc.c_str());
  m.def(
      "IsOptionalOp", [](const py::args& args) { return buildOp<OptionalOpPattern>({}, args); },
      opt_args_doc.c_str());

  // The argument comes back as converted by pybind11's bool caster.
  m.def(
      "PATTERN_REQUIRE", [](bool expr) { return expr; }, py::arg("expr"), "算子约束辅助函数");
}

}  // namespace

// The pattern area, in this order: Pattern and the pattern classes, the implicit
// conversion from AnycardsPattern to ValuePattern, and the module functions Wildcard,
// Anycards, IsOp, IsOptionalOp and PATTERN_REQUIRE.
void bind_pattern(py::module_& m) {
  // Pattern must be registered before any subclass names it as a base.
  py::class_<Pattern, ObjectRef> cls(m, "Pattern", "表示模式匹配的基类");
  bind_default_init<Pattern>(cls);
  bind_handle_basics<Pattern>(cls);
  bindAttrPattern(m);
  bindOpPattern(m);
  bindOptionalOpPattern(m);
  bindAnycardsPattern(m);
  bindValuePattern(m);
  bindOrPattern(m);
  bindPatternFunctions(m);
}

}  // namespace norvik::gorn
