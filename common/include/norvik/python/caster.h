#pragma once

// Casters for every handle class and every enumeration. pybind11 hands a method the value
// storage of an instance even when its __init__ never ran (Cls.__new__(Cls)); these casters
// refuse such an instance, so the overload fails and the caller gets TypeError instead of
// a read of uninitialised memory. Every binding source includes this header (through bind.h
// or handle.h) so that all of them use the same casters.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <type_traits>

#include "norvik/gorn/containers.h"

namespace norvik::python {

// A double rounded to the nearest 32-bit float; a value beyond the float range becomes
// +-inf (the plain conversion would be undefined there), NaN stays NaN.
inline float narrowFloat(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between the largest float and 2^128: from there on the nearest is infinity.
  constexpr double kOverflow = kMax + 0x1p103;
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  if (d > kMax) return std::numeric_limits<float>::max();
  if (d < -kMax) return -std::numeric_limits<float>::max();
  return static_cast<float>(d);
}

// A 32-bit float argument: a Python float (with conversion also an int or any object
// with __float__ or __index__), narrowed by narrowFloat.
struct Float32 {
  float value = 0.0f;
};

// Library containers cross the boundary as converted values (list, dict, None), not as
// bound handle classes.
template <typename T>
struct is_converted_container : std::false_type {};
template <typename T>
struct is_converted_container<gorn::Array<T>> : std::true_type {};
template <>
struct is_converted_container<gorn::Map> : std::true_type {};
template <typename K, typename V>
struct is_converted_container<gorn::MapOf<K, V>> : std::true_type {};

template <typename T>
constexpr bool kIsBoundHandle = std::is_base_of_v<gorn::ObjectRef, T> && !is_converted_container<T>::value;

// Value records: plain structures held by value in their Python object (the statistics
// records of the quantizer, option records). A module marks each with
// NORVIK_VALUE_RECORD(T) at global scope so that a never-constructed instance is refused
// like a handle's.
template <typename T>
struct is_value_record : std::false_type {};

}  // namespace norvik::python

namespace pybind11::detail {

template <>
struct type_caster<norvik::python::Float32> {
  PYBIND11_TYPE_CASTER(norvik::python::Float32, const_name("float"));

  bool load(handle src, bool convert) {
    make_caster<double> d;
    if (!d.load(src, convert)) return false;
    value.value = norvik::python::narrowFloat(cast_op<double>(d));
    return true;
  }

  static handle cast(const norvik::python::Float32& src, return_value_policy, handle) {
    return PyFloat_FromDouble(static_cast<double>(src.value));
  }
};

// The copy and move makers of type_caster_base, for a caster built on type_caster_generic.
template <typename T>
struct caster_constructors : type_caster_base<T> {
  using type_caster_base<T>::make_copy_constructor;
  using type_caster_base<T>::make_move_constructor;
};

// A never-constructed instance loads as a null value. Taken by reference or by value that
// fails the overload; taken as a pointer (the receiver of every bound member function) it
// would pass as null, so the pointer conversion refuses it with TypeError, and None, which
// loads as a null pointer, as well.
// The class's registration record is looked up once (type_caster_base looks it up by
// type name on every argument and every result); the classes here are not polymorphic,
// so a result is cast as exactly T as type_caster_base would.
template <typename T>
class never_constructed_caster : public type_caster_generic {
  static_assert(!std::is_polymorphic_v<T>, "a polymorphic class needs type_caster_base's dynamic look-up");
  using Base = type_caster_base<T>;

 public:
  static constexpr auto name = Base::name;
  template <typename U>
  using cast_op_type = detail::cast_op_type<U>;

  never_constructed_caster() : type_caster_generic(registered()) {}

  bool load(handle src, bool convert) {
    // An instance of a registered class derived from T with no other registered base (an
    // operator given where Operation is taken): load_impl's derived-class case, without its
    // subtype walk and base look-up once the class has been seen. Registered classes live
    // as long as the process, so their addresses stay theirs.
    if (src && this->typeinfo != nullptr) {
      PyTypeObject* type = Py_TYPE(src.ptr());
      PyTypeObject*& seen = derivedSeen(type);
      if (seen == type) {
        load_value(reinterpret_cast<instance*>(src.ptr())->get_value_and_holder());
        return true;
      }
      if (type != this->typeinfo->type && this->typeinfo->simple_type && PyType_IsSubtype(type, this->typeinfo->type)) {
        const auto& bases = all_type_info(type);
        if (bases.size() == 1 && bases.front()->type == type) seen = type;
      }
    }
    return this->template load_impl<never_constructed_caster<T>>(src, convert);
  }

  void load_value(value_and_holder&& v_h) {
    blank_ = !v_h.holder_constructed();
    this->value = blank_ ? nullptr : v_h.value_ptr();
  }

  static handle cast(const T& src, return_value_policy policy, handle parent) {
    if (policy == return_value_policy::automatic || policy == return_value_policy::automatic_reference)
      policy = return_value_policy::copy;
    return cast(std::addressof(src), policy, parent);
  }
  static handle cast(T&& src, return_value_policy, handle parent) {
    return cast(std::addressof(src), return_value_policy::move, parent);
  }
  static handle cast(const T* src, return_value_policy policy, handle parent) {
    const detail::type_info* info = registered();
    if (info == nullptr) return Base::cast(src, policy, parent);  // raises the usual error
    return type_caster_generic::cast(src, policy, parent, info, caster_constructors<T>::make_copy_constructor(src),
                                     caster_constructors<T>::make_move_constructor(src));
  }
  static handle cast_holder(const T* src, const void* holder) { return Base::cast_holder(src, holder); }

  operator T*() {
    if (blank_) throw type_error(std::string(type_id<T>()) + ": the object was never constructed");
    // None loads as a null pointer; no bound function takes a null handle pointer.
    if (this->value == nullptr) throw type_error(std::string(type_id<T>()) + ": None is not an instance");
    return static_cast<T*>(this->value);
  }
  operator T&() {
    if (this->value == nullptr) throw reference_cast_error();
    return *static_cast<T*>(this->value);
  }

 private:
  // The entry for `type` in a small table of registered classes derived from T (the
  // interpreter lock guards it); a class whose entry another one took is checked again.
  static PyTypeObject*& derivedSeen(PyTypeObject* type) {
    static PyTypeObject* seen[64] = {};
    return seen[(reinterpret_cast<uintptr_t>(type) >> 6) & 63];
  }

  // The registration record of T, kept once found (the interpreter lock guards it).
  static const detail::type_info* registered() {
    static const detail::type_info* info = nullptr;
    if (info == nullptr) info = get_type_info(typeid(T));
    return info;
  }
  bool blank_ = false;
};

template <typename T>
class type_caster<T, enable_if_t<norvik::python::kIsBoundHandle<T>>> : public never_constructed_caster<T> {};

template <typename T>
class type_caster<T, enable_if_t<norvik::python::is_value_record<T>::value>> : public never_constructed_caster<T> {};

// Enumerations are held by value: a member object whose __init__ never ran holds no value
// and is refused the same way.
template <typename T>
class type_caster<T, enable_if_t<std::is_enum_v<T>>> : public type_caster_base<T> {
 public:
  bool load(handle src, bool convert) { return this->template load_impl<type_caster<T>>(src, convert); }

  void load_value(value_and_holder&& v_h) {
    this->value = v_h.holder_constructed() ? v_h.value_ptr() : nullptr;
  }
};

// An array's element storage, returned by value: a new list of its elements.
template <typename T, size_t N>
struct type_caster<norvik::gorn::SmallVector<T, N>> {
  using VectorT = norvik::gorn::SmallVector<T, N>;
  PYBIND11_TYPE_CASTER(VectorT, const_name("list[") + make_caster<T>::name + const_name("]"));

  bool load(handle, bool) { return false; }

  static handle cast(const VectorT& src, return_value_policy, handle parent) {
    list out(src.size());
    size_t i = 0;
    for (const auto& item : src) {
      auto obj = reinterpret_steal<object>(make_caster<T>::cast(T(item), return_value_policy::move, parent));
      if (!obj) return handle();
      PyList_SET_ITEM(out.ptr(), static_cast<ssize_t>(i++), obj.release().ptr());
    }
    return out.release();
  }
};

// Array<T> from any sequence but str and bytes (elements converted one by one), and to a
// new list of its elements.
template <typename T>
struct type_caster<norvik::gorn::Array<T>> {
  using ArrayT = norvik::gorn::Array<T>;
  PYBIND11_TYPE_CASTER(ArrayT, const_name("list[") + make_caster<T>::name + const_name("]"));

  bool load(handle src, bool convert) {
    if (!isinstance<sequence>(src) || isinstance<bytes>(src) || isinstance<str>(src)) return false;
    auto seq = reinterpret_borrow<sequence>(src);
    // Filled in place: a node of exactly the sequence's length (two or fewer inline).
    ArrayT out = ArrayT::withCapacity(seq.size());
    auto& items = out.get()->data;
    for (auto item : seq) {
      make_caster<T> sub;
      if (!sub.load(item, convert)) return false;
      items.push_back(cast_op<T&&>(std::move(sub)));
    }
    value = std::move(out);
    return true;
  }

  static handle cast(const ArrayT& src, return_value_policy policy, handle parent) {
    return make_caster<norvik::gorn::ArrayStorage<T>>::cast(src.vec(), policy, parent);
  }
};

// Optional<T> from None or a value, and to None or the value.
template <typename T>
struct type_caster<norvik::gorn::Optional<T>> {
  using OptionalT = norvik::gorn::Optional<T>;
  PYBIND11_TYPE_CASTER(OptionalT, const_name("Optional[") + make_caster<T>::name + const_name("]"));

  bool load(handle src, bool convert) {
    if (src.is_none()) {
      value = OptionalT();
      return true;
    }
    make_caster<T> sub;
    if (!sub.load(src, convert)) return false;
    value = OptionalT(cast_op<T&&>(std::move(sub)));
    return true;
  }

  // Empty, or a handle without a node, gives None.
  static handle cast(const OptionalT& src, return_value_policy, handle parent) {
    if (!src.has_value()) return none().release();
    if constexpr (std::is_base_of_v<norvik::gorn::ObjectRef, T>) {
      if (!src.value().defined()) return none().release();
    }
    return make_caster<T>::cast(T(src.value()), return_value_policy::move, parent);
  }
};

// Map with String keys from a dict of str (or bytes) to object handles, and to a new dict
// of str to ObjectRef. A key of another kind cannot be a dict key (handles are unhashable)
// and is refused.
template <>
struct type_caster<norvik::gorn::Map> {
  using MapT = norvik::gorn::Map;
  PYBIND11_TYPE_CASTER(MapT, const_name("dict[str, ObjectRef]"));

  bool load(handle src, bool convert) {
    if (!isinstance<dict>(src)) return false;
    MapT out;
    for (auto item : reinterpret_borrow<dict>(src)) {
      make_caster<std::string> key;
      make_caster<norvik::gorn::ObjectRef> val;
      if (!isinstance<str>(item.first) && !isinstance<bytes>(item.first)) return false;
      if (!key.load(item.first, convert) || !val.load(item.second, convert)) return false;
      auto* ref = static_cast<norvik::gorn::ObjectRef*>(val);
      if (ref == nullptr) return false;
      out.set(norvik::gorn::String(cast_op<std::string&&>(std::move(key))), *ref);
    }
    value = std::move(out);
    return true;
  }

  static handle cast(const MapT& src, return_value_policy, handle parent) {
    dict out;
    for (const auto& [k, v] : src.items()) {
      if (!k.isInstance<norvik::gorn::String>())
        throw type_error("Map key is not a String and cannot become a dict key");
      auto key = reinterpret_steal<object>(
          make_caster<std::string>::cast(static_cast<norvik::gorn::StringNode*>(k.get())->data,
                                         return_value_policy::copy, parent));
      if (!key) return handle();
      auto val = reinterpret_steal<object>(
          make_caster<norvik::gorn::ObjectRef>::cast(v, return_value_policy::copy, parent));
      if (!val) return handle();
      out[key] = val;
    }
    return out.release();
  }
};

}  // namespace pybind11::detail

#define NORVIK_VALUE_RECORD(T)                                \
  template <>                                                 \
  struct norvik::python::is_value_record<T> : std::true_type {}
