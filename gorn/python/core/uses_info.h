#pragma once

// Uses of a value (ValueUsesInfo) at the Python boundary: a list of 2-tuples
// (Operation, set of int) in both directions. ValueUsesInfo itself is registered as a
// class that is never produced or accepted, so bindings convert through these two and
// never through pybind11's STL casters.

#include <pybind11/pybind11.h>

#include "norvik/gorn/network.h"
#include "norvik/python/caster.h"

namespace norvik::gorn {

// The uses of a value as an argument: any sequence (not str or bytes) of pairs, each a
// sequence of exactly two items, an operation and a set or frozenset of ints.
struct UsesInfoArg {
  ValueUsesInfo uses;
};

}  // namespace norvik::gorn

namespace pybind11::detail {

template <>
struct type_caster<norvik::gorn::UsesInfoArg> {
  PYBIND11_TYPE_CASTER(norvik::gorn::UsesInfoArg, const_name("list[tuple[Operation, set[int]]]"));

  static bool isSequence(handle h) { return isinstance<sequence>(h) && !isinstance<str>(h) && !isinstance<bytes>(h); }

  // The item i of a sequence, or a null object (error cleared) when it cannot be had.
  static object item(handle seq, Py_ssize_t i) {
    object out = reinterpret_steal<object>(PySequence_GetItem(seq.ptr(), i));
    if (!out) PyErr_Clear();
    return out;
  }

  static Py_ssize_t size(handle seq) {
    Py_ssize_t n = PySequence_Size(seq.ptr());
    if (n < 0) PyErr_Clear();
    return n;
  }

  bool load(handle src, bool convert) {
    if (!isSequence(src)) return false;
    Py_ssize_t n = size(src);
    if (n < 0) return false;
    norvik::gorn::ValueUsesInfo out;
    for (Py_ssize_t i = 0; i < n; ++i) {
      object pair = item(src, i);
      if (!pair || !isSequence(pair) || size(pair) != 2) return false;
      object first = item(pair, 0);
      object slots = item(pair, 1);
      if (!first || !slots) return false;
      make_caster<norvik::gorn::Operation> op;
      if (!op.load(first, convert)) return false;
      if (!PyAnySet_Check(slots.ptr())) return false;
      std::set<int64_t> indices;
      for (auto index_obj : reinterpret_borrow<iterable>(slots)) {
        make_caster<int64_t> index;
        if (!index.load(index_obj, convert)) return false;
        indices.insert(cast_op<int64_t>(index));
      }
      out.emplace_back(cast_op<const norvik::gorn::Operation&>(op), std::move(indices));
    }
    value.uses = std::move(out);
    return true;
  }
};

}  // namespace pybind11::detail

namespace norvik::gorn {

// A new list of (Operation, set of int) tuples, one per element, in order.
inline pybind11::list castUsesInfoToList(const ValueUsesInfo& uses) {
  pybind11::list out(uses.size());
  size_t i = 0;
  for (const auto& [op, slots] : uses) {
    pybind11::set indices;
    for (int64_t k : slots) indices.add(pybind11::int_(k));
    out[i++] = pybind11::make_tuple(pybind11::cast(op), indices);
  }
  return out;
}

}  // namespace norvik::gorn
