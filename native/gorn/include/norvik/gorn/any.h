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
// AnyNode: one dynamic value, empty or of exactly one native type. Types are identified
// by their qualified name, which is the same text in every shared object.
class NORVIK_API AnyNode : public Object {
 public:
  AnyNode() = default;
  AnyNode(const AnyNode& other) : Object(other), holder_(other.holder_ ? other.holder_->copy() : nullptr) {}
  std::string_view typeKey() const override { return TypeKeyStatic(); }
  uint32_t typeIndex() const override { return RuntimeTypeIndex(); }
  static std::string_view TypeKeyStatic() { return "norvik::gorn::AnyNode"; }
  static uint32_t RuntimeTypeIndex();
  Object* cloneNode(int64_t depth) const override { return new AnyNode(*this); }
  std::string toString() const override;

  bool has_value() const { return holder_ != nullptr; }
  // The held type's name ("" when empty).
  std::string_view type_name() const { return holder_ ? holder_->name() : std::string_view(); }

  template <typename T>
  bool holds() const {
    return holder_ != nullptr && holder_->id() == NorvikGetSignature<T>();
  }
  // The held value when it is exactly a T, else null.
  template <typename T>
  const T* as() const {
    return holds<T>() ? &static_cast<const Holder<T>*>(holder_.get())->value : nullptr;
  }
  template <typename T>
  void set(T value) {
    holder_ = std::make_unique<Holder<std::decay_t<T>>>(std::move(value));
  }
  void reset() { holder_.reset(); }

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
    virtual std::string_view id() const = 0;
    virtual std::string_view name() const = 0;
    virtual std::unique_ptr<HolderBase> copy() const = 0;
  };
  template <typename T>
  struct Holder : HolderBase {
    explicit Holder(T v) : value(std::move(v)) {}
    std::string_view id() const override { return NorvikGetSignature<T>(); }
    std::string_view name() const override { return AttrTypeName<T>::value(); }
    std::unique_ptr<HolderBase> copy() const override { return std::make_unique<Holder<T>>(value); }
    T value;
  };
  std::unique_ptr<HolderBase> holder_;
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
    Any out;
    out.get()->set(std::move(value));
    return out;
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
