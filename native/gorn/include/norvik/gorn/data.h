#pragma once

// Everything that holds data: a data type and a memory type. Immediates carry one
// constant; values flow between operations; parameter blocks are values that also own
// their elements.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "norvik/gorn/containers.h"
#include "norvik/gorn/data_type.h"
#include "norvik/gorn/mem_type.h"
#include "norvik/gorn/tensor_type.h"

namespace norvik::gorn {

class NORVIK_API DataNode : public NodeBase<DataNode, Node> {
 public:
  DataNode() = default;
  DataNode(DataType dtype_, MemType mtype_) : dtype(std::move(dtype_)), mtype(std::move(mtype_)) {}

  DataType dtype;
  MemType mtype;

  template <typename F>
  void visitFields(F&& f) {
    f("dtype", dtype);
    f("mtype", mtype);
  }

  // Bits the data occupies in its memory: the memory type's storage bits for the data
  // type's width.
  virtual uint64_t storageBits() const;
};

class NORVIK_API Data : public ObjectRef {
  NORVIK_OBJECT_REF(Data, ObjectRef, DataNode)
  Data& setDType(DataType dtype);
  Data& setMType(MemType mtype);
  uint64_t storageBits() const;
  // Whole bytes for storageBits() (rounded up).
  uint64_t storageBytes() const;
};

// ---------------------------------------------------------------------------------------
// Immediates: one constant each.
class NORVIK_API ScalarImmNode : public NodeBase<ScalarImmNode, DataNode> {
 public:
  using NodeBase::NodeBase;
  template <typename F>
  void visitFields(F&&) {}
};

class NORVIK_API IntImmNode : public NodeBase<IntImmNode, ScalarImmNode> {
 public:
  IntImmNode() = default;
  IntImmNode(int64_t v, DataType dtype, MemType mtype) : NodeBase(std::move(dtype), std::move(mtype)), value(v) {}
  int64_t value = 0;
  template <typename F>
  void visitFields(F&& f) {
    f("value", value);
  }
};

class NORVIK_API BoolNode : public NodeBase<BoolNode, ScalarImmNode> {
 public:
  BoolNode() = default;
  BoolNode(bool v, DataType dtype, MemType mtype) : NodeBase(std::move(dtype), std::move(mtype)), value(v) {}
  bool value = false;
  template <typename F>
  void visitFields(F&& f) {
    f("value", value);
  }
};

class NORVIK_API FloatImmNode : public NodeBase<FloatImmNode, ScalarImmNode> {
 public:
  FloatImmNode() = default;
  FloatImmNode(float v, DataType dtype, MemType mtype) : NodeBase(std::move(dtype), std::move(mtype)), value(v) {}
  float value = 0.0f;
  template <typename F>
  void visitFields(F&& f) {
    f("value", value);
  }
};

class NORVIK_API ScalarImm : public Data {
  NORVIK_OBJECT_REF(ScalarImm, Data, ScalarImmNode)
  // An IntImm of type SInt64 in a new host memory.
  explicit ScalarImm(int64_t value);
  // A FloatImm of type FP32 in a new host memory.
  explicit ScalarImm(float value);
  // The data type as a scalar type (undefined when it is none).
  ScalarType scalarType() const;
};

class NORVIK_API IntImm : public ScalarImm {
  NORVIK_OBJECT_REF(IntImm, ScalarImm, IntImmNode)
  IntImm(int64_t value, ScalarType dtype, MemType mtype);
  // Of type IntegerType::SInt64().
  IntImm(int64_t value, MemType mtype);
  operator int64_t() const;
  int64_t value() const;
  static IntImm Init();
};

class NORVIK_API Bool : public ScalarImm {
  NORVIK_OBJECT_REF(Bool, ScalarImm, BoolNode)
  // Of type BoolType in a new host memory.
  explicit Bool(bool value);
  Bool operator!() const;
  explicit operator bool() const;
  static Bool Init();
};

class NORVIK_API FloatImm : public ScalarImm {
  NORVIK_OBJECT_REF(FloatImm, ScalarImm, FloatImmNode)
  FloatImm(float value, ScalarType dtype, MemType mtype);
  // Of type FloatType::FP64() (the value itself is held as a 32-bit float).
  FloatImm(float value, MemType mtype);
  operator float() const;
  float value() const;
  static FloatImm Init();
};

// ---------------------------------------------------------------------------------------
// One input occurrence of a value: the operation node that takes it and the position
// among that operation's inputs. Reads as the operation node.
struct ValueUse {
  Object* op = nullptr;
  uint32_t input = 0;
  operator Object*() const { return op; }
};

// A value: the output of one operation and the input of others.
//
// The graph links are plain back-pointers that the operation and network code keep
// valid: `producer` is the operation node whose output this is (an OperationNode clears
// it on its outputs when it dies), `network` the network node that holds the value (a
// NetworkNode clears it on its values when it dies), `uses` one entry per input
// occurrence (each operation removes its entries in O(1) when it lets go of the value or
// dies, so the order changes on removal). They are not fields: accept does not visit them
// and a clone starts without them.
class NORVIK_API ValueNode : public NodeBase<ValueNode, DataNode> {
 public:
  ValueNode() = default;
  // A copy carries the fields but none of the graph links.
  ValueNode(const ValueNode& other);

  // The id and the links a network reads and writes when it takes or lets go of the value
  // lie together.
  int64_t v_id = -1;
  Object* network = nullptr;
  // Position in the bound-value list of `network` (kept by the network).
  int64_t bound_slot = -1;
  Object* producer = nullptr;
  uint64_t index = 0;  // position among the producer's outputs
  std::string name;
  // Most values have one reader: its entry lives in the node.
  SmallVector<ValueUse, 1> uses;

  template <typename F>
  void visitFields(F&& f) {
    f("v_id", v_id);
    f("name", name);
  }

  // Elements times the storage bits of one element (storageBits of DataNode when the
  // data type is no tensor type).
  uint64_t storageBits() const override;
};

class NORVIK_API Value : public Data {
  NORVIK_OBJECT_REF(Value, Data, ValueNode)
  // A new value with a new id from genId().
  Value(std::string name, TensorType dtype, MemType mtype);
  static Value Init();
  // Value ids are -1 (no id) or 0 .. kMaxId, which every consumer keys in 32 bits.
  static constexpr int64_t kMaxId = 2147483647;
  // Ids at or past this one (from files or setId) are set aside instead of moving the
  // count, so that they never use up the ids below kMaxId.
  static constexpr int64_t kSetAsideFrom = int64_t{1} << 30;
  static bool validId(int64_t v_id) { return v_id >= -1 && v_id <= kMaxId; }
  // A process-wide id, never handed out twice and never one that a network of the process
  // holds (a network reserves every id it takes in); raises Error when none up to kMaxId
  // is left.
  static int64_t genId();
  // Keeps genId from handing out v_id: moves the process-wide count past it, or sets it
  // aside when it lies at or past kSetAsideFrom (ids outside 0 .. kMaxId are ignored).
  // Thread-safe.
  static void reserveId(int64_t v_id);

  // The data type as a tensor type (undefined when it is none).
  TensorType tensorType() const;
  bool isParams() const;
  // Raises Error for an id that validId refuses.
  Value& setId(int64_t v_id);
  Value& setName(std::string name);

  bool isBoundToOp() const;
  // A new handle to the producing operation node, or an undefined handle.
  ObjectRef producerRef() const;
  uint64_t index() const;
  bool isBoundToNetwork() const;
  // A new handle to the network node, or an undefined handle.
  ObjectRef networkRef() const;
  // New handles to the operation nodes that use the value, one per input occurrence.
  std::vector<ObjectRef> usesRefs() const;
  uint64_t getUsesNum() const;

  // Graph bookkeeping, for the operation and network code.
  void bindProducer(Object* op, uint64_t index);
  void unbindProducer();
  void bindNetwork(Object* network);
  void unbindNetwork();
};

// ---------------------------------------------------------------------------------------
// A block of bytes shared between a parameter node and whoever reads it in place (an
// exported buffer view keeps its block alive).
struct NORVIK_API DataBlock {
  std::shared_ptr<uint8_t> bytes;
  uint64_t size = 0;

  // A new zero-filled block of n bytes (n may be 0: an empty block that exists).
  static DataBlock Allocate(uint64_t n);
  // A new block of n bytes left as they are, for a caller that writes every byte.
  static DataBlock AllocateForOverwrite(uint64_t n);
  uint8_t* data() const { return bytes.get(); }
  bool empty() const { return bytes == nullptr; }
};

// Blocks cut from shared chunks: one allocation serves many small blocks, each keeping its
// chunk alive through an aliasing pointer, so that making and freeing thousands of them is a
// few large allocations. Blocks never overlap; a large or empty block gets its own.
class NORVIK_API BlockArena {
 public:
  // A block of n bytes left as they are, for a caller that writes every byte.
  DataBlock take(uint64_t n);

 private:
  std::shared_ptr<uint8_t> chunk_;
  uint64_t used_ = 0;
};

class NORVIK_API ParamsNode : public NodeBase<ParamsNode, ValueNode> {
 public:
  ParamsNode() = default;
  // A copy owns a copy of the bytes.
  ParamsNode(const ParamsNode& other);
  ~ParamsNode() override;

  DataBlock block;
  // Set when `block` came from the ParamsBufferStorage, under storage_id.
  bool block_in_storage = false;
  int64_t storage_id = 0;
  bool lazy = false;
  bool swap = false;
  bool allow_no_data = false;

  template <typename F>
  void visitFields(F&& f) {
    f("lazy", lazy);
    f("swap", swap);
    f("allow_no_data", allow_no_data);
  }
};

// A parameter block; with `swap`, the memory that fill() computes comes from the
// ParamsBufferStorage.
class NORVIK_API Params : public Value {
  NORVIK_OBJECT_REF(Params, Value, ParamsNode)
  Params(DataBlock block, std::string name, TensorType dtype, MemType mtype, bool swap);
  Params(std::string name, TensorType dtype, MemType mtype, bool swap);
  // Empty name, a new host memory.
  Params(TensorType dtype, bool swap);
  static Params Init();

  Params& setLazy(bool lazy);
  bool isLazyLoaded() const;
  bool isSwap() const;
  Params& setAllowNoData(bool allow_no_data);
  bool isAllowNoData() const;
  bool hasData() const;
  // The data block (empty when there is no data).
  DataBlock dataBlock() const;

  // Copies DataType::bytes() of the tensor type from src into the parameter's block:
  // in place when the block has that size, into a new block otherwise. Returns the count.
  uint64_t copyData(const void* src);

  // Computes every element from f in index order into a new block that replaces the old
  // one once all elements are done. The element type must be stored in 32 bits in the
  // parameter's memory (as T); see FillElementKind.
  template <typename T>
  Params& fill(const std::function<T(uint64_t)>& f);
};

// Which form fill() takes for the element type of a parameter block.
enum class FillKind { kFloat, kSigned, kUnsigned, kNone };
NORVIK_API FillKind FillElementKind(const Params& params);

// Process-wide storage of the memory that swapped parameter blocks fill. Each block is
// kept under the parameter id it was made for until that parameter lets it go.
class NORVIK_API ParamsBufferStorage {
 public:
  static ParamsBufferStorage& GetInstance();
  // A new zero-filled block of `size` bytes, kept under `id` (replacing an older one).
  DataBlock _mallocBuffer(uint64_t size, int64_t id);
  // Drops the block kept under `id` when it is `block` (views of it keep their copy of
  // the ownership).
  void _releaseBuffer(int64_t id, const uint8_t* block);

 private:
  ParamsBufferStorage() = default;
};

extern template Params& Params::fill<float>(const std::function<float(uint64_t)>&);
extern template Params& Params::fill<int32_t>(const std::function<int32_t(uint64_t)>&);
extern template Params& Params::fill<uint32_t>(const std::function<uint32_t(uint64_t)>&);

}  // namespace norvik::gorn
