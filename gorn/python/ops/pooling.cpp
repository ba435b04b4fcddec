// The pooling operators. Each class is its attribute table (ops/pool.h) and its
// constructor forms: the full form names every attribute; the 2-D and 3-D classes add a
// paired-pad form (one window size, stride and dilation for all axes, two pad values each
// for a named group of sides) and a shared-pad form (one pad value for all sides), in this
// order: positional calls depend on it.

#include "bind.h"
#include "norvik/gorn/ops/pool.h"
#include "op_binding.h"
#include "op_list.h"

namespace norvik::gorn {

namespace {

const Operand<Value> kInput("input", "池化的输入");

// Texts of the short-form keywords.
constexpr const char* kSize2d = "池化窗口尺寸，高度和宽度相同";
constexpr const char* kStride2d = "池化滑动长度，高度和宽度相同";
constexpr const char* kDilation2d = "池化膨胀系数，宽度和高度相同";
constexpr const char* kSize3d = "池化窗口尺寸，深度、高度和宽度相同";
constexpr const char* kStride3d = "池化滑动长度，深度、高度和宽度相同";
constexpr const char* kDilation3d = "池化膨胀系数，深度、宽度和高度相同";
constexpr const char* kTopBottom = "池化上下方Pad";
constexpr const char* kLeftRight = "池化左右方Pad";
constexpr const char* kFrontTopBottom = "池化前上下方Pad";
constexpr const char* kBackLeftRight = "池化后左右方Pad";
constexpr const char* kAllSides2d = "池化上下左右方Pad";
constexpr const char* kAllSides3d = "池化前后上下左右方Pad";

}  // namespace

// ---- average pooling --------------------------------------------------------------------

void bind_avgpool1d(py::module_& m) {
  OpBinding<AvgPool1d>(m, "AvgPool1d")
      .form(5, kInput, Row<0>(), Row<1>(), Row<2>(), Row<3>(), Defaulted<4>(),
            Defaulted<5>())
      .finish();
}

void bind_avgpool2d(py::module_& m) {
  OpBinding<AvgPool2d>(m, "AvgPool2d")
      .form(4, kInput, Row<0>(), Row<1>(), Row<2>(), Row<3>(), Row<4>(), Row<5>(), Row<6>(), Row<7>(),
            Defaulted<8>(), Defaulted<9>())
      .form(4, kInput, Keyword<0, 1>("pool_size", kSize2d), Keyword<2, 3>("stride", kStride2d),
            Keyword<4, 5>("pad_top_bottom", kTopBottom), Keyword<6, 7>("pad_left_right", kLeftRight),
            Defaulted<8>(), Defaulted<9>())
      .form(4, kInput, Keyword<0, 1>("pool_size", kSize2d), Keyword<2, 3>("stride", kStride2d),
            Keyword<4, 5, 6, 7>("pad", kAllSides2d), Defaulted<8>(), Defaulted<9>())
      .finish("Avgpool");
}

// The paired-pad form of the 3-D classes puts its first pad value on the front, top and
// bottom sides and its second on the back, left and right sides, as its keywords say.
void bind_avgpool3d(py::module_& m) {
  OpBinding<AvgPool3d>(m, "AvgPool3d")
      .form(5, kInput, Row<0>(), Row<1>(), Row<2>(), Row<3>(), Row<4>(), Row<5>(), Row<6>(), Row<7>(), Row<8>(),
            Row<9>(), Row<10>(), Row<11>(), Defaulted<12>(), Defaulted<13>())
      .form(5, kInput, Keyword<0, 1, 2>("pool_size", kSize3d), Keyword<3, 4, 5>("stride", kStride3d),
            Keyword<6, 8, 9>("pad_front_top_bottom", kFrontTopBottom),
            Keyword<7, 10, 11>("pad_back_left_right", kBackLeftRight), Defaulted<12>(),
            Defaulted<13>())
      .form(5, kInput, Keyword<0, 1, 2>("pool_size", kSize3d), Keyword<3, 4, 5>("stride", kStride3d),
            Keyword<6, 7, 8, 9, 10, 11>("pad", kAllSides3d), Defaulted<12>(),
            Defaulted<13>())
      .finish();
}

// ---- max pooling ------------------------------------------------------------------------

void bind_maxpool1d(py::module_& m) {
  OpBinding<MaxPool1d>(m, "MaxPool1d").form(5, kInput, Row<0>(), Row<1>(), Row<2>(), Row<3>(), Row<4>()).finish();
}

void bind_maxpool2d(py::module_& m) {
  OpBinding<MaxPool2d>(m, "MaxPool2d")
      .form(4, kInput, Row<0>(), Row<1>(), Row<2>(), Row<3>(), Row<4>(), Row<5>(), Row<6>(), Row<7>(), Row<8>(),
            Row<9>())
      .form(4, kInput, Keyword<0, 1>("pool_size", kSize2d), Keyword<2, 3>("stride", kStride2d),
            Keyword<4, 5>("pad_top_bottom", kTopBottom), Keyword<6, 7>("pad_left_right", kLeftRight),
            Keyword<8, 9>("dilation", kDilation2d))
      .form(4, kInput, Keyword<0, 1>("pool_size", kSize2d), Keyword<2, 3>("stride", kStride2d),
            Keyword<4, 5, 6, 7>("pad", kAllSides2d), Keyword<8, 9>("dilation", kDilation2d))
      .finish("Maxpool");
}

// The paired-pad form's docstring describes its window, stride and dilation with the 2-D
// texts; the shared-pad form with the 3-D ones.
void bind_maxpool3d(py::module_& m) {
  OpBinding<MaxPool3d>(m, "MaxPool3d")
      .form(5, kInput, Row<0>(), Row<1>(), Row<2>(), Row<3>(), Row<4>(), Row<5>(), Row<6>(), Row<7>(), Row<8>(),
            Row<9>(), Row<10>(), Row<11>(), Row<12>(), Row<13>(), Row<14>())
      .form(5, kInput, Keyword<0, 1, 2>("pool_size", kSize2d), Keyword<3, 4, 5>("stride", kStride2d),
            Keyword<6, 8, 9>("pad_front_top_bottom", kFrontTopBottom),
            Keyword<7, 10, 11>("pad_back_left_right", kBackLeftRight), Keyword<12, 13, 14>("dilation", kDilation2d))
      .form(5, kInput, Keyword<0, 1, 2>("pool_size", kSize3d), Keyword<3, 4, 5>("stride", kStride3d),
            Keyword<6, 7, 8, 9, 10, 11>("pad", kAllSides3d), Keyword<12, 13, 14>("dilation", kDilation3d))
      .finish();
}

}  // namespace norvik::gorn
