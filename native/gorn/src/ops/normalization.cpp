/*
 * Validates and builds the normalisation operators: batch, instance and layer normalisation,
 * softmax, log-softmax and p-norm normalisation. Each validate reads the single input's shape
 * through InputDims and checks its rank or axes. For the operators with parameter blocks, it also
 * checks each block's element count against the channel count or the count of normalised elements.
 * Constructors go through MakeNormOp, which refuses an undefined input before the node is made,
 * and every operator is registered with InferSameAsInput.
 */
#include "norvik/gorn/ops/normalization.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace norvik::gorn {

namespace {

// A new operator of handle class H on a defined input; the other arguments are stored as
// given.
template <typename H, typename... A>
H MakeNormOp(const Value& input, const A&... attrs) {
  NORVIK_CHECK(input.defined(), "{}: the input is undefined", H::ContainerType::TypeKeyStatic());
  return MakeOp<H>(input, attrs...);
}

// The dimensions of the one input, which must be a defined value with a tensor type.
std::vector<int64_t> InputDims(const OperationNode& node) {
  NORVIK_CHECK(node.inputs.size() == 1, "{} takes one input, got {}", node.typeKey(), node.inputs.size());
  const Value& input = node.inputs[0];
  NORVIK_CHECK(input.defined(), "{}: the input is undefined", node.typeKey());
  TensorType type = input.tensorType();
  NORVIK_CHECK(type.defined(), "{}: the input has no tensor type", node.typeKey());
  return arrayToVector(type->shape);
}

// "[2, 3]" for messages.
std::string DimsText(const std::vector<int64_t>& dims) {
  std::string out = "[";
  for (size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + std::to_string(dims[i]);
  return out + "]";
}

// `axis` as a position in [0, rank); refused outside [-rank, rank).
size_t AxisPosition(const OperationNode& node, int64_t axis, size_t rank) {
  const auto r = static_cast<int64_t>(rank);
  NORVIK_CHECK(-r <= axis && axis < r, "{}: axis {} is out of range for an input of rank {}", node.typeKey(), axis,
               rank);
  // Example: for rank 4, axis -1 gives 3 and axis 2 stays 2, while axis 4 or -5 is refused.
  return static_cast<size_t>(axis < 0 ? axis + r : axis);
}

// The positions of a non-empty list of axes, each in range and none twice.
std::vector<size_t> AxisPositions(const OperationNode& node, const Array<int64_t>& axes, size_t rank) {
  NORVIK_CHECK(!axes.empty(), "{}: no axis to normalise over", node.typeKey());
  std::vector<size_t> out;
  std::unordered_set<size_t> seen;
  for (int64_t axis : axes) {
    size_t pos = AxisPosition(node, axis, rank);
    // insert reports false for a position already seen, so -1 and 3 on a rank-4 input count as the
    // same axis and are refused.
    NORVIK_CHECK(seen.insert(pos).second, "{}: axis {} is given twice", node.typeKey(), axis);
    out.push_back(pos);
  }
  return out;
}

// A parameter block of `expected` elements (a negative count is unknown and not checked).
void CheckLength(const OperationNode& node, const char* name, const Params& block, int64_t expected) {
  NORVIK_CHECK(block.defined(), "{}: {} is undefined", node.typeKey(), name);
  TensorType type = block.tensorType();
  NORVIK_CHECK(type.defined(), "{}: {} has no tensor type", node.typeKey(), name);
  // An unknown expected count or a block with a negative dimension skips only the length
  // comparison; the block must still be defined and have a tensor type.
  if (expected < 0 || type.hasNegativeDim()) return;
  const auto length = static_cast<int64_t>(type->numElements());
  NORVIK_CHECK(length == expected, "{}: {} holds {} elements, expected {}", node.typeKey(), name, length, expected);
}

void CheckOptionalLength(const OperationNode& node, const char* name, const Optional<Params>& block,
                         int64_t expected) {
  // An absent optional block is accepted without any check.
  if (block.has_value()) CheckLength(node, name, block.value(), expected);
}

// Rank in [min_rank, max_rank].
void CheckRank(const OperationNode& node, const std::vector<int64_t>& dims, size_t min_rank, size_t max_rank) {
  // Equal bounds give the single-rank message; otherwise the message names both bounds as the two
  // allowed ranks.
  if (min_rank == max_rank)
    NORVIK_CHECK(dims.size() == min_rank, "{}: the input must have rank {}, got shape {}", node.typeKey(), min_rank,
                 DimsText(dims));
  else
    NORVIK_CHECK(min_rank <= dims.size() && dims.size() <= max_rank,
                 "{}: the input must have rank {} or {}, got shape {}", node.typeKey(), min_rank, max_rank,
                 DimsText(dims));
}

template <typename N>
void ValidateBatchNorm(const N& node, size_t min_rank, size_t max_rank) {
  auto dims = InputDims(node);
  CheckRank(node, dims, min_rank, max_rank);
  // dims[1] is the channel position for both [N, C] and [N, C, L]. CheckRank has already required
  // rank 2 or more, so the index is in range, and an unknown (negative) channel count skips the
  // length comparison.
  CheckLength(node, "variance", node.variance, dims[1]);
  CheckLength(node, "mean", node.mean, dims[1]);
}

// `spatial` spatial dimensions after the channel, with or without the sample dimension.
template <typename N>
void ValidateInstanceNorm(const N& node, size_t spatial) {
  auto dims = InputDims(node);
  CheckRank(node, dims, spatial + 1, spatial + 2);
  // The channel is found from the back, just before the spatial dimensions: [N, C, H, W] with 2
  // spatial dimensions gives dims[4 - 2 - 1] = dims[1], and [C, H, W] gives dims[0].
  const int64_t channels = dims[dims.size() - spatial - 1];
  CheckOptionalLength(node, "gamma", node.gamma, channels);
  CheckOptionalLength(node, "beta", node.beta, channels);
}

}  // namespace

// ---- batch normalisation ------------------------------------------------------------------

void BatchNorm1dNode::validate() const { ValidateBatchNorm(*this, 2, 3); }
// BatchNorm1d accepts rank 2 or 3, while the 2d and 3d forms require exactly rank 4 and rank 5.
void BatchNorm2dNode::validate() const { ValidateBatchNorm(*this, 4, 4); }
void BatchNorm3dNode::validate() const { ValidateBatchNorm(*this, 5, 5); }

// The constructors differ only in the handle class given to MakeNormOp and the attributes they
// pass on.
BatchNorm1d::BatchNorm1d(const Value& input, const Params& variance, const Params& mean)
    : BatchNorm1d(MakeNormOp<BatchNorm1d>(input, variance, mean)) {}
BatchNorm2d::BatchNorm2d(const Value& input, const Params& variance, const Params& mean)
    : BatchNorm2d(MakeNormOp<BatchNorm2d>(input, variance, mean)) {}
BatchNorm3d::BatchNorm3d(const Value& input, const Params& variance, const Params& mean)
    : BatchNorm3d(MakeNormOp<BatchNorm3d>(input, variance, mean)) {}

// ---- instance normalisation ---------------------------------------------------------------

void InstanceNorm1dNode::validate() const { ValidateInstanceNorm(*this, 1); }
void InstanceNorm2dNode::validate() const { ValidateInstanceNorm(*this, 2); }
void InstanceNorm3dNode::validate() const { ValidateInstanceNorm(*this, 3); }

InstanceNorm1d::InstanceNorm1d(const Value& input, float eps, const Optional<Params>& gamma,
                               const Optional<Params>& beta)
    : InstanceNorm1d(MakeNormOp<InstanceNorm1d>(input, eps, gamma, beta)) {}
InstanceNorm2d::InstanceNorm2d(const Value& input, float eps, const Optional<Params>& gamma,
                               const Optional<Params>& beta)
    : InstanceNorm2d(MakeNormOp<InstanceNorm2d>(input, eps, gamma, beta)) {}
InstanceNorm3d::InstanceNorm3d(const Value& input, float eps, const Optional<Params>& gamma,
                               const Optional<Params>& beta)
    : InstanceNorm3d(MakeNormOp<InstanceNorm3d>(input, eps, gamma, beta)) {}

// ---- layer normalisation ------------------------------------------------------------------

void LayerNormNode::validate() const {
  auto dims = InputDims(*this);
  // count is the number of elements over the normalised axes: axes [-2, -1] of [8, 16, 32] give 16
  // * 32 = 512. Once any of these axes is unknown it stays -1, which CheckOptionalLength leaves
  // unchecked.
  int64_t count = 1;
  // AxisPositions refuses an empty, out-of-range or repeated axis list before any product is
  // formed.
  for (size_t pos : AxisPositions(*this, axis, dims.size())) {
    if (dims[pos] < 0 || count < 0) {
      count = -1;  // unknown
    } else {
      count *= dims[pos];
    }
  }
  CheckOptionalLength(*this, "gamma", gamma, count);
  CheckOptionalLength(*this, "beta", beta, count);
}

LayerNorm::LayerNorm(const Value& input, const Array<int64_t>& axis, float eps, const Optional<Params>& gamma,
                     const Optional<Params>& beta)
    : LayerNorm(MakeNormOp<LayerNorm>(input, axis, eps, gamma, beta)) {}

// ---- softmax ------------------------------------------------------------------------------

void SoftmaxNode::validate() const { AxisPosition(*this, axis, InputDims(*this).size()); }
// Softmax and LogSoftmax only require one defined, typed input and an axis in [-rank, rank).
void LogSoftmaxNode::validate() const { AxisPosition(*this, axis, InputDims(*this).size()); }

Softmax::Softmax(const Value& input, int64_t axis) : Softmax(MakeNormOp<Softmax>(input, axis)) {}
LogSoftmax::LogSoftmax(const Value& input, int64_t axis) : LogSoftmax(MakeNormOp<LogSoftmax>(input, axis)) {}

// ---- p-norm normalisation -----------------------------------------------------------------

void NormalizeNode::validate() const { AxisPositions(*this, axis, InputDims(*this).size()); }

Normalize::Normalize(const Value& input, const Array<int64_t>& axis, float p, float eps)
    : Normalize(MakeNormOp<Normalize>(input, axis, p, eps)) {}

// Every operator here keeps its input's tensor type.
NORVIK_REGISTER_OP(BatchNorm1dNode, InferSameAsInput);
NORVIK_REGISTER_OP(BatchNorm2dNode, InferSameAsInput);
NORVIK_REGISTER_OP(BatchNorm3dNode, InferSameAsInput);
NORVIK_REGISTER_OP(InstanceNorm1dNode, InferSameAsInput);
NORVIK_REGISTER_OP(InstanceNorm2dNode, InferSameAsInput);
NORVIK_REGISTER_OP(InstanceNorm3dNode, InferSameAsInput);
NORVIK_REGISTER_OP(LayerNormNode, InferSameAsInput);
NORVIK_REGISTER_OP(SoftmaxNode, InferSameAsInput);
NORVIK_REGISTER_OP(LogSoftmaxNode, InferSameAsInput);
NORVIK_REGISTER_OP(NormalizeNode, InferSameAsInput);

}  // namespace norvik::gorn
