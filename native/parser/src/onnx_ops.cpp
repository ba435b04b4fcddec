// The mapping table: one converter per ONNX operator type, each building the system's
// operator that computes exactly what the ONNX node computes, or refusing the node (by
// name, type and attribute) when no operator does. Every attribute a converter does not
// read refuses the node, so a new attribute never passes unnoticed.
//
// A new row: a function taking NodeCtx& that reads the inputs and attributes it
// understands and emits one operation; then one line in ConverterTable below and its
// prose in scripts/optables_rows.py (the README's mapping table).

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <thread>

#include <fmt/format.h>

#include "norvik/gorn/ops/activation.h"
#include "norvik/gorn/ops/arith.h"
#include "norvik/gorn/ops/conv.h"
#include "norvik/gorn/ops/matrix.h"
#include "norvik/gorn/ops/normalization.h"
#include "norvik/gorn/ops/pool.h"
#include "norvik/gorn/ops/reduce.h"
#include "norvik/gorn/ops/shape.h"
#include "norvik/utils/error.h"
#include "onnx_graph.h"

namespace norvik::parser::onnx_import {

namespace {

using gorn::Array;
using gorn::Value;

// A new operator node of handle class H: `set` fills its attributes, then the inputs are
// set and the outputs inferred (as MakeOp does).
template <typename H, typename F>
H build(const std::vector<Value>& inputs, F&& set) {
  using X = typename H::ContainerType;
  H op = gorn::makeRef<H, X>();
  set(op.get());
  gorn::Operation(op).setInputs(Array<Value>(inputs));
  if (gorn::TypeInferFunc infer = gorn::FindTypeInfer(X::TypeKeyStatic())) {
    Array<Value> results = infer(op);
    if (!results.empty()) gorn::Operation(op).setOutputs(results);
  }
  return op;
}

std::vector<int64_t> shapeOf(const NodeCtx& c, size_t i) { return arrayToVector(c.type(i)->shape); }

// An axis in [-rank, rank) as a position in [0, rank).
int64_t normAxis(const NodeCtx& c, int64_t axis, int64_t rank, const char* attr) {
  if (axis < -rank || axis >= rank) c.badAttr(attr, fmt::format("= {} is outside the rank {}", axis, rank));
  return axis < 0 ? axis + rank : axis;
}

// A single float out of a constant input (Clip's bounds, Pad's value).
float scalarFloat(const NodeCtx& c, size_t i, const char* role) {
  std::vector<float> v = c.floats(i, role);
  if (v.size() != 1) c.fail(fmt::format("the {} (input {}) must hold one value", role, i));
  return v[0];
}

// The dimensions of input i: a constant's own, or the value's tensor type's.
std::vector<int64_t> dimsOf(const NodeCtx& c, size_t i) {
  if (const Constant* k = c.constant(i)) return k->dims;
  return shapeOf(c, i);
}

int64_t product(const std::vector<int64_t>& v, size_t begin, size_t end) {
  int64_t n = 1;
  for (size_t d = begin; d < end; ++d) n *= v[d];
  return n;
}

gorn::FloatImm floatImm(float v) { return gorn::FloatImm(v, gorn::FloatType::FP32(), gorn::HostMem::Init()); }

// A coefficient of the arithmetic operators in the operand's kind (integer or float).
gorn::ScalarImm coefficient(const NodeCtx& c, size_t operand, int64_t v) {
  if (c.type(operand)->element_dtype.isInstance<gorn::FloatType>()) return floatImm(static_cast<float>(v));
  return gorn::IntImm(v, gorn::HostMem::Init());
}

// Input 0 given the shape `shape` (entries >= 0, at most one -1): a constant input is
// folded into a constant of the new shape, a computed one becomes a Reshape.
void reshapeTo(NodeCtx& c, std::vector<int64_t> shape) {
  std::vector<int64_t> in = dimsOf(c, 0);
  int64_t count = product(in, 0, in.size()), known = 1;
  int64_t free = -1;
  for (size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] == -1 && free < 0) free = static_cast<int64_t>(d);
    else if (shape[d] < 0) c.fail(fmt::format("shape entry {} is {}", d, shape[d]));
    else known *= shape[d];
  }
  if (free >= 0) {
    if (known == 0 || count % known != 0) c.fail("the -1 entry of the shape has no whole size");
    shape[free] = count / known;
  } else if (known != count) {
    c.fail(fmt::format("the shape [{}] does not keep the input's {} elements", fmt::join(shape, ", "), count));
  }
  if (const Constant* k = c.constant(0)) {
    Constant folded = MakeConstant(k->elem_type, shape, k->block.data());
    c.emitConstant(0, std::move(folded));
    return;
  }
  c.emit(build<gorn::Reshape>({c.value(0)}, [&](gorn::ReshapeNode* n) { n->shape = Array<int64_t>(shape); }));
}

// rows x cols elements of E bytes from src to dst transposed, by tiles that keep both sides
// in the cache. A large matrix is split by source columns (output rows) over a few threads,
// each writing its own part of dst.
template <size_t E>
void transposeTiles(const uint8_t* src, uint8_t* dst, uint64_t rows, uint64_t cols) {
  constexpr uint64_t kTile = 64;
  auto band = [=](uint64_t from, uint64_t to) {
    for (uint64_t r0 = 0; r0 < rows; r0 += kTile)
      for (uint64_t c0 = from; c0 < to; c0 += kTile)
        for (uint64_t r = r0, r1 = std::min(rows, r0 + kTile); r < r1; ++r)
          for (uint64_t col = c0, c1 = std::min(to, c0 + kTile); col < c1; ++col)
            std::memcpy(dst + (col * rows + r) * E, src + (r * cols + col) * E, E);
  };
  constexpr uint64_t kBytesPerThread = uint64_t{8} << 20;
  uint64_t threads = std::min<uint64_t>({4, std::max(1u, std::thread::hardware_concurrency()),
                                         rows * cols * E / kBytesPerThread, (cols + kTile - 1) / kTile});
  if (threads <= 1) return band(0, cols);
  uint64_t per = (cols / kTile + threads - 1) / threads * kTile;  // whole tiles per thread
  std::vector<std::thread> workers;
  try {
    for (uint64_t from = per; from < cols; from += per) workers.emplace_back(band, from, std::min(cols, from + per));
  } catch (...) {
    for (auto& w : workers) w.join();
    throw;
  }
  band(0, std::min(cols, per));
  for (auto& w : workers) w.join();
}

// The 2-D input i transposed: a constant while parsing, a computed value by Transpose.
Value transposed2d(NodeCtx& c, size_t i) {
  if (const Constant* k = c.constant(i)) {
    int64_t rows = k->dims[0], cols = k->dims[1];
    Constant t = NewConstant(k->elem_type, {cols, rows});
    auto r = static_cast<uint64_t>(rows), n = static_cast<uint64_t>(cols);
    switch (ElementBytes(k->elem_type)) {
      case 1: transposeTiles<1>(k->block.data(), t.block.data(), r, n); break;
      case 2: transposeTiles<2>(k->block.data(), t.block.data(), r, n); break;
      case 4: transposeTiles<4>(k->block.data(), t.block.data(), r, n); break;
      default: transposeTiles<8>(k->block.data(), t.block.data(), r, n); break;
    }
    return gorn::Params(t.block, c.node().input(static_cast<int>(i)) + ".transposed", t.type(), gorn::HostMem::Init(),
                        false);
  }
  return c.step(gorn::Transpose(c.value(i), Array<int64_t>({1, 0})));
}

// ---------------------------------------------------------------------------------------
// Element-wise operators with one input and no attributes.
template <typename H>
void unary(NodeCtx& c) {
  c.expectInputs(1, 1);
  c.emit(gorn::MakeOp<H>(c.value(0)));
}

// Element-wise operators with two inputs (numpy broadcasting on both sides).
template <typename H>
void binary(NodeCtx& c) {
  c.expectInputs(2, 2);
  c.emit(gorn::MakeOp<H>(Array<Value>({c.value(0), c.value(1)})));
}

// Gelu (opset 20): the exact form; the system's GELU has no tanh approximation.
void gelu(NodeCtx& c) {
  c.expectInputs(1, 1);
  std::string approximate = c.attrString("approximate", "none");
  if (approximate != "none") c.badAttr("approximate", fmt::format("= {} is not supported (none is)", approximate));
  c.emit(gorn::MakeOp<gorn::GELU>(c.value(0)));
}

// Pow by a constant exponent of one value: 2 is x * x, 0.5 the square root, 1 the input.
// Constant inputs fold; other exponents are refused.
void pow(NodeCtx& c) {
  c.expectInputs(2, 2);
  const Constant* k = c.constant(1);
  double e = std::nan("");
  if (k && k->count() == 1 && static_cast<int64_t>(k->dims.size()) <= c.rank(0)) {
    if (k->elem_type == onnx::TensorProto::FLOAT || k->elem_type == onnx::TensorProto::DOUBLE) e = c.floats(1, "exponent")[0];
    else if (k->elem_type == onnx::TensorProto::INT32 || k->elem_type == onnx::TensorProto::INT64) e = static_cast<double>(c.ints(1, "exponent")[0]);
  }
  bool real = c.type(0)->element_dtype.isInstance<gorn::FloatType>();
  if (e == 1.0) return c.alias(0, 0);
  if (e == 2.0) return c.emit(gorn::MakeOp<gorn::Multiply>(Array<Value>({c.value(0), c.value(0)})));
  if (e == 0.5 && real) return c.emit(gorn::MakeOp<gorn::Sqrt>(c.value(0)));
  c.fail("the ONNX operator Pow is supported only by a constant exponent 2, 0.5 or 1, or with every input a "
         "constant (computed while parsing)");
}

void hardSigmoid(NodeCtx& c) {
  c.expectInputs(1, 1);
  float alpha = c.attrFloat("alpha", 0.2f), beta = c.attrFloat("beta", 0.5f);
  c.emit(gorn::MakeOp<gorn::Hardsigmoid>(c.value(0), alpha, beta));
}

void elu(NodeCtx& c) {
  c.expectInputs(1, 1);
  float alpha = c.attrFloat("alpha", 1.0f);
  c.emit(build<gorn::ELU>({c.value(0)}, [&](gorn::ELUNode* n) { n->alpha = alpha; }));
}

// LeakyRelu: ReLU with the slope alpha below 0 and no ceiling.
void leakyRelu(NodeCtx& c) {
  c.expectInputs(1, 1);
  float alpha = c.attrFloat("alpha", 0.01f);
  c.emit(build<gorn::ReLU>({c.value(0)}, [&](gorn::ReLUNode* n) {
    n->alpha = alpha;
    n->max_value = gorn::kInf;
    n->threshold = 0.0f;
  }));
}

// Selu: gamma * Elu(x, alpha), the ELU followed by a Multiply by gamma.
void selu(NodeCtx& c) {
  c.expectInputs(1, 1);
  float alpha = c.attrFloat("alpha", 1.67326319217681884765625f);
  float gamma = c.attrFloat("gamma", 1.05070102214813232421875f);
  Value e = c.step(build<gorn::ELU>({c.value(0)}, [&](gorn::ELUNode* n) { n->alpha = alpha; }));
  c.emit(gorn::Multiply(e, c.floatParams(c.paramName("gamma"), {gamma}, {1})));
}

void clip(NodeCtx& c) {
  c.expectInputs(1, 3);
  float lo = c.hasInput(1) ? scalarFloat(c, 1, "minimum") : -gorn::kInf;
  float hi = c.hasInput(2) ? scalarFloat(c, 2, "maximum") : gorn::kInf;
  c.emit(gorn::MakeOp<gorn::ClampScalar>(c.value(0), lo, hi));
}

// PRelu with one slope, or one per channel (dimension 1) broadcast over the rest.
void prelu(NodeCtx& c) {
  c.expectInputs(2, 2);
  std::vector<float> slope = c.floats(1, "slope");
  const Constant* k = c.constant(1);
  std::vector<int64_t> in = shapeOf(c, 0);
  bool per_channel = false;
  if (slope.size() != 1) {
    // The slope's dimensions, aligned to the input's trailing ones, must be 1 except at
    // the channel.
    int64_t rank = static_cast<int64_t>(in.size()), srank = static_cast<int64_t>(k->dims.size());
    per_channel = rank >= 2 && srank <= rank - 1;
    for (int64_t d = 0; per_channel && d < srank; ++d) {
      int64_t axis = rank - srank + d;
      per_channel = axis == 1 ? k->dims[d] == in[1] : k->dims[d] == 1;
    }
    if (!per_channel) c.fail("the slope must hold one value or one per channel (dimension 1)");
  }
  gorn::Params alpha = c.floatParams(c.node().input(1), slope, {static_cast<int64_t>(slope.size())});
  c.emit(gorn::MakeOp<gorn::PReLU>(c.value(0), alpha));
}

// ---------------------------------------------------------------------------------------
// Convolution and pooling: the per-axis attributes of the ONNX node land on the fields
// that the operator's Axes() names, axis by axis in D, H, W order.
struct SpatialAttrs {
  std::vector<int64_t> kernel, strides, pads, dilations, output_padding;
};

// Reads kernel_shape, strides, pads, dilations (when `dilation` is true) and auto_pad for
// k spatial axes; `kernel` is the window when the operator has no kernel_shape attribute.
SpatialAttrs readSpatial(NodeCtx& c, size_t k, std::vector<int64_t> kernel, bool dilation, bool transposed) {
  SpatialAttrs a;
  a.kernel = c.attrInts("kernel_shape");
  if (a.kernel.empty()) a.kernel = kernel;
  if (a.kernel.size() != k) c.badAttr("kernel_shape", fmt::format("must give {} sizes", k));
  if (!kernel.empty() && a.kernel != kernel) c.badAttr("kernel_shape", "does not match the weights");
  auto list = [&](const char* name, int64_t fallback, size_t n) {
    std::vector<int64_t> v = c.attrInts(name);
    if (v.empty()) v.assign(n, fallback);
    if (v.size() != n) c.badAttr(name, fmt::format("must give {} values", n));
    return v;
  };
  a.strides = list("strides", 1, k);
  a.dilations = dilation ? list("dilations", 1, k) : std::vector<int64_t>(k, 1);
  a.pads = list("pads", 0, 2 * k);
  std::string auto_pad = c.attrString("auto_pad", "NOTSET");
  if (auto_pad == "VALID") {
    a.pads.assign(2 * k, 0);
  } else if (auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER") {
    if (transposed) c.badAttr("auto_pad", fmt::format("= {} is not supported", auto_pad));
    std::vector<int64_t> in = shapeOf(c, 0);
    for (size_t j = 0; j < k; ++j) {
      int64_t size = in[2 + j], s = a.strides[j];
      int64_t out = (size + s - 1) / s;
      int64_t total = std::max<int64_t>((out - 1) * s + (a.kernel[j] - 1) * a.dilations[j] + 1 - size, 0);
      int64_t small = total / 2;
      a.pads[j] = auto_pad == "SAME_UPPER" ? small : total - small;
      a.pads[j + k] = total - a.pads[j];
    }
  } else if (auto_pad != "NOTSET") {
    c.badAttr("auto_pad", fmt::format("= {} is not supported", auto_pad));
  }
  return a;
}

template <typename X>
void applySpatial(NodeCtx& c, X* node, const SpatialAttrs& a) {
  const auto& axes = X::Axes();
  size_t k = axes.size();
  for (size_t j = 0; j < k; ++j) {
    const auto& ax = axes[j];
    node->*ax.stride = a.strides[j];
    node->*ax.pad_begin = a.pads[j];
    node->*ax.pad_end = a.pads[j + k];
    if (ax.dilation) node->*ax.dilation = a.dilations[j];
    else if (a.dilations[j] != 1) c.badAttr("dilations", "must be 1 for this operator");
    if (ax.window) node->*ax.window = a.kernel[j];
    if (ax.output_pad) node->*ax.output_pad = a.output_padding.empty() ? 0 : a.output_padding[j];
  }
}

template <typename H1, typename H2, typename H3, typename F>
void bySpatialRank(NodeCtx& c, size_t k, F&& f) {
  switch (k) {
    case 1: return f(static_cast<H1*>(nullptr));
    case 2: return f(static_cast<H2*>(nullptr));
    case 3: return f(static_cast<H3*>(nullptr));
    default: c.fail(fmt::format("inputs with {} spatial dimensions are not supported (1 to 3)", k));
  }
}

void conv(NodeCtx& c) {
  c.expectInputs(2, 3);
  std::vector<int64_t> in = shapeOf(c, 0), w = shapeOf(c, 1);
  if (in.size() < 3 || w.size() != in.size()) c.fail("the input and the weights must have equal ranks of 3 to 5");
  size_t k = in.size() - 2;
  SpatialAttrs a = readSpatial(c, k, std::vector<int64_t>(w.begin() + 2, w.end()), true, false);
  int64_t groups = c.attrInt("group", 1);
  std::vector<Value> inputs{c.value(0), c.value(1)};
  if (c.hasInput(2)) inputs.push_back(c.value(2));
  bySpatialRank<gorn::Conv1d, gorn::Conv2d, gorn::Conv3d>(c, k, [&](auto* tag) {
    using H = std::remove_pointer_t<decltype(tag)>;
    c.emit(build<H>(inputs, [&](auto* node) {
      applySpatial(c, node, a);
      node->groups = groups;
    }));
  });
}

void convTranspose(NodeCtx& c) {
  c.expectInputs(2, 3);
  std::vector<int64_t> in = shapeOf(c, 0), w = shapeOf(c, 1);
  if (in.size() < 3 || w.size() != in.size()) c.fail("the input and the weights must have equal ranks of 3 to 5");
  size_t k = in.size() - 2;
  SpatialAttrs a = readSpatial(c, k, std::vector<int64_t>(w.begin() + 2, w.end()), true, true);
  a.output_padding = c.attrInts("output_padding");
  if (!a.output_padding.empty() && a.output_padding.size() != k)
    c.badAttr("output_padding", fmt::format("must give {} values", k));
  if (c.has("output_shape")) {
    c.attrInts("output_shape");
    c.badAttr("output_shape", "is not supported: give pads and output_padding");
  }
  int64_t groups = c.attrInt("group", 1);
  std::vector<Value> inputs{c.value(0), c.value(1)};
  if (c.hasInput(2)) inputs.push_back(c.value(2));
  bySpatialRank<gorn::ConvTranspose1d, gorn::ConvTranspose2d, gorn::ConvTranspose3d>(c, k, [&](auto* tag) {
    using H = std::remove_pointer_t<decltype(tag)>;
    c.emit(build<H>(inputs, [&](auto* node) {
      applySpatial(c, node, a);
      node->groups = groups;
    }));
  });
}

size_t poolAxes(NodeCtx& c) {
  c.expectInputs(1, 1);
  if (c.outputCount() > 1 && !c.node().output(1).empty()) c.fail("the Indices output is not supported");
  size_t rank = shapeOf(c, 0).size();
  if (rank < 3) c.fail("the input must have a rank of 3 to 5");
  return rank - 2;
}

// ceil_mode = 1 rounds each output size up: the padding at the end of each axis that the
// last window needs beyond the input and its pads. A last window that would start in the
// end padding alone is dropped.
std::vector<int64_t> ceilPadding(NodeCtx& c, const SpatialAttrs& a) {
  size_t k = a.kernel.size();
  std::vector<int64_t> extra(k, 0);
  if (c.attrInt("ceil_mode", 0) == 0) return extra;
  std::vector<int64_t> in = shapeOf(c, 0);
  for (size_t j = 0; j < k; ++j) {
    int64_t size = in[2 + j], begin = a.pads[j], padded = size + begin + a.pads[j + k];
    int64_t window = (a.kernel[j] - 1) * a.dilations[j] + 1, s = a.strides[j];
    if (padded < window || s < 1) continue;  // the operator refuses these
    int64_t out = (padded - window + s - 1) / s + 1;
    if ((out - 1) * s >= size + begin) --out;
    extra[j] = std::max<int64_t>((out - 1) * s + window - padded, 0);
  }
  return extra;
}

void maxPool(NodeCtx& c) {
  size_t k = poolAxes(c);
  c.attrInt("storage_order", 0);  // only orders the Indices output
  SpatialAttrs a = readSpatial(c, k, {}, true, false);
  std::vector<int64_t> extra = ceilPadding(c, a);
  for (size_t j = 0; j < k; ++j) a.pads[j + k] += extra[j];
  bySpatialRank<gorn::MaxPool1d, gorn::MaxPool2d, gorn::MaxPool3d>(c, k, [&](auto* tag) {
    using H = std::remove_pointer_t<decltype(tag)>;
    c.emit(build<H>({c.value(0)}, [&](auto* node) { applySpatial(c, node, a); }), 1);
  });
}

// With count_include_pad = 1 the divisor counts the pads but not the padding that ceil_mode
// adds: the pads are then zeros a Pad puts in, and the pool counts only what it is given.
void averagePool(NodeCtx& c) {
  size_t k = poolAxes(c);
  bool include = c.attrInt("count_include_pad", 0) != 0;
  SpatialAttrs a = readSpatial(c, k, {}, true, false);
  std::vector<int64_t> extra = ceilPadding(c, a);
  Value x = c.value(0);
  if (include && std::any_of(extra.begin(), extra.end(), [](int64_t e) { return e > 0; })) {
    std::vector<int64_t> padding(4, 0);  // batch and channel
    for (size_t j = 0; j < k; ++j) padding.push_back(a.pads[j]), padding.push_back(a.pads[j + k]);
    if (std::any_of(padding.begin(), padding.end(), [](int64_t p) { return p != 0; }))
      x = c.step(build<gorn::Pad>({x}, [&](gorn::PadNode* n) {
        n->padding = Array<int64_t>(padding);
        n->mode = gorn::PadNode::Mode::CONSTANT;
        n->value = floatImm(0.0f);
      }));
    a.pads.assign(2 * k, 0);
    include = false;
  }
  for (size_t j = 0; j < k; ++j) a.pads[j + k] += extra[j];
  bySpatialRank<gorn::AvgPool1d, gorn::AvgPool2d, gorn::AvgPool3d>(c, k, [&](auto* tag) {
    using H = std::remove_pointer_t<decltype(tag)>;
    c.emit(build<H>({x}, [&](auto* node) {
      applySpatial(c, node, a);
      node->count_include_pad = include;
    }));
  });
}

// Global pooling: one window over the whole spatial plane.
SpatialAttrs wholePlane(NodeCtx& c, size_t& k) {
  c.expectInputs(1, 1);
  std::vector<int64_t> in = shapeOf(c, 0);
  if (in.size() < 3) c.fail("the input must have a rank of 3 to 5");
  k = in.size() - 2;
  SpatialAttrs a;
  a.kernel.assign(in.begin() + 2, in.end());
  a.strides.assign(k, 1);
  a.dilations.assign(k, 1);
  a.pads.assign(2 * k, 0);
  return a;
}

void globalMaxPool(NodeCtx& c) {
  size_t k = 0;
  SpatialAttrs a = wholePlane(c, k);
  bySpatialRank<gorn::MaxPool1d, gorn::MaxPool2d, gorn::MaxPool3d>(c, k, [&](auto* tag) {
    using H = std::remove_pointer_t<decltype(tag)>;
    c.emit(build<H>({c.value(0)}, [&](auto* node) { applySpatial(c, node, a); }));
  });
}

void globalAveragePool(NodeCtx& c) {
  size_t k = 0;
  SpatialAttrs a = wholePlane(c, k);
  bySpatialRank<gorn::AvgPool1d, gorn::AvgPool2d, gorn::AvgPool3d>(c, k, [&](auto* tag) {
    using H = std::remove_pointer_t<decltype(tag)>;
    c.emit(build<H>({c.value(0)}, [&](auto* node) {
      applySpatial(c, node, a);
      node->count_include_pad = false;
      node->divisor_override = 0;
    }));
  });
}

// ---------------------------------------------------------------------------------------
// Normalisation.

// y = (x - mean) / sqrt(var + eps) * scale + B, folded to y = x * m + a per channel.
void batchNorm(NodeCtx& c) {
  c.expectInputs(5, 5);
  for (int k = 1; k < c.node().output_size(); ++k)
    if (!c.node().output(k).empty()) c.fail("the running mean and variance outputs (training) are not supported");
  float eps = c.attrFloat("epsilon", 1e-5f);
  c.attrFloat("momentum", 0.9f);  // used only in training
  if (c.attrInt("training_mode", 0) != 0) c.badAttr("training_mode", "= 1 is not supported");
  std::vector<float> scale = c.floats(1, "scale"), bias = c.floats(2, "bias"), mean = c.floats(3, "mean"),
                     var = c.floats(4, "variance");
  std::vector<int64_t> in = shapeOf(c, 0);
  if (in.size() < 2 || in.size() > 5) c.fail("the input must have a rank of 2 to 5");
  size_t channels = static_cast<size_t>(in[1]);
  for (const auto* v : {&scale, &bias, &mean, &var})
    if (v->size() != channels) c.fail(fmt::format("the parameters must hold one value per channel ({})", channels));
  std::vector<float> mult(channels), add(channels);
  for (size_t i = 0; i < channels; ++i) {
    double m = static_cast<double>(scale[i]) / std::sqrt(static_cast<double>(var[i]) + static_cast<double>(eps));
    mult[i] = static_cast<float>(m);
    add[i] = static_cast<float>(static_cast<double>(bias[i]) - static_cast<double>(mean[i]) * m);
  }
  gorn::Params pm = c.floatParams(c.paramName("multiplier"), mult, {static_cast<int64_t>(channels)});
  gorn::Params pa = c.floatParams(c.paramName("addend"), add, {static_cast<int64_t>(channels)});
  Value x = c.value(0);
  switch (in.size()) {
    case 2:
    case 3: c.emit(gorn::BatchNorm1d(x, pm, pa), 1); break;
    case 4: c.emit(gorn::BatchNorm2d(x, pm, pa), 1); break;
    default: c.emit(gorn::BatchNorm3d(x, pm, pa), 1); break;
  }
}

void instanceNorm(NodeCtx& c) {
  c.expectInputs(3, 3);
  float eps = c.attrFloat("epsilon", 1e-5f);
  std::vector<int64_t> in = shapeOf(c, 0);
  gorn::Params gamma = c.params(1, "scale"), beta = c.params(2, "bias");
  Value x = c.value(0);
  switch (in.size()) {
    case 3: c.emit(gorn::InstanceNorm1d(x, eps, gamma, beta)); break;
    case 4: c.emit(gorn::InstanceNorm2d(x, eps, gamma, beta)); break;
    case 5: c.emit(gorn::InstanceNorm3d(x, eps, gamma, beta)); break;
    default: c.fail("the input must have a rank of 3 to 5");
  }
}

void layerNorm(NodeCtx& c) {
  c.expectInputs(2, 3);
  for (int k = 1; k < c.node().output_size(); ++k)
    if (!c.node().output(k).empty() && c.graph().isRead(c.node().output(k)))
      c.fail("the Mean and InvStdDev outputs are not supported");
  int64_t rank = c.rank(0);
  int64_t axis = normAxis(c, c.attrInt("axis", -1), rank, "axis");
  float eps = c.attrFloat("epsilon", 1e-5f);
  if (c.attrInt("stash_type", 1) != 1) c.badAttr("stash_type", "must be 1 (FLOAT)");
  std::vector<int64_t> in = shapeOf(c, 0), axes;
  int64_t count = 1;
  for (int64_t d = axis; d < rank; ++d) axes.push_back(d), count *= in[d];
  gorn::Params gamma = c.params(1, "scale");
  if (static_cast<int64_t>(c.constant(1)->count()) != count)
    c.fail("the scale must hold one value per normalised element");
  gorn::Optional<gorn::Params> beta;
  if (c.hasInput(2)) {
    beta = c.params(2, "bias");
    if (static_cast<int64_t>(c.constant(2)->count()) != count)
      c.fail("the bias must hold one value per normalised element");
  }
  c.emit(gorn::LayerNorm(c.value(0), Array<int64_t>(axes), eps, gamma, beta), 1);
}

template <typename H>
void softmax(NodeCtx& c) {
  c.expectInputs(1, 1);
  int64_t axis = normAxis(c, c.attrInt("axis", -1), c.rank(0), "axis");
  c.emit(H(c.value(0), axis));
}

// ---------------------------------------------------------------------------------------
// Arithmetic and matrices.

void matmul(NodeCtx& c) {
  c.expectInputs(2, 2);
  c.emit(gorn::Matmul(c.value(0), c.value(1), gorn::Optional<Value>()));
}

// Gemm: y = alpha * A' B' + beta * C, A' and B' transposed as asked (constants while
// parsing). With unit coefficients one Matmul with C as its bias; otherwise the product
// scaled by a Multiply and C added by an Add with the coefficient beta. beta = 0 drops C.
void gemm(NodeCtx& c) {
  c.expectInputs(2, 3);
  float alpha = c.attrFloat("alpha", 1.0f), beta = c.attrFloat("beta", 1.0f);
  bool trans_a = c.attrInt("transA", 0) != 0, trans_b = c.attrInt("transB", 0) != 0;
  if (dimsOf(c, 0).size() != 2 || dimsOf(c, 1).size() != 2) c.fail("A and B must be matrices (rank 2)");
  Value a = trans_a ? transposed2d(c, 0) : c.value(0);
  Value b = trans_b ? transposed2d(c, 1) : c.value(1);
  bool bias = c.hasInput(2) && beta != 0.0f;
  if (alpha == 1.0f && (!bias || beta == 1.0f)) {
    c.emit(gorn::Matmul(a, b, bias ? gorn::Optional<Value>(c.value(2)) : gorn::Optional<Value>()));
    return;
  }
  gorn::Operation op = gorn::Matmul(a, b, gorn::Optional<Value>());
  if (alpha != 1.0f) op = gorn::Multiply(c.step(op), c.floatParams(c.paramName("alpha"), {alpha}, {1}));
  if (bias) op = gorn::Add(c.step(op), c.value(2), floatImm(1.0f), floatImm(beta));
  c.emit(op);
}

// Sub: lhs - rhs as an Add with the coefficients 1 and -1.
void sub(NodeCtx& c) {
  c.expectInputs(2, 2);
  c.emit(gorn::Add(c.value(0), c.value(1), coefficient(c, 0, 1), coefficient(c, 0, -1)));
}

// Sum of one or more inputs: a chain of Adds (one input is the output itself).
void sum(NodeCtx& c) {
  c.expectInputs(c.inputCount(), c.inputCount());
  if (c.inputCount() == 0) c.fail("input 0 is missing");
  if (c.inputCount() == 1) return c.alias(0, 0);
  Value acc = c.value(0);
  for (size_t i = 1; i < c.inputCount(); ++i) {
    gorn::Operation op = gorn::MakeOp<gorn::Add>(Array<Value>({acc, c.value(i)}));
    if (i + 1 == c.inputCount()) c.emit(op);
    else acc = c.step(op);
  }
}

void div(NodeCtx& c) {
  c.expectInputs(2, 2);
  // A float divided by one constant float: DivideScalar.
  const Constant* k = c.constant(1);
  if (k && k->elem_type == onnx::TensorProto::FLOAT && k->count() == 1 && !c.constant(0) &&
      c.type(0)->element_dtype.isInstance<gorn::FloatType>() && k->dims.size() <= static_cast<size_t>(c.rank(0))) {
    c.emit(gorn::DivideScalar(c.value(0), c.floats(1, "divisor")[0], gorn::DivideScalarNode::RoundingMode::NONE));
    return;
  }
  // ONNX divides integers towards zero.
  bool integer = !c.type(0)->element_dtype.isInstance<gorn::FloatType>();
  c.emit(gorn::Div(c.value(0), c.value(1), integer ? gorn::DivNode::Mode::TRUNC : gorn::DivNode::Mode::NONE));
}

void where(NodeCtx& c) {
  c.expectInputs(3, 3);
  c.emit(gorn::Where(c.value(1), c.value(2), c.value(0)));
}

void einsum(NodeCtx& c) {
  std::vector<Value> in;
  for (size_t i = 0; i < c.inputCount(); ++i) in.push_back(c.value(i));
  if (in.empty()) c.fail("input 0 is missing");
  c.emit(gorn::Einsum(Array<Value>(in), c.attrString("equation", "")));
}

void cast(NodeCtx& c) {
  c.expectInputs(1, 1);
  int64_t to = c.attrInt("to", 0);
  ReadFloat8Options(c);
  gorn::ScalarType elem = ElementType(static_cast<int32_t>(to));
  if (!elem.defined()) c.badAttr("to", fmt::format("= {} is not a supported element type", ElementTypeName(to)));
  gorn::TensorType in = c.type(0);
  Value x = c.value(0);
  // ONNX casts floats to integers towards zero; the Cast operator rounds to the nearest, so
  // the fraction is cut off first (a division by 1 rounded towards zero).
  if (in->element_dtype.isInstance<gorn::FloatType>() && elem.isInstance<gorn::IntegerType>())
    x = c.step(gorn::DivideScalar(x, 1.0f, gorn::DivideScalarNode::RoundingMode::TRUNC));
  c.emit(gorn::Cast(x, gorn::TensorType(elem, Array<int64_t>(in->shape.vec()), gorn::Layout::Init())));
}

// The axes of a reduction: attribute "axes" (ReduceSum before opset 13, the others before
// 18) or input 1, a constant; none means every axis. With noop_with_empty_axes = 1 and
// no axes the reduction is the identity: `noop` is set.
std::vector<int64_t> reduceAxes(NodeCtx& c, bool& noop) {
  c.expectInputs(1, 2);
  bool attr = c.has("axes");
  if (attr && c.hasInput(1)) c.fail("the axes are given both as an attribute and as input 1");
  std::vector<int64_t> axes = attr ? c.attrInts("axes") : c.hasInput(1) ? c.ints(1, "axes") : std::vector<int64_t>{};
  noop = c.attrInt("noop_with_empty_axes", 0) != 0 && axes.empty();
  int64_t rank = c.rank(0);
  for (auto& a : axes) a = normAxis(c, a, rank, "axes");
  return axes;
}

template <typename H>
void reduceList(NodeCtx& c) {
  bool noop = false;
  std::vector<int64_t> axes = reduceAxes(c, noop);
  bool keep = c.attrInt("keepdims", 1) != 0;
  if (noop) return c.alias(0, 0);
  c.emit(H(c.value(0), Array<int64_t>(axes), keep));
}

template <typename H>
void reduceOne(NodeCtx& c) {
  bool noop = false;
  std::vector<int64_t> axes = reduceAxes(c, noop);
  if (noop) return c.alias(0, 0);
  bool keep = c.attrInt("keepdims", 1) != 0;
  gorn::Optional<gorn::IntImm> dim;
  if (axes.size() == 1 && c.rank(0) > 1) {
    dim = gorn::IntImm(axes[0], gorn::HostMem::Init());
  } else if (!axes.empty() && static_cast<int64_t>(axes.size()) != c.rank(0)) {
    c.badAttr("axes", "reduces over several but not all axes, which is not supported");
  }
  c.emit(H(c.value(0), dim, keep));
}

template <typename H>
void argReduce(NodeCtx& c) {
  c.expectInputs(1, 1);
  int64_t axis = normAxis(c, c.attrInt("axis", 0), c.rank(0), "axis");
  bool keep = c.attrInt("keepdims", 1) != 0;
  if (c.attrInt("select_last_index", 0) != 0) c.badAttr("select_last_index", "= 1 is not supported");
  c.emit(H(c.value(0), gorn::Optional<gorn::IntImm>(gorn::IntImm(axis, gorn::HostMem::Init())), keep));
}

// ---------------------------------------------------------------------------------------
// Shapes.

void concat(NodeCtx& c) {
  std::vector<Value> in;
  for (size_t i = 0; i < c.inputCount(); ++i) in.push_back(c.value(i));
  if (in.empty()) c.fail("input 0 is missing");
  int64_t axis = normAxis(c, c.attrInt("axis", 0), c.rank(0), "axis");
  c.emit(build<gorn::Concat>(in, [&](gorn::ConcatNode* n) { n->axis = axis; }));
}

void transpose(NodeCtx& c) {
  c.expectInputs(1, 1);
  int64_t rank = c.rank(0);
  std::vector<int64_t> perm = c.attrInts("perm");
  if (!c.has("perm")) {
    for (int64_t d = rank - 1; d >= 0; --d) perm.push_back(d);
  }
  if (static_cast<int64_t>(perm.size()) != rank) c.badAttr("perm", fmt::format("must give {} axes", rank));
  c.emit(gorn::Transpose(c.value(0), Array<int64_t>(perm)));
}

void reshape(NodeCtx& c) {
  c.expectInputs(2, 2);
  std::vector<int64_t> shape = c.ints(1, "shape"), in = dimsOf(c, 0);
  bool allowzero = c.attrInt("allowzero", 0) != 0;
  for (size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] == 0 && !allowzero) {
      if (d >= in.size()) c.fail(fmt::format("shape entry {} copies a dimension the input lacks", d));
      shape[d] = in[d];
    }
  }
  reshapeTo(c, shape);
}

// Flatten: the dimensions before `axis` and those from it on, each joined into one.
void flatten(NodeCtx& c) {
  c.expectInputs(1, 1);
  std::vector<int64_t> in = dimsOf(c, 0);
  int64_t rank = static_cast<int64_t>(in.size()), axis = c.attrInt("axis", 1);
  if (axis < -rank || axis > rank) c.badAttr("axis", fmt::format("= {} is outside the rank {}", axis, rank));
  size_t a = static_cast<size_t>(axis < 0 ? axis + rank : axis);
  reshapeTo(c, {product(in, 0, a), product(in, a, in.size())});
}

// Unsqueeze: dimensions of size 1 inserted at the given positions of the output.
void unsqueeze(NodeCtx& c) {
  c.expectInputs(2, 2);
  std::vector<int64_t> in = dimsOf(c, 0), axes = c.ints(1, "axes");
  int64_t rank = static_cast<int64_t>(in.size() + axes.size());
  std::vector<bool> inserted(rank, false);
  for (int64_t a : axes) {
    if (a < -rank || a >= rank) c.fail(fmt::format("axis {} is outside the output's rank {}", a, rank));
    int64_t d = a < 0 ? a + rank : a;
    if (inserted[d]) c.fail(fmt::format("axis {} is given twice", a));
    inserted[d] = true;
  }
  std::vector<int64_t> shape;
  for (int64_t d = 0, k = 0; d < rank; ++d) shape.push_back(inserted[d] ? 1 : in[k++]);
  reshapeTo(c, shape);
}

// Squeeze: the given dimensions (each of size 1) removed, or every dimension of size 1.
void squeeze(NodeCtx& c) {
  c.expectInputs(1, 2);
  std::vector<int64_t> in = dimsOf(c, 0), axes;
  int64_t rank = static_cast<int64_t>(in.size());
  std::vector<bool> removed(rank, false);
  if (c.hasInput(1)) axes = c.ints(1, "axes");
  for (int64_t a : axes) {
    if (a < -rank || a >= rank) c.fail(fmt::format("axis {} is outside the rank {}", a, rank));
    int64_t d = a < 0 ? a + rank : a;
    if (in[d] != 1) c.fail(fmt::format("dimension {} has size {}, not 1", d, in[d]));
    removed[d] = true;
  }
  std::vector<int64_t> shape;
  for (int64_t d = 0; d < rank; ++d)
    if (!(axes.empty() ? in[d] == 1 : removed[d])) shape.push_back(in[d]);
  reshapeTo(c, shape);
}

// Tile: Expand when every repeated dimension has size 1. Otherwise a Reshape puts a
// dimension of 1 before each other repeated one, Expand repeats it, and a Reshape joins
// each repeat with its dimension (copy k of element j lands at k * size + j).
void tile(NodeCtx& c) {
  c.expectInputs(2, 2);
  std::vector<int64_t> in = shapeOf(c, 0), repeats = c.ints(1, "repeats");
  if (repeats.size() != in.size()) c.fail(fmt::format("the repeats must give {} values", in.size()));
  std::vector<int64_t> split, expanded, out;
  for (size_t d = 0; d < in.size(); ++d) {
    if (repeats[d] < 1) c.fail(fmt::format("repeat {} of dimension {} is below 1", repeats[d], d));
    if (repeats[d] > 1 && in[d] != 1) split.push_back(1), expanded.push_back(repeats[d]);
    split.push_back(in[d]);
    expanded.push_back(in[d] == 1 ? repeats[d] : in[d]);
    out.push_back(in[d] * repeats[d]);
  }
  if (out == in) return c.alias(0, 0);
  auto expand = [&](Value v) {
    return build<gorn::Expand>({v}, [&](gorn::ExpandNode* n) { n->sizes = Array<int64_t>(expanded); });
  };
  if (split == in) return c.emit(expand(c.value(0)));
  auto reshape = [](Value v, const std::vector<int64_t>& shape) {
    return build<gorn::Reshape>({v}, [&](gorn::ReshapeNode* n) { n->shape = Array<int64_t>(shape); });
  };
  c.emit(reshape(c.step(expand(c.step(reshape(c.value(0), split)))), out));
}

// Pads of every axis, or (from opset 18) of the axes input 3 lists.
void pad(NodeCtx& c) {
  c.expectInputs(2, 4);
  std::vector<int64_t> pads = c.ints(1, "pads"), axes;
  int64_t rank = c.rank(0);
  if (c.hasInput(3)) {
    for (int64_t a : c.ints(3, "axes")) {
      if (a < -rank || a >= rank) c.fail(fmt::format("axis {} is outside the rank {}", a, rank));
      axes.push_back(a < 0 ? a + rank : a);
    }
  } else {
    for (int64_t d = 0; d < rank; ++d) axes.push_back(d);
  }
  size_t n = axes.size();
  if (pads.size() != 2 * n) c.fail(fmt::format("the pads must give {} values", 2 * n));
  std::vector<int64_t> padding(static_cast<size_t>(2 * rank), 0);
  std::vector<bool> seen(static_cast<size_t>(rank), false);
  for (size_t i = 0; i < n; ++i) {
    if (seen[axes[i]]) c.fail(fmt::format("axis {} is given twice", axes[i]));
    seen[axes[i]] = true;
    padding[2 * axes[i]] = pads[i], padding[2 * axes[i] + 1] = pads[i + n];
  }
  std::string mode = c.attrString("mode", "constant");
  gorn::PadNode::Mode m;
  if (mode == "constant") m = gorn::PadNode::Mode::CONSTANT;
  else if (mode == "reflect") m = gorn::PadNode::Mode::REFLECTION;
  else if (mode == "edge") m = gorn::PadNode::Mode::REPLICATION;
  else c.badAttr("mode", fmt::format("= {} is not supported", mode));
  gorn::ScalarImm value = gorn::PadNode::DefaultValue();
  if (c.hasInput(2)) {
    const Constant* k = c.constant(2);
    if (!k) c.fail("the constant value (input 2) must be an initializer");
    if (k->elem_type == onnx::TensorProto::FLOAT || k->elem_type == onnx::TensorProto::DOUBLE)
      value = gorn::FloatImm(scalarFloat(c, 2, "constant value"), gorn::FloatType::FP32(), gorn::HostMem::Init());
    else {
      std::vector<int64_t> v = c.ints(2, "constant value");
      if (v.size() != 1) c.fail("the constant value (input 2) must hold one value");
      value = gorn::IntImm(v[0], gorn::HostMem::Init());
    }
  }
  c.emit(build<gorn::Pad>({c.value(0)}, [&](gorn::PadNode* n) {
    n->padding = Array<int64_t>(padding);
    n->mode = m;
    n->value = value;
  }));
}

// The Slice operator taking `axes` of x (of dimensions `in`): ONNX's clamped start and
// end, written as Python slice bounds of the same meaning.
gorn::Slice sliceOp(Value x, const std::vector<int64_t>& in, const std::vector<SliceAxis>& axes) {
  std::vector<int64_t> begin, end, stride;
  for (size_t d = 0; d < in.size(); ++d) {
    const SliceAxis& a = axes[d];
    // -1 stands for "before the first element", which a Python bound writes as -dim - 1.
    auto bound = [&](int64_t v) { return a.step < 0 && v == -1 ? -in[d] - 1 : v; };
    begin.push_back(bound(a.start)), end.push_back(bound(a.end)), stride.push_back(a.step);
  }
  return build<gorn::Slice>({x}, [&](gorn::SliceNode* n) {
    n->begin = Array<int64_t>(begin);
    n->end = Array<int64_t>(end);
    n->stride = Array<int64_t>(stride);
  });
}

void slice(NodeCtx& c) {
  c.expectInputs(3, 5);
  std::vector<int64_t> in = shapeOf(c, 0);
  c.emit(sliceOp(c.value(0), in, ReadSlice(c, in)));
}

// Gather of a computed tensor by constant indices (a constant one folds): indices evenly
// spaced (in row-major order) are a Slice with their step, then a Reshape where the
// indices are not one list: one index (rank 0) drops the axis, more dimensions take its
// place.
void gather(NodeCtx& c) {
  c.expectInputs(2, 2);
  std::vector<int64_t> in = shapeOf(c, 0);
  int64_t rank = static_cast<int64_t>(in.size());
  if (rank == 0) c.fail("the data must have a rank of at least 1");
  int64_t axis = normAxis(c, c.attrInt("axis", 0), rank, "axis");
  const Constant* k = c.constant(1);
  if (!k) c.fail("the ONNX operator Gather is supported only by constant indices (input 1)");
  std::vector<int64_t> idx = c.ints(1, "indices");
  if (idx.empty()) c.fail("the indices are empty");
  int64_t size = in[axis];
  for (int64_t& i : idx) {
    if (i < -size || i >= size) c.fail(fmt::format("index {} is outside dimension {} of size {}", i, axis, size));
    if (i < 0) i += size;
  }
  int64_t step = idx.size() > 1 ? idx[1] - idx[0] : 1;
  for (size_t j = 1; j < idx.size(); ++j)
    if (step == 0 || idx[j] - idx[j - 1] != step) c.fail("the indices must be evenly spaced (a Slice)");
  std::vector<SliceAxis> axes;
  for (int64_t d : in) axes.push_back({0, d, 1});
  axes[axis] = {idx.front(), idx.back() + step, step};
  if (k->dims.size() == 1) return c.emit(sliceOp(c.value(0), in, axes));
  Value taken = c.step(sliceOp(c.value(0), in, axes));
  std::vector<int64_t> shape(in.begin(), in.begin() + axis);
  shape.insert(shape.end(), k->dims.begin(), k->dims.end());
  shape.insert(shape.end(), in.begin() + axis + 1, in.end());
  c.emit(build<gorn::Reshape>({taken}, [&](gorn::ReshapeNode* n) { n->shape = Array<int64_t>(shape); }));
}

// ONNX broadcasts both ways; the operator takes the broadcast shape itself.
void expand(NodeCtx& c) {
  c.expectInputs(2, 2);
  std::vector<int64_t> out = BroadcastDims(c, {c.ints(1, "shape"), shapeOf(c, 0)});
  c.emit(build<gorn::Expand>({c.value(0)}, [&](gorn::ExpandNode* node) { node->sizes = Array<int64_t>(out); }));
}

void split(NodeCtx& c) {
  c.expectInputs(1, 2);
  std::vector<int64_t> in = shapeOf(c, 0);
  int64_t axis = normAxis(c, c.attrInt("axis", 0), static_cast<int64_t>(in.size()), "axis");
  std::vector<int64_t> sections;
  size_t parts = c.outputCount();
  if (c.hasInput(1)) {
    if (c.has("num_outputs")) c.badAttr("num_outputs", "is given with the split input");
    sections = c.ints(1, "split");
  } else if (c.has("num_outputs")) {
    // Parts of ceil(size / n), the last one smaller.
    int64_t n = c.attrInt("num_outputs", 0), size = in[axis];
    if (n < 1 || static_cast<size_t>(n) != parts) c.badAttr("num_outputs", fmt::format("= {} for {} outputs", n, parts));
    int64_t part = (size + n - 1) / n;
    for (int64_t k = 0; k < n; ++k) sections.push_back(std::min(part, size - k * part));
    if (sections.back() < 1) c.fail(fmt::format("dimension {} ({}) does not split into {} parts", axis, size, n));
  } else {
    if (parts == 0 || in[axis] % static_cast<int64_t>(parts) != 0)
      c.fail(fmt::format("dimension {} ({}) does not split into {} equal parts", axis, in[axis], parts));
    sections.assign(parts, in[axis] / static_cast<int64_t>(parts));
  }
  if (sections.size() != parts) c.fail(fmt::format("the split gives {} parts for {} outputs", sections.size(), parts));
  c.emit(build<gorn::Split>({c.value(0)}, [&](gorn::SplitNode* n) {
    n->sections = Array<int64_t>(sections);
    n->axis = axis;
  }));
}

// Each of the last two sizes a whole multiple of the input's.
bool wholeFactors(const std::vector<int64_t>& in, const std::vector<int64_t>& sizes) {
  for (size_t d = in.size() - 2; d < in.size(); ++d)
    if (in[d] < 1 || sizes[d] % in[d] != 0) return false;
  return true;
}

// Resize of the last two dimensions: bilinear with half-pixel centres, or nearest with
// asymmetric coordinates rounding down (or, for whole enlargement factors, half-pixel
// centres rounding to the nearest).
// The scales or sizes name the dimensions of `axes` (every one when empty); a size that
// keeps the aspect ratio (keep_aspect_ratio_policy) is taken only where it is exactly the
// stretched one, and antialiasing only where nothing shrinks (it then changes nothing).
void resize(NodeCtx& c) {
  c.expectInputs(1, 4);
  std::vector<int64_t> in = shapeOf(c, 0), sizes;
  int64_t rank = static_cast<int64_t>(in.size());
  std::string mode = c.attrString("mode", "nearest");
  std::string coord = c.attrString("coordinate_transformation_mode", "half_pixel");
  std::string nearest = c.attrString("nearest_mode", "round_prefer_floor");
  c.attrFloat("cubic_coeff_a", -0.75f);  // cubic only
  if (c.attrInt("exclude_outside", 0) != 0) c.badAttr("exclude_outside", "= 1 is not supported");
  c.attrFloat("extrapolation_value", 0.0f);  // tf_crop_and_resize only
  std::vector<int64_t> axes = c.attrInts("axes");
  for (auto& a : axes) a = normAxis(c, a, rank, "axes");
  if (axes.empty())
    for (int64_t d = 0; d < rank; ++d) axes.push_back(d);
  std::string policy = c.attrString("keep_aspect_ratio_policy", "stretch");
  bool antialias = c.attrInt("antialias", 0) != 0;
  sizes = in;
  if (c.hasInput(3)) {
    std::vector<int64_t> given = c.ints(3, "sizes");
    if (given.size() != axes.size()) c.fail("the sizes must give one size per resized dimension");
    if (policy != "stretch") {
      if (policy != "not_larger" && policy != "not_smaller")
        c.badAttr("keep_aspect_ratio_policy", fmt::format("= {} is not supported", policy));
      double scale = policy == "not_larger" ? gorn::kInf : 0.0;
      for (size_t i = 0; i < axes.size(); ++i) {
        double r = static_cast<double>(given[i]) / static_cast<double>(in[axes[i]]);
        scale = policy == "not_larger" ? std::min(scale, r) : std::max(scale, r);
      }
      for (size_t i = 0; i < axes.size(); ++i) {
        double out = scale * static_cast<double>(in[axes[i]]);
        if (out != std::round(out))
          c.badAttr("keep_aspect_ratio_policy",
                    fmt::format("= {} is supported only where it gives whole sizes of one scale", policy));
        given[i] = static_cast<int64_t>(out);
      }
    }
    for (size_t i = 0; i < axes.size(); ++i) sizes[axes[i]] = given[i];
  } else if (c.hasInput(2)) {
    std::vector<float> scales = c.floats(2, "scales");
    if (scales.size() != axes.size()) c.fail("the scales must give one factor per resized dimension");
    for (size_t i = 0; i < axes.size(); ++i) {
      double out = static_cast<double>(in[axes[i]]) * scales[i];
      if (out != std::floor(out) || out < 1) c.fail("the scales must give whole output sizes");
      sizes[axes[i]] = static_cast<int64_t>(out);
    }
  } else {
    c.fail("neither scales nor sizes are given");
  }
  if (in.size() < 3) c.fail("the input must have a rank of 3 or more");
  for (size_t d = 0; d < in.size(); ++d)
    if (antialias && mode != "nearest" && sizes[d] < in[d])
      c.badAttr("antialias", "= 1 is supported only where no dimension shrinks");
  for (size_t d = 0; d + 2 < in.size(); ++d)
    if (sizes[d] != in[d]) c.fail("only the last two dimensions may be resized");
  gorn::ResizeInterpolation interp;
  if (mode == "linear" && coord == "half_pixel") interp = gorn::ResizeInterpolation::INTER_LINEAR;
  else if (mode == "nearest" && coord == "asymmetric" && nearest == "floor") interp = gorn::ResizeInterpolation::INTER_NEAREST;
  // Enlarged by whole factors, half-pixel centres rounded to the nearest (never a tie)
  // pick the same source element as asymmetric coordinates rounded down.
  else if (mode == "nearest" && coord == "half_pixel" &&
           (nearest == "round_prefer_floor" || nearest == "round_prefer_ceil") && wholeFactors(in, sizes))
    interp = gorn::ResizeInterpolation::INTER_NEAREST;
  else c.badAttr("mode", fmt::format("= {} with {} coordinates and {} rounding is not supported", mode, coord, nearest));
  std::vector<int64_t> dsize{sizes[sizes.size() - 2], sizes.back()};
  c.emit(build<gorn::Resize>({c.value(0)}, [&](gorn::ResizeNode* n) {
    n->dsize = Array<int64_t>(dsize);
    n->interpolation = interp;
  }));
}

void depthToSpace(NodeCtx& c) {
  c.expectInputs(1, 1);
  int64_t block = c.attrInt("blocksize", 0);
  std::string mode = c.attrString("mode", "DCR");
  if (mode != "CRD") c.badAttr("mode", fmt::format("= {} is not supported (CRD is)", mode));
  if (block < 1) c.badAttr("blocksize", "must be at least 1");
  c.emit(build<gorn::PixelShuffle>({c.value(0)}, [&](gorn::PixelShuffleNode* n) { n->upscale_factor = block; }));
}

// ---------------------------------------------------------------------------------------
// Pass-through and constant sources: no operation.

void identity(NodeCtx& c) {
  c.expectInputs(1, 1);
  c.alias(0, 0);
}

// Dropout computes nothing at inference: the output is the input, and the mask keeps every
// element (a constant of trues, made only when something reads it). The ratio and the seed
// matter only in training; the training mode input is refused.
void dropout(NodeCtx& c) {
  c.expectInputs(1, 2);
  c.attrInt("seed", 0);
  if (c.outputCount() > 1 && !c.node().output(1).empty() && c.graph().isRead(c.node().output(1))) {
    std::vector<int64_t> dims = dimsOf(c, 0);
    std::vector<uint8_t> trues(product(dims, 0, dims.size()), 1);
    c.emitConstant(1, MakeConstant(onnx::TensorProto::BOOL, dims, trues.data()));
  }
  c.alias(0, 0);
}

// The tensor of a Constant node's `value` attribute (or a ConstantOfShape's), read like
// an initializer.
Constant attrConstant(NodeCtx& c, const onnx::TensorProto& t) {
  try {
    return ReadTensor(t, c.graph());
  } catch (const Error& err) {
    std::string why = err.what();
    const std::string prefix = "parse: ";
    c.fail(why.rfind(prefix, 0) == 0 ? why.substr(prefix.size()) : why);
  }
}

void constantNode(NodeCtx& c) {
  c.expectInputs(0, 0);
  if (const onnx::TensorProto* t = c.attrTensor("value")) return c.emitConstant(0, attrConstant(c, *t));
  if (c.has("value_float")) {
    float v = c.attrFloat("value_float", 0.0f);
    return c.emitConstant(0, MakeConstant(onnx::TensorProto::FLOAT, {}, &v));
  }
  if (c.has("value_floats")) {
    std::vector<float> v = c.attrFloats("value_floats");
    return c.emitConstant(0, MakeConstant(onnx::TensorProto::FLOAT, {static_cast<int64_t>(v.size())}, v.data()));
  }
  if (c.has("value_int")) {
    int64_t v = c.attrInt("value_int", 0);
    return c.emitConstant(0, MakeConstant(onnx::TensorProto::INT64, {}, &v));
  }
  if (c.has("value_ints")) {
    std::vector<int64_t> v = c.attrInts("value_ints");
    return c.emitConstant(0, MakeConstant(onnx::TensorProto::INT64, {static_cast<int64_t>(v.size())}, v.data()));
  }
  for (const auto& a : c.node().attribute()) {
    c.anyAttr(a.name().c_str());
    c.badAttr(a.name().c_str(), "is not supported: only numeric tensors are folded");
  }
  c.fail("the node gives no value");
}

// The most a folded constant that a node fills may take (the values of a ConstantOfShape).
constexpr uint64_t kMaxFoldedBytes = uint64_t{1} << 30;

// ConstantOfShape: a constant of the shape input 0 gives, every element `value` (one
// FLOAT 0 by default).
void constantOfShape(NodeCtx& c) {
  c.expectInputs(1, 1);
  std::vector<int64_t> dims = c.ints(0, "shape");
  for (int64_t d : dims)
    if (d < 0) c.fail(fmt::format("the shape holds the negative dimension {}", d));
  float zero = 0.0f;
  Constant fill = MakeConstant(onnx::TensorProto::FLOAT, {1}, &zero);
  if (const onnx::TensorProto* t = c.attrTensor("value")) {
    fill = attrConstant(c, *t);
    if (fill.count() != 1) c.badAttr("value", "must hold one value");
  }
  uint64_t e = ElementBytes(fill.elem_type), n = 1;
  for (int64_t d : dims) {
    if (d && n > kMaxFoldedBytes / static_cast<uint64_t>(d)) c.fail("the shape is too large to fold");
    n *= static_cast<uint64_t>(d);
  }
  if (n * e > kMaxFoldedBytes) c.fail(fmt::format("the constant would take {} bytes, more than is folded", n * e));
  // Filled in place: one element, doubled into a run of some 64 KiB, then that run copied
  // onto the rest (it stays in the cache).
  Constant out = NewConstant(fill.elem_type, dims);
  uint8_t* data = out.block.data();
  uint64_t size = n * e, done = std::min(e, size);
  if (size) std::memcpy(data, fill.block.data(), e);
  for (; done < size && done < (uint64_t{1} << 16); done *= 2) std::memcpy(data + done, data, std::min(done, size - done));
  for (uint64_t run = done; done < size; done += run) std::memcpy(data + done, data, std::min(run, size - done));
  c.emitConstant(0, std::move(out));
}

// Shape: the (known) dimensions of input 0 from `start` to `end`, an INT64 constant.
void shape(NodeCtx& c) {
  c.expectInputs(1, 1);
  std::vector<int64_t> in = dimsOf(c, 0);
  int64_t rank = static_cast<int64_t>(in.size());
  auto bound = [&](int64_t v) { return std::clamp<int64_t>(v < 0 ? v + rank : v, 0, rank); };
  int64_t start = bound(c.attrInt("start", 0)), end = bound(c.attrInt("end", rank));
  std::vector<int64_t> dims(in.begin() + start, in.begin() + std::max(start, end));
  c.emitConstant(0, MakeConstant(onnx::TensorProto::INT64, {static_cast<int64_t>(dims.size())}, dims.data()));
}

}  // namespace

void ReadFloat8Options(const NodeCtx& c) {
  c.attrInt("saturate", 1);
  c.attrString("round_mode", "up");
}

void EmitFusion(NodeCtx& c, const Fusion& f) {
  Value x = c.valueOf(f.input);
  gorn::TensorType t = x.tensorType();
  if (!t.defined() || !t->element_dtype.defined()) c.fail(fmt::format("the type of input '{}' is not known", f.input));
  std::vector<int64_t> shape = arrayToVector(t->shape);
  int64_t rank = static_cast<int64_t>(shape.size());
  if (f.const_rank <= rank) return c.emit(f.make(x));
  // Constants of a higher rank than x broadcast it to theirs.
  shape.insert(shape.begin(), static_cast<size_t>(f.const_rank - rank), 1);
  Value y = c.step(f.make(x));
  c.emit(build<gorn::Reshape>({y}, [&](gorn::ReshapeNode* n) { n->shape = Array<int64_t>(shape); }));
}

const std::map<std::string, Converter>& ConverterTable() {
  static const std::map<std::string, Converter> table = {
      // activations
      {"Abs", unary<gorn::Abs>},
      {"Acos", unary<gorn::ACos>},
      {"Acosh", unary<gorn::ACosh>},
      {"Asin", unary<gorn::ASin>},
      {"Asinh", unary<gorn::ASinh>},
      {"Atan", unary<gorn::ATan>},
      {"Atanh", unary<gorn::ATanh>},
      {"Clip", clip},
      {"Elu", elu},
      {"Cos", unary<gorn::Cos>},
      {"Cosh", unary<gorn::Cosh>},
      {"HardSigmoid", hardSigmoid},
      {"HardSwish", unary<gorn::Hardswish>},
      {"LeakyRelu", leakyRelu},
      {"Log", unary<gorn::Log>},
      {"Neg", unary<gorn::Neg>},
      {"PRelu", prelu},
      {"Relu", unary<gorn::ReLU>},
      {"Selu", selu},
      {"Sigmoid", unary<gorn::Sigmoid>},
      {"Sin", unary<gorn::Sin>},
      {"Sinh", unary<gorn::Sinh>},
      {"Softplus", unary<gorn::Softplus>},
      {"Softsign", unary<gorn::Softsign>},
      {"Sqrt", unary<gorn::Sqrt>},
      {"Tan", unary<gorn::Tan>},
      {"Tanh", unary<gorn::Tanh>},
      // convolution and pooling
      {"AveragePool", averagePool},
      {"Conv", conv},
      {"GlobalAveragePool", globalAveragePool},
      {"GlobalMaxPool", globalMaxPool},
      {"ConvTranspose", convTranspose},
      {"MaxPool", maxPool},
      // normalisation
      {"BatchNormalization", batchNorm},
      {"InstanceNormalization", instanceNorm},
      {"LayerNormalization", layerNorm},
      {"LogSoftmax", softmax<gorn::LogSoftmax>},
      {"Softmax", softmax<gorn::Softmax>},
      // arithmetic, comparison, reduction, matrices
      {"Add", binary<gorn::Add>},
      {"ArgMax", argReduce<gorn::Argmax>},
      {"ArgMin", argReduce<gorn::Argmin>},
      {"Cast", cast},
      {"Div", div},
      {"Einsum", einsum},
      {"Equal", binary<gorn::Equal>},
      {"Gemm", gemm},
      {"Gather", gather},
      {"Gelu", gelu},
      {"Greater", binary<gorn::Greater>},
      {"GreaterOrEqual", binary<gorn::GreaterEqual>},
      {"Less", binary<gorn::Less>},
      {"LessOrEqual", binary<gorn::LessEqual>},
      {"MatMul", matmul},
      {"Max", binary<gorn::Maximum>},
      {"Min", binary<gorn::Minimum>},
      {"Mul", binary<gorn::Multiply>},
      {"Pow", pow},
      {"ReduceMax", reduceOne<gorn::Max>},
      {"ReduceMean", reduceList<gorn::Mean>},
      {"ReduceMin", reduceOne<gorn::Min>},
      {"ReduceSum", reduceList<gorn::Sum>},
      {"Sub", sub},
      {"Sum", sum},
      {"Where", where},
      // shapes
      {"Concat", concat},
      {"DepthToSpace", depthToSpace},
      {"Expand", expand},
      {"Flatten", flatten},
      {"Pad", pad},
      {"Reshape", reshape},
      {"Resize", resize},
      {"Slice", slice},
      {"Split", split},
      {"Squeeze", squeeze},
      {"Tile", tile},
      {"Transpose", transpose},
      {"Unsqueeze", unsqueeze},
      // pass-through and constant sources
      {"Constant", constantNode},
      {"ConstantOfShape", constantOfShape},
      {"Dropout", dropout},
      {"Identity", identity},
      {"Shape", shape},
  };
  return table;
}

}  // namespace norvik::parser::onnx_import
