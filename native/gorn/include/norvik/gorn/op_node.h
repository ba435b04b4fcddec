#pragma once

// OpNodeBase: the reflection of every operator node, driven by the operator's attribute
// table. An operator node class declares its attribute fields, its table and its
// validate; everything else (initial values, visiting, comparison, get/set/has by name,
// the bulk export and import, parameter blocks, field information, lower bounds) follows
// from the table.
//
//   class ClampScalarNode : public OpNodeBase<ClampScalarNode, IsActivate> {
//    public:
//     float min;
//     float max;
//     static const auto& Attrs() {
//       static const auto table = std::make_tuple(
//           AttrDef("min", &ClampScalarNode::min).defaultFloat(-kInf).doc("..."),
//           AttrDef("max", &ClampScalarNode::max).defaultFloat(kInf).doc("..."));
//       return table;
//     }
//     NORVIK_OP_NODE(ClampScalarNode)
//   };
//
// A default is written once, on its row: the node's constructor assigns it to the field,
// the field information prints it, and the Python binding offers it as the keyword
// default. A field without a default is value-initialised anew for every node (0, empty,
// undefined; a handle whose default constructor makes a node gets a node of its own).
//
// The row also says how Python sees the attribute: a read-write property (default), a
// read-only one (readOnly) or none (noProperty), with the docstring of doc(); the
// constructor docstrings describe it by the same text unless param() gives another.
//
// Attribute types: int64, bool, float, std::string, enumerations (with their member
// names, NORVIK_MEMBER_ENUM_NAMES), handles, Optional of a handle (defaultNone() for a
// None keyword default) or of an Array, Array of handles or of int64, MapOf<K, V> of
// handles. A handle default is an object made anew for every node (defaultMake,
// initialMake). The operator's source registers the class with NORVIK_REGISTER_OP.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "norvik/gorn/op_facts.h"
#include "norvik/gorn/operation.h"

namespace norvik::gorn {

inline constexpr float kInf = std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------------------------------
// Traits of operator classes. A trait adds no data; it only changes what the node answers.
template <typename X>
struct OpTrait {};
template <typename X>
struct IsActivate : OpTrait<X> {};

// ---------------------------------------------------------------------------------------
// Names of the members of an enumeration used as an attribute type, in member order.
// Declare them next to the enumeration: NORVIK_MEMBER_ENUM_NAMES inside the class that
// owns it, NORVIK_ENUM_NAMES after one at namespace scope (in namespace norvik::gorn).
//
//   class PadNode : public OpNodeBase<PadNode> {
//    public:
//     enum class Mode : int32_t { CONSTANT = 0, REFLECTION = 1 };
//     NORVIK_MEMBER_ENUM_NAMES(Mode, {0, "CONSTANT"}, {1, "REFLECTION"})
//     ...
//
// The names are found by argument-dependent lookup, so the owning class may use them in
// its own attribute table.
struct EnumEntry {
  int32_t value;
  const char* name;
};
struct EnumNameList {
  const EnumEntry* first;
  size_t count;
  const EnumEntry* begin() const { return first; }
  const EnumEntry* end() const { return first + count; }
  size_t size() const { return count; }
};

#define NORVIK_ENUM_NAMES_BODY(...)                                                          \
  {                                                                                          \
    static constexpr ::norvik::gorn::EnumEntry names[] = {__VA_ARGS__};                      \
    return ::norvik::gorn::EnumNameList{names, sizeof(names) / sizeof(names[0])};            \
  }
#define NORVIK_MEMBER_ENUM_NAMES(E, ...) \
  friend ::norvik::gorn::EnumNameList NorvikEnumNames(E) NORVIK_ENUM_NAMES_BODY(__VA_ARGS__)
#define NORVIK_ENUM_NAMES(E, ...) \
  inline ::norvik::gorn::EnumNameList NorvikEnumNames(E) NORVIK_ENUM_NAMES_BODY(__VA_ARGS__)

// The member names of E.
template <typename E>
EnumNameList EnumNames() {
  return NorvikEnumNames(E{});
}

template <typename E, typename = void>
struct HasEnumNames : std::false_type {};
template <typename E>
struct HasEnumNames<E, std::void_t<decltype(NorvikEnumNames(std::declval<E>()))>> : std::true_type {};

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<Optional<T>> : std::true_type {};
template <typename T>
struct IsArray : std::false_type {};
template <typename T>
struct IsArray<Array<T>> : std::true_type {};

template <typename E>
const char* enumName(E value) {
  for (const auto& e : EnumNames<E>())
    if (e.value == static_cast<int32_t>(value)) return e.name;
  return nullptr;
}

// Equality of an attribute with a value of its own type, as hasAttr matches them.
template <typename T>
bool attrEqual(const T& a, const T& b) {
  if constexpr (IsOptional<T>::value) {
    if (a.has_value() != b.has_value()) return false;
    if (!a.has_value()) return true;
    return attrEqual(a.value(), b.value());
  } else if constexpr (std::is_base_of_v<ObjectRef, T>) {
    return static_cast<const ObjectRef&>(a) == static_cast<const ObjectRef&>(b);
  } else {
    return a == b;  // IEEE for floats: NaN never matches, -0.0 matches 0.0
  }
}

NORVIK_API std::string formatFloatBound(float v);
[[noreturn]] NORVIK_API void ThrowBoundViolation(std::string_view type_key, const char* name,
                                                 const std::string& value, const std::string& bound);
[[noreturn]] NORVIK_API void ThrowEnumName(const std::string& text);

}  // namespace detail

// ---------------------------------------------------------------------------------------
// The default of an attribute as the Python binding offers it: none, an int, a bool, a
// float, a member of the attribute's enumeration T, or Python's None (an Optional row).
template <typename T>
struct EnumDefault {
  T value;
};
struct NoneDefault {};
// An object default made anew for every use (AttrDef::defaultMake).
struct MadeDefault {};
template <typename T>
using AttrDefault = std::variant<std::monostate, int64_t, bool, double, EnumDefault<T>, NoneDefault, MadeDefault>;

// How the Python class shows an attribute.
enum class AttrAccess { kReadWrite, kReadOnly, kNone };

// One row of an operator's attribute table.
template <typename X, typename T>
struct AttrDef {
  using Node = X;
  using Type = T;

  AttrDef(const char* n, T X::*f) : name(n), field(f) {}

  // The default, once for all its uses: the field's initial value is T(v), the field
  // information prints v as the method's kind says (int in decimal, bool as 0 or 1, float
  // and double through an ostream, an enumeration member by name), and the Python keyword
  // default is v as an int, bool, float or enumeration member.
  AttrDef defaultInt(int v) const { return withDefault(static_cast<T>(v), int64_t{v}, v); }
  AttrDef defaultBool(bool v) const { return withDefault(static_cast<T>(v), v, v); }
  AttrDef defaultFloat(float v) const { return withDefault(static_cast<T>(v), static_cast<double>(v), v); }
  AttrDef defaultDouble(double v) const { return withDefault(static_cast<T>(v), v, v); }
  AttrDef defaultEnum(T v) const {
    const char* n = detail::enumName(v);
    return withDefault(v, EnumDefault<T>{v}, n ? n : "");
  }
  // An Optional attribute whose Python keyword default is None: the field starts empty
  // and the field information prints no default.
  AttrDef defaultNone() const {
    static_assert(detail::IsOptional<T>::value, "only an Optional attribute defaults to None");
    AttrDef out = *this;
    out.initial.reset();
    out.default_value.template emplace<NoneDefault>();
    out.default_text.clear();
    return out;
  }
  // An initial value that is an object: `make` builds a new one for every node (so no two
  // nodes share it). No default is declared: no keyword default, no default text.
  AttrDef initialMake(T (*make_fn)()) const {
    AttrDef out = *this;
    out.make = make_fn;
    return out;
  }
  // A declared default that is an object: made anew for every node, for every
  // constructor call that omits the keyword, and for the field information, which prints
  // it through its text form.
  AttrDef defaultMake(T (*make_fn)()) const {
    AttrDef out = initialMake(make_fn);
    out.default_value.template emplace<MadeDefault>();
    return out;
  }
  // The row's initial value as a new value: a made object, the initial value, or a fresh
  // value-initialised T (0, empty, an undefined handle, a new empty array).
  T initialValue() const {
    if (make) return make();
    return initial ? *initial : T{};
  }
  // The text after ", default=" in the field information.
  std::string defaultText() const {
    if constexpr (std::is_base_of_v<ObjectRef, T>) {
      if (make) return make().toString();
    }
    return default_text;
  }
  // Lower bound checked by checkBound (int64 or float attributes).
  AttrDef lowerBound(T bound) const {
    static_assert(std::is_arithmetic_v<T>, "lower bounds are for numbers");
    AttrDef out = *this;
    out.bound = bound;
    return out;
  }
  // Docstring of the Python property.
  AttrDef doc(const char* text) const {
    AttrDef out = *this;
    out.docstring = text;
    return out;
  }
  // The attribute's text in the constructor docstrings, where it is not the property's.
  AttrDef param(const char* text) const {
    AttrDef out = *this;
    out.param_text = text;
    return out;
  }
  const char* paramText() const { return param_text != nullptr ? param_text : docstring; }
  // The Python property has no setter.
  AttrDef readOnly() const {
    AttrDef out = *this;
    out.access = AttrAccess::kReadOnly;
    return out;
  }
  // Python reaches the attribute only by key (Operation.getAttr ...), not as a property.
  AttrDef noProperty() const {
    AttrDef out = *this;
    out.access = AttrAccess::kNone;
    return out;
  }

  bool hasDefault() const { return default_value.index() != 0; }
  // Whether the field information shows the default (None is not shown).
  bool printsDefault() const { return hasDefault() && !std::holds_alternative<NoneDefault>(default_value); }

  const char* name;
  T X::*field;
  std::optional<T> initial;                      // the node's initial value (none: T{})
  T (*make)() = nullptr;                         // or the maker of a new one per use
  AttrDefault<T> default_value;                  // the Python keyword default
  std::string default_text;                      // the field information's text
  // Rows hold no handle of their own (a value-initialised Array would be a node that
  // every Init node shared).
  std::optional<T> bound;
  const char* docstring = "";
  const char* param_text = nullptr;
  AttrAccess access = AttrAccess::kReadWrite;

 private:
  template <typename V, typename P>
  AttrDef withDefault(T init, P python, const V& printed) const {
    AttrDef out = *this;
    std::ostringstream os;
    os << printed;
    out.initial = std::move(init);
    out.default_value.template emplace<P>(std::move(python));
    out.default_text = os.str();
    return out;
  }
};

// Calls f(row) for every row of an attribute table, in order.
template <typename Table, typename F>
void forEachAttr(const Table& table, F&& f) {
  std::apply([&f](const auto&... row) { (f(row), ...); }, table);
}

// Completes an operator node class: its constructor gives every attribute field the
// initial value of its row, and the node layer sees the own fields through the table.
#define NORVIK_OP_NODE(NodeClass)                                                           \
 public:                                                                                    \
  NodeClass() { this->applyAttrDefaults(); }                                                \
  template <typename F>                                                                     \
  void visitFields(F&& f) {                                                                 \
    this->forEachAttrField(f);                                                              \
  }

// ---------------------------------------------------------------------------------------
template <typename X, template <typename> class... Traits>
class OpNodeBase : public NodeBase<X, OperationNode>, public Traits<X>... {
 public:
  // Operators without attributes use this empty table.
  static const std::tuple<>& Attrs() {
    static const std::tuple<> table;
    return table;
  }

  // The node layer's view of the own fields. Optional attributes are left out of it:
  // accept and reduceAccept below, which cover every row, are the ones that run.
  template <typename F>
  void forEachAttrField(F& f) {
    forEachAttr(X::Attrs(), [&](const auto& row) {
      using T = typename std::decay_t<decltype(row)>::Type;
      if constexpr (!detail::IsOptional<T>::value) f(row.name, self()->*row.field);
    });
  }

  bool reduceAccept(const Node* other, const ReduceVisitor& visitor) const override {
    bool verdict = true;
    if (ExecOverriveFunc(this, const_cast<Node*>(other), visitor, X::TypeKeyStatic(), verdict)) return verdict;
    const X* peer = static_cast<const X*>(other);
    bool ok = true;
    forEachAttr(X::Attrs(), [&](const auto& row) {
      if (ok) ok = reduceOne(visitor, self()->*row.field, peer->*row.field);
    });
    return ok;
  }

  void accept(AttrVisitor& visitor) override {
    forEachAttr(X::Attrs(), [&](const auto& row) { acceptOne(visitor, row); });
    OperationNode::accept(visitor);
  }

  bool hasAttr(const std::string& key, const Any& value) const override {
    bool found = false, answer = false;
    forEachAttr(X::Attrs(), [&](const auto& row) {
      if (found || key != row.name) return;
      found = true;
      using T = typename std::decay_t<decltype(row)>::Type;
      if (!value.has_value()) {
        answer = true;
      } else if (const T* held = value.template as<T>()) {
        answer = detail::attrEqual(self()->*row.field, *held);
      }
    });
    return answer;
  }

  Any getAttr(const std::string& key) const override {
    Any out(static_cast<Object*>(nullptr));  // no node until a row answers
    forEachAttr(X::Attrs(), [&](const auto& row) {
      if (key == row.name) out = Any::From(self()->*row.field);
    });
    return out.defined() ? out : Any();
  }

  AttrMap attrs() const override {
    AttrMap out;
    forEachAttr(X::Attrs(), [&](const auto& row) { out[row.name] = Any::From(self()->*row.field); });
    return out;
  }

  void visitParamsAttrs(bool is_defined, OperationNode::ParamsVisitor visit, void* context) const override {
    // The attributes holding parameter blocks, gathered without allocating, then visited
    // in name order.
    struct Held {
      const char* name;
      const Params* one;
      const Array<Params>* many;
    };
    constexpr size_t kRows = std::tuple_size_v<std::decay_t<decltype(X::Attrs())>>;
    std::array<Held, kRows> held{};
    size_t count = 0;
    forEachAttr(X::Attrs(), [&](const auto& row) {
      using T = typename std::decay_t<decltype(row)>::Type;
      const T& v = self()->*row.field;
      if constexpr (std::is_same_v<T, Params>) {
        held[count++] = Held{row.name, &v, nullptr};
      } else if constexpr (std::is_same_v<T, Optional<Params>>) {
        if (v.has_value()) held[count++] = Held{row.name, &v.value(), nullptr};
      } else if constexpr (std::is_same_v<T, Array<Params>>) {
        held[count++] = Held{row.name, nullptr, &v};
      }
    });
    for (size_t i = 1; i < count; ++i)  // a handful of rows: insertion sort
      for (size_t j = i; j > 0 && std::strcmp(held[j - 1].name, held[j].name) > 0; --j) std::swap(held[j - 1], held[j]);
    for (size_t i = 0; i < count; ++i) {
      if (held[i].one != nullptr) {
        if (!is_defined || held[i].one->defined()) visit(*held[i].one, context);
      } else {
        for (const auto& p : held[i].many->vec())
          if (!is_defined || p.defined()) visit(p, context);
      }
    }
  }

  void setAttr(const std::string& key, const Any& value) override {
    bool exist = false;
    forEachAttr(X::Attrs(), [&](const auto& row) {
      if (key != row.name) return;
      using T = typename std::decay_t<decltype(row)>::Type;
      self()->*row.field = anyCastValue<T>(value);
      exist = true;
    });
    if (!exist) ThrowAttrKeyMissing(key);
  }

  void checkAttr(const std::string& key, const Any& value) const override {
    bool exist = false;
    forEachAttr(X::Attrs(), [&](const auto& row) {
      if (exist || key != row.name) return;
      using T = typename std::decay_t<decltype(row)>::Type;
      anyCastValue<T>(value);
      exist = true;
    });
    if (!exist) ThrowAttrKeyMissing(key);
  }

  void setAttrs(const AttrInputMap& map) override {
    forEachAttr(X::Attrs(), [&](const auto& row) {
      using T = typename std::decay_t<decltype(row)>::Type;
      self()->*row.field = anyCastRef<T>(AttrInputAt(map, row.name));
    });
  }

  Array<AttrFieldInfo> attrFieldInfos() const override {
    std::vector<AttrFieldInfo> out;
    forEachAttr(X::Attrs(), [&](const auto& row) {
      using T = typename std::decay_t<decltype(row)>::Type;
      AttrFieldInfo info = makeRef<AttrFieldInfo, AttrFieldInfoNode>();
      info.get()->name = row.name;
      info.get()->type_info = std::string(AttrTypeName<T>::value());
      if (row.printsDefault()) info.get()->type_info += ", default=" + row.defaultText();
      out.push_back(std::move(info));
    });
    return Array<AttrFieldInfo>(std::move(out));
  }

  void checkBound() const override {
    forEachAttr(X::Attrs(), [&](const auto& row) {
      using T = typename std::decay_t<decltype(row)>::Type;
      if constexpr (std::is_same_v<T, int64_t>) {
        if (row.bound && self()->*row.field < *row.bound)
          detail::ThrowBoundViolation(X::TypeKeyStatic(), row.name, std::to_string(self()->*row.field),
                                      std::to_string(*row.bound));
      } else if constexpr (std::is_same_v<T, float>) {
        if (row.bound && !(self()->*row.field >= *row.bound))
          detail::ThrowBoundViolation(X::TypeKeyStatic(), row.name, detail::formatFloatBound(self()->*row.field),
                                      detail::formatFloatBound(*row.bound));
      }
    });
  }

  bool isActivate() const override { return std::is_base_of_v<IsActivate<X>, X>; }

 protected:
  // Gives every attribute field its row's initial value: the default, or a new value-
  // initialised T for a row without one (NORVIK_OP_NODE's constructor runs it once the
  // fields are constructed).
  void applyAttrDefaults() {
    forEachAttr(X::Attrs(), [this](const auto& row) { self()->*row.field = row.initialValue(); });
  }

 private:
  X* self() { return static_cast<X*>(this); }
  const X* self() const { return static_cast<const X*>(this); }

  template <typename T>
  static bool reduceOne(const ReduceVisitor& visitor, const T& a, const T& b) {
    if constexpr (detail::IsOptional<T>::value) {
      if (a.has_value() != b.has_value()) return false;
      return !a.has_value() || reduceOne(visitor, a.value(), b.value());
    } else {
      return ::norvik::gorn::detail::reduceField(visitor, a, b);
    }
  }

  template <typename Row>
  void acceptOne(AttrVisitor& visitor, const Row& row) {
    using T = typename Row::Type;
    T& field = self()->*row.field;
    if constexpr (std::is_enum_v<T>) {
      // Enumerations travel by name; the visitor may write another valid name.
      const char* current = detail::enumName(field);
      std::string text = current ? current : "";
      visitor.visit(row.name, &text);
      // The text counts up to its first NUL, as a C string would.
      for (const auto& e : EnumNames<T>()) {
        if (std::strcmp(text.c_str(), e.name) == 0) {
          field = static_cast<T>(e.value);
          return;
        }
      }
      detail::ThrowEnumName(text);
    } else if constexpr (detail::IsOptional<T>::value) {
      // An optional handle travels as a handle (undefined when empty), named as the
      // attribute's type.
      using V = std::decay_t<decltype(field.value())>;
      static_assert(detail::kIsHandle<V>, "an optional attribute holds a handle");
      V tmp = field.has_value() ? field.value() : V(static_cast<Object*>(nullptr));
      ::norvik::gorn::detail::visitHandle(visitor, row.name, tmp, AttrTypeName<T>::value());
      field = tmp.defined() ? T(tmp) : T();
    } else if constexpr (detail::kIsHandle<T>) {
      // Named as the attribute's type (the field information's text).
      ::norvik::gorn::detail::visitHandle(visitor, row.name, field, AttrTypeName<T>::value());
    } else {
      ::norvik::gorn::detail::visitField(visitor, row.name, field);
    }
  }
};

namespace detail {

// The class that declares a member function (the class of a pointer to it).
template <typename M>
struct MemberClassOf;
template <typename C, typename R, typename... A>
struct MemberClassOf<R (C::*)(A...)> {
  using type = C;
};
template <typename C, typename R, typename... A>
struct MemberClassOf<R (C::*)(A...) const> {
  using type = C;
};
template <typename M>
using MemberClass = typename MemberClassOf<M>::type;

// True for OpNodeBase itself: a member found there is the table-driven one, not one an
// operator class declares in its place.
template <typename C>
struct IsOpNodeBase : std::false_type {};
template <typename X, template <typename> class... Traits>
struct IsOpNodeBase<OpNodeBase<X, Traits...>> : std::true_type {};

}  // namespace detail

template <typename X, typename Args, size_t... I>
void assignAttrs(X* node, Args& args, std::index_sequence<I...>) {
  const auto& table = X::Attrs();
  ((node->*(std::get<I>(table).field) = std::get<I>(args)), ...);
}

// The outputs of a new operator node (no outputs yet) of the class with that type index, by
// the class's type-infer function. An element-wise operator's output goes straight into
// the node's own array.
NORVIK_API void InferNewOutputs(OperationNode* op, uint32_t type_index);
// The same by a type-infer function already found.
NORVIK_API void InferNewOutputs(OperationNode* op, TypeInferFunc infer);

namespace detail {

// A new node of the handle's class with the first attributes, in table order, from
// `attrs` (the rows after them keep their initial values).
template <typename H, typename... A>
H newOpNode(A&&... attrs) {
  using X = typename H::ContainerType;
  H op = makeRef<H, X>();
  if constexpr (sizeof...(A) > 0) {
    static_assert(sizeof...(A) <= std::tuple_size_v<std::decay_t<decltype(X::Attrs())>>,
                  "at most one argument per attribute");
    std::tuple<A&&...> args(std::forward<A>(attrs)...);
    assignAttrs(op.get(), args, std::make_index_sequence<sizeof...(A)>());
  }
  return op;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Builds an operator: a new node of the handle's class with the given inputs and the
// first attributes, in table order, from `attrs` (the rows after them keep their initial
// values); then the outputs are inferred when the operator has a type-infer function that
// can type them. The inputs and outputs go into the new node's own arrays.
template <typename H, typename... A>
H MakeOp(const Array<Value>& inputs, A&&... attrs) {
  H op = detail::newOpNode<H>(std::forward<A>(attrs)...);
  Operation(op).setInputs(inputs);
  InferNewOutputs(op.get(), H::ContainerType::RuntimeTypeIndex());
  return op;
}

// The same with one input.
template <typename H, typename... A>
H MakeOp(const Value& input, A&&... attrs) {
  H op = detail::newOpNode<H>(std::forward<A>(attrs)...);
  op.get()->inputs.push_back(input);
  op.get()->syncLinks();
  InferNewOutputs(op.get(), H::ContainerType::RuntimeTypeIndex());
  return op;
}

// Type inference of element-wise operators: one output of the first input's tensor type
// (none when that input has no tensor type).
NORVIK_API Array<Value> InferSameAsInput(const Operation& op);

// The handle class `Name` of the operator node class `Name##Node`.
#define NORVIK_OP_HANDLE(Name)                                                               \
  class NORVIK_API Name : public Operation {                                                 \
    NORVIK_OBJECT_REF(Name, Operation, Name##Node)                                          \
  }

// Registers an operator node class by type key (for persistence and IsOp), its type
// inference and the facts it declares (op_facts.h). Use once, in the library source that
// defines the class.
#define NORVIK_REGISTER_OP(NodeClass, InferFunc)                                             \
  NORVIK_REGISTER_NODE(NodeClass);                                                          \
  static const bool norvik_infer_##NodeClass = [] {                                          \
    ::norvik::gorn::RegisterTypeInfer(NodeClass::TypeKeyStatic(), InferFunc);                \
    ::norvik::gorn::RegisterOpFacts(NodeClass::TypeKeyStatic(),                              \
                                    ::norvik::gorn::FactsOfClass<NodeClass>());              \
    return true;                                                                            \
  }()

}  // namespace norvik::gorn
