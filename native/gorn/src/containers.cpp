// The library's containers: arrays, strings and maps.

#include <string>
#include <vector>

#include "norvik/gorn/containers.h"
#include "norvik/gorn/visitor.h"
#include "norvik/utils/hash.h"

namespace norvik::gorn {

// Registers the type name once, on the first call, under Object's index; the function-local static
// keeps later calls from registering it again.
uint32_t ArrayNodeBase::RuntimeTypeIndex() {
  static const uint32_t index = TypeRegistry::Register("norvik::gorn::ArrayNodeBase", Object::RuntimeTypeIndex());
  return index;
}

// Wraps the parts in brackets with ", " between them: {"1", "2"} gives "[1, 2]", and no parts give
// "[]".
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

// The copy constructor copies the entry handles. Only when depth is above 1 is each defined value
// cloned one level shallower, and keys are never cloned. If a clone throws, the half-built copy is
// deleted before the exception moves on.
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
  // Swaps the brackets of joinElements for braces: "[a: 1, b: 2]" becomes "{a: 1, b: 2}", and an
  // empty map gives "[]" then "{}".
  return "{" + list.substr(1, list.size() - 2) + "}";
}

// Keys match when they are the same object, or when both are strings with equal data; any other
// pair of distinct objects never matches.
bool MapNode::KeyEqual(const ObjectRef& a, const ObjectRef& b) {
  if (a.same_as(b)) return true;
  if (a.isInstance<String>() && b.isInstance<String>())
    return static_cast<StringNode*>(a.get())->data == static_cast<StringNode*>(b.get())->data;
  return false;
}

// Matches KeyEqual: string keys hash their contents, so equal strings hash alike, while other keys
// hash by address.
uint64_t MapNode::KeyHash(const ObjectRef& key) {
  if (key.isInstance<String>()) return hash::Fnv1a64(static_cast<StringNode*>(key.get())->data);
  return reinterpret_cast<uintptr_t>(key.get());
}

// An undefined map reads as the shared empty list, so lookups work without a node.
const std::vector<std::pair<ObjectRef, ObjectRef>>& Map::items() const {
  static const std::vector<std::pair<ObjectRef, ObjectRef>> kEmpty;
  return data_ ? get()->entries : kEmpty;
}

// Linear scan that returns the value of the first entry whose key matches.
Optional<ObjectRef> Map::find(const ObjectRef& key) const {
  for (const auto& [k, v] : items())
    if (MapNode::KeyEqual(k, key)) return v;
  return std::nullopt;
}

Map Map::SharedEmpty() { return ObjectRef::Uncounted<Map>(PermanentNode<MapNode>()); }
static const bool norvik_shared_empty_map = Map::SharedEmpty().defined();

// Copy-on-write: an undefined handle is replaced by Map(), and a node that other handles share is
// copied first, so their view stays unchanged.
MapNode* Map::mutableNode() {
  if (!data_) {
    *this = Map();
  } else if (!unique()) {
    auto* copy = new MapNode(*get());
    *this = Map(copy);
  }
  return get();
}

// An existing key has its value replaced in place. A new key is appended, so the entries keep
// insertion order and hold each key once.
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
  // The check comes before mutableNode, so erasing a missing key returns false without copying a
  // shared node.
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
