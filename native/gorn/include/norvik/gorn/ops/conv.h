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

template <int N>
using ConvFields = SpatialFields<N, StrideFields, PadFields, DilationFields>;

template <typename X>
auto ConvAttrs() {
  return std::tuple_cat(
      SpatialAttrs<X>("卷积"),
      std::make_tuple(
          OneOrMoreAttr("groups", &X::groups, "卷积分组数量，默认为1").param("卷积分组，默认为1"),
          AttrDef("padding_mode", &X::padding_mode)
              .defaultEnum(PaddingMode::ZEROS)
              .doc("卷积的pad模式，默认为ZEROS")
              .param("卷积pad模式，默认为ZEROS"),
          AttrDef("cut_scale", &X::cut_scale).initialMake(EmptyCutScale).doc("硬件截位时的系数")));
}

class NORVIK_API Conv1dNode : public OpNodeBase<Conv1dNode, IsConvolution>, public ConvFields<1> {
 public:
  int64_t groups;
  PaddingMode padding_mode;
  QuantizedScaleArray cut_scale;
  NORVIK_SPATIAL_OP_NODE(Conv1dNode, ConvAttrs)
};

class NORVIK_API Conv2dNode : public OpNodeBase<Conv2dNode, IsConvolution>, public ConvFields<2> {
 public:
  int64_t groups;
  PaddingMode padding_mode;
  QuantizedScaleArray cut_scale;
  NORVIK_SPATIAL_OP_NODE(Conv2dNode, ConvAttrs)
};

class NORVIK_API Conv3dNode : public OpNodeBase<Conv3dNode, IsConvolution>, public ConvFields<3> {
 public:
  int64_t groups;
  PaddingMode padding_mode;
  QuantizedScaleArray cut_scale;
  NORVIK_SPATIAL_OP_NODE(Conv3dNode, ConvAttrs)
};

// ---------------------------------------------------------------------------------------
// Transposed convolutions: integer attributes only.

template <int N>
using ConvTransposeFields = SpatialFields<N, StrideFields, PadFields, DilationFields, OutputPadFields>;

template <typename X>
auto ConvTransposeAttrs() {
  return std::tuple_cat(SpatialAttrs<X>("反卷积"),
                        std::make_tuple(OneOrMoreAttr("groups", &X::groups, "反卷积分组数量，默认为1").param("反卷积分组，默认为1")));
}

class NORVIK_API ConvTranspose1dNode : public OpNodeBase<ConvTranspose1dNode, IsConvTranspose>, public ConvTransposeFields<1> {
 public:
  int64_t groups;
  NORVIK_SPATIAL_OP_NODE(ConvTranspose1dNode, ConvTransposeAttrs)
};

class NORVIK_API ConvTranspose2dNode : public OpNodeBase<ConvTranspose2dNode, IsConvTranspose>, public ConvTransposeFields<2> {
 public:
  int64_t groups;
  NORVIK_SPATIAL_OP_NODE(ConvTranspose2dNode, ConvTransposeAttrs)
};

class NORVIK_API ConvTranspose3dNode : public OpNodeBase<ConvTranspose3dNode, IsConvTranspose>, public ConvTransposeFields<3> {
 public:
  int64_t groups;
  NORVIK_SPATIAL_OP_NODE(ConvTranspose3dNode, ConvTransposeAttrs)
};

// ---------------------------------------------------------------------------------------
NORVIK_OP_HANDLE(Conv1d);
NORVIK_OP_HANDLE(Conv2d);
NORVIK_OP_HANDLE(Conv3d);
NORVIK_OP_HANDLE(ConvTranspose1d);
NORVIK_OP_HANDLE(ConvTranspose2d);
NORVIK_OP_HANDLE(ConvTranspose3d);

}  // namespace norvik::gorn
