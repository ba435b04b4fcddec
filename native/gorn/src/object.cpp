#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "norvik/gorn/containers.h"
#include "norvik/gorn/object.h"
#include "norvik/gorn/visitor.h"

namespace norvik::gorn {

// ---------------------------------------------------------------------------------------
// Type registry. Parents live in a fixed table so that lookups need no lock; new entries
// are added under a mutex.
namespace {

constexpr size_t kMaxTypes = TypeRegistry::kMaxTypes;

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

// The live-node count. Each thread counts in a cell of its own (in its node pool, below)
// with plain loads and stores (no locked instruction per node); the cells are linked
// through themselves (a thread's first node may be a free, which must not allocate) so
// that the total can be read, and a thread that ends adds its cell to `retired`. Nodes
// made or freed while a thread is ending, after its pool went, count in `retired` directly.
struct LiveCell {
  std::atomic<int64_t> live{0};
  LiveCell* prev = nullptr;
  LiveCell* next = nullptr;
};

struct LiveCells {
  std::mutex mutex;
  LiveCell* first = nullptr;
  std::atomic<int64_t> retired{0};
};

LiveCells& liveCells() {
  static auto* cells = new LiveCells();  // never destroyed: nodes may outlive static teardown
  return *cells;
}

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
  if (index == base) return true;
  Registry& r = registry();
  const uint32_t count = r.count.load(std::memory_order_acquire);
  for (uint32_t i = index; i < count;) {
    i = r.parents[i].load(std::memory_order_acquire);
    if (i == kNone) return false;
    if (i == base) return true;
  }
  return false;
}

int64_t LiveObjectCount() {
  LiveCells& c = liveCells();
  std::lock_guard<std::mutex> lock(c.mutex);
  int64_t total = c.retired.load(std::memory_order_relaxed);
  for (const LiveCell* cell = c.first; cell != nullptr; cell = cell->next)
    total += cell->live.load(std::memory_order_relaxed);
  return total;
}

// ---------------------------------------------------------------------------------------
// Node pool. Nodes are many, small and short-lived in bursts (a network built, loaded or
// freed at once); the general allocator spends a third of a node's construction in malloc
// and free, scatters a network's nodes over the heap and consolidates on mass frees. Here
// every node up to kMaxPooled bytes takes a block of its size class (multiples of 16):
// from the thread's free list of that class, else from a batch of blocks other threads
// handed on, else cut from the thread's current chunk, so that nodes made together lie
// together. A freed block goes to the freeing thread's list, whichever thread made it;
// a thread that holds more than it uses hands whole lists on, and a thread that ends hands
// on everything. Chunks stay with the pool (they are reused, never returned). Builds with
// AddressSanitizer use the global allocator so that it sees every node.
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPoolNodes = false;
#else
constexpr bool kPoolNodes = true;
#endif
constexpr size_t kGrain = 16;
constexpr size_t kMaxPooled = 512;
constexpr size_t kClasses = kMaxPooled / kGrain;
constexpr size_t kChunkBytes = size_t(64) << 10;
// Blocks a thread's list of one class holds before the list is set aside (a thread keeps
// one list aside per class and hands the previous one on).
constexpr uint32_t kListBlocks = 4096;

// A free block. Blocks are at least kGrain bytes: a list handed on lies in its own blocks,
// so that handing on allocates nothing (it runs inside operator delete): its first block's
// `below` links the list handed on before it, and its second block's `count` holds its
// length (a list of one block has no second block).
struct FreeBlock {
  FreeBlock* next;
  union {
    FreeBlock* below;
    uint64_t count;
  };
};
static_assert(sizeof(FreeBlock) <= kGrain);

struct FreeList {
  FreeBlock* head = nullptr;
  uint32_t count = 0;
  void push(void* p) {
    auto* b = static_cast<FreeBlock*>(p);
    b->next = head;
    head = b;
    ++count;
  }
  void* pop() {
    FreeBlock* b = head;
    head = b->next;
    --count;
    return b;
  }
};

constexpr size_t classOf(size_t size) { return (size - 1) / kGrain; }
constexpr size_t blockBytes(size_t cls) { return (cls + 1) * kGrain; }

// Lists handed on by threads, per class, the last one handed on on top; never destroyed
// (nodes may outlive static teardown).
struct SharedPool {
  std::mutex mutex;
  FreeBlock* top[kClasses] = {};
};

SharedPool& sharedPool() {
  static auto* pool = new SharedPool();
  return *pool;
}

// Puts a list that is not empty on top of `top`, or takes the list on top (under the shared
// pool's lock).
void pushList(FreeBlock*& top, const FreeList& list) {
  FreeBlock* first = list.head;
  if (first->next != nullptr) first->next->count = list.count;
  first->below = top;
  top = first;
}

FreeList popList(FreeBlock*& top) {
  FreeList out;
  out.head = top;
  top = top->below;
  out.count = out.head->next != nullptr ? static_cast<uint32_t>(out.head->next->count) : 1;
  return out;
}

void handOn(size_t cls, FreeList& list) {
  if (list.count == 0) return;
  SharedPool& shared = sharedPool();
  std::lock_guard<std::mutex> lock(shared.mutex);
  pushList(shared.top[cls], list);
  list = FreeList();
}

// Takes a handed-on list of the class, or gives an empty one.
FreeList takeList(size_t cls) {
  SharedPool& shared = sharedPool();
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (shared.top[cls] == nullptr) return FreeList();
  return popList(shared.top[cls]);
}

// What a thread keeps of the nodes: its free lists and chunk, and its live-node count.
struct ThreadPool {
  FreeList lists[kClasses];
  FreeList aside[kClasses];
  char* chunk = nullptr;
  char* chunk_end = nullptr;
  LiveCell cell;

  ThreadPool();
  ~ThreadPool();

  // The rest of the current chunk, cut into blocks of the largest classes that fit.
  void keepChunkRest() {
    while (chunk != nullptr && static_cast<size_t>(chunk_end - chunk) >= kGrain) {
      size_t bytes = std::min(static_cast<size_t>(chunk_end - chunk), kMaxPooled) / kGrain * kGrain;
      lists[classOf(bytes)].push(chunk);
      chunk += bytes;
    }
  }

  void* allocate(size_t cls) {
    FreeList& list = lists[cls];
    if (list.head == nullptr) {
      if (aside[cls].head != nullptr) {
        list = aside[cls];
        aside[cls] = FreeList();
      } else {
        list = takeList(cls);
      }
      if (list.head == nullptr) return cut(blockBytes(cls));
    }
    return list.pop();
  }

  void free(void* p, size_t cls) {
    FreeList& list = lists[cls];
    list.push(p);
    if (list.count < kListBlocks) return;
    handOn(cls, aside[cls]);
    aside[cls] = list;
    list = FreeList();
  }

  void* cut(size_t bytes) {
    if (static_cast<size_t>(chunk_end - chunk) < bytes) {
      keepChunkRest();
      chunk = static_cast<char*>(::operator new(kChunkBytes));
      chunk_end = chunk + kChunkBytes;
    }
    void* p = chunk;
    chunk += bytes;
    return p;
  }
};

[[gnu::tls_model("initial-exec")]] thread_local ThreadPool* t_pool = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local bool t_pool_gone = false;

ThreadPool::ThreadPool() {
  LiveCells& c = liveCells();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    cell.next = c.first;
    if (c.first != nullptr) c.first->prev = &cell;
    c.first = &cell;
  }
  t_pool = this;
}

ThreadPool::~ThreadPool() {
  t_pool = nullptr;
  t_pool_gone = true;
  {
    LiveCells& c = liveCells();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.retired.fetch_add(cell.live.load(std::memory_order_relaxed), std::memory_order_relaxed);
    (cell.prev != nullptr ? cell.prev->next : c.first) = cell.next;
    if (cell.next != nullptr) cell.next->prev = cell.prev;
  }
  keepChunkRest();
  for (size_t cls = 0; cls < kClasses; ++cls) {
    handOn(cls, lists[cls]);
    handOn(cls, aside[cls]);
  }
}

// The calling thread's pool, or null while the thread is ending (its pool is gone).
[[gnu::noinline]] ThreadPool* threadPoolSlow() {
  if (t_pool_gone) return nullptr;
  static thread_local ThreadPool own;
  return &own;
}

inline ThreadPool* threadPool() {
  ThreadPool* pool = t_pool;
  return pool != nullptr ? pool : threadPoolSlow();
}

inline void countLive(int64_t delta) {
  ThreadPool* pool = threadPool();
  if (pool == nullptr) {
    liveCells().retired.fetch_add(delta, std::memory_order_relaxed);
    return;
  }
  pool->cell.live.store(pool->cell.live.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

// A thread without a pool takes and gives single blocks under the shared pool's lock.
void* allocateShared(size_t cls) {
  SharedPool& shared = sharedPool();
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.top[cls] != nullptr) {
      FreeList list = popList(shared.top[cls]);
      void* p = list.pop();
      if (list.head != nullptr) pushList(shared.top[cls], list);
      return p;
    }
  }
  return ::operator new(blockBytes(cls));
}

// The block joins the top list (while it holds fewer than a thread's list), so that freed
// blocks gather in few lists.
void freeShared(void* p, size_t cls) {
  SharedPool& shared = sharedPool();
  std::lock_guard<std::mutex> lock(shared.mutex);
  FreeList list;
  if (shared.top[cls] != nullptr) {
    list = popList(shared.top[cls]);
    if (list.count >= kListBlocks) {
      pushList(shared.top[cls], list);
      list = FreeList();
    }
  }
  list.push(p);
  pushList(shared.top[cls], list);
}

}  // namespace

void* Object::operator new(std::size_t size) {
  if (!kPoolNodes || size == 0 || size > kMaxPooled) return ::operator new(size);
  const size_t cls = classOf(size);
  ThreadPool* pool = threadPool();
  return pool != nullptr ? pool->allocate(cls) : allocateShared(cls);
}

void Object::operator delete(void* p, std::size_t size) noexcept {
  if (p == nullptr) return;
  if (!kPoolNodes || size == 0 || size > kMaxPooled) return ::operator delete(p, size);
  const size_t cls = classOf(size);
  ThreadPool* pool = threadPool();
  if (pool != nullptr) return pool->free(p, cls);
  freeShared(p, cls);
}

// ---------------------------------------------------------------------------------------
Object::Object() { countLive(1); }
Object::Object(const Object&) : Object() {}
Object::~Object() { countLive(-1); }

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
  explicit ToStringVisitor(int depth) : AttrVisitor(true), depth_(depth) {}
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

}  // namespace norvik::gorn
