#pragma once

// The in-memory form that both saved forms (JSON and flat) encode: nodes in discovery
// order, each with its type name, its element count (arrays and maps) and its fields in
// visiting order; and the two walks between it and live nodes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "norvik/gorn/object.h"

namespace norvik::gorn::serialize_impl {

enum Kind : uint8_t { kInt = 0, kDouble = 1, kBool = 2, kString = 3, kRef = 4 };


struct FieldRec {
  std::string name;
  Kind kind = kInt;
  int64_t i = 0;  // integer, or node index of a reference (-1: undefined handle)
  double d = 0;
  bool b = false;
  std::string s;
};

struct NodeRec {
  std::string type;
  int64_t size = -1;  // elements of an array or map node; -1 for other nodes
  std::vector<FieldRec> fields;
};

struct Graph {
  int64_t root = 0;
  std::vector<NodeRec> nodes;
};

// Version of both saved forms.
inline constexpr int64_t kFormatVersion = 1;

// Text read from a file, fit for a message: bytes outside printable ASCII escaped, and
// long text cut (messages must be valid UTF-8 and of reasonable length).
std::string shown(std::string_view text);

// The graph reachable from root (a defined handle), breadth first, so deep graphs need no
// deep recursion.
Graph CollectGraph(const ObjectRef& root);

// The nodes of a graph read from a file; the root must be a node of expected_type (a type
// index) or of a class derived from it. Malformed graphs raise norvik::Error.
ObjectRef BuildGraph(const Graph& graph, uint32_t expected_type);

}  // namespace norvik::gorn::serialize_impl
