#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "norvik/gorn/type_name.h"
#include "norvik/utils/check.h"
#include "norvik/utils/error.h"

namespace norvik::gorn {

class Object;
class Node;
class ObjectRef;
class AttrVisitor;
class ReduceVisitor;

// ---------------------------------------------------------------------------------------
// Type registry: every node class gets an index with its parent's index, so that
// isInstance works across shared objects without RTTI.
class NORVIK_API TypeRegistry {
 public:
  static constexpr uint32_t kNone = 0xffffffffu;
  static constexpr uint32_t kMaxTypes = 8192;
  // Idempotent by name: the same name always answers the same index.
  static uint32_t Register(std::string_view name, uint32_t parent);
  static uint32_t Parent(uint32_t index);
  static std::string_view Name(uint32_t index);
  static bool IsDerived(uint32_t index, uint32_t base);
};

// Count of nodes alive in the process (every Object constructed and not yet destroyed).
NORVIK_API int64_t LiveObjectCount();

// ---------------------------------------------------------------------------------------
// Root of every node: a virtual table and a 32-bit atomic reference count.
class NORVIK_API Object {
 public:
  Object();
  Object(const Object&);
  Object& operator=(const Object&) = delete;
  virtual std::string_view typeKey() const { return "Object"; }
  virtual ~Object();

  // Identity of the node's class in the TypeRegistry.
  virtual uint32_t typeIndex() const { return RuntimeTypeIndex(); }
  // A new node (count 0) copying this one; handle fields are cloned to depth - 1
  // when depth > 1, otherwise shared.
  virtual Object* cloneNode(int64_t depth) const;
  // Hands every field to the visitor by name; fields may be read or overwritten.
  virtual void accept(AttrVisitor& visitor);
  // Text form of the node.
  virtual std::string toString() const;

  static std::string_view TypeKeyStatic() { return "Object"; }
  static uint32_t RuntimeTypeIndex();
  static constexpr bool kHasInit = false;

  // Nodes come from the node pool (size classes with free lists per thread; see
  // object.cpp). Deletion passes the most derived class's size (the destructor is virtual),
  // which names the size class again. Over-aligned classes use the global allocator.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;
  static void* operator new(std::size_t size, std::align_val_t align) { return ::operator new(size, align); }
  static void operator delete(void* p, std::size_t size, std::align_val_t align) noexcept {
    ::operator delete(p, size, align);
  }

  int32_t refCount() const { return ref_count_.load(std::memory_order_relaxed); }
  void incRef() { ref_count_.fetch_add(1, std::memory_order_relaxed); }
  // Takes the first count of a node nobody counts yet (just made, so no other thread can
  // reach it) with a plain store, any later one with the atomic add.
  void takeRef() {
    if (ref_count_.load(std::memory_order_relaxed) == 0)
      ref_count_.store(1, std::memory_order_relaxed);
    else
      incRef();
  }
  // Takes one count unless the node is already being destroyed (count 0): lets a
  // library that lists nodes without owning them hand out new handles safely. Such a
  // library marks each node it lists first (markListed).
  bool tryIncRef() {
    int32_t count = ref_count_.load(std::memory_order_relaxed);
    while (count > 0)
      if (ref_count_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) return true;
    return false;
  }
  void markListed() { listed_ = true; }
  // Lowers the count; deletes the node on the release that brings it to zero. The holder
  // of the only count deletes without the atomic subtraction: no other thread holds a
  // count to add to, and none can take one through tryIncRef unless the node is listed.
  void decRef() {
    if (!listed_ && ref_count_.load(std::memory_order_acquire) == 1) {
      delete this;
      return;
    }
    if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  template <typename N>
  friend Object* PermanentNode();
  std::atomic<int32_t> ref_count_{0};
  bool listed_ = false;
};

// Base of every IR node: adds attribute visiting and structural comparison.
class NORVIK_API Node : public Object {
 public:
  using Object::Object;
  std::string_view typeKey() const override { return TypeKeyStatic(); }
  uint32_t typeIndex() const override { return RuntimeTypeIndex(); }
  // Structural comparison of this class's own fields with a peer of the same class.
  virtual bool reduceAccept(const Node* other, const ReduceVisitor& visitor) const;
  // Structural comparison of the inherited parts, level by level from the top down.
  virtual bool reduceAcceptBase(const Node* other, const ReduceVisitor& visitor) const;

  static std::string_view TypeKeyStatic() { return "norvik::gorn::Node"; }
  static uint32_t RuntimeTypeIndex();
  // The chain of levels below Node: none.
  bool reduceChain(const Node*, const ReduceVisitor&) const { return true; }
  template <typename F>
  void visitFields(F&&) {}
};

// ---------------------------------------------------------------------------------------
// Override hook for structural comparison: a function registered for a type key answers
// the comparison of that level in place of the library's own field comparison.
using OverriveFunc = std::function<bool(const Node* self, Node* other, const ReduceVisitor& visitor)>;
NORVIK_API void RegisterOverriveFunc(std::string_view type_key, OverriveFunc func);
NORVIK_API void RemoveOverriveFunc(std::string_view type_key);
// Returns true when a hook for type_key ran; result then holds its answer.
NORVIK_API bool ExecOverriveFunc(const Node* self, Node* other, const ReduceVisitor& visitor,
                                 std::string_view type_key, bool& result);

// ---------------------------------------------------------------------------------------
// The reference-counted handle: a node pointer and the `uncounted` flag byte.
class NORVIK_API ObjectRef {
 public:
  using ContainerType = Object;

  ObjectRef() = default;
  // Wraps a node and takes one count of it.
  explicit ObjectRef(Object* node) : data_(node) {
    if (data_) data_->takeRef();
  }
  ObjectRef(const ObjectRef& other) : data_(other.data_), uncounted_(other.uncounted_) {
    if (data_ && !uncounted_) data_->incRef();
  }
  ObjectRef(ObjectRef&& other) noexcept : data_(other.data_), uncounted_(other.uncounted_) {
    other.data_ = nullptr;
  }
  ObjectRef& operator=(const ObjectRef& other) {
    ObjectRef tmp(other);
    swap(tmp);
    return *this;
  }
  ObjectRef& operator=(ObjectRef&& other) noexcept {
    ObjectRef tmp(std::move(other));
    swap(tmp);
    return *this;
  }
  ~ObjectRef() { release(); }

  // A handle made on the heap (the value a Python object holds) takes a block of the node
  // pool, so that the handles of nodes made together lie together too.
  static void* operator new(std::size_t size) { return Object::operator new(size); }
  static void operator delete(void* p, std::size_t size) noexcept { Object::operator delete(p, size); }

  void swap(ObjectRef& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(uncounted_, other.uncounted_);
  }
  // Drops the count this handle owns; the handle becomes undefined.
  void release() {
    if (data_ && !uncounted_) data_->decRef();
    data_ = nullptr;
  }

  // The node, or null for an undefined handle.
  Object* get() const { return data_; }
  // The node; an undefined handle raises norvik::Error.
  Object* operator->() const { return checkedNode<Object>("ObjectRef::operator->"); }

  bool defined() const { return data_ != nullptr; }
  bool same_as(const ObjectRef& other) const { return data_ == other.data_; }
  bool unique() const { return data_ != nullptr && data_->refCount() == 1; }
  int32_t use_count() const { return data_ ? data_->refCount() : 0; }
  bool operator==(const ObjectRef& other) const { return data_ == other.data_; }
  bool operator!=(const ObjectRef& other) const { return data_ != other.data_; }
  bool operator<(const ObjectRef& other) const { return std::less<Object*>()(data_, other.data_); }

  // A handle to a clone of the node; depth 1 is a shallow clone.
  ObjectRef clone(int64_t depth = 1) const;
  std::string toString() const;
  std::string_view typeKey() const;

  // True when the node's class is T's node class or derives from it.
  template <typename T>
  bool isInstance() const {
    return data_ != nullptr &&
           TypeRegistry::IsDerived(data_->typeIndex(), T::ContainerType::RuntimeTypeIndex());
  }

  // The node as N; raises norvik::Error "<where>: undefined handle" when undefined.
  template <typename N>
  N* checkedNode(const char* where) const {
    if (data_ == nullptr) ThrowUndefined(where);
    return static_cast<N*>(data_);
  }

  [[noreturn]] static void ThrowUndefined(const char* where);

  // A handle of class R to a node that is never deleted (PermanentNode): it and its copies
  // count nothing.
  template <typename R>
  static R Uncounted(Object* node) {
    R out(static_cast<Object*>(nullptr));
    static_cast<ObjectRef&>(out).data_ = node;
    static_cast<ObjectRef&>(out).uncounted_ = true;
    return out;
  }

 protected:
  Object* data_ = nullptr;
  bool uncounted_ = false;
};

// Moves `ref` into a handle of class T when its node is an instance of T's node class;
// otherwise (or when undefined) gives an undefined T. `ref` is released in both cases.
template <typename T>
T downcastRef(ObjectRef ref) {
  T out;
  if (ref.isInstance<T>()) static_cast<ObjectRef&>(out) = std::move(ref);
  return out;
}

// Body of a typed handle class over the node class NodeName.
#define NORVIK_OBJECT_REF(TypeName, ParentType, NodeName)                                    \
 public:                                                                                     \
  using ContainerType = NodeName;                                                            \
  TypeName() = default;                                                                      \
  explicit TypeName(::norvik::gorn::Object* node) : ParentType(node) {}                      \
  NodeName* get() const { return static_cast<NodeName*>(data_); }                            \
  NodeName* operator->() const { return checkedNode<NodeName>(#TypeName "::operator->"); }   \
  NodeName* node(const char* where) const { return checkedNode<NodeName>(where); }

// A node of class N that lives as long as the process: the field-less defaults that many
// nodes share, reached through uncounted handles (ObjectRef::Uncounted). It keeps a large
// count of its own, so that it is never unique (a copy-on-write holder copies it before a
// write) and a counted handle to it never releases it. Call it only from a library source,
// from a function the library also calls while it loads, so that the node is one per
// process and exists before anyone counts the live nodes.
template <typename N>
Object* PermanentNode() {
  static Object* const node = [] {
    auto* n = new N();
    n->ref_count_.store(1 << 30, std::memory_order_relaxed);
    return n;
  }();
  return node;
}

// Makes a new node of class N with the given constructor arguments, in a handle of class R.
template <typename R, typename N, typename... Args>
R makeRef(Args&&... args) {
  return R(new N(std::forward<Args>(args)...));
}

// ---------------------------------------------------------------------------------------
// Factory table: type key -> a function that builds a default (Init) node of that class.
class NORVIK_API ReflectionTable {
 public:
  using Creator = ObjectRef (*)();
  static ReflectionTable& Global();
  void registerCreator(std::string_view type_key, Creator creator);
  bool has(std::string_view type_key) const;
  // The creator registered under type_key, or null.
  Creator creatorOf(std::string_view type_key) const;
  // A new default node of the class registered under type_key; unknown keys raise.
  ObjectRef createInitObject(std::string_view type_key) const;

 private:
  ReflectionTable() = default;
};

// Registers a node class (with a default constructor giving its Init fields) so that it
// can be created by type key. Use once, in the library source that defines the class.
#define NORVIK_REGISTER_NODE(NodeClass)                                                      \
  static const bool norvik_registered_##NodeClass = [] {                                     \
    ::norvik::gorn::ReflectionTable::Global().registerCreator(                               \
        NodeClass::TypeKeyStatic(),                                                          \
        []() { return ::norvik::gorn::ObjectRef(new NodeClass()); });                        \
    return NodeClass::RuntimeTypeIndex() != 0;                                               \
  }()

}  // namespace norvik::gorn
