// The convolution operators and PaddingMode. Each class is its attribute table
// (ops/conv.h) and its constructor forms: the full form names every attribute, the short
// form spreads one stride, pad, dilation (and output pad) over all axes and sides.

#include "bind.h"
#include "norvik/gorn/ops/conv.h"
#include "op_binding.h"
#include "op_list.h"

namespace norvik::gorn {

namespace {

// Each Operand becomes the node's next input in parameter order; the Optional bias operands add no
// input when Python passes None.
const Operand<Value> kInput("input", "输入");
const Operand<Value> kConvWeights("weights", "卷积的权重");
const Operand<Optional<Value>> kConvBias("bias", "卷积的偏置");
const Operand<Value> kDeconvWeights("weights", "反卷积的权重");
const Operand<Optional<Value>> kDeconvBias("bias", "反卷积的偏置");

}  // namespace

// ---- transposed convolutions ----------------------------------------------------------

void bind_convtranspose1d(py::module_& m) {
  // Rows 0 to 4 are required under their own names and row 5 keeps its table default; in the
  // docstring, indented 4 tabs, "input" with its colon is 6 wide, so (24 - 6 + 3) / 4 = 5 tabs
  // reach kFormColumn. finish() also binds the class to the module name Conv1dTranspose.
  OpBinding<ConvTranspose1d>(m, "ConvTranspose1d")
      .form(4, kInput, kDeconvWeights, kDeconvBias, Row<0>(), Row<1>(), Row<2>(), Row<3>(), Row<4>(),
            Defaulted<5>())
      .finish("Conv1dTranspose");
}

void bind_convtranspose2d(py::module_& m) {
  // The short form passes one stride to rows 0 and 1, one pad to rows 2 to 5, one dilation to rows
  // 6 and 7 and one output_pad to rows 8 and 9, four values where the full form takes ten;
  // form()'s static_assert rejects either form if it skips or repeats any of rows 0 to 10.
  OpBinding<ConvTranspose2d>(m, "ConvTranspose2d")
      .form(4, kInput, kDeconvWeights, kDeconvBias, Row<0>(), Row<1>(), Row<2>(), Row<3>(), Row<4>(), Row<5>(),
            Row<6>(), Row<7>(), Row<8>(), Row<9>(), Defaulted<10>())
      .form(4, kInput, kDeconvWeights, kDeconvBias, Keyword<0, 1>("stride", "反卷积滑动步长，宽度和高度相同"),
            Keyword<2, 3, 4, 5>("pad", "反卷积的Pad，上下左右相同"),
            Keyword<6, 7>("dilation", "反卷积膨胀系数，宽度和高度相同"),
            Keyword<8, 9>("output_pad", "反卷积输出PAD，宽度和高度相同"), Defaulted<10>())
      .finish("Conv2dTranspose");
}

void bind_convtranspose3d(py::module_& m) {
  // The full form names rows 0 to 14; the short form feeds the same 15 rows from four values:
  // stride to three rows, pad to six, dilation to three and output_pad to three.
  OpBinding<ConvTranspose3d>(m, "ConvTranspose3d")
      .form(4, kInput, kDeconvWeights, kDeconvBias, Row<0>(), Row<1>(), Row<2>(), Row<3>(), Row<4>(), Row<5>(),
            Row<6>(), Row<7>(), Row<8>(), Row<9>(), Row<10>(), Row<11>(), Row<12>(), Row<13>(), Row<14>(),
            Defaulted<15>())
      .form(4, kInput, kDeconvWeights, kDeconvBias,
            Keyword<0, 1, 2>("stride", "反卷积滑动步长，深度、宽度和高度相同"),
            Keyword<3, 4, 5, 6, 7, 8>("pad", "反卷积的Pad，前后上下左右相同"),
            Keyword<9, 10, 11>("dilation", "反卷积膨胀系数，深度、宽度和高度相同"),
            Keyword<12, 13, 14>("output_pad", "反卷积输出PAD，深度、宽度和高度相同"), Defaulted<15>())
      .finish("Conv3dTranspose");
}

// ---- convolutions -----------------------------------------------------------------------

// PaddingMode comes first: the convolutions' padding_mode keywords default to its members.
void bind_conv1d(py::module_& m) {
  // bindOpEnum stops registration unless exactly one docstring is given per member of
  // EnumNames<PaddingMode>(); it also exports the members into the module.
  bindOpEnum<PaddingMode>(m, "PaddingMode", "填充模式", {"填充0", "反射", "重复", "环形"});
  OpBinding<Conv1d>(m, "Conv1d")
      .form(5, kInput, kConvWeights, kConvBias, Row<0>(), Row<1>(), Row<2>(), Row<3>(), Defaulted<4>(),
            Defaulted<5>())
      .finish();
}

void bind_conv2d(py::module_& m) {
  // The short form feeds rows 0 to 7 from stride (two rows), pad (four) and dilation (two); rows 8
  // and 9 take their defaults in both forms.
  OpBinding<Conv2d>(m, "Conv2d")
      .form(5, kInput, kConvWeights, kConvBias, Row<0>(), Row<1>(), Row<2>(), Row<3>(), Row<4>(), Row<5>(), Row<6>(),
            Row<7>(), Defaulted<8>(), Defaulted<9>())
      .form(5, kInput, kConvWeights, kConvBias, Keyword<0, 1>("stride", "卷积滑动步长，宽度和高度相同"),
            Keyword<2, 3, 4, 5>("pad", "卷积的Pad，上下左右相同"),
            Keyword<6, 7>("dilation", "卷积膨胀系数，宽度和高度相同"), Defaulted<8>(),
            Defaulted<9>())
      .finish();
}

void bind_conv3d(py::module_& m) {
  // Here stride and dilation fill three rows each and pad six, covering rows 0 to 11 before the
  // two defaulted rows.
  OpBinding<Conv3d>(m, "Conv3d")
      .form(5, kInput, kConvWeights, kConvBias, Row<0>(), Row<1>(), Row<2>(), Row<3>(), Row<4>(), Row<5>(), Row<6>(),
            Row<7>(), Row<8>(), Row<9>(), Row<10>(), Row<11>(), Defaulted<12>(),
            Defaulted<13>())
      .form(5, kInput, kConvWeights, kConvBias, Keyword<0, 1, 2>("stride", "卷积滑动步长，深度、宽度和高度相同"),
            Keyword<3, 4, 5, 6, 7, 8>("pad", "卷积的Pad，前后上下左右相同"),
            Keyword<9, 10, 11>("dilation", "卷积膨胀系数，深度、宽度和高度相同"), Defaulted<12>(),
            Defaulted<13>())
      .finish();
}

}  // namespace norvik::gorn
