#pragma once

// Attribute values by key: the union of the native types an attribute value travels as
// between Python and the library's Any, and its conversions. Members of the enumerations
// that operators use as attribute types travel as themselves: the Any holds the native
// enumeration value (registerAttrEnum).

#include <pybind11/pybind11.h>

#include "norvik/python/caster.h"
#include "norvik/python/text.h"

#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "norvik/gorn/any.h"
#include "norvik/gorn/operation.h"

namespace norvik::gorn {

// A member of a registered enumeration: an Any holding the native value.
struct AttrEnum {
  Any any;
};

// Alternatives in this order: a plain handle, int64, uint64, int32, bool, float, string,
// an enumeration member.
struct AttrValue {
  std::variant<ObjectRef, int64_t, uint64_t, int32_t, bool, float, std::string, AttrEnum> v;
};

// The enumerations registered for travel by key, with their Python classes.
struct AttrEnumType {
  PyTypeObject* type;                        // the bound enumeration class
  bool (*holds)(const Any&);                 // the Any holds exactly this enumeration
  pybind11::object (*to_python)(const Any&); // the held value as a member
  Any (*from_python)(pybind11::handle);      // a member (of `type`) as a new Any
};

inline std::vector<AttrEnumType>& attrEnumTypes() {
  static std::vector<AttrEnumType> types;
  return types;
}

// Whether members of E travel by key as themselves (registerAttrEnum<E> ran).
template <typename E>
bool& attrEnumRegistered() {
  static bool registered = false;
  return registered;
}

// Lets members of E, bound as the Python class `type`, travel by key as themselves. Call
// once, right after the class is registered.
template <typename E>
void registerAttrEnum(pybind11::handle type) {
  attrEnumTypes().push_back(AttrEnumType{
      reinterpret_cast<PyTypeObject*>(type.ptr()), [](const Any& a) { return a.holds<E>(); },
      [](const Any& a) { return pybind11::cast(*a.as<E>()); },
      [](pybind11::handle h) { return Any::From(h.cast<E>()); }});
  attrEnumRegistered<E>() = true;
}

// An attribute dict in the order given, each key once (the first occurrence wins).
struct AttrDict {
  std::vector<std::pair<std::string, AttrValue>> items;
};

// A new Any holding the union's alternative with its native type.
inline Any anyFromAttrValue(const AttrValue& value) {
  return std::visit(
      [](const auto& x) {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, AttrEnum>)
          return Any(x.any->cloneNode(1));
        else
          return Any::From(x);
      },
      value.v);
}

// The Any's value as the first alternative of exactly its held type, or false.
inline bool attrValueFromAny(const Any& any, AttrValue& out) {
  if (const auto* x = any.as<ObjectRef>()) return out.v = *x, true;
  if (const auto* x = any.as<int64_t>()) return out.v = *x, true;
  if (const auto* x = any.as<uint64_t>()) return out.v = *x, true;
  if (const auto* x = any.as<int32_t>()) return out.v = *x, true;
  if (const auto* x = any.as<bool>()) return out.v = *x, true;
  if (const auto* x = any.as<float>()) return out.v = *x, true;
  if (const auto* x = any.as<std::string>()) return out.v = *x, true;
  for (const auto& e : attrEnumTypes())
    if (e.holds(any)) return out.v = AttrEnum{any}, true;
  return false;
}

// The result of getAttr: a Python object made already, shown in signatures as the union.
struct AttrResult {
  pybind11::object object;
};

// The native types an attribute value travels as itself (the other alternative is AttrEnum).
template <typename T>
constexpr bool kIsPlainAttrType =
    std::is_same_v<T, ObjectRef> || std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> ||
    std::is_same_v<T, int32_t> || std::is_same_v<T, bool> || std::is_same_v<T, float> || std::is_same_v<T, std::string>;

// ---- attribute rows by operator class -------------------------------------------------
// What the operator binding resolves once per class, so that getAttr and setAttr of a
// bound operator reach the field directly, with the same results and errors as the
// reflection through Any.
struct OpAttrRow {
  std::string_view name;
  // The field as getAttr gives it; null when the class reads attributes its own way.
  pybind11::object (*get)(const OperationNode* node);
  // Assigns a value of exactly the field's type and answers true; otherwise false (the
  // reflection then reports the mismatch). Null when the class assigns its own way.
  bool (*set)(OperationNode* node, AttrValue& value);
};

struct OpAttrRows {
  std::vector<OpAttrRow> rows;
  const OpAttrRow* find(std::string_view key) const {
    for (const auto& row : rows)
      if (row.name == key) return &row;
    return nullptr;
  }
};

// Rows by node type index.
inline std::vector<std::unique_ptr<OpAttrRows>>& opAttrRowsByType() {
  static std::vector<std::unique_ptr<OpAttrRows>> table;
  return table;
}

inline void registerOpAttrRows(uint32_t type_index, OpAttrRows rows) {
  auto& table = opAttrRowsByType();
  if (table.size() <= type_index) table.resize(type_index + 1);
  table[type_index] = std::make_unique<OpAttrRows>(std::move(rows));
}

// The row of `key` for the node's exact class, or null (no rows registered for it, or no
// such attribute).
inline const OpAttrRow* findOpAttrRow(const Object* node, std::string_view key) {
  const auto& table = opAttrRowsByType();
  uint32_t index = node->typeIndex();
  if (index >= table.size() || !table[index]) return nullptr;
  return table[index]->find(key);
}

}  // namespace norvik::gorn

namespace pybind11::detail {

template <>
struct type_caster<norvik::gorn::AttrValue> {
  PYBIND11_TYPE_CASTER(norvik::gorn::AttrValue,
                       const_name("Union[") + make_caster<norvik::gorn::ObjectRef>::name +
                           const_name(", int, int, int, bool, float, str]"));

  // First every alternative without conversion; then, when the call allows it, again
  // with conversion. A Python bool (or numpy bool) is a bool; an int that fits neither
  // 64-bit range is refused.
  bool load(handle src, bool convert) {
    if (!src) return false;
    if (loadExact(src.ptr())) return true;
    if (loadPass(src, false)) return true;
    return convert && loadPass(src, true);
  }

  static handle cast(const norvik::gorn::AttrValue& src, return_value_policy, handle parent) {
    return std::visit(
        [&](const auto& x) -> handle {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, norvik::gorn::ObjectRef>) {
            return make_caster<norvik::gorn::ObjectRef>::cast(norvik::gorn::ObjectRef(x), return_value_policy::move,
                                                              parent);
          } else if constexpr (std::is_same_v<T, bool>) {
            return pybind11::bool_(x).release();
          } else if constexpr (std::is_same_v<T, float>) {
            return PyFloat_FromDouble(static_cast<double>(x));
          } else if constexpr (std::is_same_v<T, std::string>) {
            return norvik::python::strFromUtf8(x).release();
          } else if constexpr (std::is_same_v<T, norvik::gorn::AttrEnum>) {
            for (const auto& e : norvik::gorn::attrEnumTypes())
              if (e.holds(x.any)) return e.to_python(x.any).release();
            return none().release();
          } else {
            return make_caster<T>::cast(x, return_value_policy::copy, parent);
          }
        },
        src.v);
  }

 private:
  // Python's own float, bool, int (within 64 signed bits) and str: taken as they are, as
  // loadPass would take them. Anything else goes through loadPass.
  bool loadExact(PyObject* o) {
    if (PyFloat_CheckExact(o)) {
      value.v = norvik::python::narrowFloat(PyFloat_AS_DOUBLE(o));
      return true;
    }
    if (PyBool_Check(o)) {
      value.v = o == Py_True;
      return true;
    }
    if (PyLong_CheckExact(o)) {
      int overflow = 0;
      long long s = PyLong_AsLongLongAndOverflow(o, &overflow);
      if (overflow == 0 && !(s == -1 && PyErr_Occurred())) {
        value.v = static_cast<int64_t>(s);
        return true;
      }
      PyErr_Clear();
      return false;
    }
    if (PyUnicode_CheckExact(o)) {
      std::string text;
      if (!norvik::python::textFromPython(o, text)) return false;
      value.v = std::move(text);
      return true;
    }
    return false;
  }

  // An instance of a bound handle class (the only objects the handle caster takes without
  // conversion); asked first so that other objects skip the caster's failing look-ups.
  static bool isHandleObject(PyObject* o) {
    static PyTypeObject* handle_type = nullptr;
    if (handle_type == nullptr) {
      handle type = get_type_handle(typeid(norvik::gorn::ObjectRef), false);
      if (!type) return false;
      handle_type = reinterpret_cast<PyTypeObject*>(type.ptr());
    }
    return PyObject_TypeCheck(o, handle_type);
  }

  static bool isBoolObject(handle src) {
    if (src.ptr() == Py_True || src.ptr() == Py_False) return true;
    const char* name = Py_TYPE(src.ptr())->tp_name;
    return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
  }

  // The object's truth value as the bool alternative.
  bool loadTruth(PyObject* o) {
    int truth = PyObject_IsTrue(o);
    if (truth < 0) {
      PyErr_Clear();
      return false;
    }
    value.v = truth != 0;
    return true;
  }

  bool loadPass(handle src, bool convert) {
    PyObject* o = src.ptr();
    // 0: a handle object (never-constructed instances and None are refused)
    if (isHandleObject(o)) {
      make_caster<norvik::gorn::ObjectRef> c;
      if (c.load(src, false)) {
        auto* ref = static_cast<norvik::gorn::ObjectRef*>(c.value);
        if (ref == nullptr) return false;
        value.v = *ref;
        return true;
      }
    }
    if (src.is_none()) return false;
    // an enumeration member (checked before the integers: members have __index__)
    for (const auto& e : norvik::gorn::attrEnumTypes()) {
      if (PyObject_TypeCheck(o, e.type)) {
        value.v = norvik::gorn::AttrEnum{e.from_python(src)};
        return true;
      }
    }
    if (isBoolObject(src)) return loadTruth(o);
    // 1-3: integers (never floats, never text)
    bool int_like = PyLong_Check(o) || (!PyFloat_Check(o) && PyIndex_Check(o));
    bool int_convertible = convert && !PyFloat_Check(o) && !PyUnicode_Check(o) && !PyBytes_Check(o) &&
                           !PyByteArray_Check(o) && Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_int;
    if (int_like || int_convertible) {
      object as_int = reinterpret_steal<object>(int_like ? PyNumber_Index(o) : PyNumber_Long(o));
      if (!as_int) {
        PyErr_Clear();
        return false;
      }
      int overflow = 0;
      long long s = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
      if (overflow == 0 && !(s == -1 && PyErr_Occurred())) {
        value.v = static_cast<int64_t>(s);
        return true;
      }
      PyErr_Clear();
      if (overflow > 0) {
        unsigned long long u = PyLong_AsUnsignedLongLong(as_int.ptr());
        if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
          value.v = static_cast<uint64_t>(u);
          return true;
        }
        PyErr_Clear();
      }
      return false;  // outside both 64-bit ranges
    }
    // 4: with conversion, other objects with a numeric truth value
    if (convert && !PyFloat_Check(o) && Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_bool &&
        !PyUnicode_Check(o))
      return loadTruth(o);
    // 5: floats, narrowed to 32 bits
    if (PyFloat_Check(o) || (convert && Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_float)) {
      double d = PyFloat_AsDouble(o);
      if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      value.v = norvik::python::narrowFloat(d);
      return true;
    }
    // 6: text and bytes
    std::string text;
    if (!norvik::python::textFromPython(o, text)) return false;
    value.v = std::move(text);
    return true;
  }
};

template <>
struct type_caster<norvik::gorn::AttrResult> {
  PYBIND11_TYPE_CASTER(norvik::gorn::AttrResult, make_caster<norvik::gorn::AttrValue>::name);
  bool load(handle, bool) { return false; }
  static handle cast(const norvik::gorn::AttrResult& src, return_value_policy, handle) {
    return handle(src.object).inc_ref();
  }
};

template <>
struct type_caster<norvik::gorn::AttrDict> {
  PYBIND11_TYPE_CASTER(norvik::gorn::AttrDict,
                       const_name("Dict[str, ") + make_caster<norvik::gorn::AttrValue>::name + const_name("]"));

  bool load(handle src, bool convert) {
    if (!src || !PyDict_Check(src.ptr())) return false;
    norvik::gorn::AttrDict out;
    std::unordered_set<std::string> seen;
    PyObject *key, *val;
    Py_ssize_t pos = 0;
    while (PyDict_Next(src.ptr(), &pos, &key, &val)) {
      std::string k;
      if (!norvik::python::textFromPython(key, k)) return false;
      make_caster<norvik::gorn::AttrValue> vc;
      if (!vc.load(val, convert)) return false;
      if (seen.insert(k).second) out.items.emplace_back(std::move(k), cast_op<norvik::gorn::AttrValue&&>(std::move(vc)));
    }
    value = std::move(out);
    return true;
  }

  static handle cast(const norvik::gorn::AttrDict& src, return_value_policy policy, handle parent) {
    dict d;
    for (const auto& [k, v] : src.items) {
      d[norvik::python::strFromUtf8(k)] = reinterpret_steal<object>(make_caster<norvik::gorn::AttrValue>::cast(v, policy, parent));
    }
    return d.release();
  }
};

}  // namespace pybind11::detail

namespace norvik::gorn {

// An attribute field as getAttr gives it: as its union alternative when it has one, a
// registered enumeration as its member, anything else in a new Any (as the reflection
// hands it out).
template <typename T>
pybind11::object attrToPython(const T& field) {
  AttrValue out;
  if constexpr (kIsPlainAttrType<T>) {
    out.v = field;
  } else if constexpr (std::is_enum_v<T>) {
    if (attrEnumRegistered<T>()) return pybind11::cast(field);
    out.v = ObjectRef(Any::From(field));
  } else {
    out.v = ObjectRef(Any::From(field));
  }
  return pybind11::reinterpret_steal<pybind11::object>(
      pybind11::detail::make_caster<AttrValue>::cast(out, pybind11::return_value_policy::move, pybind11::handle()));
}

// Assigns `value` to the field when it is of exactly the field's type (what the
// reflection accepts); false otherwise.
template <typename T>
bool attrFromValue(T& field, AttrValue& value) {
  if constexpr (kIsPlainAttrType<T>) {
    if (auto* v = std::get_if<T>(&value.v)) {
      field = std::move(*v);
      return true;
    }
  } else if constexpr (std::is_enum_v<T>) {
    if (auto* e = std::get_if<AttrEnum>(&value.v)) {
      if (const T* v = e->any.as<T>()) {
        field = *v;
        return true;
      }
    }
  }
  return false;
}

}  // namespace norvik::gorn
