#pragma once

// Match groups at the Python boundary: a dict from OpPattern to Operation in both
// directions. Keys handed to Python are plain OpPattern objects, whatever the class of
// the pattern node; they hash by node, so the pattern objects that built a pattern index
// the dict.

#include <pybind11/pybind11.h>

#include "norvik/gorn/pattern.h"
#include "norvik/python/caster.h"

namespace norvik::gorn {

// Every match of a search, as a list of dicts.
struct MatchGroupList {
  std::vector<MatchGroup> groups;
};

}  // namespace norvik::gorn

namespace pybind11::detail {

template <>
struct type_caster<norvik::gorn::MatchGroup> {
  PYBIND11_TYPE_CASTER(norvik::gorn::MatchGroup, const_name("Dict[") + make_caster<norvik::gorn::OpPattern>::name +
                                                     const_name(", ") + make_caster<norvik::gorn::Operation>::name +
                                                     const_name("]"));

  // A dict (or a dict subclass) only; a key or value of another class, None or an object
  // never constructed does not match. Of two keys on one pattern node the first wins.
  bool load(handle src, bool convert) {
    if (!PyDict_Check(src.ptr())) return false;
    norvik::gorn::MatchGroup out;
    out.reserve(static_cast<size_t>(PyDict_Size(src.ptr())));
    PyObject *key, *val;
    Py_ssize_t pos = 0;
    while (PyDict_Next(src.ptr(), &pos, &key, &val)) {
      make_caster<norvik::gorn::OpPattern> k;
      make_caster<norvik::gorn::Operation> v;
      if (key == Py_None || val == Py_None || !k.load(key, convert) || !v.load(val, convert)) return false;
      auto* pattern = static_cast<norvik::gorn::OpPattern*>(k);
      auto* op = static_cast<norvik::gorn::Operation*>(v);
      if (pattern == nullptr || op == nullptr) return false;
      out.insert(*pattern, *op);
    }
    value = std::move(out);
    return true;
  }

  static handle cast(const norvik::gorn::MatchGroup& src, return_value_policy, handle parent) {
    dict out;
    for (const auto& [pattern, op] : src) {
      object key = reinterpret_steal<object>(make_caster<norvik::gorn::OpPattern>::cast(
          norvik::gorn::OpPattern(pattern), return_value_policy::move, parent));
      object val = reinterpret_steal<object>(make_caster<norvik::gorn::Operation>::cast(
          norvik::gorn::Operation(op), return_value_policy::move, parent));
      if (!key || !val) return handle();
      out[key] = val;
    }
    return out.release();
  }
};

template <>
struct type_caster<norvik::gorn::MatchGroupList> {
  PYBIND11_TYPE_CASTER(norvik::gorn::MatchGroupList,
                       const_name("List[") + make_caster<norvik::gorn::MatchGroup>::name + const_name("]"));

  static handle cast(const norvik::gorn::MatchGroupList& src, return_value_policy policy, handle parent) {
    list out(src.groups.size());
    size_t i = 0;
    for (const auto& group : src.groups) {
      object item = reinterpret_steal<object>(make_caster<norvik::gorn::MatchGroup>::cast(group, policy, parent));
      if (!item) return handle();
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i++), item.release().ptr());
    }
    return out.release();
  }
};

}  // namespace pybind11::detail
