// Validation, type inference and registration of the convolution and pooling operators.

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "norvik/gorn/mem_type.h"
#include "norvik/gorn/ops/conv.h"
#include "norvik/gorn/ops/pool.h"
#include "norvik/gorn/ops/shape_infer.h"

namespace norvik::gorn {

void ValidateSpatial(const OperationNode& node, size_t min, size_t max) {
  size_t n = node.inputs.size();
  if (min == max)
    NORVIK_CHECK(n == min, "{} takes {} input{}, got {}", node.typeKey(), min, min == 1 ? "" : "s", n);
  else
    NORVIK_CHECK(n >= min && n <= max, "{} takes {} to {} inputs, got {}", node.typeKey(), min, max, n);
  for (size_t i = 0; i < n; ++i) NORVIK_CHECK(node.inputs[i].defined(), "{}: input {} is undefined", node.typeKey(), i);
  node.checkBound();
}

namespace {

// ---------------------------------------------------------------------------------------
// Where a tensor's channel axis and spatial axes are.
struct AxisPositions {
  size_t channel;
  std::vector<size_t> spatial;
};

// In a type of rank spatial.size() + 2: the axes named `channel` and `spatial` (e.g. "HW")
// when its layout names one axis per dimension and has them all; otherwise the channel
// at `default_channel` and the spatial axes last, in order. nullopt for another rank.
std::optional<AxisPositions> FindAxes(const TensorType& type, char channel, const std::string& spatial,
                                      size_t default_channel) {
  size_t rank = type.get()->shape.vec().size();
  if (rank != spatial.size() + 2) return std::nullopt;
  const Layout& layout = type.get()->layout;
  if (layout.defined() && layout.numAxis() == rank) {
    bool named = layout.has(channel);
    for (char c : spatial) named = named && layout.has(c);
    if (named) {
      AxisPositions out{static_cast<size_t>(layout.getIndexOf(channel)), {}};
      for (char c : spatial) out.spatial.push_back(static_cast<size_t>(layout.getIndexOf(c)));
      return out;
    }
  }
  AxisPositions out{default_channel, {}};
  for (size_t i = 0; i < spatial.size(); ++i) out.spatial.push_back(2 + i);
  return out;
}

// How an operator's output channel count comes about.
enum class Kind { kConv, kConvTranspose, kPool };

// The output of a convolution or pooling node: the input's element type and layout, its
// shape with the channel and spatial dimensions replaced. Its type is undefined when an
// input type it needs is unknown or the attributes give no valid length (the operator
// still has its one output). A negative (unknown) input length stays unknown (-1).
template <typename X, Kind K>
Value SpatialOutput(const Operation& op) {
  const X& node = *static_cast<const X*>(op.node("Operation::inferResults"));
  auto untyped = [] { return Value(std::string(), TensorType(), HostMem::Shared()); };
  const auto& axes = X::Axes();
  std::string letters;
  for (const auto& a : axes) letters += a.axis;

  TensorType in = shape::InputType(op, 0);
  if (!in.defined()) return untyped();
  auto pos = FindAxes(in, 'C', letters, 1);
  if (!pos) return untyped();
  std::vector<int64_t> shape = arrayToVector(in.get()->shape);

  std::vector<int64_t> kernel(axes.size(), 0);
  if constexpr (K != Kind::kPool) {
    TensorType weights = shape::InputType(op, 1);
    if (!weights.defined()) return untyped();
    // Weights: C_out (convolution) or C_in, C_out / groups (transposed), then the kernel.
    auto wpos = FindAxes(weights, 'O', letters, K == Kind::kConv ? 0 : 1);
    if (!wpos) return untyped();
    const auto& wshape = weights.get()->shape.vec();
    for (size_t i = 0; i < axes.size(); ++i) kernel[i] = wshape[wpos->spatial[i]];
    int64_t out_channels = wshape[wpos->channel];
    if constexpr (K == Kind::kConvTranspose) {
      if (out_channels >= 0) {
        if (node.groups < 1 || out_channels > std::numeric_limits<int64_t>::max() / node.groups) return untyped();
        out_channels *= node.groups;
      }
    }
    shape[pos->channel] = out_channels < 0 ? -1 : out_channels;
  }

  for (size_t i = 0; i < axes.size(); ++i) {
    const auto& a = axes[i];
    int64_t& length = shape[pos->spatial[i]];
    int64_t window = a.window ? node.*a.window : kernel[i];
    int64_t dilation = a.dilation ? node.*a.dilation : 1;
    std::optional<int64_t> out;
    if constexpr (K == Kind::kConvTranspose)
      out = shape::ConvTransposeOutputSize(length, window, node.*a.stride, node.*a.pad_begin, node.*a.pad_end,
                                           dilation, node.*a.output_pad);
    else
      out = shape::ConvOutputSize(length, window, node.*a.stride, node.*a.pad_begin, node.*a.pad_end, dilation);
    if (length < 0 || window < 0) {
      length = -1;
    } else if (out) {
      length = *out;
    } else {
      return untyped();
    }
  }
  return shape::MakeOutput(in, shape, shape::CopyLayout(in));
}

template <typename X, Kind K>
Array<Value> InferSpatial(const Operation& op) {
  return Array<Value>({SpatialOutput<X, K>(op)});
}

}  // namespace

// ---------------------------------------------------------------------------------------
// validate: the operand count and the lower bounds.

void Conv1dNode::validate() const { ValidateSpatial(*this, 2, 3); }
void Conv2dNode::validate() const { ValidateSpatial(*this, 2, 3); }
void Conv3dNode::validate() const { ValidateSpatial(*this, 2, 3); }
void ConvTranspose1dNode::validate() const { ValidateSpatial(*this, 2, 3); }
void ConvTranspose2dNode::validate() const { ValidateSpatial(*this, 2, 3); }
void ConvTranspose3dNode::validate() const { ValidateSpatial(*this, 2, 3); }
void AvgPool1dNode::validate() const { ValidateSpatial(*this, 1, 1); }
void AvgPool2dNode::validate() const { ValidateSpatial(*this, 1, 1); }
void AvgPool3dNode::validate() const { ValidateSpatial(*this, 1, 1); }
void MaxPool1dNode::validate() const { ValidateSpatial(*this, 1, 1); }
void MaxPool2dNode::validate() const { ValidateSpatial(*this, 1, 1); }
void MaxPool3dNode::validate() const { ValidateSpatial(*this, 1, 1); }

NORVIK_REGISTER_OP(Conv1dNode, (InferSpatial<Conv1dNode, Kind::kConv>));
NORVIK_REGISTER_OP(Conv2dNode, (InferSpatial<Conv2dNode, Kind::kConv>));
NORVIK_REGISTER_OP(Conv3dNode, (InferSpatial<Conv3dNode, Kind::kConv>));
NORVIK_REGISTER_OP(ConvTranspose1dNode, (InferSpatial<ConvTranspose1dNode, Kind::kConvTranspose>));
NORVIK_REGISTER_OP(ConvTranspose2dNode, (InferSpatial<ConvTranspose2dNode, Kind::kConvTranspose>));
NORVIK_REGISTER_OP(ConvTranspose3dNode, (InferSpatial<ConvTranspose3dNode, Kind::kConvTranspose>));
NORVIK_REGISTER_OP(AvgPool1dNode, (InferSpatial<AvgPool1dNode, Kind::kPool>));
NORVIK_REGISTER_OP(AvgPool2dNode, (InferSpatial<AvgPool2dNode, Kind::kPool>));
NORVIK_REGISTER_OP(AvgPool3dNode, (InferSpatial<AvgPool3dNode, Kind::kPool>));
NORVIK_REGISTER_OP(MaxPool1dNode, (InferSpatial<MaxPool1dNode, Kind::kPool>));
NORVIK_REGISTER_OP(MaxPool2dNode, (InferSpatial<MaxPool2dNode, Kind::kPool>));
NORVIK_REGISTER_OP(MaxPool3dNode, (InferSpatial<MaxPool3dNode, Kind::kPool>));

}  // namespace norvik::gorn
