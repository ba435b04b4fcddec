#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "norvik/gorn/containers.h"

namespace norvik::gorn {

// ---------------------------------------------------------------------------------------
// Type-name texts of attribute types, as field information and cast messages show them.
// The library names int64, the native string and Array<int64> itself; every other type is
// named by its qualified name. The texts of the other platform's compiler for types built
// on int64 and for the reference forms are written out here, so that every build reports
// the same texts.
template <typename T>
struct AttrTypeName {
  static std::string_view value() { return NorvikGetSignature<T>(); }
  static std::string ref() { return std::string(value()) + "&"; }
};
template <>
struct AttrTypeName<int64_t> {
  static std::string_view value() { return "int64_t"; }
  static std::string ref() { return "__int64&"; }
};
template <>
struct AttrTypeName<uint64_t> {
  static std::string_view value() { return "uint64_t"; }
  static std::string ref() { return "unsigned__int64&"; }
};
template <>
struct AttrTypeName<int32_t> {
  static std::string_view value() { return "int"; }
  static std::string ref() { return "int&"; }
};
template <>
struct AttrTypeName<std::string> {
  static std::string_view value() { return "std::string"; }
  static std::string ref() { return "std::basic_string<char,structstd::char_traits<char>,std::allocator<char>>&"; }
};
template <>
struct AttrTypeName<Array<int64_t>> {
  static std::string_view value() { return "norvik::gorn::Array<int64_t>"; }
  static std::string ref() { return "norvik::gorn::Array<__int64>&"; }
};
template <>
struct AttrTypeName<Optional<Array<int64_t>>> {
  static std::string_view value() { return "norvik::gorn::Optional<norvik::gorn::Array<__int64>>"; }
  static std::string ref() { return std::string(value()) + "&"; }
};

// A typed map is named as the library's map template over its key and value types.
template <typename K, typename V>
struct AttrTypeName<MapOf<K, V>> {
  static std::string_view value() {
    static const std::string text = "norvik::gorn::Map<" + std::string(AttrTypeName<K>::value()) + "," +
                                    std::string(AttrTypeName<V>::value()) + ">";
    return text;
  }
  static std::string ref() { return std::string(value()) + "&"; }
};

// ---------------------------------------------------------------------------------------
// The identity of a type an Any can hold: one record per type in the process, found by
// the type's qualified name once per shared object and type (AnyTypeOf), compared by
// address afterwards, so that no cast compares type names.
struct AnyTypeInfo {
  std::string name;  // the type-name text (AttrTypeName) that messages show
};
NORVIK_API const AnyTypeInfo* InternAnyType(std::string_view id, std::string_view name);

template <typename T>
const AnyTypeInfo* AnyTypeOf() {
  static const AnyTypeInfo* const info = InternAnyType(NorvikGetSignature<T>(), AttrTypeName<T>::value());
  return info;
}

template <typename T>
class AnyValueNode;

// AnyNode: one dynamic value, empty or of exactly one native type. A node holding a value
// is an AnyValueNode<T>, the value stored in the node itself.
class NORVIK_API AnyNode : public Object {
 public:
  AnyNode() = default;
  std::string_view typeKey() const override { return TypeKeyStatic(); }
  uint32_t typeIndex() const override { return RuntimeTypeIndex(); }
  static std::string_view TypeKeyStatic() { return "norvik::gorn::AnyNode"; }
  static uint32_t RuntimeTypeIndex();
  Object* cloneNode(int64_t) const override { return new AnyNode(); }
  std::string toString() const override;

  bool has_value() const { return type_ != nullptr; }
  // The held type's name ("" when empty).
  std::string_view type_name() const { return type_ ? std::string_view(type_->name) : std::string_view(); }

  template <typename T>
  bool holds() const {
    return type_ != nullptr && type_ == AnyTypeOf<T>();
  }
  // The held value when it is exactly a T, else null.
  template <typename T>
  const T* as() const {
    return holds<T>() ? &static_cast<const AnyValueNode<T>*>(this)->value : nullptr;
  }

 protected:
  explicit AnyNode(const AnyTypeInfo* type) : type_(type) {}
  AnyNode(const AnyNode&) = default;

 private:
  const AnyTypeInfo* type_ = nullptr;
};

template <typename T>
class AnyValueNode final : public AnyNode {
 public:
  explicit AnyValueNode(T v) : AnyNode(AnyTypeOf<T>()), value(std::move(v)) {}
  // A copy of the value (handles in it are shared).
  Object* cloneNode(int64_t) const override { return new AnyValueNode(*this); }
  T value;
};

// Handle to an AnyNode. Unlike other handles, Any() makes a new node with an empty value.
class NORVIK_API Any : public ObjectRef {
 public:
  using ContainerType = AnyNode;
  Any() : ObjectRef(new AnyNode()) {}
  explicit Any(Object* node) : ObjectRef(node) {}
  AnyNode* get() const { return static_cast<AnyNode*>(data_); }
  AnyNode* getAnyNode() const { return get(); }
  bool has_value() const { return data_ != nullptr && get()->has_value(); }
  std::string_view type_name() const { return data_ ? get()->type_name() : std::string_view(); }

  // A new Any holding a copy of value, of exactly its type.
  template <typename T>
  static Any From(T value) {
    return Any(new AnyValueNode<std::decay_t<T>>(std::move(value)));
  }
  template <typename T>
  const T* as() const {
    return data_ ? get()->template as<T>() : nullptr;
  }
  template <typename T>
  bool holds() const {
    return data_ != nullptr && get()->template holds<T>();
  }
};

// The held T, or throws the cast-mismatch failure naming `target` as the wanted type.
NORVIK_API void ThrowAnyCastMismatch(const Any& any, std::string_view target);

template <typename T>
const T& anyCastValue(const Any& any) {
  const T* v = any.as<T>();
  if (!v) ThrowAnyCastMismatch(any, AttrTypeName<T>::value());
  return *v;
}

template <typename T>
const T& anyCastRef(const Any& any) {
  const T* v = any.as<T>();
  if (!v) ThrowAnyCastMismatch(any, AttrTypeName<T>::ref());
  return *v;
}

}  // namespace norvik::gorn
