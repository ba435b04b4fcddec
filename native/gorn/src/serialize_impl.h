#pragma once

// What the two saved forms share. A network file lists every node reachable from the
// network once, in the order a breadth-first walk meets them: operations and values as
// entries of their own, every other node as a generic entry whose fields are listed by
// kind (native/gorn/schema/network.fbs says how). The walk hands the entries to a sink
// (the flat or the JSON writer) one at a time; reading builds nodes from the flat form,
// which the JSON reader produces first.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "norvik/gorn/object.h"

namespace norvik::gorn::serialize_impl {

// Version of both saved forms; files of other versions are refused.
inline constexpr uint32_t kFormatVersion = 2;

// References: -1 no node, or index * 4 + kind.
enum RefKind : int32_t { kNodeRef = 0, kValueRef = 1, kOpRef = 2 };
inline constexpr int32_t kNoRef = -1;
// In a fixed handle field of an operation or value: the default node a new one makes.
inline constexpr int32_t kFreshRef = -2;

inline int32_t MakeRef(int64_t index, RefKind kind) { return static_cast<int32_t>(index * 4 + kind); }

// Text read from a file, fit for a message: bytes outside printable ASCII escaped, and
// long text cut (messages must be valid UTF-8 and of reasonable length).
std::string shown(std::string_view text);

// Fields of one node by kind, each list in visiting order.
struct FieldLists {
  std::vector<int64_t> ints;
  std::vector<double> doubles;
  std::vector<uint8_t> bools;
  std::vector<std::string> strings;
  std::vector<int32_t> refs;
  void clear() {
    ints.clear();
    doubles.clear();
    bools.clear();
    strings.clear();
    refs.clear();
  }
  bool empty() const { return ints.empty() && doubles.empty() && bools.empty() && strings.empty() && refs.empty(); }
};

struct NodeEntry {
  uint32_t type;
  int64_t size;  // element count of an array or map, else -1
  const FieldLists& fields;
  int32_t clone_of = -1;  // >= 0: a node of its own with the fields of that earlier node
};

struct ValueEntry {
  uint32_t type;
  int64_t v_id;
  const std::string& name;
  int32_t dtype;
  int32_t mtype;
  const FieldLists* attrs;  // null: none
};

struct OpEntry {
  uint32_t type;
  int64_t op_id;
  const std::string& name;
  const std::vector<int32_t>& inputs;
  const std::vector<int32_t>& outputs;
  int32_t compile_target;
  int32_t tags;
  const FieldLists* attrs;  // null: all attributes have their defaults
};

// Receives the entries of a walk; each kind's entries are numbered from 0 in the order
// received. finish gets the type keys (index = the entries' type; 0 is always the plain
// value class) and the root reference.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void node(const NodeEntry& e) = 0;
  virtual void value(const ValueEntry& e) = 0;
  virtual void op(const OpEntry& e) = 0;
  virtual void finish(const std::vector<std::string_view>& types, int32_t root) = 0;
};

// Walks the graph reachable from root (a defined handle) breadth first, so deep graphs
// need no deep recursion, and hands every node to the sink once. With a count of entries
// the walk stops after handing on that many, without finishing the sink.
void WalkGraph(const ObjectRef& root, Sink& sink, size_t entries = SIZE_MAX);

// SaveJson of a root whose own scalar fields are not final yet: the text is held in memory
// until final(false), asked as the text grows, says they are, or final(true) at the end
// makes them so; the head (up to the end of the root's entry) is then written from the
// root as it is, the rest as it was. Nothing else may change meanwhile.
void SaveJsonHeld(const ObjectRef& root, std::ostream& os, const std::function<bool(bool wait)>& final);

// A sink that builds the flat form in memory; data() is the finished buffer.
class FlatSink : public Sink {
 public:
  FlatSink();
  ~FlatSink() override;
  void node(const NodeEntry& e) override;
  void value(const ValueEntry& e) override;
  void op(const OpEntry& e) override;
  void finish(const std::vector<std::string_view>& types, int32_t root) override;
  std::string_view data() const;

 private:
  struct State;
  State* s_;
  std::vector<int32_t> links_;
  int64_t last_v_id_ = -1, last_op_id_ = -1;
};

// Builds the nodes of a flat network file; the root must be a node of expected_type (a
// type index) or of a class derived from it. The buffer is verified first. Anything
// malformed raises norvik::Error naming what is wrong (`what` names the form).
ObjectRef BuildFromFlat(std::string_view data, uint32_t expected_type, const char* what);

}  // namespace norvik::gorn::serialize_impl
