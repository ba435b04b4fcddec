// Per-type hooks that replace the structural comparison of a level, and the factory table
// that makes a default node by type key.

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include "norvik/gorn/object.h"

namespace norvik::gorn {

namespace {

// Hooks keyed by type key. size mirrors funcs.size() and is only written under the mutex, so a
// reader can skip locking when no hook is registered.
struct OverriveRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, OverriveFunc> funcs;
  std::atomic<size_t> size{0};
};

// Allocated once and never deleted, so the registry stays usable while other static objects are
// being destroyed.
OverriveRegistry& overrives() {
  static OverriveRegistry* r = new OverriveRegistry();
  return *r;
}

}  // namespace

void RegisterOverriveFunc(std::string_view type_key, OverriveFunc func) {
  auto& r = overrives();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Registering a key a second time replaces its earlier hook.
  r.funcs[std::string(type_key)] = std::move(func);
  r.size.store(r.funcs.size());
}

void RemoveOverriveFunc(std::string_view type_key) {
  auto& r = overrives();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.funcs.erase(std::string(type_key));
  r.size.store(r.funcs.size());
}

// Returns false and leaves result untouched when type_key has no hook. Otherwise it stores the
// hook's answer in result and returns true.
bool ExecOverriveFunc(const Node* self, Node* other, const ReduceVisitor& visitor, std::string_view type_key,
                      bool& result) {
  auto& r = overrives();
  if (r.size.load() == 0) return false;  // the common case: no hooks at all
  OverriveFunc func;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.funcs.find(std::string(type_key));
    if (it == r.funcs.end()) return false;
    // The hook is copied out under the lock and called after the lock is released, so a hook may
    // itself register or remove hooks without deadlocking.
    func = it->second;
  }
  result = func(self, other, visitor);
  return true;
}

// ---------------------------------------------------------------------------------------
namespace {

// Creators live in this one static table rather than in a ReflectionTable, so every
// ReflectionTable instance sees the same registrations.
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
  // A later registration for the same key replaces the earlier creator.
  t.creators[std::string(type_key)] = creator;
}

bool ReflectionTable::has(std::string_view type_key) const {
  auto& t = creators();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.creators.count(std::string(type_key)) != 0;
}

ReflectionTable::Creator ReflectionTable::creatorOf(std::string_view type_key) const {
  auto& t = creators();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.creators.find(std::string(type_key));
  return it != t.creators.end() ? it->second : nullptr;
}

// Throws for an unregistered key instead of returning an empty reference. Callers that must tell
// the two cases apart call has first.
ObjectRef ReflectionTable::createInitObject(std::string_view type_key) const {
  Creator creator = creatorOf(type_key);
  if (creator == nullptr)
    throw Error("ReflectionTable::createInitObject: unknown type key " + std::string(type_key));
  return creator();
}

}  // namespace norvik::gorn
