#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "norvik/gorn/object.h"

namespace norvik::gorn {

// What a visitor learns of a handle field: the handle class's name and the type index
// of the node class it may hold.
struct HandleInfo {
  std::string_view type_name;
  uint32_t node_type;
};

// Visits the fields of a node by name; one operation per field kind. A visitor may read
// or overwrite the field. Narrower integers and enumerations travel as int64, float as
// double; a handle written by a visitor must hold a node of info.node_type.
class NORVIK_API AttrVisitor {
 public:
  virtual ~AttrVisitor();
  virtual void visit(const char* name, int64_t* value) = 0;
  virtual void visit(const char* name, double* value) = 0;
  virtual void visit(const char* name, bool* value) = 0;
  virtual void visit(const char* name, std::string* value) = 0;
  virtual void visit(const char* name, ObjectRef* value, const HandleInfo& info) = 0;
  // A read-only visitor overwrites no field: a node skips what it redoes after a visit
  // that may have edited its fields.
  bool readOnly() const { return read_only_; }

 protected:
  explicit AttrVisitor(bool read_only = false) : read_only_(read_only) {}

 private:
  bool read_only_;
};

// Compares a field of this node with the same field of a peer; one operation per kind.
// The default compares values, and handles structurally.
class NORVIK_API ReduceVisitor {
 public:
  virtual ~ReduceVisitor();
  virtual bool reduce(const int64_t& lhs, const int64_t& rhs) const;
  virtual bool reduce(const double& lhs, const double& rhs) const;
  virtual bool reduce(const bool& lhs, const bool& rhs) const;
  virtual bool reduce(const std::string& lhs, const std::string& rhs) const;
  virtual bool reduce(const ObjectRef& lhs, const ObjectRef& rhs) const;
};

// Structural equality of two handles: both undefined, or nodes of the same class whose
// fields compare equal at every level (override hooks included).
NORVIK_API bool StructuralEqual(const ObjectRef& lhs, const ObjectRef& rhs);
NORVIK_API bool StructuralEqual(const ObjectRef& lhs, const ObjectRef& rhs, const ReduceVisitor& visitor);

namespace detail {

template <typename T>
constexpr bool kIsHandle = std::is_base_of_v<ObjectRef, T>;

// Hands a handle field to an AttrVisitor under the type-name text given; a node of
// another class written by the visitor is refused.
template <typename T>
void visitHandle(AttrVisitor& v, const char* name, T& field, std::string_view type_name) {
  v.visit(name, static_cast<ObjectRef*>(&field), HandleInfo{type_name, T::ContainerType::RuntimeTypeIndex()});
  if (field.defined() && !field.template isInstance<T>()) {
    field.release();
    throw Error(std::string(name) + ": node of type " + std::string(NorvikGetSignature<T>()) + " expected");
  }
}

// Hands one field to an AttrVisitor through the kind that fits its type.
template <typename T>
void visitField(AttrVisitor& v, const char* name, T& field) {
  if constexpr (std::is_same_v<T, bool>) {
    v.visit(name, &field);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    v.visit(name, &field);
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    int64_t tmp = static_cast<int64_t>(field);
    v.visit(name, &tmp);
    field = static_cast<T>(tmp);
  } else if constexpr (std::is_same_v<T, double>) {
    v.visit(name, &field);
  } else if constexpr (std::is_floating_point_v<T>) {
    double tmp = field;
    v.visit(name, &tmp);
    field = static_cast<T>(tmp);
  } else if constexpr (std::is_same_v<T, std::string>) {
    v.visit(name, &field);
  } else if constexpr (kIsHandle<T>) {
    visitHandle(v, name, field, NorvikGetSignature<T>());
  } else {
    field.visitFields([&v](const char* sub, auto& f) { visitField(v, sub, f); });
  }
}

template <typename T>
bool reduceField(const ReduceVisitor& v, const T& a, const T& b) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t> ||
                std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
    return v.reduce(a, b);
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return v.reduce(static_cast<int64_t>(a), static_cast<int64_t>(b));
  } else if constexpr (std::is_floating_point_v<T>) {
    return v.reduce(static_cast<double>(a), static_cast<double>(b));
  } else if constexpr (kIsHandle<T>) {
    return v.reduce(static_cast<const ObjectRef&>(a), static_cast<const ObjectRef&>(b));
  } else {
    // A value record: compare its fields pairwise.
    std::vector<const void*> peer;
    const_cast<T&>(b).visitFields([&](const char*, auto& f) { peer.push_back(&f); });
    size_t i = 0;
    bool ok = true;
    const_cast<T&>(a).visitFields([&](const char*, auto& f) {
      using F = std::decay_t<decltype(f)>;
      if (ok) ok = reduceField(v, f, *static_cast<const F*>(peer[i]));
      ++i;
    });
    return ok;
  }
}

// Replaces every handle field by a clone of the given depth.
class NORVIK_API CloneVisitor : public AttrVisitor {
 public:
  explicit CloneVisitor(int64_t depth) : depth_(depth) {}
  void visit(const char*, int64_t*) override {}
  void visit(const char*, double*) override {}
  void visit(const char*, bool*) override {}
  void visit(const char*, std::string*) override {}
  void visit(const char*, ObjectRef* value, const HandleInfo&) override;

 private:
  int64_t depth_;
};

struct FieldProbe {
  template <typename T>
  void operator()(const char*, T&) {}
};

}  // namespace detail

// The per-class layer of every node class: type key (the class's qualified name), type
// index with the parent's, clone, attribute visit and the structural comparison of the
// class's own fields with the override hook. Derived declares its own fields, and only
// those, in `template <class F> void visitFields(F&& f) { f("name", name_); ... }`.
template <typename Derived, typename Parent>
class NodeBase : public Parent {
 public:
  using Parent::Parent;

  static std::string_view TypeKeyStatic() { return NorvikGetSignature<Derived>(); }
  static uint32_t RuntimeTypeIndex() {
    static const uint32_t index =
        TypeRegistry::Register(Derived::TypeKeyStatic(), Parent::RuntimeTypeIndex());
    return index;
  }
  std::string_view typeKey() const override { return Derived::TypeKeyStatic(); }
  uint32_t typeIndex() const override { return Derived::RuntimeTypeIndex(); }

  Object* cloneNode(int64_t depth) const override {
    auto* copy = new Derived(static_cast<const Derived&>(*this));
    if (depth > 1) {
      try {
        detail::CloneVisitor cloner(depth - 1);
        copy->accept(cloner);
      } catch (...) {
        delete copy;
        throw;
      }
    }
    return copy;
  }

  void accept(AttrVisitor& visitor) override {
    ownFields([&visitor](const char* name, auto& field) { detail::visitField(visitor, name, field); });
    Parent::accept(visitor);
  }

  bool reduceAccept(const Node* other, const ReduceVisitor& visitor) const override {
    bool verdict = true;
    if (ExecOverriveFunc(this, const_cast<Node*>(other), visitor, Derived::TypeKeyStatic(), verdict))
      return verdict;
    return reduceOwn(other, visitor);
  }

  bool reduceAcceptBase(const Node* other, const ReduceVisitor& visitor) const override {
    return Parent::reduceChain(other, visitor);
  }

  // Every level from the top down to this class: each level is offered to the hook;
  // once a level failed, the own comparisons of later levels are skipped.
  bool reduceChain(const Node* other, const ReduceVisitor& visitor) const {
    bool ok = Parent::reduceChain(other, visitor);
    bool verdict = true;
    if (ExecOverriveFunc(this, const_cast<Node*>(other), visitor, Derived::TypeKeyStatic(), verdict))
      return ok && verdict;
    return ok && reduceOwn(other, visitor);
  }

 protected:
  template <typename F>
  void ownFields(F&& f) {
    using Declared = decltype(&Derived::template visitFields<detail::FieldProbe>);
    static_assert(std::is_same_v<Declared, void (Derived::*)(detail::FieldProbe&&)>,
                  "every node class declares visitFields for its own fields");
    static_cast<Derived*>(this)->visitFields(std::forward<F>(f));
  }

  bool reduceOwn(const Node* other, const ReduceVisitor& visitor) const {
    auto* self = const_cast<NodeBase*>(this);
    auto* peer = const_cast<Derived*>(static_cast<const Derived*>(other));
    std::vector<const void*> addrs;
    static_cast<NodeBase*>(peer)->ownFields([&](const char*, auto& f) { addrs.push_back(&f); });
    size_t i = 0;
    bool ok = true;
    self->ownFields([&](const char*, auto& f) {
      using F = std::decay_t<decltype(f)>;
      if (ok) ok = detail::reduceField(visitor, static_cast<const F&>(f), *static_cast<const F*>(addrs[i]));
      ++i;
    });
    return ok;
  }
};

}  // namespace norvik::gorn
