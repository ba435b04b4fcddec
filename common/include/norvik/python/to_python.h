#pragma once

// Conversion of native record members to new Python objects: integers keep their sign
// (unsigned ones come back non-negative), handles and enumerations become new objects of
// their registered classes, pairs tuples, vectors and lists lists, maps dicts filled in
// the map's iteration order. Every call builds new containers; nothing is shared with the
// native member.

#include <pybind11/pybind11.h>

#include "norvik/python/caster.h"
#include "norvik/python/handle.h"

#include <list>
#include <map>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace norvik::python {

namespace py = pybind11;

template <typename T>
py::object ToPython(const T& value);

namespace detail {

template <typename Seq>
py::object sequenceToPython(const Seq& seq) {
  py::list out;
  for (const auto& item : seq) out.append(ToPython(item));
  return std::move(out);
}

template <typename Map>
py::object mapToPython(const Map& map) {
  py::dict out;
  for (const auto& [key, value] : map) out[ToPython(key)] = ToPython(value);
  return std::move(out);
}

template <typename T>
struct Converter {
  static py::object convert(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      return py::bool_(value);
    } else if constexpr (std::is_integral_v<T>) {
      return py::int_(value);
    } else {
      static_assert(std::is_enum_v<T> || kIsBoundHandle<T>, "no conversion for this member type");
      return py::cast(T(value), py::return_value_policy::move);
    }
  }
};

template <typename A, typename B>
struct Converter<std::pair<A, B>> {
  static py::object convert(const std::pair<A, B>& p) { return py::make_tuple(ToPython(p.first), ToPython(p.second)); }
};

template <typename T>
struct Converter<std::vector<T>> {
  static py::object convert(const std::vector<T>& v) { return sequenceToPython(v); }
};

template <typename T>
struct Converter<std::list<T>> {
  static py::object convert(const std::list<T>& v) { return sequenceToPython(v); }
};

template <typename K, typename V>
struct Converter<std::map<K, V>> {
  static py::object convert(const std::map<K, V>& m) { return mapToPython(m); }
};

template <typename K, typename V>
struct Converter<std::unordered_map<K, V>> {
  static py::object convert(const std::unordered_map<K, V>& m) { return mapToPython(m); }
};

}  // namespace detail

template <typename T>
py::object ToPython(const T& value) {
  return detail::Converter<T>::convert(value);
}

// A read-only property of handle class H reading member `field` of its node: the member is
// copied out of the node and the copy converted. An undefined handle raises norvik::Error
// "<class>::<name>: undefined handle".
template <typename H, typename M, typename Node, typename Cls>
void bind_member(Cls& cls, const char* class_name, const char* name, M Node::*field, const char* doc) {
  static_assert(std::is_base_of_v<Node, typename H::ContainerType>, "a member of the handle's node");
  std::string where = std::string(class_name) + "::" + name;
  cls.def_property_readonly(
      name,
      [where, field](const H& self) {
        M copy = self.node(where.c_str())->*field;
        return ToPython(copy);
      },
      doc);
}

// One read-only property of a record: its name, the node member it reads and its docstring.
template <typename Node, typename M>
struct Field {
  const char* name;
  M Node::*member;
  const char* doc;
};

template <typename Node, typename M>
Field<Node, M> field(const char* name, M Node::*member, const char* doc) {
  return {name, member, doc};
}

// A read-only property whose value a member function of the node gives (a member the node
// makes when first read).
template <typename Node, typename R>
struct Getter {
  const char* name;
  R (Node::*read)();
  const char* doc;
};

template <typename Node, typename R>
Getter<Node, R> field(const char* name, R (Node::*read)(), const char* doc) {
  return {name, read, doc};
}

template <typename H, typename Cls, typename Node, typename M>
void bind_one(Cls& cls, const char* class_name, const Field<Node, M>& f) {
  bind_member<H>(cls, class_name, f.name, f.member, f.doc);
}

template <typename H, typename Cls, typename Node, typename R>
void bind_one(Cls& cls, const char* class_name, const Getter<Node, R>& f) {
  static_assert(std::is_base_of_v<Node, typename H::ContainerType>, "a member of the handle's node");
  std::string where = std::string(class_name) + "::" + f.name;
  auto read = f.read;
  cls.def_property_readonly(
      f.name,
      [where, read](const H& self) {
        std::decay_t<R> copy = (self.node(where.c_str())->*read)();
        return ToPython(copy);
      },
      f.doc);
}

// bind_one for each field, in the order given. A field may be a member of a base of the
// node.
template <typename H, typename Cls, typename... Fields>
void bind_members(Cls& cls, const char* class_name, const Fields&... fields) {
  (bind_one<H>(cls, class_name, fields), ...);
}

// A record class H under gorn::ObjectRef: its fields as read-only properties, then type_key,
// clone and the down-cast constructor.
template <typename H, typename... Fields>
void bind_record(py::module_& m, const char* name, const char* doc, const Fields&... fields) {
  py::class_<H, gorn::ObjectRef> cls(m, name, doc);
  bind_members<H>(cls, name, fields...);
  bind_handle_basics<H>(cls);
}

}  // namespace norvik::python
