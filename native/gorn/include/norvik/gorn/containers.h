#pragma once

#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "norvik/gorn/small_vector.h"
#include "norvik/gorn/visitor.h"

namespace norvik::gorn {

// ---------------------------------------------------------------------------------------
// Array<T>: a handle to a node holding a sequence of T (scalars or handles). Up to two
// elements live inside the node, more in one heap block. Arrays are copy-on-write: a
// mutation through a handle whose node is shared copies the node first, so a shallow
// clone never sees edits made through the original.
class NORVIK_API ArrayNodeBase : public Object {
 public:
  std::string_view typeKey() const override { return "ArrayNode"; }
  uint32_t typeIndex() const override { return RuntimeTypeIndex(); }
  static std::string_view TypeKeyStatic() { return "ArrayNode"; }
  static uint32_t RuntimeTypeIndex();
  virtual int64_t size() const = 0;
  virtual void resize(int64_t n) = 0;
  // The key saved files name the array class by: "Array<" + the element's name + ">",
  // written by hand for built-in element types ("Array<int64>"), the node type key for
  // handles ("Array<norvik::gorn::ValueNode>"), the record's name for value records.
  virtual std::string_view saveKey() const = 0;
};

namespace detail {

template <typename T>
constexpr std::string_view ElementSaveName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, int8_t>) return "int8";
  else if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
  else if constexpr (std::is_same_v<T, int16_t>) return "int16";
  else if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<T, int32_t>) return "int32";
  else if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<T, int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_enum_v<T>) return NorvikGetSignature<T>();
  else {
    static_assert(std::is_class_v<T>, "name this element type for saved files");
    // A plain class: its qualified name is the same text for every compiler.
    static_assert(NorvikGetSignature<T>().find('<') == std::string_view::npos,
                  "name this template element type for saved files");
    return NorvikGetSignature<T>();
  }
}

template <typename T>
std::string_view ArraySaveKey() {
  static const std::string key = [] {
    if constexpr (kIsHandle<T>) {
      if constexpr (std::is_base_of_v<ArrayNodeBase, typename T::ContainerType>)
        return "Array<" + std::string(ArraySaveKey<typename T::value_type>()) + ">";
      else
        return "Array<" + std::string(TypeRegistry::Name(T::ContainerType::RuntimeTypeIndex())) + ">";
    } else {
      return "Array<" + std::string(ElementSaveName<T>()) + ">";
    }
  }();
  return key;
}

}  // namespace detail

// The element storage of an array node: two elements inline (an operation's inputs and
// outputs mostly fit), more spilled to the heap.
template <typename T>
using ArrayStorage = SmallVector<T, 2>;

template <typename T>
class ArrayNode : public ArrayNodeBase {
 public:
  ArrayNode() = default;
  explicit ArrayNode(ArrayStorage<T> v) : data(std::move(v)) {}
  ArrayNode(const ArrayNode& other) : ArrayNodeBase(other), data(other.data) {}

  // Registered under its save key, so that a reader can make one by key (a field whose
  // initial value holds no array, such as an absent Optional, is filled that way).
  static uint32_t RuntimeTypeIndex() {
    static const uint32_t index = [] {
      uint32_t i = TypeRegistry::Register(NorvikGetSignature<ArrayNode<T>>(), ArrayNodeBase::RuntimeTypeIndex());
      ReflectionTable::Global().registerCreator(detail::ArraySaveKey<T>(),
                                                [] { return ObjectRef(new ArrayNode<T>()); });
      return i;
    }();
    return index;
  }
  uint32_t typeIndex() const override { return RuntimeTypeIndex(); }
  int64_t size() const override { return static_cast<int64_t>(data.size()); }
  void resize(int64_t n) override { data.resize(static_cast<size_t>(n)); }
  std::string_view saveKey() const override { return detail::ArraySaveKey<T>(); }

  Object* cloneNode(int64_t depth) const override {
    auto* copy = new ArrayNode(*this);
    if constexpr (detail::kIsHandle<T>) {
      if (depth > 1) {
        try {
          for (auto& e : copy->data)
            if (e.defined()) e = downcastRef<T>(e.clone(depth - 1));
        } catch (...) {
          delete copy;
          throw;
        }
      }
    }
    return copy;
  }

  void accept(AttrVisitor& visitor) override {
    for (size_t i = 0; i < data.size(); ++i) {
      if constexpr (std::is_same_v<T, bool>) {
        bool b = data[i];
        detail::visitField(visitor, "", b);
        data[i] = b;
      } else {
        detail::visitField(visitor, "", data[i]);
      }
    }
  }

  std::string toString() const override;

  ArrayStorage<T> data;
};

template <typename T>
class Array : public ObjectRef {
 public:
  using ContainerType = ArrayNode<T>;
  using value_type = T;

  // A new, empty array (the node exists, with room for its inline elements).
  Array() : ObjectRef(new ArrayNode<T>()) {}
  explicit Array(Object* node) : ObjectRef(node) {}
  // A new node holding the values: room for exactly their count, or the inline room when
  // they fit there.
  Array(const std::vector<T>& values) : Array(values.begin(), values.end()) {}
  // (A template, so that asking whether some other type converts does not need T complete.)
  template <typename S, typename = std::enable_if_t<std::is_same_v<S, ArrayStorage<T>>>>
  Array(const S& values) : Array(values.begin(), values.end()) {}
  Array(std::initializer_list<T> values) : Array(values.begin(), values.end()) {}
  template <typename It, typename = std::enable_if_t<!std::is_integral_v<It>>>
  Array(It first, It last) {
    assign(first, last);
  }
  // n copies of value; a negative n is refused.
  Array(int64_t n, const T& value) {
    CheckSize(n);
    Array out = withCapacity(static_cast<size_t>(n));
    out.get()->data.assign(static_cast<size_t>(n), value);
    swap(out);
  }
  // A new empty array with room for n elements (at least the inline room).
  static Array withCapacity(size_t n) {
    Array out(static_cast<Object*>(new ArrayNode<T>()));
    out.get()->data.reserve(n);
    return out;
  }

  // Replaces the elements by [first, last). The node is reused only when this handle is
  // its only owner and it has room; otherwise a new node of exactly that capacity takes
  // its place, so a node shared with other handles is never changed.
  template <typename It>
  void assign(It first, It last) {
    const int64_t n = static_cast<int64_t>(std::distance(first, last));
    CheckSize(n);
    if (data_ != nullptr && unique() && get()->data.capacity() >= static_cast<size_t>(n)) {
      // The storage copies a range over its own elements aside first.
      get()->data.assign(first, last);
    } else {
      // A new node, filled before it replaces the old one (which a range may be over).
      Array fresh = withCapacity(static_cast<size_t>(n));
      fresh.get()->data.assign(first, last);
      swap(fresh);
    }
  }

  // Room of the node (0 for an undefined array).
  size_t capacity() const { return data_ ? get()->data.capacity() : 0; }

  ArrayNode<T>* get() const { return static_cast<ArrayNode<T>*>(data_); }
  // An undefined array reads as empty.
  int64_t size() const { return data_ ? get()->size() : 0; }
  bool empty() const { return size() == 0; }
  const ArrayStorage<T>& vec() const {
    static const ArrayStorage<T> kEmpty;
    return data_ ? get()->data : kEmpty;
  }
  auto begin() const { return vec().begin(); }
  auto end() const { return vec().end(); }

  // Element access; a negative index counts from the end.
  T operator[](int64_t index) const {
    NORVIK_CHECK_INDEX(-(int64_t)size() <= index && index < (int64_t)size(), "Index {} out of bounds {}", index,
                       static_cast<uint64_t>(size()));
    if (index < 0) index += size();
    return get()->data[static_cast<size_t>(index)];
  }
  void set(int64_t i, T value) {
    NORVIK_CHECK(0 <= i && i < size(), "Index {} out of bounds {}", i, size());
    mutableNode()->data[static_cast<size_t>(i)] = std::move(value);
  }
  void push_back(T value) { mutableNode()->data.push_back(std::move(value)); }
  void insert(int64_t i, T value) {
    NORVIK_CHECK(0 <= i && i <= size(), "Index {} out of bounds {}", i, size());
    auto& d = mutableNode()->data;
    d.insert(d.begin() + i, std::move(value));
  }
  void erase(int64_t i) {
    NORVIK_CHECK(0 <= i && i < size(), "Index {} out of bounds {}", i, size());
    auto& d = mutableNode()->data;
    d.erase(d.begin() + i);
  }
  void clear() { mutableNode()->data.clear(); }

  // Refuses a negative element count with the negative-size check.
  static void CheckSize(int64_t n) {
    if (n < 0) {
      ::norvik::detail::LogExcept guard(__FILE__, __LINE__, 1);
      guard.stream() << "Check failed: cap >= 0" << "\n";
      ::norvik::detail::logNegativeArraySize();
      guard.raise();
    }
  }

  // The node, made exclusive to this handle first (copy-on-write).
  ArrayNode<T>* mutableNode() {
    if (!data_) {
      *this = Array();
    } else if (!unique()) {
      *this = Array(get()->data.begin(), get()->data.end());
    }
    return get();
  }
};

// The elements of an array (or of another sequence of elements, such as a network's
// operation list) as a native vector (handles copied, counts raised).
template <typename A>
auto arrayToVector(const A& array) {
  return std::vector<std::decay_t<decltype(*array.begin())>>(array.begin(), array.end());
}

namespace detail {
NORVIK_API std::string joinElements(const std::vector<std::string>& parts);

template <typename T>
std::string elementText(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return fmt::format("{}", v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "\"" + v + "\"";
  } else if constexpr (kIsHandle<T>) {
    return v.defined() ? v.toString() : std::string("(nullptr)");
  } else {
    return "?";
  }
}
}  // namespace detail

template <typename T>
std::string ArrayNode<T>::toString() const {
  std::vector<std::string> parts;
  parts.reserve(data.size());
  for (const auto& e : data) parts.push_back(detail::elementText<T>(e));
  return detail::joinElements(parts);
}

// ---------------------------------------------------------------------------------------
// Optional<T>: a value or nothing; reading the value of an empty optional is refused.
// Over a handle type it is one handle slot: an undefined handle makes it empty, so a
// present optional always holds a node.
template <typename T>
class Optional {
 public:
  Optional() = default;
  Optional(std::nullopt_t) {}
  Optional(T value) {
    if constexpr (detail::kIsHandle<T>) {
      if (!value.defined()) return;
    }
    value_ = std::move(value);
  }
  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return has_value(); }
  // The held value; an empty optional fails the check.
  const T& value() const {
    if (!value_.has_value()) {
      ::norvik::detail::LogExcept guard(__FILE__, __LINE__, 1);
      guard.stream() << "Check failed: (data_ != nullptr) is false\n";
      guard.raise();
    }
    return *value_;
  }
  T value_or(T other) const { return value_ ? *value_ : std::move(other); }

 private:
  std::optional<T> value_;
};

// ---------------------------------------------------------------------------------------
// String: a handle to an immutable UTF-8 (or raw byte) string node.
class NORVIK_API StringNode : public Object {
 public:
  explicit StringNode(std::string s = {}) : data(std::move(s)) {}
  StringNode(const StringNode& other) : Object(other), data(other.data) {}
  std::string_view typeKey() const override { return "Object"; }
  uint32_t typeIndex() const override { return RuntimeTypeIndex(); }
  static std::string_view TypeKeyStatic() { return "Object"; }
  static uint32_t RuntimeTypeIndex();
  Object* cloneNode(int64_t depth) const override;
  void accept(AttrVisitor& visitor) override;
  std::string toString() const override { return data; }

  std::string data;
};

class NORVIK_API String : public ObjectRef {
 public:
  using ContainerType = StringNode;
  // A new empty string (the node exists).
  String() : ObjectRef(new StringNode()) {}
  explicit String(Object* node) : ObjectRef(node) {}
  String(std::string s) : ObjectRef(new StringNode(std::move(s))) {}
  String(const char* s) : String(std::string(s)) {}
  StringNode* get() const { return static_cast<StringNode*>(data_); }
  const std::string& str() const { return checkedNode<StringNode>("String::str")->data; }
  bool empty() const { return checkedNode<StringNode>("String::empty")->data.empty(); }
  int64_t size() const { return static_cast<int64_t>(str().size()); }
  operator std::string() const { return str(); }
};

// ---------------------------------------------------------------------------------------
// Map from handle to handle, in insertion order. String keys are compared by content,
// any other key by node identity.
class NORVIK_API MapNode : public Object {
 public:
  MapNode() = default;
  MapNode(const MapNode& other) : Object(other), entries(other.entries) {}
  std::string_view typeKey() const override { return "Object"; }
  uint32_t typeIndex() const override { return RuntimeTypeIndex(); }
  static std::string_view TypeKeyStatic() { return "Object"; }
  static uint32_t RuntimeTypeIndex();
  Object* cloneNode(int64_t depth) const override;
  void accept(AttrVisitor& visitor) override;
  std::string toString() const override;

  static bool KeyEqual(const ObjectRef& a, const ObjectRef& b);
  static uint64_t KeyHash(const ObjectRef& key);
  std::vector<std::pair<ObjectRef, ObjectRef>> entries;
};

class NORVIK_API Map : public ObjectRef {
 public:
  using ContainerType = MapNode;
  // A new, empty map (the node exists).
  Map() : ObjectRef(new MapNode()) {}
  explicit Map(Object* node) : ObjectRef(node) {}
  MapNode* get() const { return static_cast<MapNode*>(data_); }
  int64_t size() const { return data_ ? static_cast<int64_t>(get()->entries.size()) : 0; }
  const std::vector<std::pair<ObjectRef, ObjectRef>>& items() const;
  Optional<ObjectRef> find(const ObjectRef& key) const;
  bool contains(const ObjectRef& key) const { return find(key).has_value(); }
  void set(const ObjectRef& key, const ObjectRef& value);
  bool erase(const ObjectRef& key);
  MapNode* mutableNode();
  // An empty map node that fields share until written: every write goes through
  // mutableNode, which gives the writer a copy of a shared node.
  static Map SharedEmpty();
};

// A Map whose keys are K handles and whose values are V handles: the same node, typed for
// attributes (reflection names it "norvik::gorn::Map<K,V>"). Entries of another class,
// which only a hand-made node or a file can hold, read as undefined handles.
template <typename K, typename V>
class MapOf : public Map {
 public:
  using ContainerType = MapNode;
  using key_type = K;
  using mapped_type = V;
  MapOf() = default;
  explicit MapOf(Object* node) : Map(node) {}

  // The value under key, or nothing.
  Optional<V> get(const K& key) const {
    auto found = find(key);
    if (!found.has_value()) return std::nullopt;
    return downcastRef<V>(found.value());
  }
  void set(const K& key, const V& value) { Map::set(key, value); }
  // The entries in map order.
  std::vector<std::pair<K, V>> typedItems() const {
    std::vector<std::pair<K, V>> out;
    out.reserve(items().size());
    for (const auto& [k, v] : items()) out.emplace_back(downcastRef<K>(k), downcastRef<V>(v));
    return out;
  }
};

}  // namespace norvik::gorn
