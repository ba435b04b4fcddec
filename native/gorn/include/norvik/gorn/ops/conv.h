#pragma once

// Convolutions and transposed convolutions over one, two or three spatial axes.
//
// Inputs: {input, weights} or {input, weights, bias}.
//   input    N, C_in, [D,] [H,] W
//   weights  C_out, C_in / groups, [kD,] [kH,] kW          (convolution)
//            C_in, C_out / groups, [kD,] [kH,] kW          (transposed convolution)
//   bias     C_out
// One output: N, C_out, and per spatial axis
//   convolution  (in + pad_begin + pad_end - dilation * (k - 1) - 1) / stride + 1
//   transposed   (in - 1) * stride - pad_begin - pad_end + dilation * (k - 1) + output_pad + 1
// (shape_infer.h). Attribute names and their meaning: spatial.h.
//
// The library constructor is MakeOp<Conv2d>({input, weights[, bias]}, <attributes in
// table order>): every value is stored as given; bounds are checkBound's.

#include "norvik/gorn/ops/spatial.h"
#include "norvik/gorn/quant_attr.h"

namespace norvik::gorn {

// What a convolution reads for the samples its pads add outside the input.
enum class PaddingMode : int32_t {
  ZEROS = 0,      // zeros
  REFLECT = 1,    // the input mirrored at its border, the border sample not repeated
  REPLICATE = 2,  // the border sample repeated
  CIRCULAR = 3,   // the input wrapped around
};

NORVIK_ENUM_NAMES(PaddingMode, {0, "ZEROS"}, {1, "REFLECT"}, {2, "REPLICATE"}, {3, "CIRCULAR"})

// A new empty scale array: the initial cut_scale of every convolution node.
inline QuantizedScaleArray EmptyCutScale() { return QuantizedScaleArray(); }

// ---------------------------------------------------------------------------------------
// Convolutions. After the integer attributes: padding_mode, and cut_scale, the
// coefficients with which a quantized kernel truncates its sums (a new empty array on every
// node; not a constructor argument).

class NORVIK_API Conv1dNode : public OpNodeBase<Conv1dNode> {
 public:
  int64_t stride_width;
  int64_t pad_left;
  int64_t pad_right;
  int64_t dilation_width;
  int64_t groups;
  PaddingMode padding_mode;
  QuantizedScaleArray cut_scale;

  static const auto& Attrs() {
    using X = Conv1dNode;
    static const auto table = std::make_tuple(
        OneOrMoreAttr("stride_width", &X::stride_width, "卷积滑动宽度，默认为1"),
        ZeroByDefaultAttr("pad_left", &X::pad_left, "卷积左方Pad，默认为0"),
        ZeroByDefaultAttr("pad_right", &X::pad_right, "卷积右方Pad，默认为0"),
        OneOrMoreAttr("dilation_width", &X::dilation_width, "卷积膨胀宽度，默认为1"),
        OneOrMoreAttr("groups", &X::groups, "卷积分组数量，默认为1"),
        AttrDef("padding_mode", &X::padding_mode).defaultEnum(PaddingMode::ZEROS).doc("卷积的pad模式，默认为ZEROS"),
        AttrDef("cut_scale", &X::cut_scale).initialMake(EmptyCutScale).doc("硬件截位时的系数"));
    return table;
  }
  static const auto& Axes() {
    using X = Conv1dNode;
    static const std::array<SpatialAxis<X>, 1> axes{{
        {'W', &X::stride_width, &X::pad_left, &X::pad_right, &X::dilation_width},
    }};
    return axes;
  }
  NORVIK_OP_NODE(Conv1dNode)
  void validate() const override;
};

class NORVIK_API Conv2dNode : public OpNodeBase<Conv2dNode> {
 public:
  int64_t stride_width;
  int64_t stride_height;
  int64_t pad_top;
  int64_t pad_bottom;
  int64_t pad_left;
  int64_t pad_right;
  int64_t dilation_width;
  int64_t dilation_height;
  int64_t groups;
  PaddingMode padding_mode;
  QuantizedScaleArray cut_scale;

  static const auto& Attrs() {
    using X = Conv2dNode;
    static const auto table = std::make_tuple(
        OneOrMoreAttr("stride_width", &X::stride_width, "卷积滑动宽度，默认为1"),
        OneOrMoreAttr("stride_height", &X::stride_height, "卷积滑动高度，默认为1"),
        ZeroByDefaultAttr("pad_top", &X::pad_top, "卷积上方Pad，默认为0"),
        ZeroByDefaultAttr("pad_bottom", &X::pad_bottom, "卷积下方Pad，默认为0"),
        ZeroByDefaultAttr("pad_left", &X::pad_left, "卷积左方Pad，默认为0"),
        ZeroByDefaultAttr("pad_right", &X::pad_right, "卷积右方Pad，默认为0"),
        OneOrMoreAttr("dilation_width", &X::dilation_width, "卷积膨胀宽度，默认为1"),
        OneOrMoreAttr("dilation_height", &X::dilation_height, "卷积膨胀高度，默认为1"),
        OneOrMoreAttr("groups", &X::groups, "卷积分组数量，默认为1"),
        AttrDef("padding_mode", &X::padding_mode).defaultEnum(PaddingMode::ZEROS).doc("卷积的pad模式，默认为ZEROS"),
        AttrDef("cut_scale", &X::cut_scale).initialMake(EmptyCutScale).doc("硬件截位时的系数"));
    return table;
  }
  static const auto& Axes() {
    using X = Conv2dNode;
    static const std::array<SpatialAxis<X>, 2> axes{{
        {'H', &X::stride_height, &X::pad_top, &X::pad_bottom, &X::dilation_height},
        {'W', &X::stride_width, &X::pad_left, &X::pad_right, &X::dilation_width},
    }};
    return axes;
  }
  NORVIK_OP_NODE(Conv2dNode)
  void validate() const override;
};

class NORVIK_API Conv3dNode : public OpNodeBase<Conv3dNode> {
 public:
  int64_t stride_depth;
  int64_t stride_width;
  int64_t stride_height;
  int64_t pad_front;
  int64_t pad_back;
  int64_t pad_top;
  int64_t pad_bottom;
  int64_t pad_left;
  int64_t pad_right;
  int64_t dilation_depth;
  int64_t dilation_width;
  int64_t dilation_height;
  int64_t groups;
  PaddingMode padding_mode;
  QuantizedScaleArray cut_scale;

  static const auto& Attrs() {
    using X = Conv3dNode;
    static const auto table = std::make_tuple(
        OneOrMoreAttr("stride_depth", &X::stride_depth, "卷积滑动深度，默认为1"),
        OneOrMoreAttr("stride_width", &X::stride_width, "卷积滑动宽度，默认为1"),
        OneOrMoreAttr("stride_height", &X::stride_height, "卷积滑动高度，默认为1"),
        ZeroByDefaultAttr("pad_front", &X::pad_front, "卷积前方Pad，默认为0"),
        ZeroByDefaultAttr("pad_back", &X::pad_back, "卷积后方Pad，默认为0"),
        ZeroByDefaultAttr("pad_top", &X::pad_top, "卷积上方Pad，默认为0"),
        ZeroByDefaultAttr("pad_bottom", &X::pad_bottom, "卷积下方Pad，默认为0"),
        ZeroByDefaultAttr("pad_left", &X::pad_left, "卷积左方Pad，默认为0"),
        ZeroByDefaultAttr("pad_right", &X::pad_right, "卷积右方Pad，默认为0"),
        OneOrMoreAttr("dilation_depth", &X::dilation_depth, "卷积膨胀深度，默认为1"),
        OneOrMoreAttr("dilation_width", &X::dilation_width, "卷积膨胀宽度，默认为1"),
        OneOrMoreAttr("dilation_height", &X::dilation_height, "卷积膨胀高度，默认为1"),
        OneOrMoreAttr("groups", &X::groups, "卷积分组数量，默认为1"),
        AttrDef("padding_mode", &X::padding_mode).defaultEnum(PaddingMode::ZEROS).doc("卷积的pad模式，默认为ZEROS"),
        AttrDef("cut_scale", &X::cut_scale).initialMake(EmptyCutScale).doc("硬件截位时的系数"));
    return table;
  }
  static const auto& Axes() {
    using X = Conv3dNode;
    static const std::array<SpatialAxis<X>, 3> axes{{
        {'D', &X::stride_depth, &X::pad_front, &X::pad_back, &X::dilation_depth},
        {'H', &X::stride_height, &X::pad_top, &X::pad_bottom, &X::dilation_height},
        {'W', &X::stride_width, &X::pad_left, &X::pad_right, &X::dilation_width},
    }};
    return axes;
  }
  NORVIK_OP_NODE(Conv3dNode)
  void validate() const override;
};

// ---------------------------------------------------------------------------------------
// Transposed convolutions: integer attributes only.

class NORVIK_API ConvTranspose1dNode : public OpNodeBase<ConvTranspose1dNode> {
 public:
  int64_t stride_width;
  int64_t pad_left;
  int64_t pad_right;
  int64_t dilation_width;
  int64_t output_pad_width;
  int64_t groups;

  static const auto& Attrs() {
    using X = ConvTranspose1dNode;
    static const auto table = std::make_tuple(
        OneOrMoreAttr("stride_width", &X::stride_width, "反卷积滑动宽度，默认为1"),
        ZeroByDefaultAttr("pad_left", &X::pad_left, "反卷积左方Pad，默认为0"),
        ZeroByDefaultAttr("pad_right", &X::pad_right, "反卷积右方Pad，默认为0"),
        OneOrMoreAttr("dilation_width", &X::dilation_width, "反卷积膨胀宽度，默认为1"),
        ZeroByDefaultAttr("output_pad_width", &X::output_pad_width, "反卷积宽度上输出Pad，默认为0"),
        OneOrMoreAttr("groups", &X::groups, "反卷积分组数量，默认为1"));
    return table;
  }
  static const auto& Axes() {
    using X = ConvTranspose1dNode;
    static const std::array<SpatialAxis<X>, 1> axes{{
        {'W', &X::stride_width, &X::pad_left, &X::pad_right, &X::dilation_width, nullptr, &X::output_pad_width},
    }};
    return axes;
  }
  NORVIK_OP_NODE(ConvTranspose1dNode)
  void validate() const override;
};

class NORVIK_API ConvTranspose2dNode : public OpNodeBase<ConvTranspose2dNode> {
 public:
  int64_t stride_width;
  int64_t stride_height;
  int64_t pad_top;
  int64_t pad_bottom;
  int64_t pad_left;
  int64_t pad_right;
  int64_t dilation_width;
  int64_t dilation_height;
  int64_t output_pad_width;
  int64_t output_pad_height;
  int64_t groups;

  static const auto& Attrs() {
    using X = ConvTranspose2dNode;
    static const auto table = std::make_tuple(
        OneOrMoreAttr("stride_width", &X::stride_width, "反卷积滑动宽度，默认为1"),
        OneOrMoreAttr("stride_height", &X::stride_height, "反卷积滑动高度，默认为1"),
        ZeroByDefaultAttr("pad_top", &X::pad_top, "反卷积上方Pad，默认为0"),
        ZeroByDefaultAttr("pad_bottom", &X::pad_bottom, "反卷积下方Pad，默认为0"),
        ZeroByDefaultAttr("pad_left", &X::pad_left, "反卷积左方Pad，默认为0"),
        ZeroByDefaultAttr("pad_right", &X::pad_right, "反卷积右方Pad，默认为0"),
        OneOrMoreAttr("dilation_width", &X::dilation_width, "反卷积膨胀宽度，默认为1"),
        OneOrMoreAttr("dilation_height", &X::dilation_height, "反卷积膨胀高度，默认为1"),
        ZeroByDefaultAttr("output_pad_width", &X::output_pad_width, "反卷积宽度上输出Pad，默认为0"),
        ZeroByDefaultAttr("output_pad_height", &X::output_pad_height, "反卷积高度上输出Pad，默认为0"),
        OneOrMoreAttr("groups", &X::groups, "反卷积分组数量，默认为1"));
    return table;
  }
  static const auto& Axes() {
    using X = ConvTranspose2dNode;
    static const std::array<SpatialAxis<X>, 2> axes{{
        {'H', &X::stride_height, &X::pad_top, &X::pad_bottom, &X::dilation_height, nullptr, &X::output_pad_height},
        {'W', &X::stride_width, &X::pad_left, &X::pad_right, &X::dilation_width, nullptr, &X::output_pad_width},
    }};
    return axes;
  }
  NORVIK_OP_NODE(ConvTranspose2dNode)
  void validate() const override;
};

class NORVIK_API ConvTranspose3dNode : public OpNodeBase<ConvTranspose3dNode> {
 public:
  int64_t stride_depth;
  int64_t stride_width;
  int64_t stride_height;
  int64_t pad_front;
  int64_t pad_back;
  int64_t pad_top;
  int64_t pad_bottom;
  int64_t pad_left;
  int64_t pad_right;
  int64_t dilation_depth;
  int64_t dilation_width;
  int64_t dilation_height;
  int64_t output_pad_depth;
  int64_t output_pad_width;
  int64_t output_pad_height;
  int64_t groups;

  static const auto& Attrs() {
    using X = ConvTranspose3dNode;
    static const auto table = std::make_tuple(
        OneOrMoreAttr("stride_depth", &X::stride_depth, "反卷积滑动深度，默认为1"),
        OneOrMoreAttr("stride_width", &X::stride_width, "反卷积滑动宽度，默认为1"),
        OneOrMoreAttr("stride_height", &X::stride_height, "反卷积滑动高度，默认为1"),
        ZeroByDefaultAttr("pad_front", &X::pad_front, "反卷积前方Pad，默认为0"),
        ZeroByDefaultAttr("pad_back", &X::pad_back, "反卷积后方Pad，默认为0"),
        ZeroByDefaultAttr("pad_top", &X::pad_top, "反卷积上方Pad，默认为0"),
        ZeroByDefaultAttr("pad_bottom", &X::pad_bottom, "反卷积下方Pad，默认为0"),
        ZeroByDefaultAttr("pad_left", &X::pad_left, "反卷积左方Pad，默认为0"),
        ZeroByDefaultAttr("pad_right", &X::pad_right, "反卷积右方Pad，默认为0"),
        OneOrMoreAttr("dilation_depth", &X::dilation_depth, "反卷积膨胀深度，默认为1"),
        OneOrMoreAttr("dilation_width", &X::dilation_width, "反卷积膨胀宽度，默认为1"),
        OneOrMoreAttr("dilation_height", &X::dilation_height, "反卷积膨胀高度，默认为1"),
        ZeroByDefaultAttr("output_pad_depth", &X::output_pad_depth, "反卷积深度上输出Pad，默认为0"),
        ZeroByDefaultAttr("output_pad_width", &X::output_pad_width, "反卷积宽度上输出Pad，默认为0"),
        ZeroByDefaultAttr("output_pad_height", &X::output_pad_height, "反卷积高度上输出Pad，默认为0"),
        OneOrMoreAttr("groups", &X::groups, "反卷积分组数量，默认为1"));
    return table;
  }
  static const auto& Axes() {
    using X = ConvTranspose3dNode;
    static const std::array<SpatialAxis<X>, 3> axes{{
        {'D', &X::stride_depth, &X::pad_front, &X::pad_back, &X::dilation_depth, nullptr, &X::output_pad_depth},
        {'H', &X::stride_height, &X::pad_top, &X::pad_bottom, &X::dilation_height, nullptr, &X::output_pad_height},
        {'W', &X::stride_width, &X::pad_left, &X::pad_right, &X::dilation_width, nullptr, &X::output_pad_width},
    }};
    return axes;
  }
  NORVIK_OP_NODE(ConvTranspose3dNode)
  void validate() const override;
};

// ---------------------------------------------------------------------------------------
NORVIK_OP_HANDLE(Conv1d);
NORVIK_OP_HANDLE(Conv2d);
NORVIK_OP_HANDLE(Conv3d);
NORVIK_OP_HANDLE(ConvTranspose1d);
NORVIK_OP_HANDLE(ConvTranspose2d);
NORVIK_OP_HANDLE(ConvTranspose3d);

}  // namespace norvik::gorn
