#pragma once

// The operator binding template: one Python class per operator, built from the node's
// attribute table. An operator's registration is its constructor forms and docstrings:
//
//   OpBinding<ClampScalar>(m, "ClampScalar").withAttrs(kDoc).finish();
//
// registers the class (base Operation), __init__(), the constructor forms in the order
// given, one read-write property per attribute (docstring from the table), type_key,
// clone, the down-cast __init__(parent), Init() and the alias, in this order.

#include <pybind11/pybind11.h>

#include "norvik/python/caster.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "norvik/gorn/op_node.h"
#include "norvik/python/handle.h"

namespace norvik::gorn {

namespace py = pybind11;

// A constructor keyword whose default is known only when the class is registered: with a
// value it is a keyword with that default, without one a keyword that must be given.
struct OpArg : py::arg_v {
  OpArg(const char* name, py::object value) : py::arg_v(name, std::move(value)) {}
};

// A constructor's list of ints for an Array<int64_t> attribute: every item must fit a
// signed 32-bit int and is widened (property setters take the full 64-bit range).
struct IntList32 {
  Array<int64_t> value;
};

}  // namespace norvik::gorn

namespace pybind11::detail {
template <>
struct type_caster<norvik::gorn::IntList32> {
  PYBIND11_TYPE_CASTER(norvik::gorn::IntList32, const_name("list[int]"));

  // Any sequence but str and bytes; an item that is no int or lies outside 32 bits makes
  // the overload fail.
  bool load(handle src, bool convert) {
    if (!isinstance<sequence>(src) || isinstance<bytes>(src) || isinstance<str>(src)) return false;
    auto seq = reinterpret_borrow<sequence>(src);
    std::vector<int32_t> items;
    items.reserve(seq.size());
    for (auto item : seq) {
      make_caster<int32_t> sub;
      if (!sub.load(item, convert)) return false;
      items.push_back(cast_op<int32_t>(sub));
    }
    value.value = norvik::gorn::Array<int64_t>(items.begin(), items.end());
    return true;
  }

  static handle cast(const norvik::gorn::IntList32& src, return_value_policy policy, handle parent) {
    return make_caster<norvik::gorn::Array<int64_t>>::cast(src.value, policy, parent);
  }
};
}  // namespace pybind11::detail

namespace pybind11::detail {
template <>
struct process_attribute<norvik::gorn::OpArg> : process_attribute_default<norvik::gorn::OpArg> {
  static void init(const norvik::gorn::OpArg& a, function_record* r) {
    if (a.value)
      process_attribute<arg_v>::init(a, r);
    else
      process_attribute<arg>::init(a, r);
  }
};
}  // namespace pybind11::detail

namespace norvik::gorn {

template <typename H>
class OpBinding {
  using X = typename H::ContainerType;
  using Table = std::decay_t<decltype(X::Attrs())>;
  static constexpr size_t kAttrs = std::tuple_size_v<Table>;
  template <size_t I>
  using AttrT = typename std::tuple_element_t<I, Table>::Type;
  // Numbers and enumerations by value, handles by reference.
  template <typename T>
  using ArgT = std::conditional_t<std::is_base_of_v<ObjectRef, T>, const T&, T>;
  // Constructor arguments: the same, but lists of int64 as 32-bit items.
  template <typename T>
  using CtorArgT = std::conditional_t<std::is_same_v<T, Array<int64_t>>, const IntList32&, ArgT<T>>;

  template <typename T>
  static decltype(auto) unwrap(T&& arg) {
    if constexpr (std::is_same_v<std::decay_t<T>, IntList32>)
      return (arg.value);
    else
      return std::forward<T>(arg);
  }

  // The handle's own constructor when the class declares one (a library constructor that
  // checks its arguments), otherwise the generic MakeOp.
  template <typename... A>
  static H construct(const Value& input, const A&... attrs) {
    if constexpr (std::is_constructible_v<H, const Value&, const A&...>)
      return H(input, attrs...);
    else
      return MakeOp<H>(input, attrs...);
  }

 public:
  OpBinding(py::module_& m, const char* name, const char* default_init_doc = python::kDefaultInitDoc)
      : module_(m), name_(name), cls_(m, name) {
    python::bind_default_init<H>(cls_, default_init_doc);
  }

  // __init__(input): the attributes keep their Init values.
  OpBinding& inputOnly(const char* doc) {
    cls_.def(py::init([](const Value& input) { return new H(construct(input)); }), py::arg("input"), doc);
    return *this;
  }

  // __init__(input, <every attribute in table order>): each keyword's default is that of
  // its table row; rows without one, and the attributes named in `required`, have none.
  OpBinding& withAttrs(const char* doc, std::initializer_list<const char*> required = {}) {
    for (const char* name : required)
      if (!hasAttr(name, std::make_index_sequence<kAttrs>()))
        py::pybind11_fail(std::string(name_) + ": no attribute " + name + " to require");
    defineWithAttrs(doc, std::make_index_sequence<kAttrs>(), required);
    return *this;
  }

  // The class, for constructor forms of other shapes (registered between the above).
  py::class_<H, Operation>& cls() { return cls_; }

  // Properties, the common members, Init and the alias.
  void finish(const char* alias = nullptr) {
    defineProperties(std::make_index_sequence<kAttrs>());
    python::bind_handle_basics<H>(cls_);
    python::bind_init<H>(cls_);
    if (alias) module_.attr(alias) = cls_;
  }

 private:
  template <size_t... I>
  static bool hasAttr(const char* name, std::index_sequence<I...>) {
    return ((std::string(std::get<I>(X::Attrs()).name) == name) || ... || false);
  }

  // The keyword of row I: with the row's default as a Python object, or without one.
  template <size_t I>
  static OpArg argFor(std::initializer_list<const char*> required) {
    const auto& row = std::get<I>(X::Attrs());
    bool forced = std::any_of(required.begin(), required.end(),
                              [&](const char* n) { return std::string(n) == row.name; });
    py::object value;
    if (!forced) {
      value = std::visit(
          [](const auto& d) -> py::object {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, std::monostate>)
              return py::object();
            else if constexpr (std::is_same_v<D, NoneDefault>)
              return py::none();
            else if constexpr (std::is_same_v<D, EnumDefault<AttrT<I>>>)
              return py::cast(d.value);
            else
              return py::cast(d);
          },
          row.default_value);
    }
    return OpArg(row.name, std::move(value));
  }

  template <size_t... I>
  void defineWithAttrs(const char* doc, std::index_sequence<I...>, std::initializer_list<const char*> required) {
    cls_.def(py::init([](const Value& input, CtorArgT<AttrT<I>>... attrs) {
               return new H(construct(input, unwrap(attrs)...));
             }),
             py::arg("input"), argFor<I>(required)..., doc);
  }

  template <size_t... I>
  void defineProperties(std::index_sequence<I...>) {
    (defineProperty<I>(), ...);
  }

  // Reads and writes the node's field in place; no bound check (checkBound does that).
  template <size_t I>
  void defineProperty() {
    const auto& row = std::get<I>(X::Attrs());
    using T = AttrT<I>;
    auto field = row.field;
    std::string where = std::string(name_) + "::" + row.name;
    cls_.def_property(
        row.name, [field, where](const H& self) -> T { return self.node(where.c_str())->*field; },
        [field, where](const H& self, ArgT<T> value) { self.node(where.c_str())->*field = value; }, row.docstring);
  }

  py::module_& module_;
  const char* name_;
  py::class_<H, Operation> cls_;
};

}  // namespace norvik::gorn
