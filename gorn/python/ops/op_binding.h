#pragma once

// The operator binding template: one Python class per operator, built from the node's
// attribute table. An operator's registration is its constructor forms and docstrings:
//
//   OpBinding<ClampScalar>(m, "ClampScalar").withAttrs(kDoc, -kInfD, kInfD).finish();
//
// registers the class (base Operation), __init__(), the constructor forms in the order
// given, one read-write property per attribute (docstring from the table), type_key,
// clone, the down-cast __init__(parent), Init() and the alias, in this order.

#include <pybind11/pybind11.h>

#include "norvik/python/caster.h"

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "norvik/gorn/op_node.h"
#include "norvik/python/handle.h"

namespace norvik::gorn {

namespace py = pybind11;

inline constexpr double kInfD = std::numeric_limits<double>::infinity();

// Marks a constructor argument without a default.
struct Required {};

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

 public:
  OpBinding(py::module_& m, const char* name, const char* default_init_doc = python::kDefaultInitDoc)
      : module_(m), name_(name), cls_(m, name) {
    python::bind_default_init<H>(cls_, default_init_doc);
  }

  // __init__(input): the attributes keep their Init values.
  OpBinding& inputOnly(const char* doc) {
    cls_.def(py::init([](const Value& input) { return new H(MakeOp<H>(input)); }), py::arg("input"), doc);
    return *this;
  }

  // __init__(input, <every attribute in table order>): one default per attribute, a
  // Python-convertible value or Required().
  template <typename... D>
  OpBinding& withAttrs(const char* doc, D... defaults) {
    static_assert(sizeof...(D) == kAttrs, "one default (or Required) per attribute");
    defineWithAttrs(doc, std::make_index_sequence<kAttrs>(), defaults...);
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
  static py::arg argFor(const char* name, Required) { return py::arg(name); }
  template <typename V>
  static py::arg_v argFor(const char* name, V value) {
    return py::arg(name) = value;
  }

  template <size_t... I, typename... D>
  void defineWithAttrs(const char* doc, std::index_sequence<I...>, D... defaults) {
    const auto& table = X::Attrs();
    cls_.def(py::init([](const Value& input, ArgT<AttrT<I>>... attrs) { return new H(MakeOp<H>(input, attrs...)); }),
             py::arg("input"), argFor(std::get<I>(table).name, defaults)..., doc);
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
