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

template <int N>
using AvgPoolFields = SpatialFields<N, WindowFields, StrideFields, PadFields>;

template <typename X>
auto AvgPoolAttrs() {
  return std::tuple_cat(
      SpatialAttrs<X>("池化"),
      std::make_tuple(
          AttrDef("count_include_pad", &X::count_include_pad)
              .defaultBool(false)
              .doc("平均时是否包含pad数据，默认不包含")
              .param("平均时是否包含pads数据，默认为false"),
          ZeroByDefaultAttr("divisor_override", &X::divisor_override, "覆盖池化的除数，默认为0表示不覆盖")
              .param("覆盖池化的除数，默认为0不覆盖")));
}

class NORVIK_API AvgPool1dNode : public OpNodeBase<AvgPool1dNode>, public AvgPoolFields<1> {
 public:
  bool count_include_pad;
  int64_t divisor_override;
  NORVIK_SPATIAL_OP_NODE(AvgPool1dNode, AvgPoolAttrs)
};

class NORVIK_API AvgPool2dNode : public OpNodeBase<AvgPool2dNode>, public AvgPoolFields<2> {
 public:
  bool count_include_pad;
  int64_t divisor_override;
  NORVIK_SPATIAL_OP_NODE(AvgPool2dNode, AvgPoolAttrs)
};

class NORVIK_API AvgPool3dNode : public OpNodeBase<AvgPool3dNode>, public AvgPoolFields<3> {
 public:
  bool count_include_pad;
  int64_t divisor_override;
  NORVIK_SPATIAL_OP_NODE(AvgPool3dNode, AvgPoolAttrs)
};

// ---------------------------------------------------------------------------------------
// Max pooling.

template <int N>
using MaxPoolFields = SpatialFields<N, WindowFields, StrideFields, PadFields, DilationFields>;

template <typename X>
auto MaxPoolAttrs() {
  return SpatialAttrs<X>("池化");
}

class NORVIK_API MaxPool1dNode : public OpNodeBase<MaxPool1dNode>, public MaxPoolFields<1> {
 public:
  NORVIK_SPATIAL_OP_NODE(MaxPool1dNode, MaxPoolAttrs)
};

class NORVIK_API MaxPool2dNode : public OpNodeBase<MaxPool2dNode>, public MaxPoolFields<2> {
 public:
  NORVIK_SPATIAL_OP_NODE(MaxPool2dNode, MaxPoolAttrs)
};

class NORVIK_API MaxPool3dNode : public OpNodeBase<MaxPool3dNode>, public MaxPoolFields<3> {
 public:
  NORVIK_SPATIAL_OP_NODE(MaxPool3dNode, MaxPoolAttrs)
};

// ---------------------------------------------------------------------------------------
NORVIK_OP_HANDLE(AvgPool1d);
NORVIK_OP_HANDLE(AvgPool2d);
NORVIK_OP_HANDLE(AvgPool3d);
NORVIK_OP_HANDLE(MaxPool1d);
NORVIK_OP_HANDLE(MaxPool2d);
NORVIK_OP_HANDLE(MaxPool3d);

}  // namespace norvik::gorn
