#include <array>
#include <mutex>
#include <string>
#include <unordered_map>

#include "norvik/gorn/containers.h"
#include "norvik/gorn/object.h"
#include "norvik/gorn/visitor.h"

namespace norvik::gorn {

// ---------------------------------------------------------------------------------------
// Type registry. Parents live in a fixed table so that lookups need no lock; new entries
// are added under a mutex.
namespace {

constexpr size_t kMaxTypes = 8192;

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, uint32_t> by_name;
  std::array<std::atomic<uint32_t>, kMaxTypes> parents{};
  std::array<std::string, kMaxTypes> names;
  std::atomic<uint32_t> count{0};
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: nodes may outlive static teardown
  return *r;
}

std::atomic<int64_t> g_live_objects{0};

}  // namespace

uint32_t TypeRegistry::Register(std::string_view name, uint32_t parent) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.by_name.find(std::string(name));
  if (it != r.by_name.end()) return it->second;
  uint32_t index = r.count.load();
  if (index >= kMaxTypes) throw InternalError("TypeRegistry: too many node types");
  r.names[index] = std::string(name);
  r.parents[index].store(parent, std::memory_order_release);
  r.by_name.emplace(std::string(name), index);
  r.count.store(index + 1, std::memory_order_release);
  return index;
}

uint32_t TypeRegistry::Parent(uint32_t index) {
  Registry& r = registry();
  return index < r.count.load(std::memory_order_acquire) ? r.parents[index].load(std::memory_order_acquire)
                                                         : kNone;
}

std::string_view TypeRegistry::Name(uint32_t index) {
  Registry& r = registry();
  return index < r.count.load(std::memory_order_acquire) ? std::string_view(r.names[index])
                                                         : std::string_view();
}

bool TypeRegistry::IsDerived(uint32_t index, uint32_t base) {
  for (uint32_t i = index; i != kNone; i = Parent(i))
    if (i == base) return true;
  return false;
}

int64_t LiveObjectCount() { return g_live_objects.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------------------
Object::Object() { g_live_objects.fetch_add(1, std::memory_order_relaxed); }
Object::Object(const Object&) : Object() {}
Object::~Object() { g_live_objects.fetch_sub(1, std::memory_order_relaxed); }

uint32_t Object::RuntimeTypeIndex() {
  static const uint32_t index = TypeRegistry::Register("Object", TypeRegistry::kNone);
  return index;
}

Object* Object::cloneNode(int64_t) const {
  throw Error(std::string(typeKey()) + ": clone is not supported");
}

void Object::accept(AttrVisitor&) {}

namespace {

// Writes "name=value" for every field of a node.
class ToStringVisitor : public AttrVisitor {
 public:
  explicit ToStringVisitor(int depth) : depth_(depth) {}
  void visit(const char* name, int64_t* v) override { add(name, std::to_string(*v)); }
  void visit(const char* name, double* v) override { add(name, fmt::format("{}", *v)); }
  void visit(const char* name, bool* v) override { add(name, *v ? "true" : "false"); }
  void visit(const char* name, std::string* v) override { add(name, "\"" + *v + "\""); }
  void visit(const char* name, ObjectRef* v, const HandleInfo&) override {
    if (!v->defined()) {
      add(name, "(nullptr)");
    } else if (depth_ > 8) {
      add(name, std::string(v->get()->typeKey()) + "(...)");
    } else {
      add(name, v->get()->toString());
    }
  }
  std::string text;

 private:
  void add(const char* name, const std::string& value) {
    if (!text.empty()) text += ", ";
    if (name && *name) text += std::string(name) + "=";
    text += value;
  }
  int depth_;
};

thread_local int g_to_string_depth = 0;

}  // namespace

std::string Object::toString() const {
  // Fields are only read; accept takes a mutable node because visitors may write.
  ++g_to_string_depth;
  ToStringVisitor v(g_to_string_depth);
  try {
    const_cast<Object*>(this)->accept(v);
  } catch (...) {
    --g_to_string_depth;
    throw;
  }
  --g_to_string_depth;
  return std::string(typeKey()) + "(" + v.text + ")";
}

uint32_t Node::RuntimeTypeIndex() {
  static const uint32_t index = TypeRegistry::Register("norvik::gorn::Node", Object::RuntimeTypeIndex());
  return index;
}

bool Node::reduceAccept(const Node*, const ReduceVisitor&) const { return true; }
bool Node::reduceAcceptBase(const Node*, const ReduceVisitor&) const { return true; }

// ---------------------------------------------------------------------------------------
void ObjectRef::ThrowUndefined(const char* where) { throw Error(std::string(where) + ": undefined handle"); }

ObjectRef ObjectRef::clone(int64_t depth) const {
  Object* node = checkedNode<Object>("ObjectRef::clone");
  return ObjectRef(node->cloneNode(depth));
}

std::string ObjectRef::toString() const { return checkedNode<Object>("ObjectRef::toString")->toString(); }

std::string_view ObjectRef::typeKey() const { return checkedNode<Object>("ObjectRef::typeKey")->typeKey(); }

// ---------------------------------------------------------------------------------------
namespace {

struct OverriveRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, OverriveFunc> funcs;
  std::atomic<size_t> size{0};
};

OverriveRegistry& overrives() {
  static OverriveRegistry* r = new OverriveRegistry();
  return *r;
}

}  // namespace

void RegisterOverriveFunc(std::string_view type_key, OverriveFunc func) {
  auto& r = overrives();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.funcs[std::string(type_key)] = std::move(func);
  r.size.store(r.funcs.size());
}

void RemoveOverriveFunc(std::string_view type_key) {
  auto& r = overrives();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.funcs.erase(std::string(type_key));
  r.size.store(r.funcs.size());
}

bool ExecOverriveFunc(const Node* self, Node* other, const ReduceVisitor& visitor, std::string_view type_key,
                      bool& result) {
  auto& r = overrives();
  if (r.size.load() == 0) return false;  // the common case: no hooks at all
  OverriveFunc func;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.funcs.find(std::string(type_key));
    if (it == r.funcs.end()) return false;
    func = it->second;
  }
  result = func(self, other, visitor);
  return true;
}

// ---------------------------------------------------------------------------------------
namespace {

struct CreatorTable {
  std::mutex mutex;
  std::unordered_map<std::string, ReflectionTable::Creator> creators;
};

CreatorTable& creators() {
  static CreatorTable* t = new CreatorTable();
  return *t;
}

}  // namespace

ReflectionTable& ReflectionTable::Global() {
  static ReflectionTable* table = new ReflectionTable();
  return *table;
}

void ReflectionTable::registerCreator(std::string_view type_key, Creator creator) {
  auto& t = creators();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.creators[std::string(type_key)] = creator;
}

bool ReflectionTable::has(std::string_view type_key) const {
  auto& t = creators();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.creators.count(std::string(type_key)) != 0;
}

ObjectRef ReflectionTable::createInitObject(std::string_view type_key) const {
  Creator creator = nullptr;
  {
    auto& t = creators();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.creators.find(std::string(type_key));
    if (it != t.creators.end()) creator = it->second;
  }
  if (creator == nullptr)
    throw Error("ReflectionTable::createInitObject: unknown type key " + std::string(type_key));
  return creator();
}

// ---------------------------------------------------------------------------------------
AttrVisitor::~AttrVisitor() = default;
ReduceVisitor::~ReduceVisitor() = default;

bool ReduceVisitor::reduce(const int64_t& a, const int64_t& b) const { return a == b; }
bool ReduceVisitor::reduce(const double& a, const double& b) const { return a == b || (a != a && b != b); }
bool ReduceVisitor::reduce(const bool& a, const bool& b) const { return a == b; }
bool ReduceVisitor::reduce(const std::string& a, const std::string& b) const { return a == b; }
bool ReduceVisitor::reduce(const ObjectRef& a, const ObjectRef& b) const { return StructuralEqual(a, b, *this); }

namespace {

// Pairwise comparison of the fields visited by accept(): used for nodes that are not
// IR nodes (arrays, maps, strings).
class CollectVisitor : public AttrVisitor {
 public:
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
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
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
  if (value->defined()) *value = value->clone(depth_);
}

// ---------------------------------------------------------------------------------------
uint32_t ArrayNodeBase::RuntimeTypeIndex() {
  static const uint32_t index = TypeRegistry::Register("norvik::gorn::ArrayNodeBase", Object::RuntimeTypeIndex());
  return index;
}

std::string detail::joinElements(const std::vector<std::string>& parts) {
  std::string out = "[";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += parts[i];
  }
  return out + "]";
}

uint32_t StringNode::RuntimeTypeIndex() {
  static const uint32_t index = TypeRegistry::Register("norvik::gorn::StringNode", Object::RuntimeTypeIndex());
  return index;
}

Object* StringNode::cloneNode(int64_t) const { return new StringNode(*this); }

void StringNode::accept(AttrVisitor& visitor) { visitor.visit("data", &data); }

uint32_t MapNode::RuntimeTypeIndex() {
  static const uint32_t index = TypeRegistry::Register("norvik::gorn::MapNode", Object::RuntimeTypeIndex());
  return index;
}

Object* MapNode::cloneNode(int64_t depth) const {
  auto* copy = new MapNode(*this);
  if (depth > 1) {
    try {
      for (auto& [k, v] : copy->entries)
        if (v.defined()) v = v.clone(depth - 1);
    } catch (...) {
      delete copy;
      throw;
    }
  }
  return copy;
}

void MapNode::accept(AttrVisitor& visitor) {
  static const HandleInfo kAny{"norvik::gorn::ObjectRef", Object::RuntimeTypeIndex()};
  for (auto& [k, v] : entries) {
    visitor.visit("key", &k, kAny);
    visitor.visit("value", &v, kAny);
  }
}

std::string MapNode::toString() const {
  std::vector<std::string> parts;
  for (const auto& [k, v] : entries)
    parts.push_back(detail::elementText(k) + ": " + detail::elementText(v));
  std::string list = detail::joinElements(parts);
  return "{" + list.substr(1, list.size() - 2) + "}";
}

bool MapNode::KeyEqual(const ObjectRef& a, const ObjectRef& b) {
  if (a.same_as(b)) return true;
  if (a.isInstance<String>() && b.isInstance<String>())
    return static_cast<StringNode*>(a.get())->data == static_cast<StringNode*>(b.get())->data;
  return false;
}

uint64_t MapNode::KeyHash(const ObjectRef& key) {
  if (key.isInstance<String>()) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a over the bytes
    for (unsigned char c : static_cast<StringNode*>(key.get())->data) {
      h ^= c;
      h *= 1099511628211ull;
    }
    return h;
  }
  return reinterpret_cast<uintptr_t>(key.get());
}

const std::vector<std::pair<ObjectRef, ObjectRef>>& Map::items() const {
  static const std::vector<std::pair<ObjectRef, ObjectRef>> kEmpty;
  return data_ ? get()->entries : kEmpty;
}

Optional<ObjectRef> Map::find(const ObjectRef& key) const {
  for (const auto& [k, v] : items())
    if (MapNode::KeyEqual(k, key)) return v;
  return std::nullopt;
}

MapNode* Map::mutableNode() {
  if (!data_) {
    *this = Map();
  } else if (!unique()) {
    auto* copy = new MapNode(*get());
    *this = Map(copy);
  }
  return get();
}

void Map::set(const ObjectRef& key, const ObjectRef& value) {
  auto* node = mutableNode();
  for (auto& [k, v] : node->entries) {
    if (MapNode::KeyEqual(k, key)) {
      v = value;
      return;
    }
  }
  node->entries.emplace_back(key, value);
}

bool Map::erase(const ObjectRef& key) {
  if (!contains(key)) return false;
  auto& entries = mutableNode()->entries;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (MapNode::KeyEqual(it->first, key)) {
      entries.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace norvik::gorn
