// The walk that hands a graph to a saved-form writer, and the builder that makes nodes
// from a flat network file.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "network_generated.h"
#include "norvik/gorn/compile_target.h"
#include "norvik/gorn/containers.h"
#include "norvik/gorn/mem_type.h"
#include "norvik/gorn/operation.h"
#include "norvik/gorn/pointer_table.h"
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

// Fields an operation (a value) has below its own class's: visited last, in this order.
constexpr const char* kOpBase[] = {"op_id", "name", "inputs", "outputs", "compile_target", "tags"};
constexpr const char* kValueBase[] = {"v_id", "name", "dtype", "mtype"};
constexpr size_t kOpBaseCount = 6;
constexpr size_t kValueBaseCount = 4;

bool derives(const Object* node, uint32_t base) { return TypeRegistry::IsDerived(node->typeIndex(), base); }
bool isArrayNode(const Object* node) { return derives(node, ArrayNodeBase::RuntimeTypeIndex()); }

RefKind kindOf(const Object* node) {
  if (derives(node, OperationNode::RuntimeTypeIndex())) return kOpRef;
  if (derives(node, ValueNode::RuntimeTypeIndex())) return kValueRef;
  return kNodeRef;
}

const char* kindName(int kind) { return kind == kOpRef ? "operation" : kind == kValueRef ? "value" : "node"; }

// What the walk asks of a node's class, found once per class instead of climbing the
// class chain for every node.
class ClassFacts {
 public:
  enum : uint8_t { kKnown = 4, kArray = 8, kMap = 16 };  // bits 0-1: the RefKind
  uint8_t of(const Object* node) {
    uint32_t t = node->typeIndex();
    if (t >= facts_.size()) facts_.resize(std::max<size_t>(t + 1, 64), 0);
    uint8_t& f = facts_[t];
    if (f == 0)
      f = static_cast<uint8_t>(kKnown | kindOf(node) | (isArrayNode(node) ? kArray : 0) |
                               (derives(node, MapNode::RuntimeTypeIndex()) ? kMap : 0));
    return f;
  }
  RefKind kind(const Object* node) { return static_cast<RefKind>(of(node) & 3); }

 private:
  std::vector<uint8_t> facts_;
};

// The names of a node's fields in visiting order.
class NameVisitor : public AttrVisitor {
 public:
  NameVisitor() : AttrVisitor(true) {}
  void visit(const char* name, int64_t*) override { names.push_back(name); }
  void visit(const char* name, double*) override { names.push_back(name); }
  void visit(const char* name, bool*) override { names.push_back(name); }
  void visit(const char* name, std::string*) override { names.push_back(name); }
  void visit(const char* name, ObjectRef*, const HandleInfo&) override { names.push_back(name); }
  std::vector<std::string> names;
};

// How many fields a class of operations (values) has above the operation's (value's)
// own, checked once per class against the fixed order of the base fields.
class OwnFieldCounts {
 public:
  size_t of(Object* node, RefKind kind) {
    uint32_t t = node->typeIndex();
    if (t < counts_.size() && counts_[t] != kUnknown) return counts_[t];
    NameVisitor v;
    node->accept(v);
    const char* const* base = kind == kOpRef ? kOpBase : kValueBase;
    size_t n = kind == kOpRef ? kOpBaseCount : kValueBaseCount;
    if (v.names.size() < n) throw InternalError(fmt::format("{}: too few fields", node->typeKey()));
    size_t own = v.names.size() - n;
    for (size_t k = 0; k < n; ++k)
      if (v.names[own + k] != base[k])
        throw InternalError(fmt::format("{}: field '{}' where '{}' is expected", node->typeKey(), v.names[own + k], base[k]));
    if (t >= counts_.size()) counts_.resize(std::max<size_t>(t + 1, 64), kUnknown);
    counts_[t] = own;
    return own;
  }

 private:
  static constexpr size_t kUnknown = SIZE_MAX;
  std::vector<size_t> counts_;  // by class index
};

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

bool sameFields(const FieldLists& a, const FieldLists& b) {
  if (a.ints != b.ints || a.bools != b.bools || a.strings != b.strings || a.refs != b.refs) return false;
  if (a.doubles.size() != b.doubles.size()) return false;
  for (size_t i = 0; i < a.doubles.size(); ++i)
    if (!sameBits(a.doubles[i], b.doubles[i])) return false;
  return true;
}

// Contents of a saved node -> its index, for saving equal nodes as clones: open
// addressing over (hash, place in one buffer of all keys), so that an entry costs no
// allocation of its own.
class ContentIndex {
 public:
  // The index recorded for key, or -1 after recording index for it.
  int32_t findOrAdd(std::string_view key, int32_t index) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    size_t h = std::hash<std::string_view>{}(key);
    for (size_t i = home(h);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& s = slots_[i];
      if (s.index < 0) {
        s = Slot{h, keys_.size(), key.size(), index};
        keys_.append(key);
        ++size_;
        return -1;
      }
      if (s.hash == h && s.len == key.size() && std::memcmp(keys_.data() + s.offset, key.data(), s.len) == 0)
        return s.index;
    }
  }

 private:
  struct Slot {
    size_t hash = 0, offset = 0, len = 0;
    int32_t index = -1;
  };
  size_t home(size_t h) const { return static_cast<size_t>((h * 0x9E3779B97F4A7C15ull) >> shift_); }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    --shift_;
    for (const Slot& s : old) {
      if (s.index < 0) continue;
      size_t i = home(s.hash);
      while (slots_[i].index >= 0) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_ = std::vector<Slot>(64);
  int shift_ = 64 - 6;  // 64 - log2(slot count)
  size_t size_ = 0;
  std::string keys_;
};

// ---------------------------------------------------------------------------------------
// The walk.
class Walker {
 public:
  explicit Walker(Sink& sink) : sink_(sink) {
    types_.push_back(TypeRegistry::Name(ValueNode::RuntimeTypeIndex()));
    type_ids_.assign(std::max<size_t>(ValueNode::RuntimeTypeIndex() + 1, 64), kNoType);
    type_ids_[ValueNode::RuntimeTypeIndex()] = 0;
  }

  void run(const ObjectRef& root, size_t entries) {
    int32_t root_ref = refOf(root.get());
    // The queue keeps every node met (a few bytes each); the reference carries the kind.
    for (size_t next = 0; next < pending_.size(); ++next) {
      if (next == entries) return;
      // Nodes are spread over the heap: fetching one a few places ahead of its turn hides
      // most of the wait for its first touch.
      if (next + kAhead < pending_.size()) __builtin_prefetch(pending_[next + kAhead].first);
      auto [node, ref] = pending_[next];
      switch (ref & 3) {
        case kOpRef: emitOp(static_cast<OperationNode*>(node)); break;
        case kValueRef: emitValue(static_cast<ValueNode*>(node)); break;
        default: emitNode(node, ref); break;
      }
    }
    sink_.finish(types_, root_ref);
  }

 private:
  int32_t refOf(Object* node) {
    if (node == nullptr) return kNoRef;
    // A node with one holder is met once, through that holder: it stays out of the index
    // (most nodes of a network: each operation, its arrays, each tensor type), which
    // keeps the index small and spares a probe of it per node.
    const bool shared = node->refCount() > 1;
    if (shared) {
      if (const int32_t* known = refs_.find(node)) return *known;
    } else {
      met_single_ = true;
    }
    RefKind kind = facts_.kind(node);
    int32_t ref = MakeRef(counts_[kind]++, kind);
    if (counts_[kind] >= (int64_t{1} << 29)) throw Error("network file: too many nodes to save");
    if (shared) refs_.add(node, ref);
    pending_.emplace_back(node, ref);
    return ref;
  }

  uint32_t typeOf(const Object* node) {
    const uint32_t t = node->typeIndex();
    if (t >= type_ids_.size()) type_ids_.resize(std::max<size_t>(t + 1, 64), kNoType);
    uint32_t& id = type_ids_[t];
    if (id == kNoType) {
      id = static_cast<uint32_t>(types_.size());
      types_.push_back((facts_.of(node) & ClassFacts::kArray) ? static_cast<const ArrayNodeBase*>(node)->saveKey()
                                                              : TypeRegistry::Name(t));
    }
    return id;
  }

  // Collects visited fields into per-kind lists: the first `own` into `own_fields`, the
  // rest one at a time through `base` (position, name, field).
  class Collector : public AttrVisitor {
   public:
    // A probe only lists the fields: handles are not followed.
    Collector(Walker& w, FieldLists& own_fields, size_t own, bool probe = false)
        : AttrVisitor(true), w_(w), f_(own_fields), own_(own), probe_(probe) {}
    void visit(const char* name, int64_t* v) override {
      if (pos_++ < own_) f_.ints.push_back(*v);
      else base_int = *v;
    }
    void visit(const char* name, double* v) override {
      ++pos_;
      f_.doubles.push_back(*v);
    }
    void visit(const char* name, bool* v) override {
      ++pos_;
      f_.bools.push_back(*v ? 1 : 0);
    }
    void visit(const char* name, std::string* v) override {
      if (pos_++ < own_) f_.strings.push_back(*v);
      else base_string = v;
    }
    void visit(const char* name, ObjectRef* v, const HandleInfo&) override {
      if (pos_++ < own_) {
        f_.refs.push_back(probe_ ? kNoRef : w_.refOf(v->get()));
        has_refs = true;
      } else if (n_base_refs < std::size(base_refs)) {
        base_refs[n_base_refs++] = v->get();
      }
    }
    int64_t base_int = 0;
    const std::string* base_string = nullptr;
    Object* base_refs[4] = {};  // an operation's four handles, a value's first two
    size_t n_base_refs = 0;
    bool has_refs = false;

   private:
    Walker& w_;
    FieldLists& f_;
    size_t own_;
    bool probe_;
    size_t pos_ = 0;
  };

  void emitNode(Object* node, int32_t ref) {
    fields_.clear();
    int64_t size = -1;
    uint8_t facts = facts_.of(node);
    if (facts & ClassFacts::kArray) {
      size = static_cast<ArrayNodeBase*>(node)->size();
    } else if (facts & ClassFacts::kMap) {
      size = static_cast<int64_t>(static_cast<MapNode*>(node)->entries.size());
    }
    met_single_ = false;
    Collector c(*this, fields_, SIZE_MAX);
    node->accept(c);
    uint32_t type = typeOf(node);
    // A node holding a child met first through it, and held by it alone, equals no other
    // node: no earlier one refers to that child, and no later one can.
    if (met_single_) {
      sink_.node(NodeEntry{type, size, fields_});
      return;
    }
    // A node with the same class and fields as an earlier one is saved as its clone (its
    // children, all met before, are shared as they are here).
    key_.clear();
    auto put = [this](const void* p, size_t n) { key_.append(static_cast<const char*>(p), n); };
    auto putList = [&](const auto& v) {
      size_t n = v.size();
      put(&n, sizeof(n));
      if (n) put(v.data(), n * sizeof(v[0]));
    };
    put(&type, sizeof(type));
    put(&size, sizeof(size));
    putList(fields_.ints);
    putList(fields_.doubles);
    putList(fields_.bools);
    putList(fields_.refs);
    for (const auto& str : fields_.strings) {
      size_t n = str.size();
      put(&n, sizeof(n));
      key_ += str;
    }
    if (int32_t original = contents_.findOrAdd(key_, ref >> 2); original >= 0) {
      static const FieldLists kNone;
      sink_.node(NodeEntry{0, -1, kNone, original});
      return;
    }
    sink_.node(NodeEntry{type, size, fields_});
  }

  // Whether the own fields equal those of a new node of the class (then they are left
  // out: a new node has them already).
  bool defaultOwnFields(Object* node, size_t own, const FieldLists& fields) {
    if (own == 0) return true;
    auto it = defaults_.find(node->typeIndex());
    if (it == defaults_.end()) {
      FieldLists d;
      ObjectRef fresh = ReflectionTable::Global().has(node->typeKey())
                            ? ReflectionTable::Global().createInitObject(node->typeKey())
                            : ObjectRef();
      bool known = fresh.defined() && fresh->typeIndex() == node->typeIndex();
      if (known) {
        Collector c(*this, d, own, true);
        fresh->accept(c);
        known = !c.has_refs;
      }
      it = defaults_.emplace(node->typeIndex(), std::make_pair(known, std::move(d))).first;
    }
    return it->second.first && sameFields(it->second.second, fields);
  }

  // A fixed handle field that holds a field-less node of exactly the default class (a new
  // operation's host target and empty map, a host memory) is saved as "a new one".
  static bool isFreshLike(const Object* n, uint32_t type) {
    if (n == nullptr || n->typeIndex() != type) return false;
    if (type == MapNode::RuntimeTypeIndex()) return static_cast<const MapNode*>(n)->entries.empty();
    return true;
  }

  void emitValue(ValueNode* node) {
    fields_.clear();
    size_t own = counts_of_.of(node, kValueRef);
    Collector c(*this, fields_, own);
    node->accept(c);
    bool plain = !c.has_refs && defaultOwnFields(node, own, fields_);
    Object* mtype = c.base_refs[1];
    int32_t dtype_ref = refOf(c.base_refs[0]);
    int32_t mtype_ref = isFreshLike(mtype, HostMemNode::RuntimeTypeIndex()) ? kFreshRef : refOf(mtype);
    sink_.value(ValueEntry{typeOf(node), c.base_int, *c.base_string, dtype_ref, mtype_ref, plain ? nullptr : &fields_});
  }

  void valueList(Object* array, std::vector<int32_t>& out) {
    out.clear();
    if (array == nullptr) return;
    for (const Value& v : static_cast<ArrayNode<Value>*>(array)->data) out.push_back(v.defined() ? refOf(v.get()) / 4 : kNoRef);
  }

  void emitOp(OperationNode* node) {
    fields_.clear();
    size_t own = counts_of_.of(node, kOpRef);
    Collector c(*this, fields_, own);
    node->accept(c);
    bool plain = !c.has_refs && defaultOwnFields(node, own, fields_);
    valueList(c.base_refs[0], inputs_);
    valueList(c.base_refs[1], outputs_);
    Object* target = c.base_refs[2];
    Object* tags = c.base_refs[3];
    int32_t target_ref = isFreshLike(target, HostTargetNode::RuntimeTypeIndex()) ? kFreshRef : refOf(target);
    int32_t tags_ref = isFreshLike(tags, MapNode::RuntimeTypeIndex()) ? kFreshRef : refOf(tags);
    sink_.op(OpEntry{typeOf(node), c.base_int, *c.base_string, inputs_, outputs_, target_ref, tags_ref,
                     plain ? nullptr : &fields_});
  }

  static constexpr size_t kAhead = 4;
  Sink& sink_;
  bool met_single_ = false;  // a node of one holder was met since last cleared
  PointerTable<int32_t> refs_;  // node -> reference of the walk
  ClassFacts facts_;
  std::vector<std::pair<Object*, int32_t>> pending_;
  int64_t counts_[3] = {0, 0, 0};
  std::vector<std::string_view> types_;
  static constexpr uint32_t kNoType = UINT32_MAX;
  std::vector<uint32_t> type_ids_;  // by class index: the file's type, or kNoType
  OwnFieldCounts counts_of_;
  std::unordered_map<uint32_t, std::pair<bool, FieldLists>> defaults_;
  FieldLists fields_;
  std::vector<int32_t> inputs_, outputs_;
  std::string key_;
  ContentIndex contents_;  // fields of the nodes saved whole
};

// ---------------------------------------------------------------------------------------
// The builder. A node is made when a field first refers to it, by its type key, checked
// against the class the field allows, and filled by visiting it.
class Builder {
 public:
  Builder(const fb::Network* net, const char* what) : net_(net), what_(what) {
    counts_[kNodeRef] = net->nodes() ? net->nodes()->size() : 0;
    counts_[kValueRef] = net->values() ? net->values()->size() : 0;
    counts_[kOpRef] = net->ops() ? net->ops()->size() : 0;
    for (int k = 0; k < 3; ++k) {
      made_[k].resize(counts_[k]);
      state_[k].assign(counts_[k], 0);
    }
    if (net->types())
      for (const auto* t : *net->types()) types_.emplace_back(t ? t->string_view() : std::string_view());
    // Ids are saved as steps from the previous entry's (wrapping like the writer).
    auto ids = [](auto* list, std::vector<int64_t>& out, auto step) {
      uint64_t id = static_cast<uint64_t>(-1);
      if (list == nullptr) return;
      out.reserve(list->size());
      for (const auto* e : *list) {
        id += static_cast<uint64_t>(step(e)) + 1;
        out.push_back(static_cast<int64_t>(id));
      }
    };
    ids(net->values(), v_ids_, [](const fb::Value* v) { return v->v_id(); });
    ids(net->ops(), op_ids_, [](const fb::Operation* o) { return o->op_id(); });
  }

  ObjectRef run(uint32_t expected_type) {
    ObjectRef root;
    HandleInfo info{"root", expected_type};
    materialize(net_->root(), info, &root, 0);
    if (!root.defined()) fail("the root node is missing");
    for (int k = 0; k < 3; ++k)
      for (size_t i = 0; i < counts_[k]; ++i)
        if (state_[k][i] != 2) fail(fmt::format("{} {} is not reached from the network", kindName(k), i));
    return root;
  }

 private:
  template <typename... A>
  [[noreturn]] void fail(fmt::format_string<A...> f, A&&... args) const {
    throw Error(fmt::format("{}: {}", what_, fmt::format(f, std::forward<A>(args)...)));
  }
  [[noreturn]] void fail(const std::string& text) const { throw Error(fmt::format("{}: {}", what_, text)); }

  std::string_view typeKey(uint32_t t) const {
    if (t >= types_.size()) fail(fmt::format("type {} of {} types", t, types_.size()));
    return types_[t];
  }

  void requireType(const Object* node, const HandleInfo& info) const {
    if (!TypeRegistry::IsDerived(node->typeIndex(), info.node_type))
      fail(fmt::format("a node of type {} where {} is expected", shown(TypeRegistry::Name(node->typeIndex())),
                       TypeRegistry::Name(info.node_type)));
  }

  ObjectRef createByKey(std::string_view key, RefKind kind) const {
    ReflectionTable::Creator creator = ReflectionTable::Global().creatorOf(key);
    if (creator == nullptr) fail(fmt::format("unknown node type '{}'", shown(key)));
    ObjectRef node = creator();
    if (!node.defined() || TypeRegistry::Name(node->typeIndex()) != key)
      fail(fmt::format("cannot create a node of type {}", shown(key)));
    if (kindOf(node.get()) != kind)
      fail(fmt::format("type {} is not {} class", shown(key),
                       kind == kOpRef ? "an operation" : kind == kValueRef ? "a value" : "a plain node"));
    return node;
  }

  // An operation or value of the file's type t: the first one made by key is checked, the
  // others made by the creator found then (a type has one kind).
  ObjectRef createByType(uint32_t t, RefKind kind) {
    if (t < made_by_.size() && made_by_[t].creator != nullptr && made_by_[t].kind == kind) return made_by_[t].creator();
    std::string_view key = typeKey(t);
    ObjectRef node = createByKey(key, kind);
    if (t >= made_by_.size()) made_by_.resize(t + 1);
    made_by_[t] = {ReflectionTable::Global().creatorOf(key), kind};
    return node;
  }

  // A generic node. Arrays cannot be made by key: the field's own (new) array node of the
  // same class is reused, made exclusive first.
  ObjectRef createNode(const fb::Node* rec, const HandleInfo& info, const ObjectRef& existing) {
    std::string_view key = typeKey(rec->type());
    size_t field_count = (rec->ints() ? rec->ints()->size() : 0) + (rec->doubles() ? rec->doubles()->size() : 0) +
                         (rec->bools() ? rec->bools()->size() : 0) + (rec->strings() ? rec->strings()->size() : 0) +
                         (rec->refs() ? rec->refs()->size() : 0);
    auto checkSize = [&] {
      if (rec->size() < 0 || static_cast<uint64_t>(rec->size()) > field_count)
        fail(fmt::format("node of type {} has a bad element count {}", shown(key), rec->size()));
    };
    if (key == TypeRegistry::Name(StringNode::RuntimeTypeIndex())) return ObjectRef(new StringNode());
    if (key == TypeRegistry::Name(MapNode::RuntimeTypeIndex())) {
      checkSize();
      ObjectRef map(new MapNode());
      static_cast<MapNode*>(map.get())->entries.resize(static_cast<size_t>(rec->size()));
      return map;
    }
    if (key.substr(0, 6) == "Array<") {
      // The field's own (new) array node of the same class is reused, made exclusive
      // first; a field without one (an absent optional) gets a new array made by key.
      ObjectRef arr;
      ReflectionTable::Creator creator = existing.defined() ? nullptr : ReflectionTable::Global().creatorOf(key);
      if (creator != nullptr) {
        arr = creator();
      } else if (existing.defined() && isArrayNode(existing.get()) &&
                 static_cast<ArrayNodeBase*>(existing.get())->saveKey() == key) {
        arr = existing.unique() ? existing : ObjectRef(existing->cloneNode(1));
      }
      if (!arr.defined() || !isArrayNode(arr.get()))
        fail(fmt::format("an array of type {} where {} is expected", shown(key), TypeRegistry::Name(info.node_type)));
      checkSize();
      static_cast<ArrayNodeBase*>(arr.get())->resize(0);
      static_cast<ArrayNodeBase*>(arr.get())->resize(rec->size());
      return arr;
    }
    return createByKey(key, kNodeRef);
  }

  void materialize(int32_t ref, const HandleInfo& info, ObjectRef* field, int depth) {
    if (ref == kNoRef) {
      field->release();
      return;
    }
    int kind = ref & 3;
    int64_t idx = ref >> 2;
    if (ref < 0 || kind == 3) fail(fmt::format("bad reference {}", ref));
    if (static_cast<uint64_t>(idx) >= counts_[kind])
      fail(fmt::format("reference to {} {} of {}", kindName(kind), idx, counts_[kind]));
    if (depth > kMaxDepth) fail("nodes nested too deeply");
    if (state_[kind][idx] == 2) {
      requireType(made_[kind][idx].get(), info);
      *field = made_[kind][idx];
      return;
    }
    if (state_[kind][idx] == 1) fail(fmt::format("{} {} contains itself", kindName(kind), idx));

    ObjectRef node;
    const fb::Node* rec = kind == kNodeRef ? nodeRecord(idx) : nullptr;
    if (kind == kNodeRef) {
      node = createNode(rec, info, *field);
    } else if (kind == kValueRef) {
      node = createByType(net_->values()->Get(idx)->type(), kValueRef);
    } else {
      node = createByType(net_->ops()->Get(idx)->type(), kOpRef);
    }
    requireType(node.get(), info);
    state_[kind][idx] = 1;
    if (kind == kNodeRef) {
      FieldReader r(*this, rec, depth + 1, node->typeKey());
      node->accept(r);
      r.finish();
      if (derives(node.get(), MapNode::RuntimeTypeIndex())) checkMapKeys(static_cast<MapNode*>(node.get()));
    } else if (kind == kValueRef) {
      fillValue(net_->values()->Get(idx), node.get(), idx, depth + 1);
    } else {
      fillOp(net_->ops()->Get(idx), node.get(), idx, depth + 1);
    }
    state_[kind][idx] = 2;
    made_[kind][idx] = node;
    *field = std::move(node);
  }

  // The record whose fields make node idx: its own, or that of the node it clones.
  const fb::Node* nodeRecord(int64_t idx) const {
    const fb::Node* rec = net_->nodes()->Get(static_cast<flatbuffers::uoffset_t>(idx));
    int32_t of = rec->clone_of();
    if (of == -1) return rec;
    if (of < 0 || static_cast<uint64_t>(of) >= counts_[kNodeRef])
      fail(fmt::format("node {} is a clone of node {} of {}", idx, of, counts_[kNodeRef]));
    const fb::Node* original = net_->nodes()->Get(static_cast<flatbuffers::uoffset_t>(of));
    if (original->clone_of() != -1) fail(fmt::format("node {} is a clone of a clone", idx));
    return original;
  }

  void checkMapKeys(MapNode* map) const {
    auto& e = map->entries;
    for (size_t i = 0; i < e.size(); ++i) {
      if (!e[i].first.defined()) fail("a map entry without key");
      for (size_t j = 0; j < i; ++j)
        if (MapNode::KeyEqual(e[i].first, e[j].first)) fail("a map holds a key twice");
    }
  }

  // Reads visited fields from per-kind lists: the first `own` from `f` (none when f is
  // null: a new node keeps its defaults), the rest through the caller's `base` hook.
  class FieldReader : public AttrVisitor {
   public:
    // The fields of an operation's or value's own class (own of them, the rest through
    // `base`), or all fields of a generic node.
    FieldReader(Builder& b, const fb::Fields* f, size_t own, int depth, std::string_view type)
        : b_(b), own_(own), depth_(depth), type_(type) {
      if (f) lists_ = Lists{f->ints(), f->doubles(), f->bools(), f->strings(), f->refs(), true};
    }
    FieldReader(Builder& b, const fb::Node* n, int depth, std::string_view type)
        : b_(b), own_(SIZE_MAX), depth_(depth), type_(type) {
      lists_ = Lists{n->ints(), n->doubles(), n->bools(), n->strings(), n->refs(), true};
    }
    // The hook for the fields below the own ones: a callable of the caller's, which
    // outlives the visit (no copy, no allocation).
    template <typename F>
    void setBase(F& f) {
      base_fn_ = &f;
      base_call_ = [](void* fn, size_t k, int64_t* i, std::string* s, ObjectRef* h, const HandleInfo* info) {
        (*static_cast<F*>(fn))(k, i, s, h, info);
      };
    }
    void base(size_t k, int64_t* i, std::string* s, ObjectRef* h, const HandleInfo* info) {
      base_call_(base_fn_, k, i, s, h, info);
    }

    void visit(const char* name, int64_t* v) override {
      size_t p = pos_++;
      if (p >= own_) return base(p - own_, v, nullptr, nullptr, nullptr);
      if (lists_.present) *v = next(lists_.ints, ints_, name);
    }
    void visit(const char* name, double* v) override {
      ++pos_;
      if (lists_.present) *v = next(lists_.doubles, doubles_, name);
    }
    void visit(const char* name, bool* v) override {
      ++pos_;
      if (lists_.present) *v = next(lists_.bools, bools_, name) != 0;
    }
    void visit(const char* name, std::string* v) override {
      size_t p = pos_++;
      if (p >= own_) return base(p - own_, nullptr, v, nullptr, nullptr);
      if (lists_.present) {
        const flatbuffers::String* s = next(lists_.strings, strings_, name);
        *v = s ? s->str() : std::string();
      }
    }
    void visit(const char* name, ObjectRef* v, const HandleInfo& info) override {
      size_t p = pos_++;
      if (p >= own_) return base(p - own_, nullptr, nullptr, v, &info);
      if (lists_.present) b_.materialize(next(lists_.refs, refs_, name), info, v, depth_);
    }
    void finish() const {
      if (!lists_.present) return;
      auto left = [](auto* vec, size_t used) { return vec != nullptr && vec->size() != used; };
      if (left(lists_.ints, ints_) || left(lists_.doubles, doubles_) || left(lists_.bools, bools_) ||
          left(lists_.strings, strings_) || left(lists_.refs, refs_))
        b_.fail(fmt::format("node of type {} has more fields than its class", shown(type_)));
    }

   private:
    template <typename V>
    typename V::return_type next(const V* vec, size_t& used, const char* name) const {
      if (vec == nullptr || used >= vec->size())
        b_.fail(fmt::format("node of type {} lacks the field '{}'", shown(type_), name));
      return vec->Get(static_cast<flatbuffers::uoffset_t>(used++));
    }
    struct Lists {
      const flatbuffers::Vector<int64_t>* ints = nullptr;
      const flatbuffers::Vector<double>* doubles = nullptr;
      const flatbuffers::Vector<uint8_t>* bools = nullptr;
      const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>* strings = nullptr;
      const flatbuffers::Vector<int32_t>* refs = nullptr;
      bool present = false;
    };
    Builder& b_;
    void* base_fn_ = nullptr;
    void (*base_call_)(void*, size_t, int64_t*, std::string*, ObjectRef*, const HandleInfo*) = nullptr;
    Lists lists_;
    size_t own_;
    int depth_;
    std::string_view type_;
    size_t pos_ = 0;
    size_t ints_ = 0, doubles_ = 0, bools_ = 0, strings_ = 0, refs_ = 0;
  };

  void fillValue(const fb::Value* rec, Object* node, int64_t idx, int depth) {
    FieldReader r(*this, rec->attrs(), counts_of_.of(node, kValueRef), depth, node->typeKey());
    auto base = [&](size_t k, int64_t* i, std::string* s, ObjectRef* h, const HandleInfo* info) {
      if (k == 0) *i = v_ids_[idx];
      else if (k == 1) *s = rec->name() ? rec->name()->str() : std::string();
      else if (k == 2) materialize(rec->dtype(), *info, h, depth);
      else if (rec->mtype() == kFreshRef) *h = HostMem::Shared();
      else materialize(rec->mtype(), *info, h, depth);
    };
    r.setBase(base);
    node->accept(r);
    r.finish();
  }

  // Links [from, to) of an operation as values.
  Array<Value> valueList(const flatbuffers::Vector<int32_t>* links, uint32_t from, uint32_t to, int depth) {
    static const HandleInfo kValueInfo{"norvik::gorn::Value", ValueNode::RuntimeTypeIndex()};
    Array<Value> out = Array<Value>::withCapacity(to - from);
    auto& items = out.get()->data;
    items.resize(to - from);
    for (uint32_t i = from; i < to; ++i) {
      int32_t idx = links->Get(i);
      if (idx == kNoRef) continue;
      if (idx < 0 || static_cast<uint64_t>(idx) >= counts_[kValueRef])
        fail(fmt::format("reference to value {} of {}", idx, counts_[kValueRef]));
      materialize(MakeRef(idx, kValueRef), kValueInfo, &items[i - from], depth);
    }
    return out;
  }

  void fillOp(const fb::Operation* rec, Object* node, int64_t idx, int depth) {
    uint32_t count = rec->links() ? rec->links()->size() : 0;
    uint32_t inputs = rec->inputs();
    if (inputs > count) fail(fmt::format("operation {} has {} inputs among {} links", idx, inputs, count));
    FieldReader r(*this, rec->attrs(), counts_of_.of(node, kOpRef), depth, node->typeKey());
    auto base = [&](size_t k, int64_t* i, std::string* s, ObjectRef* h, const HandleInfo* info) {
      switch (k) {
        case 0: *i = op_ids_[idx]; break;
        case 1: *s = rec->name() ? rec->name()->str() : std::string(); break;
        case 2: *h = valueList(rec->links(), 0, inputs, depth); break;
        case 3: *h = valueList(rec->links(), inputs, count, depth); break;
        case 4:
          if (rec->compile_target() != kFreshRef) materialize(rec->compile_target(), *info, h, depth);
          break;
        default:
          if (rec->tags() != kFreshRef) materialize(rec->tags(), *info, h, depth);
      }
    };
    r.setBase(base);
    node->accept(r);
    r.finish();
  }

  const fb::Network* net_;
  const char* what_;
  std::vector<std::string_view> types_;
  std::vector<int64_t> v_ids_, op_ids_;
  uint64_t counts_[3];
  std::vector<ObjectRef> made_[3];
  std::vector<uint8_t> state_[3];
  OwnFieldCounts counts_of_;
  struct MadeBy {
    ReflectionTable::Creator creator = nullptr;
    RefKind kind = kNodeRef;
  };
  std::vector<MadeBy> made_by_;  // by type of the file
};

}  // namespace

void WalkGraph(const ObjectRef& root, Sink& sink, size_t entries) {
  root.checkedNode<Object>("WalkGraph");
  Walker(sink).run(root, entries);
}

ObjectRef BuildFromFlat(std::string_view data, uint32_t expected_type, const char* what) {
  auto fail = [&](const std::string& text) { throw Error(fmt::format("{}: {}", what, text)); };
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  if (data.size() < 8 || !flatbuffers::BufferHasIdentifier(bytes, fb::NetworkIdentifier()))
    fail("not a network file of this format");
  // Nothing is read before the verifier has checked every offset, length and string of
  // the buffer: a file may come from anyone.
  flatbuffers::Verifier verifier(bytes, data.size(), 64, data.size() / 4 + 16);
  if (!fb::VerifyNetworkBuffer(verifier)) fail("malformed or truncated data");
  const fb::Network* net = fb::GetNetwork(bytes);
  if (net->version() != kFormatVersion) {
    if (net->version() < kFormatVersion)
      fail(fmt::format("format version {} is an earlier one, no longer read (this library reads version {})",
                       net->version(), kFormatVersion));
    fail(fmt::format("unknown format version {} (this library reads version {})", net->version(), kFormatVersion));
  }
  return Builder(net, what).run(expected_type);
}

}  // namespace norvik::gorn::serialize_impl
