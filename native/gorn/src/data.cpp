/*
 * Holds the data objects of a network: scalar immediates, values and parameters, each with a data
 * type and a memory type. A value carries an id, a name and raw links to its producer op, its
 * network and its uses. A network can rebind these links, and setId lets it reindex the value. Ids
 * come from genId, which uses one global atomic counter and skips the ids that reserveId sets
 * aside for networks. A parameter owns a byte block. With swap set, fill draws that block from
 * ParamsBufferStorage under the value's id, and dropBlock releases it there again when the block
 * is replaced or the node dies.
 */
#include "norvik/gorn/data.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "norvik/gorn/network.h"
#include "norvik/gorn/quantized_type.h"
#include "norvik/utils/check.h"

namespace norvik::gorn {

NORVIK_REGISTER_NODE(IntImmNode);
NORVIK_REGISTER_NODE(BoolNode);
NORVIK_REGISTER_NODE(FloatImmNode);
NORVIK_REGISTER_NODE(ValueNode);
NORVIK_REGISTER_NODE(ParamsNode);

namespace {
// Rounds bits up to whole bytes: 12 bits gives 1 + 1 = 2, 16 gives 2, and 0 gives 0.
uint64_t bytesOf(uint64_t bits) { return bits / 8 + (bits % 8 != 0); }
}  // namespace

// ---------------------------------------------------------------------------------------
uint64_t DataNode::storageBits() const { return mtype.getStorageBits(dtype.bits()); }

Data& Data::setDType(DataType dtype) {
  node("Data::setDType")->dtype = std::move(dtype);
  return *this;
}

Data& Data::setMType(MemType mtype) {
  node("Data::setMType")->mtype = std::move(mtype);
  return *this;
}

uint64_t Data::storageBits() const { return node("Data::storageBits")->storageBits(); }
// The node's storage bits, rounded up to bytes by bytesOf.
uint64_t Data::storageBytes() const { return bytesOf(node("Data::storageBytes")->storageBits()); }

// ---------------------------------------------------------------------------------------
ScalarImm::ScalarImm(int64_t value) : ScalarImm(IntImm(value, HostMem::Init())) {}
// A plain float becomes FP32, whereas FloatImm(value, mtype) below defaults to FP64.
ScalarImm::ScalarImm(float value) : ScalarImm(FloatImm(value, FloatType::FP32(), HostMem::Init())) {}

ScalarType ScalarImm::scalarType() const {
  return downcastRef<ScalarType>(node("ScalarImm::scalarType")->dtype);
}

IntImm::IntImm(int64_t value, ScalarType dtype, MemType mtype)
    : ScalarImm(new IntImmNode(value, std::move(dtype), std::move(mtype))) {}
// Without a dtype, the integer is typed as a signed 64-bit integer.
IntImm::IntImm(int64_t value, MemType mtype) : IntImm(value, IntegerType::SInt64(), std::move(mtype)) {}
IntImm::operator int64_t() const { return node("IntImm::operator int64_t")->value; }
int64_t IntImm::value() const { return node("IntImm::value")->value; }
IntImm IntImm::Init() { return makeRef<IntImm, IntImmNode>(); }

// A Bool always has a fresh bool type and host memory.
Bool::Bool(bool value) : ScalarImm(new BoolNode(value, BoolType(new BoolTypeNode()), HostMem::Init())) {}
Bool Bool::operator!() const { return Bool(!node("Bool::operator!")->value); }
Bool::operator bool() const { return node("Bool::operator bool")->value; }
Bool Bool::Init() { return makeRef<Bool, BoolNode>(); }

FloatImm::FloatImm(float value, ScalarType dtype, MemType mtype)
    : ScalarImm(new FloatImmNode(value, std::move(dtype), std::move(mtype))) {}
FloatImm::FloatImm(float value, MemType mtype) : FloatImm(value, FloatType::FP64(), std::move(mtype)) {}
FloatImm::operator float() const { return node("FloatImm::operator float")->value; }
float FloatImm::value() const { return node("FloatImm::value")->value; }
FloatImm FloatImm::Init() { return makeRef<FloatImm, FloatImmNode>(); }

// ---------------------------------------------------------------------------------------
ValueNode::ValueNode(const ValueNode& other) : NodeBase(other), v_id(other.v_id), name(other.name) {}

// For a tensor type this is the per-element storage bits times the element count, and a product
// that overflows fails the check. For example, 16 storage bits and 1000 elements give 16000. A
// non-tensor dtype falls back to the plain DataNode rule.
uint64_t ValueNode::storageBits() const {
  TensorType t = downcastRef<TensorType>(dtype);
  if (!t.defined()) return DataNode::storageBits();
  uint64_t per_element = mtype.getStorageBits(DataType(t->element_dtype).bits());
  uint64_t total = 0;
  NORVIK_CHECK(!__builtin_mul_overflow(per_element, t.numElements(), &total),
               "Value::storageBits: bit count overflows");
  return total;
}

// The node goes into the handle before genId runs, so if genId throws, the handle still owns the
// node and frees it.
Value::Value(std::string name, TensorType dtype, MemType mtype) {
  auto* n = new ValueNode();
  *this = Value(n);
  n->v_id = genId();
  n->name = std::move(name);
  n->dtype = std::move(dtype);
  n->mtype = std::move(mtype);
}

Value Value::Init() { return makeRef<Value, ValueNode>(); }

namespace {

// The next id genId hands out; every id below it is taken (handed out, or held by a
// network), but for the ones set aside. Unsigned and wide, so that the count can pass the
// last id without wrapping.
std::atomic<uint64_t>& nextValueId() {
  // Starts at 0, so the first id handed out is 0.
  static std::atomic<uint64_t> next{0};
  return next;
}

// Ids at or past Value::kSetAsideFrom that networks hold and the count has not reached:
// genId skips each when it gets there. The smallest one (kNoneAside when there is none)
// is published on its own, so that genId locks only for an id at or past it.
constexpr uint64_t kNoneAside = std::numeric_limits<uint64_t>::max();
// Guards the set-aside ids. publish must run under the mutex after every change to ids, so that
// smallest tracks the set's minimum.
struct SetAside {
  std::mutex mutex;
  std::set<uint64_t> ids;
  std::atomic<uint64_t> smallest{kNoneAside};
  void publish() { smallest.store(ids.empty() ? kNoneAside : *ids.begin()); }
};
SetAside& setAside() {
  static SetAside aside;
  return aside;
}

}  // namespace

// Fast path: an id below the smallest set-aside id needs no lock. Otherwise, under the lock, each
// drawn id found in the set is erased and another is drawn. With {5, 6} set aside and the counter
// at 5, the draws are 5 and then 6, both dropped, and 7 is returned, after which smallest becomes
// kNoneAside.
int64_t Value::genId() {
  uint64_t id = nextValueId().fetch_add(1);
  SetAside& aside = setAside();
  if (id >= aside.smallest.load()) {
    // The thread that draws a set-aside id is the one that drops it and draws again.
    std::lock_guard<std::mutex> lock(aside.mutex);
    while (aside.ids.erase(id) != 0) id = nextValueId().fetch_add(1);
    aside.publish();
  }
  // The 64-bit counter can run past kMaxId without wrapping, so once ids run out, every later call
  // fails this check.
  NORVIK_CHECK(id <= static_cast<uint64_t>(kMaxId), "Value::genId: no free value id");
  return static_cast<int64_t>(id);
}

// Negative ids and ids past kMaxId are ignored. An id below kSetAsideFrom raises the counter to id
// + 1: with the counter at 10, reserving 50 makes it 51, and 10 to 49 are never handed out. An id
// at or past kSetAsideFrom is put in the set instead, so that genId skips it when the counter gets
// there.
void Value::reserveId(int64_t v_id) {
  if (v_id < 0 || v_id > kMaxId) return;
  const uint64_t id = static_cast<uint64_t>(v_id);
  std::atomic<uint64_t>& next = nextValueId();
  if (v_id < kSetAsideFrom) {
    // An atomic max: usually one load, the id being below the count already.
    uint64_t now = next.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads now. The loop stops once the counter is past id,
    // whether this thread or another moved it.
    while (now <= id && !next.compare_exchange_weak(now, id + 1, std::memory_order_relaxed)) {
    }
    return;
  }
  SetAside& aside = setAside();
  std::lock_guard<std::mutex> lock(aside.mutex);
  if (id < next.load()) return;  // reached already: taken either way
  aside.ids.insert(id);
  aside.publish();
  // Both sides are sequentially consistent: a genId that drew the id either sees it
  // published (and waits for the lock), or drew it before this load, keeps it as if it had
  // come first, and it is no longer set aside.
  if (id < next.load()) {
    // Drawn already: keeping it in the set would make genId skip an id that has been handed out.
    aside.ids.erase(id);
    aside.publish();
  }
}

TensorType Value::tensorType() const { return downcastRef<TensorType>(node("Value::tensorType")->dtype); }
bool Value::isParams() const { return node("Value::isParams") && isInstance<Params>(); }

// The network is told before v_id changes, so it still sees the old id when it moves the entry.
Value& Value::setId(int64_t v_id) {
  auto* n = node("Value::setId");
  NORVIK_CHECK(validId(v_id), "Value::setId: v_id {} is outside 0 to {} (or -1 for no id)", v_id, kMaxId);
  // The holding network finds values by id: it moves the entry along.
  if (n->network != nullptr) static_cast<NetworkNode*>(n->network)->reindexValue(n, v_id);
  n->v_id = v_id;
  return *this;
}

Value& Value::setName(std::string name) {
  node("Value::setName")->name = std::move(name);
  return *this;
}

bool Value::isBoundToOp() const { return node("Value::isBoundToOp")->producer != nullptr; }
ObjectRef Value::producerRef() const { return ObjectRef(node("Value::producerRef")->producer); }
uint64_t Value::index() const { return node("Value::index")->index; }
bool Value::isBoundToNetwork() const { return node("Value::isBoundToNetwork")->network != nullptr; }
ObjectRef Value::networkRef() const { return ObjectRef(node("Value::networkRef")->network); }

std::vector<ObjectRef> Value::usesRefs() const {
  std::vector<ObjectRef> out;
  for (Object* op : node("Value::usesRefs")->uses) out.emplace_back(op);
  return out;
}

uint64_t Value::getUsesNum() const { return node("Value::getUsesNum")->uses.size(); }

// Records the producing op and which of its outputs this value is; unbindProducer resets both to
// null and 0.
void Value::bindProducer(Object* op, uint64_t index) {
  auto* n = node("Value::bindProducer");
  n->producer = op;
  n->index = index;
}

void Value::unbindProducer() {
  auto* n = node("Value::unbindProducer");
  n->producer = nullptr;
  n->index = 0;
}

void Value::bindNetwork(Object* network) { node("Value::bindNetwork")->network = network; }
void Value::unbindNetwork() { node("Value::unbindNetwork")->network = nullptr; }

// ---------------------------------------------------------------------------------------
DataBlock DataBlock::Allocate(uint64_t n) {
  DataBlock block;
  // The trailing () zeroes the bytes. AllocateForOverwrite below leaves them uninitialised, and
  // both free them with the array deleter.
  block.bytes = std::shared_ptr<uint8_t>(new uint8_t[n](), std::default_delete<uint8_t[]>());
  block.size = n;
  return block;
}

DataBlock DataBlock::AllocateForOverwrite(uint64_t n) {
  DataBlock block;
  block.bytes = std::shared_ptr<uint8_t>(new uint8_t[n], std::default_delete<uint8_t[]>());
  block.size = n;
  return block;
}

// Small blocks are cut from shared 64 KiB chunks. An empty block, or one above a quarter chunk (16
// KiB), gets its own allocation. Bytes are not zeroed. When a block does not fit, a fresh chunk
// replaces the old one, and the old chunk is freed once its last block is dropped.
DataBlock BlockArena::take(uint64_t n) {
  constexpr uint64_t kAlign = alignof(std::max_align_t), kChunkBytes = uint64_t{64} << 10;
  // Empty blocks are not cut: they would share their address with the next block.
  if (n == 0 || n > kChunkBytes / 4) return DataBlock::AllocateForOverwrite(n);
  // Rounds up to max_align_t alignment so each block starts aligned: with an alignment of 16, n =
  // 20 takes 32.
  const uint64_t size = (n + kAlign - 1) / kAlign * kAlign;
  if (chunk_ == nullptr || used_ + size > kChunkBytes) {
    chunk_ = DataBlock::AllocateForOverwrite(kChunkBytes).bytes;
    used_ = 0;
  }
  DataBlock block;
  // Aliasing constructor: the block points into the chunk and shares its ownership, so the chunk
  // lives as long as any block cut from it.
  block.bytes = std::shared_ptr<uint8_t>(chunk_, chunk_.get() + used_);
  block.size = n;
  used_ += size;
  return block;
}

namespace {

// Maps a value id to the block that the storage holds for it, keeping a reference alive.
struct StorageState {
  std::mutex mutex;
  std::map<int64_t, DataBlock> blocks;
};

StorageState& storageState() {
  static StorageState* state = new StorageState();  // outlives every parameter node
  return *state;
}

}  // namespace

ParamsBufferStorage& ParamsBufferStorage::GetInstance() {
  static ParamsBufferStorage instance;
  return instance;
}

// Zeroed block. It is stored under id, replacing any block held earlier for the same id.
DataBlock ParamsBufferStorage::_mallocBuffer(uint64_t size, int64_t id) {
  DataBlock block = DataBlock::Allocate(size);
  StorageState& s = storageState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.blocks[id] = block;
  return block;
}

// The entry is erased only if it still holds this exact block, so a stale release does not drop a
// newer block stored under the same id.
void ParamsBufferStorage::_releaseBuffer(int64_t id, const uint8_t* block) {
  StorageState& s = storageState();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.blocks.find(id);
  if (it != s.blocks.end() && it->second.data() == block) s.blocks.erase(it);
}

namespace {

// Gives up the node's block; a block of the storage is released there.
void dropBlock(ParamsNode* n) {
  // The storage entry is released before the node drops its own reference.
  if (n->block_in_storage) ParamsBufferStorage::GetInstance()._releaseBuffer(n->storage_id, n->block.data());
  n->block = DataBlock();
  n->block_in_storage = false;
}

}  // namespace

// The copy gets its own plain block with the same bytes, one that is not registered in the
// storage. An empty source block stays empty.
ParamsNode::ParamsNode(const ParamsNode& other)
    : NodeBase(other), lazy(other.lazy), swap(other.swap), allow_no_data(other.allow_no_data) {
  if (!other.block.empty()) {
    block = DataBlock::Allocate(other.block.size);
    // Zero-size blocks skip memcpy, so no copy happens from or to a possibly null pointer.
    if (block.size) std::memcpy(block.data(), other.block.data(), block.size);
  }
}

ParamsNode::~ParamsNode() { dropBlock(this); }

// As in Value's constructor, the node is owned by the handle before genId can throw.
Params::Params(DataBlock block, std::string name, TensorType dtype, MemType mtype, bool swap) {
  auto* n = new ParamsNode();
  *this = Params(n);
  n->block = std::move(block);
  n->v_id = genId();
  n->name = std::move(name);
  n->dtype = std::move(dtype);
  n->mtype = std::move(mtype);
  n->swap = swap;
}

Params::Params(std::string name, TensorType dtype, MemType mtype, bool swap)
    : Params(DataBlock(), std::move(name), std::move(dtype), std::move(mtype), swap) {}

// Unnamed parameters in host memory.
Params::Params(TensorType dtype, bool swap) : Params(std::string(), std::move(dtype), HostMem::Init(), swap) {}

Params Params::Init() { return makeRef<Params, ParamsNode>(); }

Params& Params::setLazy(bool lazy) {
  node("Params::setLazy")->lazy = lazy;
  return *this;
}
bool Params::isLazyLoaded() const { return node("Params::isLazyLoaded")->lazy; }
bool Params::isSwap() const { return node("Params::isSwap")->swap; }
Params& Params::setAllowNoData(bool allow_no_data) {
  node("Params::setAllowNoData")->allow_no_data = allow_no_data;
  return *this;
}
bool Params::isAllowNoData() const { return node("Params::isAllowNoData")->allow_no_data; }
bool Params::hasData() const { return !node("Params::hasData")->block.empty(); }
DataBlock Params::dataBlock() const { return node("Params::dataBlock")->block; }

// Copies exactly the tensor's byte count from src, which must hold that many bytes, and returns
// that count. On a size change, a fresh plain block replaces the old one, and dropBlock releases
// any storage entry and clears block_in_storage.
uint64_t Params::copyData(const void* src) {
  auto* n = node("Params::copyData");
  TensorType t = tensorType();
  NORVIK_CHECK(t.defined(), "Params::copyData: the data type is not a tensor type");
  uint64_t size = t.bytes();
  if (!n->block.empty() && n->block.size == size) {
    // Same size: in place, so views taken earlier see the new data (src may be a view of
    // this very block).
    if (size) std::memmove(n->block.data(), src, size);
    return size;
  }
  DataBlock fresh = DataBlock::Allocate(size);
  if (size) std::memcpy(fresh.data(), src, size);
  dropBlock(n);
  n->block = std::move(fresh);
  return size;
}

// ---------------------------------------------------------------------------------------
FillKind FillElementKind(const Params& params) {
  TensorType t = params.tensorType();
  if (!t.defined() || !t->element_dtype.defined()) return FillKind::kNone;
  // A quantized element is stored in its storage dtype.
  ScalarType stored = DataType(t->element_dtype).getStorageType();
  if (stored.isInstance<FloatType>()) return FillKind::kFloat;
  if (stored.isInstance<IntegerType>()) return stored.isSigned() ? FillKind::kSigned : FillKind::kUnsigned;
  return FillKind::kNone;
}

namespace {

// Kind of a fill value type: float gives kFloat, int32_t kSigned and uint32_t kUnsigned.
template <typename T>
constexpr FillKind kFillKindOf = std::is_floating_point_v<T> ? FillKind::kFloat
                                 : std::is_signed_v<T>        ? FillKind::kSigned
                                                              : FillKind::kUnsigned;

}  // namespace

// T must match the element's storage in both width and kind, so a float fill on a 32-bit integer
// tensor fails even though the sizes match. f is called once per element index, from 0 upward, and
// each result is copied in with memcpy so the block needs no alignment for T.
template <typename T>
Params& Params::fill(const std::function<T(uint64_t)>& f) {
  auto* n = node("Params::fill");
  TensorType t = tensorType();
  NORVIK_CHECK(t.defined(), "Params::fill: the data type is not a tensor type");
  uint64_t tbits = sizeof(T) * 8;
  uint64_t sbits = n->mtype.getStorageBits(DataType(t->element_dtype).bits());
  NORVIK_CHECK(tbits == sbits, "sizeof(T) not match element_dtype, {} vs. {}", tbits, sbits);
  NORVIK_CHECK(FillElementKind(*this) == kFillKindOf<T>,
               "Params::fill: the element type is not filled with values of this kind");
  uint64_t count = t.numElements();
  uint64_t size = 0;
  NORVIK_CHECK(!__builtin_mul_overflow(count, sizeof(T), &size), "Params::fill: element count overflows");

  DataBlock fresh;
  int64_t id = n->v_id;
  if (n->swap) {
    // Swap blocks come from the storage under the value's id and are at least storageBytes long.
    fresh = ParamsBufferStorage::GetInstance()._mallocBuffer(std::max(size, storageBytes()), id);
  } else {
    fresh = DataBlock::Allocate(size);
  }
  try {
    for (uint64_t i = 0; i < count; ++i) {
      T value = f(i);
      std::memcpy(fresh.data() + i * sizeof(T), &value, sizeof(T));
    }
  } catch (...) {
    // If f throws, the new storage block is released, and the node keeps its old block untouched.
    if (n->swap) ParamsBufferStorage::GetInstance()._releaseBuffer(id, fresh.data());
    throw;
  }
  // storage_id keeps the id the block was stored under, so a later setId does not stop dropBlock
  // from releasing it.
  dropBlock(n);
  n->block = std::move(fresh);
  n->block_in_storage = n->swap;
  n->storage_id = id;
  return *this;
}

// Only these three element types are instantiated, so fill with any other T does not link.
template Params& Params::fill<float>(const std::function<float(uint64_t)>&);
template Params& Params::fill<int32_t>(const std::function<int32_t(uint64_t)>&);
template Params& Params::fill<uint32_t>(const std::function<uint32_t(uint64_t)>&);

}  // namespace norvik::gorn
