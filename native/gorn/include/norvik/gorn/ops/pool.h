#pragma once

// Average and max pooling over one, two or three spatial axes.
//
// Input: input N, C, [D,] [H,] W. One output: N, C, and per spatial axis
//   (in + pad_begin + pad_end - dilation * (pool - 1) - 1) / stride + 1
// (dilation 1 for average pooling; shape_infer.h). Attribute names and their meaning:
// spatial.h; besides them
//  - count_include_pad (average): whether the pad samples count in the divisor of the
//    average (false: only the input samples under the window are counted);
//  - divisor_override (average): when not 0, the divisor of every average in place of the
//    sample count.
//
// The library constructor is MakeOp<AvgPool2d>(input, <attributes in table order>): every
// value is stored as given; bounds are checkBound's.

#include "norvik/gorn/ops/spatial.h"

namespace norvik::gorn {

// ---------------------------------------------------------------------------------------
// Average pooling.

class NORVIK_API AvgPool1dNode : public OpNodeBase<AvgPool1dNode> {
 public:
  int64_t pool_width;
  int64_t stride_width;
  int64_t pad_left;
  int64_t pad_right;
  bool count_include_pad;
  int64_t divisor_override;

  static const auto& Attrs() {
    using X = AvgPool1dNode;
    static const auto table = std::make_tuple(
        WindowAttr("pool_width", &X::pool_width, "池化窗口宽度"),
        OneOrMoreAttr("stride_width", &X::stride_width, "池化滑动宽度，默认为1"),
        ZeroByDefaultAttr("pad_left", &X::pad_left, "池化左方Pad，默认为0"),
        ZeroByDefaultAttr("pad_right", &X::pad_right, "池化右方Pad，默认为0"),
        AttrDef("count_include_pad", &X::count_include_pad).defaultBool(false).doc("平均时是否包含pad数据，默认不包含"),
        ZeroByDefaultAttr("divisor_override", &X::divisor_override, "覆盖池化的除数，默认为0表示不覆盖"));
    return table;
  }
  static const auto& Axes() {
    using X = AvgPool1dNode;
    static const std::array<SpatialAxis<X>, 1> axes{{
        {'W', &X::stride_width, &X::pad_left, &X::pad_right, nullptr, &X::pool_width},
    }};
    return axes;
  }
  NORVIK_OP_NODE(AvgPool1dNode)
  void validate() const override;
};

class NORVIK_API AvgPool2dNode : public OpNodeBase<AvgPool2dNode> {
 public:
  int64_t pool_width;
  int64_t pool_height;
  int64_t stride_width;
  int64_t stride_height;
  int64_t pad_top;
  int64_t pad_bottom;
  int64_t pad_left;
  int64_t pad_right;
  bool count_include_pad;
  int64_t divisor_override;

  static const auto& Attrs() {
    using X = AvgPool2dNode;
    static const auto table = std::make_tuple(
        WindowAttr("pool_width", &X::pool_width, "池化窗口宽度"),
        WindowAttr("pool_height", &X::pool_height, "池化窗口高度"),
        OneOrMoreAttr("stride_width", &X::stride_width, "池化滑动宽度，默认为1"),
        OneOrMoreAttr("stride_height", &X::stride_height, "池化滑动高度，默认为1"),
        ZeroByDefaultAttr("pad_top", &X::pad_top, "池化上方Pad，默认为0"),
        ZeroByDefaultAttr("pad_bottom", &X::pad_bottom, "池化下方Pad，默认为0"),
        ZeroByDefaultAttr("pad_left", &X::pad_left, "池化左方Pad，默认为0"),
        ZeroByDefaultAttr("pad_right", &X::pad_right, "池化右方Pad，默认为0"),
        AttrDef("count_include_pad", &X::count_include_pad).defaultBool(false).doc("平均时是否包含pad数据，默认不包含"),
        ZeroByDefaultAttr("divisor_override", &X::divisor_override, "覆盖池化的除数，默认为0表示不覆盖"));
    return table;
  }
  static const auto& Axes() {
    using X = AvgPool2dNode;
    static const std::array<SpatialAxis<X>, 2> axes{{
        {'H', &X::stride_height, &X::pad_top, &X::pad_bottom, nullptr, &X::pool_height},
        {'W', &X::stride_width, &X::pad_left, &X::pad_right, nullptr, &X::pool_width},
    }};
    return axes;
  }
  NORVIK_OP_NODE(AvgPool2dNode)
  void validate() const override;
};

class NORVIK_API AvgPool3dNode : public OpNodeBase<AvgPool3dNode> {
 public:
  int64_t pool_depth;
  int64_t pool_width;
  int64_t pool_height;
  int64_t stride_depth;
  int64_t stride_width;
  int64_t stride_height;
  int64_t pad_front;
  int64_t pad_back;
  int64_t pad_top;
  int64_t pad_bottom;
  int64_t pad_left;
  int64_t pad_right;
  bool count_include_pad;
  int64_t divisor_override;

  static const auto& Attrs() {
    using X = AvgPool3dNode;
    static const auto table = std::make_tuple(
        WindowAttr("pool_depth", &X::pool_depth, "池化窗口深度"),
        WindowAttr("pool_width", &X::pool_width, "池化窗口宽度"),
        WindowAttr("pool_height", &X::pool_height, "池化窗口高度"),
        OneOrMoreAttr("stride_depth", &X::stride_depth, "池化滑动深度，默认为1"),
        OneOrMoreAttr("stride_width", &X::stride_width, "池化滑动宽度，默认为1"),
        OneOrMoreAttr("stride_height", &X::stride_height, "池化滑动高度，默认为1"),
        ZeroByDefaultAttr("pad_front", &X::pad_front, "池化前方Pad，默认为0"),
        ZeroByDefaultAttr("pad_back", &X::pad_back, "池化后方Pad，默认为0"),
        ZeroByDefaultAttr("pad_top", &X::pad_top, "池化上方Pad，默认为0"),
        ZeroByDefaultAttr("pad_bottom", &X::pad_bottom, "池化下方Pad，默认为0"),
        ZeroByDefaultAttr("pad_left", &X::pad_left, "池化左方Pad，默认为0"),
        ZeroByDefaultAttr("pad_right", &X::pad_right, "池化右方Pad，默认为0"),
        AttrDef("count_include_pad", &X::count_include_pad).defaultBool(false).doc("平均时是否包含pad数据，默认不包含"),
        ZeroByDefaultAttr("divisor_override", &X::divisor_override, "覆盖池化的除数，默认为0表示不覆盖"));
    return table;
  }
  static const auto& Axes() {
    using X = AvgPool3dNode;
    static const std::array<SpatialAxis<X>, 3> axes{{
        {'D', &X::stride_depth, &X::pad_front, &X::pad_back, nullptr, &X::pool_depth},
        {'H', &X::stride_height, &X::pad_top, &X::pad_bottom, nullptr, &X::pool_height},
        {'W', &X::stride_width, &X::pad_left, &X::pad_right, nullptr, &X::pool_width},
    }};
    return axes;
  }
  NORVIK_OP_NODE(AvgPool3dNode)
  void validate() const override;
};

// ---------------------------------------------------------------------------------------
// Max pooling.

class NORVIK_API MaxPool1dNode : public OpNodeBase<MaxPool1dNode> {
 public:
  int64_t pool_width;
  int64_t stride_width;
  int64_t pad_left;
  int64_t pad_right;
  int64_t dilation_width;

  static const auto& Attrs() {
    using X = MaxPool1dNode;
    static const auto table = std::make_tuple(
        WindowAttr("pool_width", &X::pool_width, "池化窗口宽度"),
        OneOrMoreAttr("stride_width", &X::stride_width, "池化滑动宽度，默认为1"),
        ZeroByDefaultAttr("pad_left", &X::pad_left, "池化左方Pad，默认为0"),
        ZeroByDefaultAttr("pad_right", &X::pad_right, "池化右方Pad，默认为0"),
        OneOrMoreAttr("dilation_width", &X::dilation_width, "池化膨胀宽度，默认为1"));
    return table;
  }
  static const auto& Axes() {
    using X = MaxPool1dNode;
    static const std::array<SpatialAxis<X>, 1> axes{{
        {'W', &X::stride_width, &X::pad_left, &X::pad_right, &X::dilation_width, &X::pool_width},
    }};
    return axes;
  }
  NORVIK_OP_NODE(MaxPool1dNode)
  void validate() const override;
};

class NORVIK_API MaxPool2dNode : public OpNodeBase<MaxPool2dNode> {
 public:
  int64_t pool_width;
  int64_t pool_height;
  int64_t stride_width;
  int64_t stride_height;
  int64_t pad_top;
  int64_t pad_bottom;
  int64_t pad_left;
  int64_t pad_right;
  int64_t dilation_width;
  int64_t dilation_height;

  static const auto& Attrs() {
    using X = MaxPool2dNode;
    static const auto table = std::make_tuple(
        WindowAttr("pool_width", &X::pool_width, "池化窗口宽度"),
        WindowAttr("pool_height", &X::pool_height, "池化窗口高度"),
        OneOrMoreAttr("stride_width", &X::stride_width, "池化滑动宽度，默认为1"),
        OneOrMoreAttr("stride_height", &X::stride_height, "池化滑动高度，默认为1"),
        ZeroByDefaultAttr("pad_top", &X::pad_top, "池化上方Pad，默认为0"),
        ZeroByDefaultAttr("pad_bottom", &X::pad_bottom, "池化下方Pad，默认为0"),
        ZeroByDefaultAttr("pad_left", &X::pad_left, "池化左方Pad，默认为0"),
        ZeroByDefaultAttr("pad_right", &X::pad_right, "池化右方Pad，默认为0"),
        OneOrMoreAttr("dilation_width", &X::dilation_width, "池化膨胀宽度，默认为1"),
        OneOrMoreAttr("dilation_height", &X::dilation_height, "池化膨胀高度，默认为1"));
    return table;
  }
  static const auto& Axes() {
    using X = MaxPool2dNode;
    static const std::array<SpatialAxis<X>, 2> axes{{
        {'H', &X::stride_height, &X::pad_top, &X::pad_bottom, &X::dilation_height, &X::pool_height},
        {'W', &X::stride_width, &X::pad_left, &X::pad_right, &X::dilation_width, &X::pool_width},
    }};
    return axes;
  }
  NORVIK_OP_NODE(MaxPool2dNode)
  void validate() const override;
};

class NORVIK_API MaxPool3dNode : public OpNodeBase<MaxPool3dNode> {
 public:
  int64_t pool_depth;
  int64_t pool_width;
  int64_t pool_height;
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

  static const auto& Attrs() {
    using X = MaxPool3dNode;
    static const auto table = std::make_tuple(
        WindowAttr("pool_depth", &X::pool_depth, "池化窗口深度"),
        WindowAttr("pool_width", &X::pool_width, "池化窗口宽度"),
        WindowAttr("pool_height", &X::pool_height, "池化窗口高度"),
        OneOrMoreAttr("stride_depth", &X::stride_depth, "池化滑动深度，默认为1"),
        OneOrMoreAttr("stride_width", &X::stride_width, "池化滑动宽度，默认为1"),
        OneOrMoreAttr("stride_height", &X::stride_height, "池化滑动高度，默认为1"),
        ZeroByDefaultAttr("pad_front", &X::pad_front, "池化前方Pad，默认为0"),
        ZeroByDefaultAttr("pad_back", &X::pad_back, "池化后方Pad，默认为0"),
        ZeroByDefaultAttr("pad_top", &X::pad_top, "池化上方Pad，默认为0"),
        ZeroByDefaultAttr("pad_bottom", &X::pad_bottom, "池化下方Pad，默认为0"),
        ZeroByDefaultAttr("pad_left", &X::pad_left, "池化左方Pad，默认为0"),
        ZeroByDefaultAttr("pad_right", &X::pad_right, "池化右方Pad，默认为0"),
        OneOrMoreAttr("dilation_depth", &X::dilation_depth, "池化膨胀深度，默认为1"),
        OneOrMoreAttr("dilation_width", &X::dilation_width, "池化膨胀宽度，默认为1"),
        OneOrMoreAttr("dilation_height", &X::dilation_height, "池化膨胀高度，默认为1"));
    return table;
  }
  static const auto& Axes() {
    using X = MaxPool3dNode;
    static const std::array<SpatialAxis<X>, 3> axes{{
        {'D', &X::stride_depth, &X::pad_front, &X::pad_back, &X::dilation_depth, &X::pool_depth},
        {'H', &X::stride_height, &X::pad_top, &X::pad_bottom, &X::dilation_height, &X::pool_height},
        {'W', &X::stride_width, &X::pad_left, &X::pad_right, &X::dilation_width, &X::pool_width},
    }};
    return axes;
  }
  NORVIK_OP_NODE(MaxPool3dNode)
  void validate() const override;
};

// ---------------------------------------------------------------------------------------
NORVIK_OP_HANDLE(AvgPool1d);
NORVIK_OP_HANDLE(AvgPool2d);
NORVIK_OP_HANDLE(AvgPool3d);
NORVIK_OP_HANDLE(MaxPool1d);
NORVIK_OP_HANDLE(MaxPool2d);
NORVIK_OP_HANDLE(MaxPool3d);

}  // namespace norvik::gorn
