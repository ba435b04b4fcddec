// Reading an ONNX model: the file, its versions, its tensors (with external data kept
// beside the model) and the graph, node by node through the converter table.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <onnx/checker.h>
#include <onnx/defs/schema.h>
#include <onnx/shape_inference/implementation.h>
#include <onnx/version_converter/convert.h>

#include "norvik/gorn/ops/io.h"
#include "norvik/gorn/serialize.h"
#include "norvik/utils/error.h"
#include "norvik/utils/files.h"
#include "onnx_graph.h"

namespace norvik::parser::onnx_import {

namespace {

// Models of opsets 6 to 12 are brought to opset 13 by the ONNX library's version
// converter before they are read.
constexpr int64_t kMinOpset = 6;
constexpr int64_t kTargetOpset = 13;
constexpr int64_t kMaxOpset = 28;
constexpr int64_t kMaxIrVersion = 14;
constexpr const char* kWhere = "parse";

using onnx::TensorProto;

struct ElementInfo {
  int32_t onnx;
  const char* name;
  uint64_t bytes;  // 0: not read as tensor data
};

constexpr ElementInfo kElements[] = {
    {TensorProto::FLOAT, "FLOAT", 4},   {TensorProto::UINT8, "UINT8", 1},     {TensorProto::INT8, "INT8", 1},
    {TensorProto::UINT16, "UINT16", 2}, {TensorProto::INT16, "INT16", 2},     {TensorProto::INT32, "INT32", 4},
    {TensorProto::INT64, "INT64", 8},   {TensorProto::STRING, "STRING", 0},   {TensorProto::BOOL, "BOOL", 1},
    {TensorProto::FLOAT16, "FLOAT16", 2}, {TensorProto::DOUBLE, "DOUBLE", 8}, {TensorProto::UINT32, "UINT32", 4},
    {TensorProto::UINT64, "UINT64", 8}, {TensorProto::COMPLEX64, "COMPLEX64", 0},
    {TensorProto::COMPLEX128, "COMPLEX128", 0}, {TensorProto::BFLOAT16, "BFLOAT16", 2},
};

const ElementInfo* elementInfo(int32_t t) {
  for (const auto& e : kElements)
    if (e.onnx == t) return &e;
  return nullptr;
}

// The number of elements of `dims`, refused when a dimension is negative or the product
// (times `elem_bytes`) leaves 64 bits.
uint64_t countElements(const std::vector<int64_t>& dims, uint64_t elem_bytes, const std::string& what) {
  uint64_t n = 1;
  for (int64_t d : dims) {
    if (d < 0) throw Error(fmt::format("{}: {} has a negative dimension {}", kWhere, what, d));
    if (d != 0 && n > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(d))
      throw Error(fmt::format("{}: {} is too large", kWhere, what));
    n *= static_cast<uint64_t>(d);
  }
  if (elem_bytes && n > std::numeric_limits<uint64_t>::max() / elem_bytes)
    throw Error(fmt::format("{}: {} is too large", kWhere, what));
  return n;
}

// A location named inside the model may only name a file in the model's directory (or
// below it): never an absolute path, never one that climbs out, also not through a link.
std::filesystem::path resolveBeside(const std::filesystem::path& model_dir, const std::string& location,
                                    const std::string& what) {
  auto refuse = [&](const char* why) -> std::filesystem::path {
    throw Error(fmt::format("{}: {} names its external data '{}', which {}: only a file beside the model is read",
                            kWhere, what, location.substr(0, location.find('\0')), why));
  };
  if (location.empty()) return refuse("is empty");
  if (location.find('\0') != std::string::npos) return refuse("holds a NUL byte");
  std::filesystem::path rel(location);
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory() || location[0] == '\\')
    return refuse("is an absolute path");
  for (const auto& part : rel.lexically_normal())
    if (part == "..") return refuse("leaves the model's directory");
  std::error_code ec;
  std::filesystem::path base = std::filesystem::weakly_canonical(model_dir.empty() ? "." : model_dir, ec);
  if (ec) return refuse("cannot be resolved");
  std::filesystem::path full = std::filesystem::weakly_canonical(base / rel, ec);
  if (ec) return refuse("cannot be resolved");
  auto b = base.begin(), f = full.begin();
  for (; b != base.end(); ++b, ++f)
    if (f == full.end() || *f != *b) return refuse("leaves the model's directory");
  return full;
}

// The bytes [offset, offset + length) of a file, refused when the file is shorter.
std::string readRange(const std::filesystem::path& path, uint64_t offset, uint64_t length, const std::string& what) {
  files::InputFile in(path, kWhere);
  uint64_t size = in.size();
  if (offset > size || length > size - offset)
    throw Error(fmt::format("{}: {}: the external data '{}' holds {} bytes, fewer than offset {} and length {} need",
                            kWhere, what, path.string(), size, offset, length));
  std::string out(length, '\0');
  in.read(offset, out.data(), length);
  return out;
}

uint64_t parseU64(const std::string& text, const std::string& what) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
    throw Error(fmt::format("{}: {}: '{}' is not a byte count", kWhere, what, text));
  unsigned long long v = 0;
  for (char c : text) {
    unsigned digit = static_cast<unsigned>(c - '0');
    if (v > (std::numeric_limits<unsigned long long>::max() - digit) / 10)
      throw Error(fmt::format("{}: {}: '{}' is not a byte count", kWhere, what, text));
    v = v * 10 + digit;
  }
  return v;
}

// Copies n typed values into a block of `bytes` bytes (little-endian host).
template <typename From, typename To>
void copyTyped(const google::protobuf::RepeatedField<From>& src, uint8_t* dst, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    To v = static_cast<To>(src.Get(static_cast<int>(i)));
    std::memcpy(dst + i * sizeof(To), &v, sizeof(To));
  }
}

// The tensor type of a constant. Bools are read and folded, but the network takes no
// parameter of them (NodeCtx::value refuses one).
gorn::TensorType constantType(int32_t elem_type, const std::vector<int64_t>& dims) {
  gorn::ScalarType elem = elem_type == TensorProto::BOOL
                              ? gorn::ScalarType(gorn::makeRef<gorn::BoolType, gorn::BoolTypeNode>())
                              : ElementType(elem_type);
  return gorn::TensorType(elem, gorn::Array<int64_t>(dims), gorn::Layout::Init());
}

// `own_raw`, when given, is t's raw data held apart from t, taken over instead of copied.
Constant readTensor(const TensorProto& t, const std::filesystem::path& model_dir, const std::string& exdata,
                    std::string* own_raw = nullptr) {
  std::string what = fmt::format("tensor '{}'", t.name());
  const ElementInfo* info = elementInfo(t.data_type());
  if (!info) throw Error(fmt::format("{}: {} has the unknown element type {}", kWhere, what, t.data_type()));
  if (!info->bytes)
    throw Error(fmt::format("{}: {} has the element type {}, which the parser does not read", kWhere, what, info->name));
  if (t.segment().begin() != 0 || t.segment().end() != 0 || t.has_segment())
    throw Error(fmt::format("{}: {} is a segment of a tensor, which the parser does not read", kWhere, what));
  Constant c;
  c.elem_type = t.data_type();
  c.dims.assign(t.dims().begin(), t.dims().end());
  uint64_t n = countElements(c.dims, info->bytes, what);
  uint64_t bytes = n * info->bytes;

  std::string external;
  const std::string* raw = nullptr;
  if (t.data_location() == TensorProto::EXTERNAL) {
    std::string location;
    uint64_t offset = 0, length = bytes;
    bool has_length = false;
    for (const auto& kv : t.external_data()) {
      if (kv.key() == "location") location = kv.value();
      else if (kv.key() == "offset") offset = parseU64(kv.value(), what);
      else if (kv.key() == "length") length = parseU64(kv.value(), what), has_length = true;
    }
    std::filesystem::path file = exdata.empty() ? resolveBeside(model_dir, location, what) : std::filesystem::path(exdata);
    if (has_length && length != bytes)
      throw Error(fmt::format("{}: {} needs {} bytes but its external data length is {}", kWhere, what, bytes, length));
    external = readRange(file, offset, bytes, what);
    raw = &external;
  } else if (t.data_location() != TensorProto::DEFAULT) {
    throw Error(fmt::format("{}: {} has an unknown data location", kWhere, what));
  } else if (own_raw) {
    raw = own_raw;
  } else if (t.has_raw_data()) {
    raw = &t.raw_data();
  }

  // The data present is checked against the shape before the block is allocated.
  if (raw) {
    if (raw->size() != bytes)
      throw Error(fmt::format("{}: {} holds {} bytes of data where its shape needs {}", kWhere, what, raw->size(), bytes));
    if (own_raw && raw == own_raw) {
      auto owner = std::make_shared<std::string>(std::move(*own_raw));
      c.block.bytes = std::shared_ptr<uint8_t>(owner, reinterpret_cast<uint8_t*>(owner->data()));
      c.block.size = bytes;
    } else {
      c.block = gorn::DataBlock::AllocateForOverwrite(bytes);
      if (bytes) std::memcpy(c.block.data(), raw->data(), bytes);
    }
  } else {
    // Typed fields: which one carries the data depends on the element type.
    auto dst = [&](int have) {
      if (static_cast<uint64_t>(have) != n)
        throw Error(fmt::format("{}: {} holds {} values where its shape needs {}", kWhere, what, have, n));
      c.block = gorn::DataBlock::AllocateForOverwrite(bytes);
      return c.block.data();
    };
    switch (t.data_type()) {
      case TensorProto::FLOAT: copyTyped<float, float>(t.float_data(), dst(t.float_data_size()), n); break;
      case TensorProto::DOUBLE: copyTyped<double, double>(t.double_data(), dst(t.double_data_size()), n); break;
      case TensorProto::INT64: copyTyped<int64_t, int64_t>(t.int64_data(), dst(t.int64_data_size()), n); break;
      case TensorProto::UINT32: copyTyped<uint64_t, uint32_t>(t.uint64_data(), dst(t.uint64_data_size()), n); break;
      case TensorProto::UINT64: copyTyped<uint64_t, uint64_t>(t.uint64_data(), dst(t.uint64_data_size()), n); break;
      case TensorProto::INT32: copyTyped<int32_t, int32_t>(t.int32_data(), dst(t.int32_data_size()), n); break;
      case TensorProto::INT16: copyTyped<int32_t, int16_t>(t.int32_data(), dst(t.int32_data_size()), n); break;
      case TensorProto::UINT16:
      case TensorProto::FLOAT16:
      case TensorProto::BFLOAT16: copyTyped<int32_t, uint16_t>(t.int32_data(), dst(t.int32_data_size()), n); break;
      case TensorProto::INT8: copyTyped<int32_t, int8_t>(t.int32_data(), dst(t.int32_data_size()), n); break;
      case TensorProto::UINT8:
      case TensorProto::BOOL: copyTyped<int32_t, uint8_t>(t.int32_data(), dst(t.int32_data_size()), n); break;
      default: throw Error(fmt::format("{}: {} has no data", kWhere, what));
    }
  }
  return c;
}

template <typename Dims>
std::string shapeText(const Dims& dims) {
  return fmt::format("[{}]", fmt::join(dims, ", "));
}

// The initializers' raw data set aside (moved, not copied), one byte standing in for it:
// the ONNX library's checker looks only at whether raw data is there. Entry i is empty
// where initializer i kept its own (none, or a byte at most).
std::vector<std::string> setRawDataAside(onnx::ModelProto& model) {
  auto& inits = *model.mutable_graph()->mutable_initializer();
  std::vector<std::string> aside(static_cast<size_t>(inits.size()));
  for (int i = 0; i < inits.size(); ++i)
    if (inits[i].raw_data().size() > 1) {
      aside[i].assign(1, '\0');
      inits[i].mutable_raw_data()->swap(aside[i]);
    }
  return aside;
}

// The operators whose schema changed after opset 17, with the opset of the first change.
struct NewerSchema {
  const char* op;
  int64_t since;
};
constexpr NewerSchema kNewerSchemas[] = {
    {"BitwiseAnd", 18}, {"BitwiseNot", 18}, {"BitwiseOr", 18}, {"BitwiseXor", 18}, {"CenterCropPad", 18},
    {"Col2Im", 18}, {"GroupNormalization", 18}, {"LpPool", 18}, {"Mish", 18}, {"OptionalGetElement", 18},
    {"OptionalHasElement", 18}, {"Pad", 18}, {"ReduceL1", 18}, {"ReduceL2", 18}, {"ReduceLogSum", 18},
    {"ReduceLogSumExp", 18}, {"ReduceMax", 18}, {"ReduceMean", 18}, {"ReduceMin", 18}, {"ReduceProd", 18},
    {"ReduceSumSquare", 18}, {"Resize", 18}, {"ScatterElements", 18}, {"ScatterND", 18}, {"Split", 18},
    {"AveragePool", 19}, {"Cast", 19}, {"CastLike", 19}, {"Constant", 19}, {"DeformConv", 19},
    {"DequantizeLinear", 19}, {"Equal", 19}, {"Identity", 19}, {"If", 19}, {"Loop", 19}, {"QuantizeLinear", 19},
    {"Reshape", 19}, {"Scan", 19}, {"Shape", 19}, {"Size", 19}, {"AffineGrid", 20}, {"ConstantOfShape", 20},
    {"DFT", 20}, {"Gelu", 20}, {"GridSample", 20}, {"ImageDecoder", 20}, {"IsInf", 20}, {"IsNaN", 20},
    {"RegexFullMatch", 20}, {"StringConcat", 20}, {"StringSplit", 20}, {"Flatten", 21}, {"QLinearMatMul", 21},
    {"Squeeze", 21}, {"Transpose", 21}, {"Unsqueeze", 21}, {"Acos", 22}, {"Acosh", 22}, {"Asin", 22}, {"Asinh", 22},
    {"Atan", 22}, {"Atanh", 22}, {"Bernoulli", 22}, {"Conv", 22}, {"ConvTranspose", 22}, {"Cos", 22}, {"Cosh", 22},
    {"Det", 22}, {"Dropout", 22}, {"Elu", 22}, {"EyeLike", 22}, {"GRU", 22}, {"GlobalAveragePool", 22},
    {"GlobalLpPool", 22}, {"GlobalMaxPool", 22}, {"HardSigmoid", 22}, {"HardSwish", 22},
    {"InstanceNormalization", 22}, {"LSTM", 22}, {"LpNormalization", 22}, {"MaxPool", 22}, {"MaxRoiPool", 22},
    {"MaxUnpool", 22}, {"Multinomial", 22}, {"NegativeLogLikelihoodLoss", 22}, {"RNN", 22}, {"RandomNormal", 22},
    {"RandomNormalLike", 22}, {"RandomUniform", 22}, {"RandomUniformLike", 22}, {"RoiAlign", 22}, {"Round", 22},
    {"Selu", 22}, {"Sin", 22}, {"Sinh", 22}, {"Softplus", 22}, {"Softsign", 22}, {"Tan", 22}, {"ThresholdedRelu", 22},
    {"Attention", 23}, {"RMSNormalization", 23}, {"RotaryEmbedding", 23}, {"SplitToSequence", 24}, {"Swish", 24},
    {"TensorScatter", 24}, {"TopK", 24}, {"BitCast", 26}, {"CumProd", 26}, {"CausalConvWithState", 27},
    {"LinearAttention", 27}, {"Range", 27}, {"BitShift", 28}, {"Celu", 28}, {"Compress", 28}, {"DepthToSpace", 28},
    {"Einsum", 28}, {"Mod", 28}, {"OneHot", 28}, {"Optional", 28}, {"ReverseSequence", 28}, {"SpaceToDepth", 28},
    {"SwiGLU", 28}, {"Unique", 28}
};

// The domain under which the checker's copy of a model holds the nodes whose schema the
// ONNX library does not know: it has no schema for them and checks only their wiring.
constexpr const char* kUncheckedDomain = "norvik.unchecked";

// A model of a newer IR version or opset than the ONNX library knows, made checkable by it:
// the versions lowered to the library's, and the nodes of operators whose schema changed
// since then moved out of its domain (their converters check them).
void lowerForChecker(onnx::ModelProto& model, int64_t library_opset) {
  model.set_ir_version(std::min<int64_t>(model.ir_version(), onnx::Version::IR_VERSION));
  int64_t opset = 0;
  for (auto& imp : *model.mutable_opset_import())
    if (imp.domain().empty() || imp.domain() == "ai.onnx") {
      opset = imp.version();
      imp.set_version(std::min(opset, library_opset));
    }
  if (opset <= library_opset) return;
  bool moved = false;
  for (auto& node : *model.mutable_graph()->mutable_node()) {
    if (!(node.domain().empty() || node.domain() == "ai.onnx")) continue;
    for (const auto& s : kNewerSchemas)
      if (s.since <= opset && node.op_type() == s.op) {
        node.set_domain(kUncheckedDomain);
        moved = true;
        break;
      }
  }
  if (moved) {
    auto* imp = model.add_opset_import();
    imp->set_domain(kUncheckedDomain);
    imp->set_version(1);
  }
}

// The ONNX library's checker: node inputs and attributes against the operator schemas,
// topological order, unique names. Tensors with external data are checked when read.
// The model is only read: its raw data is set aside before.
void runChecker(const onnx::ModelProto& model, const std::filesystem::path& path) {
  try {
    const auto& inits = model.graph().initializer();
    bool external = std::any_of(inits.begin(), inits.end(),
                                [](const TensorProto& t) { return t.data_location() == TensorProto::EXTERNAL; });
    const auto& ranges = onnx::OpSchemaRegistry::DomainToVersionRange::Instance().Map();
    int64_t library_opset = ranges.at(onnx::ONNX_DOMAIN).second;
    int64_t opset = 0;
    for (const auto& imp : model.opset_import())
      if (imp.domain().empty() || imp.domain() == "ai.onnx") opset = imp.version();
    bool newer = model.ir_version() > onnx::Version::IR_VERSION || opset > library_opset;
    if (!external && !newer) {
      onnx::checker::check_model(model);
    } else {
      onnx::ModelProto shallow = model;
      for (auto& t : *shallow.mutable_graph()->mutable_initializer())
        if (t.data_location() == TensorProto::EXTERNAL) {
          t.clear_external_data();
          t.set_data_location(TensorProto::DEFAULT);
          t.clear_raw_data();
          t.clear_dims();
          t.add_float_data(0.0f);
          t.set_data_type(TensorProto::FLOAT);
        }
      if (newer) lowerForChecker(shallow, library_opset);
      onnx::checker::check_model(shallow);
    }
  } catch (const std::bad_alloc&) {
    throw;  // out of memory is no verdict on the model
  } catch (const std::exception& err) {
    throw Error(fmt::format("{}: '{}' is not a valid ONNX model: {}", kWhere, path.string(), err.what()));
  }
}

// The checker with the raw data set aside while it runs and put back after.
void checkModel(onnx::ModelProto& model, const std::filesystem::path& path) {
  std::vector<std::string> aside;
  auto restore = [&] {
    auto& inits = *model.mutable_graph()->mutable_initializer();
    for (size_t i = 0; i < aside.size(); ++i)
      if (!aside[i].empty()) inits[static_cast<int>(i)].mutable_raw_data()->swap(aside[i]);
  };
  try {
    aside = setRawDataAside(model);
    runChecker(model, path);
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

// The graph's wiring, checked before the version converter or the checker reads it (the
// converter trusts it): every value a node reads is a graph input, an initializer or the
// output of an earlier node; no value is produced twice; every graph output is produced.
// How messages name the node at position i: by its name, or by its position when unnamed.
std::string nodeLabel(const onnx::NodeProto& n, int i) {
  return n.name().empty() ? fmt::format("node '#{}' ({})", i, n.op_type())
                          : fmt::format("node '{}' ({})", n.name(), n.op_type());
}

void checkWiring(const onnx::GraphProto& g) {
  // Views of the model's own strings: the model outlives both sets.
  std::unordered_set<std::string_view> known;
  known.reserve(static_cast<size_t>(g.input_size() + g.initializer_size() + 2 * g.node_size()));
  for (const auto& in : g.input()) known.insert(in.name());
  for (const auto& t : g.initializer()) known.insert(t.name());
  // Each value to the first node that produces it, looked up only to name a late producer.
  std::unordered_map<std::string_view, int> producer;
  auto label = [&](int i) { return nodeLabel(g.node(i), i); };
  for (int i = 0; i < g.node_size(); ++i) {
    const auto& node = g.node(i);
    for (const auto& name : node.input()) {
      if (name.empty() || known.count(name)) continue;
      if (producer.empty())
        for (int k = 0; k < g.node_size(); ++k)
          for (const auto& o : g.node(k).output())
            if (!o.empty()) producer.emplace(o, k);
      auto later = producer.find(name);
      if (later == producer.end())
        throw Error(fmt::format("{}: {}: input '{}' is not produced by any node, initializer or graph input", kWhere,
                                label(i), name));
      throw Error(fmt::format("{}: {}: input '{}' is produced only after it, by {} (the nodes are out of order or "
                              "form a cycle)", kWhere, label(i), name, label(later->second)));
    }
    for (const auto& name : node.output()) {
      if (name.empty()) continue;
      if (!known.insert(name).second)
        throw Error(fmt::format("{}: {}: output '{}' is produced twice", kWhere, label(i), name));
    }
  }
  for (const auto& o : g.output())
    if (!known.count(o.name()))
      throw Error(fmt::format("{}: output '{}': no node produces it", kWhere, o.name()));
}

// Attributes that the version converter reads without looking at their defaults, filled
// in with those defaults before converting: Pad below opset 11 in constant mode pads with
// `value`, 0 when absent.
void fillConverterDefaults(onnx::ModelProto& model, int64_t opset) {
  for (auto& node : *model.mutable_graph()->mutable_node()) {
    if (node.op_type() != "Pad" || opset >= 11 || !(node.domain().empty() || node.domain() == "ai.onnx")) continue;
    bool needs_value = true;
    for (const auto& a : node.attribute())
      if (a.name() == "value" || (a.name() == "mode" && a.s() != "constant")) needs_value = false;
    if (!needs_value) continue;
    auto* a = node.add_attribute();
    a->set_name("value");
    a->set_type(onnx::AttributeProto::FLOAT);
    a->set_f(0.0f);
  }
}

// IR version 3 lists every initializer among the graph inputs; version 4 only dropped that
// rule. A model that lists fewer (as version converters write them, ours included) is
// read as version 4.
void liftIrVersion(onnx::ModelProto& model) {
  if (model.ir_version() >= 4) return;
  std::set<std::string> inputs;
  for (const auto& in : model.graph().input()) inputs.insert(in.name());
  for (const auto& t : model.graph().initializer())
    if (!inputs.count(t.name())) model.set_ir_version(4);
}

// True when `text` holds `word` with no letter or digit on either side.
bool mentions(const std::string& text, const std::string& word) {
  auto alnum = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; };
  for (size_t at = text.find(word); !word.empty() && at != std::string::npos; at = text.find(word, at + 1)) {
    bool before = at > 0 && alnum(text[at - 1]);
    bool after = at + word.size() < text.size() && alnum(text[at + word.size()]);
    if (!before && !after) return true;
  }
  return false;
}

// The model converted to opset 13, or the converter's complaint in `why`.
bool tryConvert(const onnx::ModelProto& model, onnx::ModelProto& out, std::string& why) {
  try {
    out = onnx::version_conversion::ConvertVersion(model, static_cast<int>(kTargetOpset));
  } catch (const std::exception& err) {
    why = err.what();
    while (!why.empty() && std::isspace(static_cast<unsigned char>(why.back()))) why.pop_back();
    return false;
  }
  int64_t now = -1;
  for (const auto& imp : out.opset_import())
    if (imp.domain().empty() || imp.domain() == "ai.onnx") now = imp.version();
  if (now == kTargetOpset) return true;
  why = fmt::format("the converter left it at opset {}", now);
  return false;
}

// A value info naming the tensor t, of its element type and dimensions.
void describeTensor(onnx::ValueInfoProto& vi, const TensorProto& t) {
  vi.set_name(t.name());
  auto* tt = vi.mutable_type()->mutable_tensor_type();
  tt->set_elem_type(t.data_type());
  for (int64_t d : t.dims()) tt->mutable_shape()->add_dim()->set_dim_value(d);
}

// The checks that read the whole model (its wiring unless checked already, then the ONNX
// library's checker), on a thread of their own while the initializers are read. The
// initializers' raw data is set aside first, and read from here. wait() joins the thread
// and raises what the checks raised (without a thread, the checks run there).
class ModelCheck {
 public:
  ModelCheck(onnx::ModelProto& model, const std::filesystem::path& path, bool wiring)
      : model_(model), path_(path), wiring_(wiring), aside_(setRawDataAside(model)) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  ModelCheck(const ModelCheck&) = delete;
  ModelCheck& operator=(const ModelCheck&) = delete;
  ~ModelCheck() {
    if (thread_.joinable()) thread_.join();
  }

  // The raw data of initializer i, set aside (null where it kept its own).
  std::string* rawData(int i) {
    std::string& raw = aside_[static_cast<size_t>(i)];
    return raw.empty() ? nullptr : &raw;
  }

  void wait() {
    if (thread_.joinable()) thread_.join();
    else if (!ran_) run();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  void run() {
    ran_ = true;
    try {
      if (wiring_) checkWiring(model_.graph());
      runChecker(model_, path_);
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  const onnx::ModelProto& model_;
  const std::filesystem::path& path_;
  bool wiring_;
  std::vector<std::string> aside_;
  std::thread thread_;
  bool ran_ = false;
  std::exception_ptr error_;
};

// The model with a graph of no nodes, values or initializers: what each model of one
// node starts from (copied once, not with all the model's tensors for every node).
onnx::ModelProto emptyGraph(const onnx::ModelProto& model) {
  onnx::ModelProto frame = model;
  auto* g = frame.mutable_graph();
  g->clear_node();
  g->clear_initializer();
  g->clear_input();
  g->clear_value_info();
  g->clear_output();
  return frame;
}

// The model of node i alone (from `frame`, the model's emptyGraph): the initializers it
// reads, every other value it reads as a graph input (typed as inferred), the node's
// outputs as the graph's.
onnx::ModelProto nodeAlone(const onnx::ModelProto& model, const onnx::ModelProto& frame, int i) {
  onnx::ModelProto one = frame;
  auto* g = one.mutable_graph();
  const onnx::NodeProto& node = model.graph().node(i);
  std::set<std::string> reads(node.input().begin(), node.input().end()), declared;
  reads.erase("");
  *g->add_node() = node;
  for (const auto& t : model.graph().initializer())
    if (reads.count(t.name())) *g->add_initializer() = t;
  auto typeOf = [&](const std::string& name) -> const onnx::ValueInfoProto* {
    for (const auto* list : {&model.graph().input(), &model.graph().value_info(), &model.graph().output()})
      for (const auto& vi : *list)
        if (vi.name() == name) return &vi;
    return nullptr;
  };
  for (const auto& name : node.input()) {
    if (name.empty() || !declared.insert(name).second) continue;
    onnx::ValueInfoProto* in = g->add_input();
    if (const auto* vi = typeOf(name)) *in = *vi;
    for (const auto& t : model.graph().initializer())
      if (t.name() == name && !in->has_type()) describeTensor(*in, t);
    in->set_name(name);
  }
  for (const auto& name : node.output()) {
    if (name.empty()) continue;
    onnx::ValueInfoProto* out = g->add_output();
    if (const auto* vi = typeOf(name)) *out = *vi;
    out->set_name(name);
  }
  return one;
}

// Fills the model's value types by the ONNX library's shape inference, as the version
// converter's adapters need the shapes of what they rewrite (Softmax's input, say). A
// model that inference cannot type is converted as it is.
void inferTypes(onnx::ModelProto& model) {
  onnx::ModelProto typed = model;
  try {
    onnx::shape_inference::InferShapes(typed);
  } catch (const std::exception&) {
    return;
  }
  model.Swap(&typed);
}

// Below opset 7 a PRelu slope of C values (C > 1) is one slope per channel; from opset 7
// on a slope broadcasts from the last axis, and the converter keeps it as it is. Such a
// slope (an initializer) is given the shape [C, 1, ...] that means per channel from opset 7
// on, once the rank of the node's input is known.
void keepPReluPerChannel(onnx::ModelProto& model, int64_t opset) {
  if (opset >= 7) return;
  auto* g = model.mutable_graph();
  std::map<std::string, int> ranks;
  auto note = [&](const onnx::ValueInfoProto& vi) {
    if (vi.type().has_tensor_type() && vi.type().tensor_type().has_shape())
      ranks[vi.name()] = vi.type().tensor_type().shape().dim_size();
  };
  for (const auto& vi : g->input()) note(vi);
  for (const auto& vi : g->value_info()) note(vi);
  for (const auto& node : g->node()) {
    if (node.op_type() != "PRelu" || node.input_size() < 2 || !(node.domain().empty() || node.domain() == "ai.onnx"))
      continue;
    auto rank = ranks.find(node.input(0));
    if (rank == ranks.end() || rank->second < 3) continue;
    for (auto& t : *g->mutable_initializer()) {
      if (t.name() != node.input(1) || t.dims_size() != 1 || t.dims(0) <= 1) continue;
      for (int k = 2; k < rank->second; ++k) t.add_dims(1);
      for (auto& vi : *g->mutable_input())
        if (vi.name() == t.name()) describeTensor(vi, t);
    }
  }
}

// The shapes the options give the network inputs replace the model's while converting, so
// that the converter's adapters see whole shapes (the model's own stay for reading it; a
// shape that does not fit them is refused there).
void giveInputShapes(onnx::ModelProto& model, const InputShapes& shapes) {
  std::set<std::string> inits;
  for (const auto& t : model.graph().initializer()) inits.insert(t.name());
  int32_t k = 0;
  for (auto& in : *model.mutable_graph()->mutable_input()) {
    if (inits.count(in.name())) continue;
    auto given = shapes.find(k++);
    if (given == shapes.end() || !in.type().has_tensor_type()) continue;
    const std::vector<int32_t>& dims = given->second;
    bool stated = in.type().tensor_type().has_shape();
    auto* shape = in.mutable_type()->mutable_tensor_type()->mutable_shape();
    if (stated && shape->dim_size() != static_cast<int>(dims.size())) continue;
    if (std::any_of(dims.begin(), dims.end(), [](int32_t d) { return d < 0; })) continue;
    shape->clear_dim();
    for (int32_t d : dims) shape->add_dim()->set_dim_value(d);
  }
}

// The model brought to opset 13 by the ONNX library's version converter. A model it
// cannot convert is refused naming the first node that it cannot convert on its own (or,
// failing that, the first node of an operator type its message names).
onnx::ModelProto convertOpset(const onnx::ModelProto& original, int64_t opset, const std::filesystem::path& path,
                              const InputShapes& shapes) {
  // The converter drops the location of tensors with external data: they are set aside and
  // stand in as typed graph inputs while converting, then put back.
  onnx::ModelProto model = original;
  giveInputShapes(model, shapes);
  auto* g = model.mutable_graph();
  std::set<std::string> inputs;
  for (const auto& in : g->input()) inputs.insert(in.name());
  std::vector<TensorProto> aside;
  google::protobuf::RepeatedPtrField<TensorProto> kept;
  for (const auto& t : g->initializer()) {
    if (t.data_location() != TensorProto::EXTERNAL) {
      *kept.Add() = t;
      continue;
    }
    aside.push_back(t);
    if (inputs.count(t.name())) continue;
    describeTensor(*g->add_input(), t);
  }
  g->mutable_initializer()->Swap(&kept);
  fillConverterDefaults(model, opset);
  inferTypes(model);
  keepPReluPerChannel(model, opset);

  onnx::ModelProto out;
  std::string why;
  if (tryConvert(model, out, why)) {
    // The graph inputs stay as the model declares them (the converter's copies may
    // differ, a dimension it cannot hold above all).
    auto* og = out.mutable_graph();
    *og->mutable_input() = original.graph().input();
    for (const auto& t : aside) *og->add_initializer() = t;
    return out;
  }
  const auto& nodes = model.graph().node();
  auto refuse = [&](int i, const std::string& reason) {
    throw Error(fmt::format("{}: node '{}' ({}) cannot be brought from opset {} to {}: {}", kWhere,
                            nodes[i].name().empty() ? fmt::format("#{}", i) : nodes[i].name(), nodes[i].op_type(),
                            opset, kTargetOpset, reason));
  };
  onnx::ModelProto frame = emptyGraph(model);
  for (int i = 0; i < nodes.size(); ++i) {
    onnx::ModelProto ignored;
    std::string alone;
    if (!tryConvert(nodeAlone(model, frame, i), ignored, alone)) refuse(i, alone);
  }
  for (int i = 0; i < nodes.size(); ++i)
    if (mentions(why, nodes[i].op_type())) refuse(i, why);
  throw Error(fmt::format("{}: '{}' cannot be brought from opset {} to {}: {}", kWhere, path.string(), opset,
                          kTargetOpset, why));
}

}  // namespace

gorn::ScalarType ElementType(int32_t t) {
  switch (t) {
    case TensorProto::FLOAT: return gorn::FloatType::FP32();
    case TensorProto::DOUBLE: return gorn::FloatType::FP64();
    case TensorProto::FLOAT16: return gorn::FloatType::FP16();
    case TensorProto::BFLOAT16: return gorn::FloatType::BF16();
    case TensorProto::INT8: return gorn::IntegerType::SInt8();
    case TensorProto::UINT8: return gorn::IntegerType::UInt8();
    case TensorProto::INT16: return gorn::IntegerType::SInt16();
    case TensorProto::UINT16: return gorn::IntegerType::UInt16();
    case TensorProto::INT32: return gorn::IntegerType::SInt32();
    case TensorProto::UINT32: return gorn::IntegerType::UInt32();
    case TensorProto::INT64: return gorn::IntegerType::SInt64();
    case TensorProto::UINT64: return gorn::IntegerType::UInt64();
    default: return gorn::ScalarType();
  }
}

std::string ElementTypeName(int32_t t) {
  const ElementInfo* info = elementInfo(t);
  return info ? info->name : fmt::format("{}", t);
}

uint64_t ElementBytes(int32_t t) {
  const ElementInfo* info = elementInfo(t);
  return info ? info->bytes : 0;
}

const gorn::TensorType& Constant::type() const {
  if (!type_.defined()) type_ = constantType(elem_type, dims);
  return type_;
}

uint64_t Constant::count() const {
  uint64_t n = 1;
  for (int64_t d : dims) n *= static_cast<uint64_t>(d);
  return n;
}

Constant NewConstant(int32_t elem_type, std::vector<int64_t> dims) {
  Constant c;
  c.elem_type = elem_type;
  c.dims = std::move(dims);
  uint64_t size = countElements(c.dims, ElementBytes(elem_type), "a folded constant") * ElementBytes(elem_type);
  c.block = gorn::DataBlock::AllocateForOverwrite(size);
  return c;
}

Constant MakeConstant(int32_t elem_type, std::vector<int64_t> dims, const void* bytes) {
  Constant c = NewConstant(elem_type, std::move(dims));
  if (c.block.size) std::memcpy(c.block.data(), bytes, c.block.size);
  return c;
}

Constant ReadTensor(const TensorProto& t, const Graph& graph) { return readTensor(t, graph.model_dir, graph.exdata); }

Model ReadModel(const std::filesystem::path& path, const InputShapes& shapes) {
  Model read;
  {
    files::InputFile in(path, kWhere);
    if (in.size() > static_cast<uint64_t>(std::numeric_limits<int>::max()))
      throw Error(fmt::format("{}: '{}' is not a readable ONNX model (truncated or corrupt)", kWhere, path.string()));
    // The arena's blocks grow to 4 MiB: a large model's many small messages take a few
    // allocations, a small model's no more than it needs.
    google::protobuf::ArenaOptions options;
    options.start_block_size = size_t{1} << 16;
    options.max_block_size = size_t{1} << 22;
    read.arena = std::make_unique<google::protobuf::Arena>(options);
    read.proto = google::protobuf::Arena::CreateMessage<onnx::ModelProto>(read.arena.get());
    // Not cleared first: the read fills every byte.
    std::unique_ptr<char[]> bytes(new char[in.size()]);
    in.read(0, bytes.get(), in.size());
    if (!read.proto->ParseFromArray(bytes.get(), static_cast<int>(in.size())))
      throw Error(fmt::format("{}: '{}' is not a readable ONNX model (truncated or corrupt)", kWhere, path.string()));
  }
  onnx::ModelProto& model = *read.proto;
  if (!model.has_graph())
    throw Error(fmt::format("{}: '{}' is not a readable ONNX model (it holds no graph)", kWhere, path.string()));
  if (model.ir_version() > kMaxIrVersion)
    throw Error(fmt::format("{}: '{}' has IR version {}, newer than the parser reads (at most {})", kWhere,
                            path.string(), model.ir_version(), kMaxIrVersion));
  if (model.ir_version() < 3)
    throw Error(fmt::format("{}: '{}' has IR version {}, older than the parser reads (3 to {})", kWhere,
                            path.string(), model.ir_version(), kMaxIrVersion));
  int64_t opset = -1;
  for (const auto& imp : model.opset_import())
    if (imp.domain().empty() || imp.domain() == "ai.onnx") opset = imp.version();
  if (opset < 0) throw Error(fmt::format("{}: '{}' imports no ONNX operator set", kWhere, path.string()));
  if (opset > kMaxOpset || opset < kMinOpset)
    throw Error(fmt::format("{}: '{}' uses ONNX opset {}, {} than the parser reads (opset {} to {})", kWhere,
                            path.string(), opset, opset > kMaxOpset ? "newer" : "older", kMinOpset, kMaxOpset));
  liftIrVersion(model);
  // A model of the target opset or newer is checked while it is converted (ModelCheck); an
  // older one before the version converter reads it, and the converted model again then.
  if (opset < kTargetOpset) {
    checkWiring(model.graph());
    checkModel(model, path);
    model = convertOpset(model, opset, path, shapes);
    liftIrVersion(model);
    read.wiring_checked = true;
  }
  return read;
}

bool Graph::isRead(std::string_view name) const {
  if (!read_listed_) {
    read_.reserve(static_cast<size_t>(model_graph->node_size() + model_graph->output_size()));
    for (const auto& node : model_graph->node()) read_.insert(node.input().begin(), node.input().end());
    for (const auto& o : model_graph->output()) read_.insert(o.name());
    read_listed_ = true;
  }
  return read_.count(name) != 0;
}

// ---------------------------------------------------------------------------------------
NodeCtx::NodeCtx(const onnx::NodeProto& node, Graph& graph, std::string label)
    : node_(node), graph_(graph), label_(std::move(label)) {}

void NodeCtx::fail(const std::string& why) const { throw Error(fmt::format("{}: {}: {}", kWhere, label_, why)); }

bool NodeCtx::hasInput(size_t i) const { return i < inputCount() && !node_.input(static_cast<int>(i)).empty(); }

void NodeCtx::expectInputs(size_t min, size_t max) const {
  for (size_t i = 0; i < min; ++i)
    if (!hasInput(i)) fail(fmt::format("input {} is missing", i));
  for (size_t i = max; i < inputCount(); ++i)
    if (hasInput(i)) fail(fmt::format("input {} ('{}') is not supported", i, node_.input(static_cast<int>(i))));
}

// The entries stay where they are while the node adds its outputs to the tables (the
// maps never move an element), and no output of a node is one of its inputs.
NodeCtx::Input NodeCtx::input(size_t i) const {
  if (inputs_.empty()) inputs_.resize(inputCount());
  Input& in = inputs_[i];
  if (!in.looked_up) {
    const std::string& name = node_.input(static_cast<int>(i));
    // A name is a value or a constant, never both (claim refuses the second).
    auto v = graph_.values.find(name);
    if (v != graph_.values.end()) {
      in.value = &v->second;
    } else {
      auto c = graph_.constants.find(name);
      if (c != graph_.constants.end()) in.constant = &c->second;
    }
    in.looked_up = true;
  }
  return in;
}

const Constant* NodeCtx::constant(size_t i) const {
  if (!hasInput(i)) return nullptr;
  return input(i).constant;
}

gorn::Value NodeCtx::value(size_t i) const {
  if (!hasInput(i)) fail(fmt::format("input {} is missing", i));
  const std::string& name = node_.input(static_cast<int>(i));
  Input in = input(i);
  if (in.value) return *in.value;
  if (!in.constant) fail(fmt::format("input '{}' is not produced before the node", name));
  Constant& k = *in.constant;
  if (k.elem_type == TensorProto::BOOL)
    fail(fmt::format("the constant '{}' holds BOOL values, which the network takes only where they fold", name));
  if (!k.params.defined()) {
    k.params = gorn::Params(k.block, name, k.type(), gorn::HostMem::Init(), false);
    graph_.log->line(fmt::format("parameter '{}': {} {}", name, ElementTypeName(k.elem_type), shapeText(k.dims)));
  }
  return k.params;
}

gorn::Value NodeCtx::valueOf(const std::string& name) const {
  onnx::NodeProto probe;
  probe.add_input(name);
  return NodeCtx(probe, graph_, label_).value(0);
}

gorn::Params NodeCtx::params(size_t i, const char* role) const {
  if (!constant(i)) fail(fmt::format("the {} (input {}) must be an initializer", role, i));
  return gorn::downcastRef<gorn::Params>(value(i));
}

std::vector<int64_t> NodeCtx::ints(size_t i, const char* role) const {
  const Constant* c = constant(i);
  if (!c) fail(fmt::format("the {} (input {}) must be an initializer", role, i));
  uint64_t n = c->block.size;
  std::vector<int64_t> out;
  const uint8_t* p = c->block.data();
  if (c->elem_type == TensorProto::INT64) {
    out.resize(n / 8);
    if (n) std::memcpy(out.data(), p, n);
  } else if (c->elem_type == TensorProto::INT32) {
    for (uint64_t k = 0; k < n / 4; ++k) {
      int32_t v;
      std::memcpy(&v, p + 4 * k, 4);
      out.push_back(v);
    }
  } else {
    fail(fmt::format("the {} (input {}) must hold integers, not {}", role, i, ElementTypeName(c->elem_type)));
  }
  return out;
}

std::vector<float> NodeCtx::floats(size_t i, const char* role) const {
  const Constant* c = constant(i);
  if (!c) fail(fmt::format("the {} (input {}) must be an initializer", role, i));
  std::vector<float> out;
  const uint8_t* p = c->block.data();
  if (c->elem_type == TensorProto::FLOAT) {
    out.resize(c->block.size / 4);
    if (c->block.size) std::memcpy(out.data(), p, c->block.size);
  } else if (c->elem_type == TensorProto::DOUBLE) {
    for (uint64_t k = 0; k < c->block.size / 8; ++k) {
      double v;
      std::memcpy(&v, p + 8 * k, 8);
      out.push_back(static_cast<float>(v));
    }
  } else {
    fail(fmt::format("the {} (input {}) must hold floats, not {}", role, i, ElementTypeName(c->elem_type)));
  }
  return out;
}

gorn::TensorType NodeCtx::type(size_t i) const {
  gorn::TensorType t = value(i).tensorType();
  if (!t.defined() || !t->element_dtype.defined())
    fail(fmt::format("the type of input '{}' is not known", node_.input(static_cast<int>(i))));
  return t;
}

const onnx::AttributeProto* NodeCtx::attr(const char* name, onnx::AttributeProto::AttributeType type) const {
  const onnx::AttributeProto* a = anyAttr(name);
  if (a && a->type() != type) fail(fmt::format("attribute '{}' has an unexpected type", name));
  return a;
}

bool NodeCtx::has(const char* name) const {
  for (const auto& a : node_.attribute())
    if (a.name() == name) return true;
  return false;
}

int64_t NodeCtx::attrInt(const char* name, int64_t fallback) const {
  const auto* a = attr(name, onnx::AttributeProto::INT);
  return a ? a->i() : fallback;
}

float NodeCtx::attrFloat(const char* name, float fallback) const {
  const auto* a = attr(name, onnx::AttributeProto::FLOAT);
  return a ? a->f() : fallback;
}

std::string NodeCtx::attrString(const char* name, const std::string& fallback) const {
  const auto* a = attr(name, onnx::AttributeProto::STRING);
  return a ? a->s() : fallback;
}

std::vector<float> NodeCtx::attrFloats(const char* name) const {
  const auto* a = attr(name, onnx::AttributeProto::FLOATS);
  if (!a) return {};
  return std::vector<float>(a->floats().begin(), a->floats().end());
}

const onnx::TensorProto* NodeCtx::attrTensor(const char* name) const {
  const auto* a = attr(name, onnx::AttributeProto::TENSOR);
  return a ? &a->t() : nullptr;
}

const onnx::AttributeProto* NodeCtx::anyAttr(const char* name) const {
  for (int i = 0; i < node_.attribute_size(); ++i)
    if (node_.attribute(i).name() == name) {
      if (i < 64) {
        read_ |= uint64_t{1} << i;
      } else {
        read_more_.resize(static_cast<size_t>(node_.attribute_size() - 64));
        read_more_[static_cast<size_t>(i - 64)] = true;
      }
      return &node_.attribute(i);
    }
  return nullptr;
}

std::vector<int64_t> NodeCtx::attrInts(const char* name) const {
  const auto* a = attr(name, onnx::AttributeProto::INTS);
  if (!a) return {};
  return std::vector<int64_t>(a->ints().begin(), a->ints().end());
}

void NodeCtx::badAttr(const char* name, const std::string& why) const {
  fail(fmt::format("attribute '{}' {}", name, why));
}

void NodeCtx::checkAllAttrsRead() const {
  // By position: the checker refuses a node that repeats an attribute's name.
  for (int i = 0; i < node_.attribute_size(); ++i)
    if (!wasRead(static_cast<size_t>(i)))
      fail(fmt::format("attribute '{}' is not supported", node_.attribute(i).name()));
}

void NodeCtx::emit(gorn::Operation op, int64_t count) {
  size_t n = count < 0 ? outputCount() : static_cast<size_t>(count);
  if (op->outputs.size() < static_cast<int64_t>(n))
    fail(fmt::format("the operator made {} outputs where the node has {}", op->outputs.size(), n));
  op.setName(node_.name());
  for (size_t k = 0; k < n; ++k) {
    gorn::Value v = op[static_cast<int64_t>(k)];
    const std::string& name = node_.output(static_cast<int>(k));
    if (!v.tensorType().defined() || !v.tensorType()->element_dtype.defined())
      fail(fmt::format("the type of output '{}' cannot be inferred: {}", name, "check the input shapes"));
    if (name.empty()) continue;
    if (graph_.constants.count(name) || !graph_.values.try_emplace(name, v).second)
      fail(fmt::format("output '{}' is produced twice", name));
    v.setName(name);
  }
  graph_.net.addOp(op);
  gorn::TensorType t = op[0].tensorType();
  graph_.log->line(fmt::format("{} -> {} {}", label_, op.typeKey(),
                               t.defined() ? shapeText(t->shape.vec()) : std::string("?")));
}

void NodeCtx::claim(const std::string& name) const {
  if (graph_.values.count(name) || graph_.constants.count(name)) fail(fmt::format("output '{}' is produced twice", name));
}

gorn::Value NodeCtx::step(gorn::Operation op) {
  op.setName(fmt::format("{}#{}", baseName(), ++steps_));
  if (op->outputs.empty() || !op[0].tensorType().defined() || !op[0].tensorType()->element_dtype.defined())
    fail("the type of a step's output cannot be inferred: check the input shapes");
  graph_.net.addOp(op);
  graph_.log->line(
      fmt::format("{} step -> {} {}", label_, op.typeKey(), shapeText(op[0].tensorType()->shape.vec())));
  return op[0];
}

void NodeCtx::alias(size_t out, size_t in) {
  const std::string& name = node_.output(static_cast<int>(out));
  if (name.empty()) return;
  claim(name);
  const std::string& from = node_.input(static_cast<int>(in));
  if (const Constant* k = constant(in)) {
    Constant copy = *k;
    graph_.constants.emplace(name, std::move(copy));
  } else {
    graph_.values.emplace(name, value(in));
  }
  graph_.log->line(fmt::format("{} -> '{}' is '{}'", label_, name, from));
}

void NodeCtx::emitConstant(size_t out, Constant k) {
  const std::string& name = node_.output(static_cast<int>(out));
  if (name.empty()) return;
  claim(name);
  graph_.log->line(fmt::format("{} -> constant '{}': {} {}", label_, name, ElementTypeName(k.elem_type), shapeText(k.dims)));
  graph_.constants.emplace(name, std::move(k));
}

std::string NodeCtx::baseName() const {
  if (!node_.name().empty()) return node_.name();
  return node_.output_size() ? node_.output(0) : std::string("node");
}

std::string NodeCtx::paramName(const std::string& role) const { return fmt::format("{}.{}", baseName(), role); }

gorn::Params NodeCtx::floatParams(const std::string& name, const std::vector<float>& values,
                                  std::vector<int64_t> dims) const {
  Constant k = MakeConstant(TensorProto::FLOAT, std::move(dims), values.data());
  return gorn::Params(k.block, name, k.type(), gorn::HostMem::Init(), false);
}

namespace {

// The graph's inputs, nodes and outputs into graph.net, and the preprocessing tags. The
// model may still be being checked: what this raises waits for the checks' verdict.
void convertGraph(Graph& graph, const NetParams& params, stage::StageLog& log) {
  const onnx::GraphProto& g = *graph.model_graph;
  // Network inputs: the graph inputs that are not initializers, in order.
  std::vector<const onnx::ValueInfoProto*> inputs;
  for (const auto& in : g.input())
    if (!graph.constants.count(in.name())) inputs.push_back(&in);
  auto checkKeys = [&](const auto& map, const char* field) {
    for (const auto& kv : map)
      if (kv.first < 0 || static_cast<size_t>(kv.first) >= inputs.size())
        throw Error(fmt::format("{}: {} names input {}, but the model has {} input(s)", kWhere, field, kv.first,
                                inputs.size()));
  };
  checkKeys(params.input, "input");
  checkKeys(params.input_layout, "input_layout");
  checkKeys(params.pre_method, "pre_method");
  checkKeys(params.pre_scale, "pre_scale");
  checkKeys(params.pre_mean, "pre_mean");
  checkKeys(params.channel_swap, "channel_swap");

  std::vector<gorn::TensorType> input_types;
  for (size_t k = 0; k < inputs.size(); ++k) {
    const auto& vi = *inputs[k];
    std::string what = fmt::format("input '{}'", vi.name());
    if (!vi.type().has_tensor_type())
      throw Error(fmt::format("{}: {} is not a tensor", kWhere, what));
    const auto& tt = vi.type().tensor_type();
    gorn::ScalarType elem = ElementType(tt.elem_type());
    if (!elem.defined())
      throw Error(fmt::format("{}: {} has the element type {}, which the parser does not read", kWhere, what,
                              ElementTypeName(tt.elem_type())));
    std::vector<int64_t> dims;
    auto given = params.input.find(static_cast<int32_t>(k));
    if (given != params.input.end()) {
      dims.assign(given->second.begin(), given->second.end());
      if (tt.has_shape() && tt.shape().dim_size() != static_cast<int>(dims.size()))
        throw Error(fmt::format("{}: input gives {} a shape of rank {}, but the model's is of rank {}", kWhere, what,
                                dims.size(), tt.shape().dim_size()));
      for (int64_t d : dims)
        if (d < 0) throw Error(fmt::format("{}: input gives {} the negative dimension {}", kWhere, what, d));
    } else {
      if (!tt.has_shape())
        throw Error(fmt::format("{}: {} has no shape in the model: give it in input", kWhere, what));
      for (const auto& d : tt.shape().dim()) {
        if (!d.has_dim_value() || d.dim_value() < 0)
          throw Error(fmt::format("{}: {} has the unknown dimension '{}' (position {}): give its shape in input",
                                  kWhere, what, d.dim_param(), dims.size()));
        dims.push_back(d.dim_value());
      }
    }
    countElements(dims, 8, what);
    gorn::Layout layout = gorn::Layout::Init();
    auto lay = params.input_layout.find(static_cast<int32_t>(k));
    if (lay != params.input_layout.end() && !lay->second.empty()) {
      layout = gorn::Layout(lay->second);
      if (layout.numAxis() != dims.size())
        throw Error(fmt::format("{}: input_layout gives {} the layout '{}' of {} axes for its {} dimensions", kWhere,
                                what, lay->second, layout.numAxis(), dims.size()));
    }
    input_types.push_back(gorn::TensorType(elem, gorn::Array<int64_t>(dims), layout));
    log.line(fmt::format("{}: {} {} {}", what, ElementTypeName(tt.elem_type()), shapeText(dims), layout.toString()));
  }
  if (!input_types.empty()) {
    gorn::Input in{gorn::Array<gorn::TensorType>(input_types)};
    for (size_t k = 0; k < inputs.size(); ++k) {
      gorn::Value v = in[static_cast<int64_t>(k)];
      v.setName(inputs[k]->name());
      if (!graph.values.emplace(inputs[k]->name(), v).second)
        throw Error(fmt::format("{}: input '{}' is given twice", kWhere, inputs[k]->name()));
    }
    in.setName("input");
    graph.net.addOp(in);
  }

  const auto& table = ConverterTable();
  Fusions fused = FindFusions(graph);
  for (int i = 0; i < g.node_size(); ++i) {
    const auto& node = g.node(i);
    std::string label = nodeLabel(node, i);
    NodeCtx ctx(node, graph, label);
    if (fused.inside[i]) {
      log.line(fmt::format("{} -> part of a later node's activation", label));
      continue;
    }
    if (auto f = fused.at.find(i); f != fused.at.end()) {
      EmitFusion(ctx, f->second);
      continue;
    }
    if (!node.domain().empty() && node.domain() != "ai.onnx")
      ctx.fail(fmt::format("the operator domain '{}' is not supported", node.domain()));
    if (FoldNode(ctx)) {
      ctx.checkAllAttrsRead();
      continue;
    }
    auto it = table.find(node.op_type());
    if (it == table.end() && FoldsOnly(node.op_type()))
      ctx.fail(fmt::format("the ONNX operator {} is computed only while parsing: its inputs must be constants and "
                           "its result at most {} bytes",
                           node.op_type(), kMaxFoldBytes));
    if (it == table.end()) ctx.fail(fmt::format("the ONNX operator {} is not supported", node.op_type()));
    it->second(ctx);
    ctx.checkAllAttrsRead();
  }

  std::vector<gorn::Value> outs;
  for (const auto& o : g.output()) {
    NodeCtx ctx(onnx::NodeProto::default_instance(), graph, fmt::format("output '{}'", o.name()));
    auto found = graph.values.find(o.name());
    gorn::Value v;
    if (found != graph.values.end()) {
      v = found->second;
    } else if (graph.constants.count(o.name())) {
      v = ctx.valueOf(o.name());
    } else {
      ctx.fail("no node produces it");
    }
    // A shape the model states must be the one computed.
    if (o.type().has_tensor_type() && o.type().tensor_type().has_shape()) {
      const auto& shape = o.type().tensor_type().shape();
      std::vector<int64_t> got = arrayToVector(v.tensorType()->shape);
      bool known = true;
      std::vector<int64_t> want;
      for (const auto& d : shape.dim()) {
        known = known && d.has_dim_value();
        want.push_back(d.dim_value());
      }
      if (known && want != got && params.input.empty())
        ctx.fail(fmt::format("the model states the shape {}, the network computes {}", shapeText(want), shapeText(got)));
    }
    outs.push_back(v);
  }
  if (outs.empty()) throw Error(fmt::format("{}: the model has no outputs", kWhere));
  gorn::Output out{gorn::Array<gorn::Value>(outs)};
  out.setName("output");
  graph.net.addOp(out);

  // Preprocessing, for the stages that feed images: tags by input position.
  auto byInput = [&](const auto& map, auto make) {
    gorn::Map m;
    for (const auto& [k, v] : map) m.set(gorn::String(std::to_string(k)), make(v));
    return m;
  };
  auto floatList = [](const std::vector<float>& v) {
    std::vector<gorn::ObjectRef> items;
    for (float f : v) items.push_back(gorn::FloatImm(f, gorn::FloatType::FP32(), gorn::HostMem::Init()));
    return gorn::ObjectRef(gorn::Array<gorn::ObjectRef>(items));
  };
  auto intList = [](const std::vector<int32_t>& v) {
    std::vector<gorn::ObjectRef> items;
    for (int32_t i : v) items.push_back(gorn::IntImm(i, gorn::IntegerType::SInt32(), gorn::HostMem::Init()));
    return gorn::ObjectRef(gorn::Array<gorn::ObjectRef>(items));
  };
  auto text = [](const std::string& s) { return gorn::ObjectRef(gorn::String(s)); };
  if (!params.pre_method.empty()) graph.net.setTag("pre_method", byInput(params.pre_method, text));
  if (!params.pre_scale.empty()) graph.net.setTag("pre_scale", byInput(params.pre_scale, floatList));
  if (!params.pre_mean.empty()) graph.net.setTag("pre_mean", byInput(params.pre_mean, floatList));
  if (!params.channel_swap.empty()) graph.net.setTag("channel_swap", byInput(params.channel_swap, intList));
  if (!params.image_channel_order.empty()) graph.net.setTag("image_channel_order", gorn::String(params.image_channel_order));

}

}  // namespace

// ---------------------------------------------------------------------------------------
void ConvertModel(Model& loaded, const std::filesystem::path& model_path, const NetParams& params,
                  const std::string& name, stage::StageLog& log, Graph& graph) {
  const onnx::ModelProto& model = *loaded.proto;
  const onnx::GraphProto& g = model.graph();
  graph.log = &log;
  graph.model_graph = &g;
  graph.net = gorn::Network::Init();
  auto* net = graph.net.get();
  net->name = name;
  net->framework_kind = gorn::Framework::ONNX;
  int64_t opset = 0;
  for (const auto& imp : model.opset_import())
    if (imp.domain().empty() || imp.domain() == "ai.onnx") opset = imp.version();
  net->framework_version = params.frame_version.empty() ? fmt::format("opset {}", opset) : params.frame_version;
  log.line(fmt::format("model '{}': IR version {}, opset {}, {} nodes, {} initializers", model_path.string(),
                       model.ir_version(), opset, g.node_size(), g.initializer_size()));

  graph.model_dir = model_path.parent_path();
  graph.constants.reserve(static_cast<size_t>(g.initializer_size()));
  graph.values.reserve(static_cast<size_t>(g.input_size() + g.node_size()));
  graph.exdata = params.network_exdata;
  // The initializers are read and the graph converted while the model is checked. What the
  // checks raise comes first, then a graph name that cannot name the files, then the first
  // error of the conversion, as when the checks ran before it. The raw data becomes the
  // constants' blocks as it is, without a copy.
  ModelCheck check(*loaded.proto, model_path, !loaded.wiring_checked);
  auto checked = [&] {
    check.wait();
    if (params.net_name.empty()) stage::CheckFileStem(name, kWhere, "the model's graph name");
  };
  std::exception_ptr failed;
  try {
    for (int i = 0; i < g.initializer_size(); ++i) {
      const TensorProto& t = g.initializer(i);
      auto [entry, added] = graph.constants.try_emplace(t.name());
      if (!added) throw Error(fmt::format("{}: initializer '{}' is given twice", kWhere, t.name()));
      entry->second = readTensor(t, graph.model_dir, graph.exdata, check.rawData(i));
    }
    if (g.sparse_initializer_size()) throw Error(fmt::format("{}: sparse initializers are not read", kWhere));
    convertGraph(graph, params, log);
  } catch (...) {
    failed = std::current_exception();
  }
  checked();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace norvik::parser::onnx_import
