// The walks between live nodes and the in-memory form of the saved forms.

#include <deque>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "norvik/gorn/containers.h"
#include "norvik/gorn/visitor.h"
#include "serialize_impl.h"

namespace norvik::gorn::serialize_impl {

std::string shown(std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, 96)) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (text.size() > 96) out += "...";
  return out;
}

namespace {

constexpr int kMaxDepth = 200;

std::string_view registryName(const Object* node) { return TypeRegistry::Name(node->typeIndex()); }

bool isArrayNode(const Object* node) {
  return TypeRegistry::IsDerived(node->typeIndex(), ArrayNodeBase::RuntimeTypeIndex());
}

// ---------------------------------------------------------------------------------------
// Collecting a graph from nodes: breadth first, so deep graphs need no deep recursion.
class Collector {
 public:
  Graph run(const ObjectRef& root) {
    Graph g;
    g.root = indexOf(root.get());
    while (!pending_.empty()) {
      Object* node = pending_.front();
      pending_.pop_front();
      NodeRec rec;
      rec.type = std::string(registryName(node));
      if (isArrayNode(node)) {
        rec.size = static_cast<ArrayNodeBase*>(node)->size();
      } else if (TypeRegistry::IsDerived(node->typeIndex(), MapNode::RuntimeTypeIndex())) {
        rec.size = static_cast<int64_t>(static_cast<MapNode*>(node)->entries.size());
      }
      FieldWriter writer(*this, rec);
      node->accept(writer);
      g.nodes.push_back(std::move(rec));
    }
    return g;
  }

 private:
  class FieldWriter : public AttrVisitor {
   public:
    FieldWriter(Collector& c, NodeRec& rec) : c_(c), rec_(rec) {}
    void visit(const char* name, int64_t* v) override { add(name, kInt).i = *v; }
    void visit(const char* name, double* v) override { add(name, kDouble).d = *v; }
    void visit(const char* name, bool* v) override { add(name, kBool).b = *v; }
    void visit(const char* name, std::string* v) override { add(name, kString).s = *v; }
    void visit(const char* name, ObjectRef* v, const HandleInfo&) override { add(name, kRef).i = c_.indexOf(v->get()); }

   private:
    FieldRec& add(const char* name, Kind kind) {
      rec_.fields.emplace_back();
      rec_.fields.back().name = name ? name : "";
      rec_.fields.back().kind = kind;
      return rec_.fields.back();
    }
    Collector& c_;
    NodeRec& rec_;
  };

  int64_t indexOf(Object* node) {
    if (node == nullptr) return -1;
    auto it = index_.find(node);
    if (it != index_.end()) return it->second;
    int64_t idx = static_cast<int64_t>(index_.size());
    index_.emplace(node, idx);
    pending_.push_back(node);
    return idx;
  }

  std::unordered_map<Object*, int64_t> index_;
  std::deque<Object*> pending_;
};

// ---------------------------------------------------------------------------------------
// Building nodes from a graph. A node is created when a field first refers to it, by its
// type key, checked against the class the field allows, and filled by visiting it.
class Builder {
 public:
  explicit Builder(const Graph& g) : g_(g), made_(g.nodes.size()), state_(g.nodes.size(), 0) {}

  ObjectRef run(uint32_t expected_type) {
    ObjectRef root;
    HandleInfo info{"root", expected_type};
    materialize(g_.root, info, &root, 0);
    if (!root.defined()) throw Error("network file: the root node is missing");
    return root;
  }

  void materialize(int64_t idx, const HandleInfo& info, ObjectRef* field, int depth) {
    if (idx < 0) {
      field->release();
      return;
    }
    if (idx >= static_cast<int64_t>(g_.nodes.size()))
      throw Error(fmt::format("network file: reference to node {} of {}", idx, g_.nodes.size()));
    if (depth > kMaxDepth) throw Error("network file: nodes nested too deeply");
    const NodeRec& rec = g_.nodes[static_cast<size_t>(idx)];
    if (state_[idx] == 2) {
      requireType(made_[idx].get(), info, rec.type);
      *field = made_[idx];
      return;
    }
    if (state_[idx] == 1) throw Error("network file: node " + std::to_string(idx) + " contains itself");

    ObjectRef node = create(rec, info, *field);
    requireType(node.get(), info, rec.type);
    state_[idx] = 1;
    FieldReader reader(*this, rec, depth + 1);
    node->accept(reader);
    reader.finish();
    state_[idx] = 2;
    made_[idx] = node;
    *field = std::move(node);
  }

 private:
  static void requireType(const Object* node, const HandleInfo& info, const std::string& type) {
    if (!TypeRegistry::IsDerived(node->typeIndex(), info.node_type)) {
      throw Error(fmt::format("network file: a node of type {} where {} is expected", shown(type),
                              TypeRegistry::Name(info.node_type)));
    }
  }

  // A fresh node for rec. An array reuses the field's own (default) array node of the same
  // class, made exclusive first; a field without one gets a new array made by key.
  ObjectRef create(const NodeRec& rec, const HandleInfo& info, const ObjectRef& existing) {
    auto checkSize = [&](int64_t per_element) {
      int64_t limit = std::max<int64_t>(static_cast<int64_t>(rec.fields.size()), 1 << 16);
      if (rec.size < 0 || rec.size > limit || (per_element > 0 && rec.size * per_element != static_cast<int64_t>(rec.fields.size())))
        throw Error(fmt::format("network file: node of type {} has a bad element count {}", shown(rec.type), rec.size));
    };
    if (rec.type == TypeRegistry::Name(StringNode::RuntimeTypeIndex())) return ObjectRef(new StringNode());
    if (rec.type == TypeRegistry::Name(MapNode::RuntimeTypeIndex())) {
      checkSize(2);
      ObjectRef map(new MapNode());
      static_cast<MapNode*>(map.get())->entries.resize(static_cast<size_t>(rec.size));
      return map;
    }
    if (existing.defined() && isArrayNode(existing.get()) && registryName(existing.get()) == rec.type) {
      checkSize(0);
      ObjectRef arr = existing.unique() ? existing : ObjectRef(existing->cloneNode(1));
      static_cast<ArrayNodeBase*>(arr.get())->resize(0);
      static_cast<ArrayNodeBase*>(arr.get())->resize(rec.size);
      return arr;
    }
    if (!ReflectionTable::Global().has(rec.type)) {
      throw Error(fmt::format("network file: unknown node type '{}' where {} is expected", shown(rec.type),
                              TypeRegistry::Name(info.node_type)));
    }
    ObjectRef node = ReflectionTable::Global().createInitObject(rec.type);
    if (!node.defined() || registryName(node.get()) != rec.type)
      throw Error("network file: cannot create a node of type " + shown(rec.type));
    if (isArrayNode(node.get())) {
      checkSize(0);
      static_cast<ArrayNodeBase*>(node.get())->resize(rec.size);
    }
    return node;
  }

  class FieldReader : public AttrVisitor {
   public:
    FieldReader(Builder& b, const NodeRec& rec, int depth) : b_(b), rec_(rec), depth_(depth) {}

    void visit(const char* name, int64_t* v) override { *v = next(name, kInt).i; }
    void visit(const char* name, double* v) override {
      const FieldRec& f = next(name, kDouble);
      *v = f.kind == kInt ? static_cast<double>(f.i) : f.d;
    }
    void visit(const char* name, bool* v) override { *v = next(name, kBool).b; }
    void visit(const char* name, std::string* v) override { *v = next(name, kString).s; }
    void visit(const char* name, ObjectRef* v, const HandleInfo& info) override {
      const FieldRec& f = next(name, kRef);
      b_.materialize(f.i, info, v, depth_);
    }
    void finish() {
      if (pos_ != rec_.fields.size())
        throw Error(fmt::format("network file: node of type {} has {} fields, {} expected", shown(rec_.type),
                                rec_.fields.size(), pos_));
    }

   private:
    const FieldRec& next(const char* name, Kind kind) {
      std::string_view want = name ? name : "";
      if (pos_ >= rec_.fields.size())
        throw Error(fmt::format("network file: node of type {} lacks the field '{}'", shown(rec_.type), want));
      const FieldRec& f = rec_.fields[pos_++];
      bool kind_ok = f.kind == kind || (kind == kDouble && f.kind == kInt);
      if (f.name != want || !kind_ok)
        throw Error(fmt::format("network file: node of type {}: field '{}' found where '{}' is expected",
                                shown(rec_.type), shown(f.name), want));
      return f;
    }
    Builder& b_;
    const NodeRec& rec_;
    int depth_;
    size_t pos_ = 0;
  };

  const Graph& g_;
  std::vector<ObjectRef> made_;
  std::vector<uint8_t> state_;
};

}  // namespace

Graph CollectGraph(const ObjectRef& root) { return Collector().run(root); }

ObjectRef BuildGraph(const Graph& graph, uint32_t expected_type) { return Builder(graph).run(expected_type); }

}  // namespace norvik::gorn::serialize_impl
