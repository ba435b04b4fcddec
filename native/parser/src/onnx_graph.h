#pragma once

// Building a gorn network from an ONNX graph: the state of one conversion and what a
// node converter sees of its node. Internal to the parser library.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <google/protobuf/arena.h>
#include <onnx/onnx_pb.h>

#include "norvik/gorn/small_vector.h"
#include "norvik/gorn/network.h"
#include "norvik/parser/parser.h"
#include "norvik/utils/stage_files.h"

namespace norvik::parser::onnx_import {

// The tensor data of an initializer, read and checked (one element per position of
// `dims`, stored little-endian as `type()`).
struct Constant {
  gorn::DataBlock block;
  int32_t elem_type = 0;  // onnx::TensorProto::DataType
  std::vector<int64_t> dims;
  // The gorn parameter block over `block`, made when a node takes the constant as data.
  gorn::Params params;

  // The tensor type, made on the first call: a constant read only as numbers (folded, or
  // a normalisation's statistics) needs none.
  const gorn::TensorType& type() const;
  // The number of elements (the product of `dims`).
  uint64_t count() const;

 private:
  mutable gorn::TensorType type_;
};

// A constant of the given ONNX element type and dimensions over a block of
// `bytes` (copied; its size must be the elements' size).
Constant MakeConstant(int32_t elem_type, std::vector<int64_t> dims, const void* bytes);
// The same with a new block that the caller fills (every byte of it).
Constant NewConstant(int32_t elem_type, std::vector<int64_t> dims);

// The element size of an ONNX element type the parser reads as tensor data (0 otherwise).
uint64_t ElementBytes(int32_t onnx_type);

// One conversion: the values by ONNX name, the constants, the network being built. The
// names are views of the model's strings (the model outlives the tables); the tables'
// entries come from one pool, given back at once.
struct Graph {
  gorn::Network net;
  std::pmr::monotonic_buffer_resource pool;
  std::pmr::unordered_map<std::string_view, gorn::Value> values{&pool};
  std::pmr::unordered_map<std::string_view, Constant> constants{&pool};
  // Whether some node or the graph's outputs read the value of that name.
  bool isRead(std::string_view name) const;
  // The graph being converted.
  const onnx::GraphProto* model_graph = nullptr;
  stage::StageLog* log = nullptr;
  // Where tensors with external data are read from (the model's directory, or the file
  // the options name).
  std::filesystem::path model_dir;
  std::string exdata;

 private:
  // The names read, listed on the first question only (few converters ask).
  mutable std::unordered_set<std::string_view> read_;
  mutable bool read_listed_ = false;
};

// Reads and checks the data of a tensor (an initializer or a Constant node's value).
Constant ReadTensor(const onnx::TensorProto& t, const Graph& graph);

// What a converter sees of its node.
class NodeCtx {
 public:
  NodeCtx(const onnx::NodeProto& node, Graph& graph, std::string label);

  const onnx::NodeProto& node() const { return node_; }
  const std::string& label() const { return label_; }
  const Graph& graph() const { return graph_; }
  [[noreturn]] void fail(const std::string& why) const;

  // ---- inputs ----
  // Input positions present (an empty name is an absent optional input).
  size_t inputCount() const { return static_cast<size_t>(node_.input_size()); }
  bool hasInput(size_t i) const;
  // Insists that inputs past `max` are absent and the first `min` present.
  void expectInputs(size_t min, size_t max) const;
  // The value at input i: a produced value, or the parameter block of a constant.
  gorn::Value value(size_t i) const;
  // The value of that name (a produced value, or a constant's parameter block).
  gorn::Value valueOf(const std::string& name) const;
  // The constant at input i, or null when it is a computed value.
  const Constant* constant(size_t i) const;
  // The constant at input i read as integers / floats; refused when it is not a constant
  // of an integer (float) type.
  std::vector<int64_t> ints(size_t i, const char* role) const;
  std::vector<float> floats(size_t i, const char* role) const;
  // The constant at input i as a parameter block (refused when computed).
  gorn::Params params(size_t i, const char* role) const;
  // The tensor type of input i (refused when it has no known type).
  gorn::TensorType type(size_t i) const;
  int64_t rank(size_t i) const { return static_cast<int64_t>(type(i)->shape.size()); }

  // ---- attributes (every attribute must be read, or the node is refused) ----
  bool has(const char* name) const;
  int64_t attrInt(const char* name, int64_t fallback) const;
  float attrFloat(const char* name, float fallback) const;
  std::string attrString(const char* name, const std::string& fallback) const;
  std::vector<int64_t> attrInts(const char* name) const;
  std::vector<float> attrFloats(const char* name) const;
  const onnx::TensorProto* attrTensor(const char* name) const;
  // The attribute of that name whatever its type (read), or null.
  const onnx::AttributeProto* anyAttr(const char* name) const;
  // Refuses an attribute the converter read but whose value it cannot express.
  [[noreturn]] void badAttr(const char* name, const std::string& why) const;
  // After the converter: refuses the first attribute that nothing read.
  void checkAllAttrsRead() const;

  // ---- outputs ----
  size_t outputCount() const { return static_cast<size_t>(node_.output_size()); }
  // Adds the operation to the network and names its outputs after the node's outputs
  // (first `count` outputs; all the node has when count is -1).
  void emit(gorn::Operation op, int64_t count = -1);
  // Adds an operation that computes a step of the node (not one of its outputs) and
  // returns its first output.
  gorn::Value step(gorn::Operation op);
  // Output `out` is input `in` itself (no operation).
  void alias(size_t out, size_t in);
  // Output `out` is a constant, folded while parsing (no operation).
  void emitConstant(size_t out, Constant k);
  // A new FP32 parameter block holding `values`.
  gorn::Params floatParams(const std::string& name, const std::vector<float>& values,
                           std::vector<int64_t> dims) const;
  // The name of a parameter the node makes: "<node name>.<role>".
  std::string paramName(const std::string& role) const;

 private:
  const onnx::AttributeProto* attr(const char* name, onnx::AttributeProto::AttributeType type) const;
  std::string baseName() const;
  // Refuses an output name that another node or an initializer already gives.
  void claim(const std::string& name) const;

  // What input i names: a produced value or a constant (each null when it is not one),
  // looked up once per node.
  struct Input {
    gorn::Value* value = nullptr;
    Constant* constant = nullptr;
    bool looked_up = false;
  };
  Input input(size_t i) const;

  const onnx::NodeProto& node_;
  Graph& graph_;
  std::string label_;
  // The inputs looked up so far, in place for the usual few.
  mutable gorn::SmallVector<Input, 6> inputs_;
  // Which of the node's attributes were read, by position (a bit each; past 64 in `read_more_`).
  mutable uint64_t read_ = 0;
  mutable std::vector<bool> read_more_;
  bool wasRead(size_t i) const { return i < 64 ? (read_ >> i & 1) != 0 : read_more_.size() > i - 64 && read_more_[i - 64]; }
  int steps_ = 0;
};

using Converter = std::function<void(NodeCtx&)>;

// The converter of every ONNX operator type the parser reads (onnx_ops.cpp), by type.
const std::map<std::string, Converter>& ConverterTable();

// Folding (onnx_fold.cpp): a node whose inputs are all constants, of an operator with an
// evaluator, whose result takes at most kMaxFoldBytes, is computed while parsing; its output
// is then a constant. FoldNode tells whether it folded the node.
// One axis of a Slice as ONNX clamps it: elements start, start + step, ... before end
// (end is -1, before the first element, when a negative step runs to the front).
struct SliceAxis {
  int64_t start, end, step;
  int64_t count() const;
};
// Every axis of the slice that a Slice node's inputs 1 to 4 (constants) take of input 0
// of dimensions `dims` (whole axes for those not named).
std::vector<SliceAxis> ReadSlice(const NodeCtx& c, const std::vector<int64_t>& dims);

// The numpy broadcast of the given shapes (refused where they do not broadcast).
std::vector<int64_t> BroadcastDims(const NodeCtx& c, const std::vector<std::vector<int64_t>>& shapes);

// Exporter spellings of the system's activations (onnx_fuse.cpp): the last node of a chain
// of nodes that computes SiLU, hard-swish or GELU of one value, whose values inside the
// chain nothing else reads.
struct Fusion {
  std::string input;                         // the value the activation takes
  gorn::Operation (*make)(gorn::Value) = nullptr;
  int64_t const_rank = 0;                    // the chain's constants broadcast to this rank
};
struct Fusions {
  std::unordered_map<int, Fusion> at;  // by the index of the chain's last node
  std::vector<bool> inside;            // by node index: left out, part of a later chain
};
Fusions FindFusions(const Graph& graph);
// Reads Cast's options that only casts to 8-bit floats heed (the parser reads none).
void ReadFloat8Options(const NodeCtx& c);
// Emits the activation in place of the chain's last node (onnx_ops.cpp).
void EmitFusion(NodeCtx& c, const Fusion& f);

constexpr uint64_t kMaxFoldBytes = uint64_t{1} << 20;
bool FoldNode(NodeCtx& c);
// True for an operator that is only folded (no converter builds it).
bool FoldsOnly(const std::string& op_type);

// A model read from a file: its messages live in one arena, allocated in large blocks and
// freed at once.
struct Model {
  std::unique_ptr<google::protobuf::Arena> arena;
  onnx::ModelProto* proto = nullptr;
  // Whether the graph's wiring was checked already (the rest is checked by ConvertModel).
  bool wiring_checked = false;
};

// Checks a model that ReadModel read (onnx_model.cpp), then `name` when it is the graph's
// own name (net_name empty), and converts it into graph.net; graph keeps the conversion's
// tables (whose names view the model's strings) for the caller to free. The initializers'
// raw data is taken over: the model holds none of it afterwards. The network is not
// validated: the caller does that.
void ConvertModel(Model& model, const std::filesystem::path& model_path, const NetParams& params,
                  const std::string& name, stage::StageLog& log, Graph& graph);

// Shapes of network inputs by position (as NetParams::input gives them).
using InputShapes = std::map<int32_t, std::vector<int32_t>>;

// Reads the model file: a missing, truncated or corrupt file, or a model of an IR version
// or opset the parser does not read, is refused. A model of an older opset is checked and
// converted with the network inputs of the given shapes. ConvertModel checks the model
// read (its wiring and the ONNX library's checker) before it converts a node.
Model ReadModel(const std::filesystem::path& path, const InputShapes& shapes);

// The gorn element type of an ONNX element type (undefined when there is none).
gorn::ScalarType ElementType(int32_t onnx_type);
std::string ElementTypeName(int32_t onnx_type);

}  // namespace norvik::parser::onnx_import
