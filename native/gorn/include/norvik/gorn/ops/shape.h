#pragma once

// Shape and layout operators: joining and splitting, reshaping and transposing, axis
// alignment and pruning, squeezing and expanding, channel shuffling, padding, rolling,
// reordering, resampling and slicing.
//
// Conventions for every operator here (what the host kernels compute):
// - Dimensions are those of the input's tensor type, in order; an axis or dimension
//   index may be negative and then counts from the back (-1 is the last).
// - A constructor stores its arguments as given (no bound or range check); validate()
//   checks what the operator needs; the output types are inferred when the input types
//   are known (shape_infer.h), and the operator then has its outputs.
// - Outputs keep the input's element type and carry no merged-axis distributions. Their
//   layout is a copy of the input's when the dimensions keep their meaning; an operator
//   that removes, adds or reorders dimensions carries the input's layout through when it
//   names one axis per dimension, and leaves it undefined otherwise (Reshape and
//   Transpose take their `layout` attribute).

#include "norvik/gorn/op_node.h"

namespace norvik::gorn {

// Checks that an operator has exactly `count` inputs, all defined.
NORVIK_API void ValidateInputs(const OperationNode& node, size_t count);

#define NORVIK_SHAPE_OP_HANDLE(Name)                                                        \
  class NORVIK_API Name : public Operation {                                                \
    NORVIK_OBJECT_REF(Name, Operation, Name##Node)                                         \
  };

// ---------------------------------------------------------------------------------------
// Joining and splitting.

// Joins its inputs (one or more, equal in rank and in every dimension but `axis`) along
// `axis`; the output's `axis` dimension is the sum of theirs.
class NORVIK_API ConcatNode : public OpNodeBase<ConcatNode> {
 public:
  static constexpr bool kSharedScale = true;  // quantized, its inputs take its output's scale
  int64_t axis;  // the joined dimension; -1 the last
  static const auto& Attrs() {
    static const auto table = std::make_tuple(
        AttrDef("axis", &ConcatNode::axis).defaultInt(-1).lowerBound(-1).doc("拼接的维度，默认为-1，表示最后一维"));
    return table;
  }
  NORVIK_OP_NODE(ConcatNode)
  void validate() const override;
};

// Stacks its inputs (one or more, of equal shapes) along a new dimension inserted at
// position `dim` of the output (rank + 1 positions; negative counts from the back of the
// output); the new dimension's size is the number of inputs.
class NORVIK_API StackNode : public OpNodeBase<StackNode> {
 public:
  int64_t dim;
  static const auto& Attrs() {
    static const auto table = std::make_tuple(
        AttrDef("dim", &StackNode::dim).defaultInt(0).doc("进行堆叠运算的维度（支持负数索引），默认为0"));
    return table;
  }
  NORVIK_OP_NODE(StackNode)
  void validate() const override;
};

// Separates its input along dimension `dim` into as many outputs as that dimension has
// elements; output i is the slice at index i, without the dimension.
class NORVIK_API UnstackNode : public OpNodeBase<UnstackNode> {
 public:
  int64_t dim;
  static const auto& Attrs() {
    static const auto table = std::make_tuple(
        AttrDef("dim", &UnstackNode::dim).defaultInt(0).doc("进行分隔运算的维度（支持负数索引），默认为0"));
    return table;
  }
  NORVIK_OP_NODE(UnstackNode)
  void validate() const override;
};

// Cuts its input along `axis` into consecutive parts: output i holds `sections[i]`
// elements of that dimension (each >= 0; they add up to the dimension's size).
class NORVIK_API SplitNode : public OpNodeBase<SplitNode> {
 public:
  Array<int64_t> sections;
  int64_t axis;
  static const auto& Attrs() {
    static const auto table = std::make_tuple(
        AttrDef("sections", &SplitNode::sections).doc("分割块"),
        AttrDef("axis", &SplitNode::axis).defaultInt(-1).doc("分割的维度，默认为-1，表示最后一维").param("分割的维度"));
    return table;
  }
  NORVIK_OP_NODE(SplitNode)
  void validate() const override;
};

// ---------------------------------------------------------------------------------------
// Reshaping and transposing.

// Gives its input the shape `shape` (the elements in row-major order, unchanged): one
// entry may be -1 and then takes the size that keeps the element count. `layout`
// describes the output's axes (undefined: none named).
class NORVIK_API ReshapeNode : public OpNodeBase<ReshapeNode> {
 public:
  static constexpr bool kSameBytes = true;
  Array<int64_t> shape;
  Layout layout;
  static const auto& Attrs() {
    static const auto table = std::make_tuple(AttrDef("shape", &ReshapeNode::shape).doc("目标形状"),
                                              AttrDef("layout", &ReshapeNode::layout).doc("目标排布"));
    return table;
  }
  NORVIK_OP_NODE(ReshapeNode)
  void validate() const override;
};

// Permutes the dimensions of its input: output dimension i is input dimension `dims[i]`
// (`dims` is a permutation of the input's dimensions, negative entries counting from the
// back). `layout` describes the output's axes; the two-argument constructor sets it to
// the input's layout permuted by `dims` when the input's type names one axis per
// dimension, and leaves it undefined otherwise.
class NORVIK_API TransposeNode : public OpNodeBase<TransposeNode> {
 public:
  Array<int64_t> dims;
  Layout layout;
  static const auto& Attrs() {
    static const auto table = std::make_tuple(AttrDef("dims", &TransposeNode::dims).doc("期望的排布维度索引"),
                                              AttrDef("layout", &TransposeNode::layout).doc("期望的排布"));
    return table;
  }
  NORVIK_OP_NODE(TransposeNode)
  void validate() const override;
};

// ---------------------------------------------------------------------------------------
// Axis alignment and pruning.

// One alignment: dimension `index[k]` is padded at its end to the next multiple of
// `unit[k]`, for every k (the two lists have equal lengths; units are >= 1). Not an
// operator: the element type of AlignAxis's attribute.
class NORVIK_API AlignedUnitNode : public NodeBase<AlignedUnitNode, Node> {
 public:
  Array<int64_t> index;
  Array<int64_t> unit;
  template <typename F>
  void visitFields(F&& f) {
    f("index", index);
    f("unit", unit);
  }
};

class NORVIK_API AlignedUnit : public ObjectRef {
  NORVIK_OBJECT_REF(AlignedUnit, ObjectRef, AlignedUnitNode)
  AlignedUnit(Array<int64_t> index, Array<int64_t> unit);
};

// Aligns dimensions of its input to hardware units: every alignment of
// `aligned_units` applies in order (the padding elements are zero).
class NORVIK_API AlignAxisNode : public OpNodeBase<AlignAxisNode> {
 public:
  Array<AlignedUnit> aligned_units;
  static const auto& Attrs() {
    static const auto table =
        std::make_tuple(AttrDef("aligned_units", &AlignAxisNode::aligned_units).doc("对齐的维度和单位"));
    return table;
  }
  NORVIK_OP_NODE(AlignAxisNode)
  void validate() const override;
};

// Removes invalid data: for each position p in `index`, the merged-axis distribution
// p of the input's type (TensorType.merged_distrs[p]) names merged axes (consecutive,
// ascending) and which of their merged elements are valid. The output replaces those
// axes by one axis holding only the valid elements, in order.
class NORVIK_API PruneAxisNode : public OpNodeBase<PruneAxisNode> {
 public:
  Array<int64_t> index;
  static const auto& Attrs() {
    static const auto table = std::make_tuple(AttrDef("index", &PruneAxisNode::index));
    return table;
  }
  NORVIK_OP_NODE(PruneAxisNode)
  void validate() const override;
};

// ---------------------------------------------------------------------------------------
// Squeezing, expanding, channel shuffling.

// Removes the listed dimensions (each of size 1); an empty `axis` removes every
// dimension of size 1.
class NORVIK_API SqueezeNode : public OpNodeBase<SqueezeNode> {
 public:
  static constexpr bool kSameBytes = true;
  Array<int64_t> axis;
  static const auto& Attrs() {
    static const auto table = std::make_tuple(AttrDef("axis", &SqueezeNode::axis).doc("压缩的维度"));
    return table;
  }
  NORVIK_OP_NODE(SqueezeNode)
  void validate() const override;
};

// Broadcasts its input to the shape `sizes` (at least the input's rank; the input's
// dimensions align with the last ones): a dimension of size 1 repeats to the size
// asked, -1 keeps the input's size, new leading dimensions repeat the whole input.
class NORVIK_API ExpandNode : public OpNodeBase<ExpandNode> {
 public:
  Array<int64_t> sizes;
  static const auto& Attrs() {
    static const auto table = std::make_tuple(AttrDef("sizes", &ExpandNode::sizes).doc("期望扩充到的维度"));
    return table;
  }
  NORVIK_OP_NODE(ExpandNode)
  void validate() const override;
};

// Divides the channels (the layout's 'C' axis, else dimension 1) into `groups` groups
// of equal size and interleaves them: output channel i * groups + g is input channel
// g * (channels / groups) + i. The shape is unchanged.
class NORVIK_API ChannelShuffleNode : public OpNodeBase<ChannelShuffleNode> {
 public:
  int64_t groups;
  static const auto& Attrs() {
    static const auto table =
        std::make_tuple(AttrDef("groups", &ChannelShuffleNode::groups).lowerBound(1).doc(" 要把通道分成的组数").param("要把通道分成的组数"));
    return table;
  }
  NORVIK_OP_NODE(ChannelShuffleNode)
  void validate() const override;
};

// ---------------------------------------------------------------------------------------
// Padding.

// Pads every dimension d of its input with `padding[2d]` elements before and
// `padding[2d + 1]` after (twice the rank entries; a negative count crops). The padding
// elements hold, by `mode`: CONSTANT `value`; REFLECTION the elements mirrored about the
// edge element (which is not repeated); REPLICATION the edge element; SYMMETRIC the
// elements mirrored including the edge element.
class NORVIK_API PadNode : public OpNodeBase<PadNode> {
 public:
  enum class Mode : int32_t { CONSTANT = 0, REFLECTION = 1, REPLICATION = 2, SYMMETRIC = 3 };
  NORVIK_MEMBER_ENUM_NAMES(Mode, {0, "CONSTANT"}, {1, "REFLECTION"}, {2, "REPLICATION"}, {3, "SYMMETRIC"})

  Array<int64_t> padding;
  Mode mode;
  ScalarImm value;  // the fill value of CONSTANT, converted to the element type
  static ScalarImm DefaultValue();  // a new IntImm 0 (SInt64, host memory)
  static const auto& Attrs() {
    static const auto table = std::make_tuple(
        AttrDef("padding", &PadNode::padding).param("Pad的数量，维度 = 输入维度*2，每个输入维度对应前后两个padding"),
        AttrDef("mode", &PadNode::mode).defaultEnum(Mode::CONSTANT).param("Pad的模式，默认为CONSTANT"),
        AttrDef("value", &PadNode::value).defaultMake(&PadNode::DefaultValue).param("Pad为CONSTANT模式时的值，默认为0"));
    return table;
  }
  NORVIK_OP_NODE(PadNode)
  void validate() const override;
};

// ---------------------------------------------------------------------------------------
// Rolling and reordering.

// Rolls its input: along dimension dims[k] the elements move by shifts[k] positions
// (towards higher indices; those that leave at the end come back at the start). With
// `dims` absent or empty the input is rolled as one flat sequence by shifts[0] (then
// `shifts` has one entry). The scalar constructor stores one-element lists.
class NORVIK_API RollNode : public OpNodeBase<RollNode> {
 public:
  Array<int64_t> shifts;
  Optional<Array<int64_t>> dims;
  static const auto& Attrs() {
    static const auto table = std::make_tuple(AttrDef("shifts", &RollNode::shifts).doc("滚动位移"),
                                              AttrDef("dims", &RollNode::dims).doc("滚动轴"));
    return table;
  }
  NORVIK_OP_NODE(RollNode)
  void validate() const override;
};

// Reorders the elements along `axis`: output index i along that dimension holds input
// index `order[i]` (`order` is a permutation of the dimension's indices).
class NORVIK_API SwapOrderNode : public OpNodeBase<SwapOrderNode> {
 public:
  Array<int64_t> order;
  int64_t axis;
  static const auto& Attrs() {
    static const auto table =
        std::make_tuple(AttrDef("order", &SwapOrderNode::order).doc("期望的排布顺序"),
                        AttrDef("axis", &SwapOrderNode::axis).defaultInt(-1).doc("期望交换顺序的维度"));
    return table;
  }
  NORVIK_OP_NODE(SwapOrderNode)
  void validate() const override;
};

// ---------------------------------------------------------------------------------------
// Resampling.

// Interpolation of Resize.
enum class ResizeInterpolation : int32_t { INTER_NEAREST = 0, INTER_LINEAR = 1 };
NORVIK_ENUM_NAMES(ResizeInterpolation, {0, "INTER_NEAREST"}, {1, "INTER_LINEAR"})

// Resamples its input to the size `dsize`: the sizes of the spatial dimensions, height
// then width (the layout's 'H' and 'W' axes, else the last two dimensions; with one
// entry only the last dimension), by `interpolation`. Sizes are >= 1.
class NORVIK_API ResizeNode : public OpNodeBase<ResizeNode> {
 public:
  Array<int64_t> dsize;
  ResizeInterpolation interpolation;
  static const auto& Attrs() {
    static const auto table = std::make_tuple(
        AttrDef("dsize", &ResizeNode::dsize).doc("目标大小"),
        AttrDef("interpolation", &ResizeNode::interpolation).defaultEnum(ResizeInterpolation::INTER_LINEAR).doc("插值方式"));
    return table;
  }
  NORVIK_OP_NODE(ResizeNode)
  void validate() const override;
};

// Upsamples its input by integer factors: the output height (the layout's 'H' axis, else
// the last but one dimension) is `height` times the input's, the output width (the
// layout's 'W' axis, else the last dimension) `width` times. `align_corners` makes the
// corner samples of input and output coincide when interpolating.
class NORVIK_API UpsampleNode : public OpNodeBase<UpsampleNode> {
 public:
  enum class Interpolation : int32_t { NEAREST = 0, BILINEAR = 1, BICUBIC = 2 };
  NORVIK_MEMBER_ENUM_NAMES(Interpolation, {0, "NEAREST"}, {1, "BILINEAR"}, {2, "BICUBIC"})

  int64_t height;
  int64_t width;
  Interpolation interpolation;
  bool align_corners;
  static const auto& Attrs() {
    static const auto table = std::make_tuple(
        AttrDef("height", &UpsampleNode::height).lowerBound(1).doc("上采样高度"),
        AttrDef("width", &UpsampleNode::width).lowerBound(1).doc("上采样宽度"),
        AttrDef("interpolation", &UpsampleNode::interpolation).defaultEnum(Interpolation::NEAREST).doc("插值方式"),
        AttrDef("align_corners", &UpsampleNode::align_corners).defaultBool(false).doc("是否对齐四角"));
    return table;
  }
  NORVIK_OP_NODE(UpsampleNode)
  void validate() const override;
};

// Moves channels into space: with r = `upscale_factor`, channels C * r * r (the layout's
// 'C' axis, else the last but two dimension) become C, height H (the 'H' axis, else the
// last but one) becomes H * r and width W (the 'W' axis, else the last) W * r; output
// element (c, h, w) is input element (c * r * r + (h % r) * r + w % r, h / r, w / r).
class NORVIK_API PixelShuffleNode : public OpNodeBase<PixelShuffleNode> {
 public:
  int64_t upscale_factor;
  static const auto& Attrs() {
    static const auto table = std::make_tuple(
        AttrDef("upscale_factor", &PixelShuffleNode::upscale_factor).defaultInt(1).lowerBound(1).doc("扩充因子"));
    return table;
  }
  NORVIK_OP_NODE(PixelShuffleNode)
  void validate() const override;
};

// ---------------------------------------------------------------------------------------
// Slicing.

// Takes a strided slice: along dimension d, the elements begin[d], begin[d] + stride[d],
// ... before end[d] (as Python slices: negative positions count from the back, positions
// are clipped to the dimension, a negative stride walks backwards, stride 0 is refused).
// The three lists have equal lengths, at most the rank; later dimensions are kept whole.
class NORVIK_API SliceNode : public OpNodeBase<SliceNode> {
 public:
  Array<int64_t> begin;
  Array<int64_t> end;
  Array<int64_t> stride;
  static const auto& Attrs() {
    static const auto table =
        std::make_tuple(AttrDef("begin", &SliceNode::begin).doc("切片的起始点，对应每个维度，从0开始"),
                        AttrDef("end", &SliceNode::end).doc("切片的结束点，对应每个维度，开空间"),
                        AttrDef("stride", &SliceNode::stride).doc("切片的滑动步长，对应每个维度"));
    return table;
  }
  NORVIK_OP_NODE(SliceNode)
  void validate() const override;
};

// ---------------------------------------------------------------------------------------
// Handles and library constructors. Each takes its arguments in Python order and stores
// them as given.

NORVIK_SHAPE_OP_HANDLE(Concat)
NORVIK_SHAPE_OP_HANDLE(Stack)
NORVIK_SHAPE_OP_HANDLE(Unstack)
NORVIK_SHAPE_OP_HANDLE(Split)
NORVIK_SHAPE_OP_HANDLE(Reshape)
NORVIK_SHAPE_OP_HANDLE(AlignAxis)
NORVIK_SHAPE_OP_HANDLE(PruneAxis)
NORVIK_SHAPE_OP_HANDLE(Squeeze)
NORVIK_SHAPE_OP_HANDLE(Expand)
NORVIK_SHAPE_OP_HANDLE(ChannelShuffle)
NORVIK_SHAPE_OP_HANDLE(Pad)
NORVIK_SHAPE_OP_HANDLE(SwapOrder)
NORVIK_SHAPE_OP_HANDLE(Resize)
NORVIK_SHAPE_OP_HANDLE(Upsample)
NORVIK_SHAPE_OP_HANDLE(PixelShuffle)
NORVIK_SHAPE_OP_HANDLE(Slice)

class NORVIK_API Transpose : public Operation {
  NORVIK_OBJECT_REF(Transpose, Operation, TransposeNode)
  // The layout is the input's, permuted by dims, when the input's type names one axis
  // per dimension; otherwise undefined.
  Transpose(const Value& input, const Array<int64_t>& dims);
};

class NORVIK_API Roll : public Operation {
  NORVIK_OBJECT_REF(Roll, Operation, RollNode)
  // One shift, along one dimension or (no dim) over the flattened input: stored as
  // one-element lists.
  Roll(const Value& input, int64_t shift, const Optional<int64_t>& dim);
};

}  // namespace norvik::gorn
