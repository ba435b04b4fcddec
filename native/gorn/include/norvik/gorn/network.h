#pragma once

// Networks: operations in execution order with the values flowing between them, a
// deployment target and descriptive properties; views over parts of a network; queries,
// editing and persistence (JSON, flat files and parameter blobs).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "norvik/gorn/compile_target.h"
#include "norvik/gorn/containers.h"
#include "norvik/gorn/data.h"
#include "norvik/gorn/operation.h"
#include "norvik/gorn/pattern.h"

namespace norvik::files {
class OutputFiles;
}

namespace norvik::gorn {

enum class Framework : int32_t { PYTORCH = 0, CAFFE = 1, TENSORFLOW = 2, DARKNET = 3, ONNX = 4 };

// Where a value is used: each pair names an operation taking the value as an input and
// the positions among that operation's inputs at which it does.
using ValueUsesInfo = std::vector<std::pair<Operation, std::set<int64_t>>>;

class NetworkView;

// Steers a running rewrite: the rewrite callback sets a flag, the rewrite clears both
// before each call. Continue resumes the search after the last match instead of from the
// start; Break ends the rewrite.
struct NetworkRewriter {
  bool continue_flag = false;
  bool break_flag = false;
  void Continue() { continue_flag = true; }
  void Break() { break_flag = true; }
};

// ---------------------------------------------------------------------------------------
// The operations and values of a network by id, in one open-addressing table (Robin Hood
// linear probing, deletion by backward shift): an entry costs no allocation of its own, and
// adding an operation touches one array. The key of an id is the id shifted left by one
// with the kind in the low bit; a null node marks an empty slot.
//
// A key's home slot is the key itself (modulo the table size), so that the ids a network
// hands out in sequence fill neighbouring slots in order, each at its home. Entries of a
// run stay sorted by home, so a search stops at the first entry closer to its home than the
// searched key would be, and an erase stops shifting at the first entry at its home: both
// O(1) however long the run. Ids that crowd a few homes (a stride of the table size, say)
// would make long probes: the first probe past kLongProbe switches the table to homes by
// a multiplicative hash for good.
class NORVIK_API IdIndex {
 public:
  enum Kind : uint64_t { kOp = 0, kValue = 1 };

  // The node under (kind, id), or null.
  Object* find(Kind kind, int64_t id) const {
    if (count_ == 0) return nullptr;
    const uint64_t key = keyOf(kind, id);
    size_t i = home(key);
    for (size_t dist = 0;; ++dist, i = (i + 1) & mask()) {
      const Slot& slot = slots_[i];
      if (slot.node == nullptr || distance(i, slot.key) < dist) return nullptr;
      if (slot.key == key) return slot.node;
    }
  }
  // Puts `node` under (kind, id), in place of any entry there.
  void put(Kind kind, int64_t id, Object* node);
  // Removes the entry under (kind, id) when it is `node`.
  void erase(Kind kind, int64_t id, const Object* node);
  size_t size() const { return count_; }
  // Whether homes are hashed (ids crowded a few homes).
  bool hashed() const { return hashed_; }

  static constexpr size_t kLongProbe = 64;

 private:
  struct Slot {
    uint64_t key = 0;
    Object* node = nullptr;
  };
  static uint64_t keyOf(Kind kind, int64_t id) { return (static_cast<uint64_t>(id) << 1) | kind; }
  size_t mask() const { return size_ - 1; }
  size_t home(uint64_t key) const {
    return static_cast<size_t>(hashed_ ? (key * 0x9E3779B97F4A7C15ull) >> shift_ : key) & mask();
  }
  // How far slot i lies past the home of the key it holds.
  size_t distance(size_t i, uint64_t key) const { return (i - home(key)) & mask(); }
  // Places an entry whose key is absent, from slot i at `dist` past its home on; answers
  // whether a probe ran past kLongProbe.
  bool place(Slot entry, size_t i, size_t dist);
  // Re-places every entry in a table of `size` slots.
  void rebuild(size_t size);
  // A fresh zeroed table of `size` slots in place of the current one.
  void reset(size_t size);
  // The size of a table switched to hashed homes: twice what a hashed table grows at.
  size_t hashedSize() const;
  // An empty slot is all zero bytes, so a table is allocated zeroed (calloc): when the
  // allocator maps a large one fresh, the system zeroes its pages as they are first
  // touched, and only the pages that entries reach are written.
  struct FreeSlots {
    void operator()(Slot* p) const;
  };
  static std::unique_ptr<Slot[], FreeSlots> allocate(size_t size);
  std::unique_ptr<Slot[], FreeSlots> slots_;
  size_t size_ = 0;  // slots, a power of two (or none)
  size_t count_ = 0;
  bool hashed_ = false;
  unsigned shift_ = 64;  // 64 - log2(size), for the hashed homes
};

// ---------------------------------------------------------------------------------------
// The operations of a network or view in execution order. Removing one leaves a hole, so a
// removal costs O(1); the holes close when they pass half of the list or when a read
// wants the dense vector (vec, iteration, the conversion to Array); reads by position
// (operator[], positionOf) count around the holes instead. In a
// network's own list (owner set), the operations bound to the owner keep their slot, which
// orders them as they run with or without holes and is their index when there are none.
class NORVIK_API OpList {
 public:
  OpList();
  // The copy is compact and has no owner.
  OpList(const OpList& other);
  OpList& operator=(const OpList& other);
  OpList& operator=(const Array<Operation>& ops);

  const ArrayStorage<Operation>& vec() const {
    compact();
    return arr_.vec();
  }
  int64_t size() const { return arr_.size() - holes_; }
  bool empty() const { return size() == 0; }
  auto begin() const { return vec().begin(); }
  auto end() const { return vec().end(); }
  // Element access; a negative index counts from the end. Holes stay (see slotAt).
  Operation operator[](int64_t index) const;
  operator const Array<Operation>&() const {
    compact();
    return arr_;
  }
  // The compact array, for reflection (a visitor may replace it: renumber() then).
  Array<Operation>& array() {
    compact();
    return arr_;
  }

  // ---- editing, for the owning network ----
  void setOwner(const Object* owner) { owner_ = owner; }
  // Closes the holes and renumbers the slots: O(size). Reads that need the compact list
  // (vec(), operator[]) call it; position reads and removals do not (see removeSlot).
  void compact() const;
  // Renumbers the slots of the bound operations from position `from` on (compact list).
  void renumber(size_t from = 0) const;
  // Inserts at a position of the compact list (O(size - index) moves).
  void insert(int64_t index, Operation op);
  void push_back(Operation op);
  // Leaves a hole at slot (the last slot is simply dropped). Slots keep their order with
  // holes; the list compacts once the holes pass half of it (amortised O(1)).
  void removeSlot(int64_t slot);
  // Puts op at slot in place of the operation there.
  void setSlot(int64_t slot, Operation op);
  // The operation at a slot (undefined for a hole).
  const Operation& atSlot(int64_t slot) const { return arr_.get()->data[static_cast<size_t>(slot)]; }
  int64_t slotCount() const { return arr_.size(); }
  int64_t holes() const { return holes_; }
  // Position of a slot in execution order, and the slot at a position (0 <= index <
  // size()): O(log size) with holes, through a tree of live counts built on first need.
  int64_t positionOf(int64_t slot) const;
  int64_t slotAt(int64_t index) const;
  // The first operation in order other than `skip` (null when there is none).
  const OperationNode* firstOp(const OperationNode* skip = nullptr) const;

 private:
  mutable Array<Operation> arr_;
  mutable int64_t holes_ = 0;
  // Live operations per slot range (a Fenwick tree, 1-based: live_[i] counts slots
  // (i - lowbit(i), i]); empty until a position read meets holes, dropped on compaction.
  mutable std::vector<int64_t> live_;
  const Object* owner_ = nullptr;
  void buildLive() const;
  void addLive(int64_t slot, int64_t delta) const;
};

class NORVIK_API NetworkBaseNode : public NodeBase<NetworkBaseNode, Node> {
 public:
  // No operations; a new Selo target.
  NetworkBaseNode();

  OpList ops;
  CompileTarget ai_target;

  template <typename F>
  void visitFields(F&& f) {
    f("ops", ops.array());
    f("ai_target", ai_target);
  }

  // The values the network starts from and the values it delivers.
  virtual Array<Value> inputs() const;
  virtual Array<Value> outputs() const;
};

class NORVIK_API NetworkNode : public NodeBase<NetworkNode, NetworkBaseNode> {
 public:
  NetworkNode();
  // A copy shares the operations but does not take them over: they stay bound to the
  // network they were added to.
  NetworkNode(const NetworkNode& other);
  ~NetworkNode() override;

  std::string name;
  Framework framework_kind = Framework::PYTORCH;
  std::string framework_version;
  std::string norvik_gorn_version;
  std::string norvik_version;
  bool swap_mode = false;
  bool llm_mode = false;
  uint64_t params_bytes = 0;
  std::string params_md5;
  Map tags;

  template <typename F>
  void visitFields(F&& f) {
    f("name", name);
    f("framework_kind", framework_kind);
    f("framework_version", framework_version);
    f("norvik_gorn_version", norvik_gorn_version);
    f("norvik_version", norvik_version);
    f("swap_mode", swap_mode);
    f("llm_mode", llm_mode);
    f("params_bytes", params_bytes);
    f("params_md5", params_md5);
    f("tags", tags);
  }

  // A deep clone binds the copied operations to the copy.
  Object* cloneNode(int64_t depth) const override;

  Array<Value> inputs() const override;
  Array<Value> outputs() const override;

  // Binds every operation of `ops` that no network holds, with its values, to this
  // network, and renumbers the positions. Run after the operation list was filled from
  // outside (loading, cloning).
  void bindAll();
  // Lets go of one operation and of the values only it tied to this network, and takes
  // the operation out of its inputs' use lists.
  void unbindOp(OperationNode* op);
  // Binds one operation and its values (outputs, parameter inputs) and records its ids;
  // the operation counts as a use of its inputs again.
  void bindOp(OperationNode* op);
  // Binds one value (unless another network holds it) and records its id. Every
  // back-pointer to this network on a value is set here, so that the destructor clears it.
  void bindValue(const Value& v);
  // Moves the id entry of a bound operation or value that takes a new id.
  void reindexOp(OperationNode* op, int64_t op_id);
  void reindexValue(ValueNode* v, int64_t v_id);

  // Whether `vn` is in bound_values, and taking it out (O(1): the last entry moves in).
  bool holdsBound(const ValueNode* vn) const;
  void dropBound(ValueNode* vn);
  // Look-ups in O(1): the bound operation or value with that id, or null.
  OperationNode* findOp(int64_t op_id) const;
  ValueNode* findValue(int64_t v_id) const;
  // The position of a bound operation in execution order, without compacting the list:
  // O(1) when it has no holes, else O(log size).
  int64_t indexOf(const OperationNode* op) const;
  // A key that orders bound operations as they run: their slot, O(1).
  int64_t orderOf(const OperationNode* op) const { return op->slot; }
  // The operation `step` places after (before, when negative) a bound one; undefined
  // past either end.
  Operation neighbour(const OperationNode* op, int step) const;

  // Index kept true by every edit: operations and values by id (entries point at nodes
  // that `ops` and `bound_values` hold).
  IdIndex ids;
  // Every value this network set its back-pointer on, held so that the pointer can be
  // cleared when the network goes, even if no operation holds the value any more. A bound
  // value knows its position here (ValueNode::bound_slot), so that letting it go is O(1).
  std::vector<Value> bound_values;
  int64_t next_op_id = 0;

  // Flags of the rewrite running on this network; a copy starts with both clear.
  NetworkRewriter rewriter;
};

class NORVIK_API NetworkBase : public ObjectRef {
  NORVIK_OBJECT_REF(NetworkBase, ObjectRef, NetworkBaseNode)

  static NetworkBase Init();

  // The operation at index (negative indices count from the end).
  Operation operator[](int64_t index) const;
  Array<Value> inputs() const;
  Array<Value> outputs() const;
  Operation getOpById(int64_t op_id) const;
  Array<Operation> getOpsById(const Array<int64_t>& op_ids) const;
  Value getValueById(int64_t v_id) const;
  Array<Value> getValuesById(const Array<int64_t>& v_ids) const;
  bool containsValueById(int64_t v_id) const;
  // The operations of this network that use the value, in execution order.
  Array<Operation> getUsesOpByValueId(int64_t v_id) const;
  uint64_t getUsesNumByValueId(int64_t v_id) const;
  int64_t getOpIndexById(int64_t op_id) const;
  // Neighbours in execution order; undefined at either end.
  Operation getPreOpById(int64_t op_id) const;
  Operation getNextOpById(int64_t op_id) const;
  // Producers of the operation's inputs (consumers of its outputs) within this network,
  // without repeats; in input (output) order, or in execution order when sorted.
  Array<Operation> getProducersByOpId(int64_t op_id, bool sorted) const;
  Array<Operation> getConsumersByOpId(int64_t op_id, bool sorted) const;

  NetworkView view(const Array<Operation>& ops) const;
  NetworkView view(const std::vector<int64_t>& op_ids) const;
  NetworkView viewExcept(const std::vector<int64_t>& op_ids) const;
  // Positions start (inclusive) to end (exclusive); negative positions count from the end.
  NetworkView view(int64_t start_index, int64_t end_index) const;
  NetworkView viewByOpId(int64_t start_op_id, int64_t end_op_id) const;
  NetworkView view(int64_t start_index) const;
  NetworkView view(const std::function<bool(const Operation&)>& judge) const;

  NetworkBase& setAITarget(const CompileTarget& ai_target);

 protected:
  // The operation with op_id in this network or view, or null.
  OperationNode* findOp(int64_t op_id) const;
  // The same, raising "<where>: no operation with op_id <id>" when there is none.
  OperationNode* requireOp(int64_t op_id, const char* where) const;
  // The view of `ops`, which are put in the network's order unless `in_order` says they
  // are listed so already.
  NetworkView makeView(std::vector<Operation> ops, bool in_order) const;
};

class NORVIK_API Network : public NetworkBase {
  NORVIK_OBJECT_REF(Network, NetworkBase, NetworkNode)

  Network(const std::string& name, Framework framework_kind, const std::string& framework_version, bool swap_mode,
          bool llm_mode, CompileTarget ai_target);
  Network(const std::string& name, Framework framework_kind, const std::string& framework_version, bool swap_mode,
          CompileTarget ai_target);
  Network(const std::string& name, Framework framework_kind, const std::string& framework_version,
          CompileTarget ai_target);
  static Network Init();

  Network& setName(const std::string& name);
  Network& setLLMMode(bool llm_mode);
  Network& setTag(const std::string& key, const ObjectRef& value);
  Optional<ObjectRef> getTag(const std::string& key) const;
  bool removeTag(const std::string& key);

  Network& insertOp(int64_t op_index, Operation op);
  Network& insertOpById(int64_t op_id, Operation op);
  Network& addOp(Operation op);
  Network& removeOpById(int64_t op_id);
  // Calls f once for every operation that was in the network when the call began (in
  // execution order) and removes those for which it answers true. The walk goes over a
  // copy of the list, so removals never disturb it.
  Network& removeOpsIf(const std::function<bool(const Operation&)>& f);
  Network& replaceOpById(int64_t op_id, Operation op);
  Network& replaceOpByIdKeepUses(int64_t op_id, Operation op);
  Network& replaceOp(Operation src, Operation dest);
  Network& replaceOpKeepUses(Operation src, Operation dest);

  ValueUsesInfo getUsesInfo(const Value& v) const;
  // Replaces operations of the network, given in execution order, by `dest`, which takes
  // the last one's place (no other operation moves): the users outside the group of
  // given[k] read dest's output k instead. As inserting dest after the group, rewiring and
  // removing the group from its end, in O(group and its uses).
  Network& collapse(const std::vector<Operation>& members, Operation dest, const std::vector<Value>& given);
  // from becomes input number index of to (index == the input count appends).
  Network& connect(const Value& from, Operation to, uint64_t index);
  // from becomes a new last input of to.
  Network& connect(const Value& from, Operation to);
  Network& connect(const Value& from, const ValueUsesInfo& to);

  // Raises when the network breaks a rule: operations defined and bound here, ids
  // unique, every input produced earlier in the network or a parameter block.
  void validate() const;

  // ---- persistence ----
  void dumpJson(std::ostream& os, bool calc_md5) const;
  void dumpJsonToFile(const std::filesystem::path& path, bool calc_md5, bool validate) const;
  void dumpFlatToFile(const std::filesystem::path& path, bool calc_md5, bool validate) const;
  // Beyond what serialize.h refuses, loading refuses ids given twice and value ids that
  // Value::validId refuses (naming the file).
  static Network CreateFromJsonFile(const std::filesystem::path& path);
  static Network CreateFromFlatFile(const std::filesystem::path& path);
  static Network CreateFromJson(std::string_view text);
  void dumpParams(std::ostream& os) const;
  void dumpParamsToFile(const std::filesystem::path& path) const;
  void dumpSwapParamsToDir(const std::filesystem::path& dir, bool move) const;
  void dumpJsonAndParams(const std::filesystem::path& json_path, const std::filesystem::path& raw_path, bool move,
                         bool calc_md5, bool validate) const;
  // The same, staged in `out`: the files are in place once out.commit() succeeds. Returns
  // the parameter bytes (as paramsBytes).
  uint64_t dumpJsonAndParams(files::OutputFiles& out, const std::filesystem::path& json_path,
                             const std::filesystem::path& raw_path, bool move, bool calc_md5, bool validate) const;
  void loadParams(std::istream& is, bool calc_md5);
  void loadParamsFromFile(const std::filesystem::path& path, bool calc_md5);
  void lazyLoadParamsFromFile(const std::filesystem::path& path, bool calc_md5);
  void lazyLoadParamsFromDir(const std::filesystem::path& dir);
  void autoLoadParams(const std::filesystem::path& path, bool calc_md5);

  // ---- search and rewrite (network_rewrite.cpp) ----
  // Every match of the pattern, one per root operation, in execution order.
  std::vector<MatchGroup> search(const Pattern& pattern) const;
  // The first match, or an empty group.
  MatchGroup searchOnce(const Pattern& pattern) const;
  using RewriteCallback = std::function<void(Network&, const MatchGroup&)>;
  // Searches at most `times` times and calls the callback with each match found: after a
  // call the search starts again from the first operation, or after the match when the
  // callback set Continue; Break ends the rewrite. An empty callback is refused.
  void rewrite(const Pattern& pattern, RewriteCallback callback, uint64_t times);
  // Replaces the matched operations by `dest`, placed after the last of them: a dest
  // without inputs takes the values the group takes from outside it, a dest without
  // outputs infers them, and the values of the group used outside it are replaced, in
  // order, by the outputs of dest.
  Network& replaceGroup(const MatchGroup& group, Operation dest);
  // The uses of the value, without those by operations of the match.
  ValueUsesInfo getUsesInfoExceptMatch(const Value& v, const MatchGroup& match) const;
  NetworkRewriter& rewriter() const;

  // The parameter blocks of the network in their fixed order (inputs, then attributes,
  // operation by operation; each block once).
  std::vector<Params> collectParams() const;
  // The MD5 (hex) and byte count of the parameters' data in that order.
  std::pair<std::string, uint64_t> paramsDigest() const;
  // The byte count alone, without reading the data.
  uint64_t paramsBytes() const;

 private:
  // The checks of insertOp for op at position index (in place of `replacing`, an
  // operation at that position already unbound, when given).
  void checkInsertable(int64_t index, const Operation& op, const OperationNode* replacing = nullptr);
  // Gives the operation and its outputs the ids they lack.
  void assignIds(OperationNode* op);
  void insertChecked(int64_t index, Operation op);
  void remove(OperationNode* op);
  Network& replaceAt(OperationNode* src, const Operation& dest, bool keep_uses);
  // The network itself without a digest, else a copy of its node that records it.
  Network copyWithDigest(const std::pair<std::string, uint64_t>* digest) const;
};

class NORVIK_API NetworkViewNode : public NodeBase<NetworkViewNode, NetworkBaseNode> {
 public:
  NetworkViewNode() = default;

  Array<Value> view_inputs;
  Array<Value> view_outputs;
  Network network;

  template <typename F>
  void visitFields(F&& f) {
    f("view_inputs", view_inputs);
    f("view_outputs", view_outputs);
    f("network", network);
  }

  Array<Value> inputs() const override { return view_inputs; }
  Array<Value> outputs() const override { return view_outputs; }
};

class NORVIK_API NetworkView : public NetworkBase {
  NORVIK_OBJECT_REF(NetworkView, NetworkBase, NetworkViewNode)

  static NetworkView Init();
  // A view of the whole network (undefined for an undefined network).
  static NetworkView Of(const Network& network);

  // The network the view was made from.
  Network network() const;
  // A standalone network with copies of the viewed operations; an Input operation for
  // inputs made outside the view and an Output operation for outputs used outside it
  // are added when missing.
  Network toNetwork() const;
  NetworkView& setOutputsOrderByValueIds(const std::vector<int64_t>& v_ids);
};

}  // namespace norvik::gorn
