#pragma once

// Value records (option structures held by value in their Python object): an instance
// whose __init__ never ran holds no record, and its caster refuses it, so the call fails
// with TypeError instead of reading uninitialised memory.
//
//   NORVIK_VALUE_RECORD(norvik::parser::NetParams)   // at global scope, before any use

#include <pybind11/pybind11.h>

#define NORVIK_VALUE_RECORD(T)                                                                   \
  namespace pybind11::detail {                                                                   \
  template <>                                                                                    \
  class type_caster<T> : public type_caster_base<T> {                                            \
   public:                                                                                       \
    bool load(handle src, bool convert) { return this->template load_impl<type_caster>(src, convert); } \
    void load_value(value_and_holder&& v_h) {                                                    \
      this->value = v_h.holder_constructed() ? v_h.value_ptr() : nullptr;                        \
    }                                                                                            \
  };                                                                                             \
  }
