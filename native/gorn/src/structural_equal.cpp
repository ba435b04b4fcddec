// The attribute visitors' defaults and structural comparison of nodes.

#include <string>
#include <vector>

#include "norvik/gorn/containers.h"
#include "norvik/gorn/object.h"
#include "norvik/gorn/visitor.h"

namespace norvik::gorn {

AttrVisitor::~AttrVisitor() = default;
ReduceVisitor::~ReduceVisitor() = default;

bool ReduceVisitor::reduce(const int64_t& a, const int64_t& b) const { return a == b; }
// A NaN differs from itself, so a != a holds only for NaN; two NaNs therefore count as equal here,
// although NaN == NaN is false.
bool ReduceVisitor::reduce(const double& a, const double& b) const { return a == b || (a != a && b != b); }
bool ReduceVisitor::reduce(const bool& a, const bool& b) const { return a == b; }
bool ReduceVisitor::reduce(const std::string& a, const std::string& b) const { return a == b; }
// Handles recurse through StructuralEqual with this same visitor, so a derived visitor's rules
// hold at every depth of the graph.
bool ReduceVisitor::reduce(const ObjectRef& a, const ObjectRef& b) const { return StructuralEqual(a, b, *this); }

namespace {

// Pairwise comparison of the fields visited by accept(): used for nodes that are not
// IR nodes (arrays, maps, strings).
class CollectVisitor : public AttrVisitor {
 public:
  CollectVisitor() : AttrVisitor(true) {}
  // kind is 0 for int64, 1 double, 2 bool, 3 string and 4 handle; only the member matching kind is
  // set.
  struct Field {
    int kind = 0;
    int64_t i = 0;
    double d = 0;
    bool b = false;
    std::string s;
    ObjectRef ref;
  };
  void visit(const char*, int64_t* v) override { add(0).i = *v; }
  void visit(const char*, double* v) override { add(1).d = *v; }
  void visit(const char*, bool* v) override { add(2).b = *v; }
  void visit(const char*, std::string* v) override { add(3).s = *v; }
  void visit(const char*, ObjectRef* v, const HandleInfo&) override { add(4).ref = *v; }
  Field& add(int kind) {
    fields.emplace_back();
    fields.back().kind = kind;
    return fields.back();
  }
  std::vector<Field> fields;
};

// Compares by position in visiting order: an array of two elements against one of three is unequal
// on count alone, before any element is compared.
bool equalByFields(Object* a, Object* b, const ReduceVisitor& visitor) {
  CollectVisitor ca, cb;
  a->accept(ca);
  b->accept(cb);
  if (ca.fields.size() != cb.fields.size()) return false;
  for (size_t k = 0; k < ca.fields.size(); ++k) {
    const auto& x = ca.fields[k];
    const auto& y = cb.fields[k];
    if (x.kind != y.kind) return false;
    bool ok = true;
    switch (x.kind) {
      case 0: ok = visitor.reduce(x.i, y.i); break;
      case 1: ok = visitor.reduce(x.d, y.d); break;
      case 2: ok = visitor.reduce(x.b, y.b); break;
      case 3: ok = visitor.reduce(x.s, y.s); break;
      // Kind 4, a handle, which recurses into StructuralEqual.
      default: ok = visitor.reduce(x.ref, y.ref); break;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool StructuralEqual(const ObjectRef& lhs, const ObjectRef& rhs) { return StructuralEqual(lhs, rhs, ReduceVisitor()); }

bool StructuralEqual(const ObjectRef& lhs, const ObjectRef& rhs, const ReduceVisitor& visitor) {
  Object* a = lhs.get();
  Object* b = rhs.get();
  // The same object, or two null handles, is equal without looking at fields; a null against a
  // node is not.
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  // Type indices must match exactly, so an object of a derived class never equals one of its base.
  if (a->typeIndex() != b->typeIndex()) return false;
  if (TypeRegistry::IsDerived(a->typeIndex(), Node::RuntimeTypeIndex())) {
    auto* na = static_cast<const Node*>(a);
    auto* nb = static_cast<const Node*>(b);
    // Both levels are always asked, as the library combines them.
    bool own = na->reduceAccept(nb, visitor);
    bool base = na->reduceAcceptBase(nb, visitor);
    return own && base;
  }
  return equalByFields(a, b, visitor);
}

void detail::CloneVisitor::visit(const char*, ObjectRef* value, const HandleInfo&) {
  // Undefined handles are left as they are; a defined one is replaced by its clone at depth_.
  if (value->defined()) *value = value->clone(depth_);
}

}  // namespace norvik::gorn
