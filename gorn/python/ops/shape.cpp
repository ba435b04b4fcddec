// Shape and layout operators: their constructor forms, docstrings and enumerations.
// Attributes, keyword defaults and property docstrings come from the node tables
// (norvik/gorn/ops/shape.h).

#include "bind.h"
#include "norvik/gorn/ops/shape.h"
#include "op_binding.h"
#include "op_list.h"

namespace norvik::gorn {

namespace {

// Constructor docstrings: tab-indented lines.
std::string doc4(std::initializer_list<const char*> lines) { return IndentedDoc(4, lines); }
std::string doc5(std::initializer_list<const char*> lines) { return IndentedDoc(5, lines); }

}  // namespace

// ---- joining and splitting ---------------------------------------------------------------

void bind_concat(py::module_& m) {
  OpBinding<Concat>(m, "Concat")
      .withInputList(doc5({"构造函数", ":param\tinput:\t\t输入", ":param\taxis:\t\t拼接的维度，默认为-1，表示最后一维"}).c_str())
      .finish();
}

void bind_stack(py::module_& m) {
  OpBinding<Stack>(m, "Stack")
      .withInputList(
          doc5({"构造函数", ":param\tinput:\t输入", ":param\tdim:\t进行堆叠运算的维度（支持负数索引），默认为0"}).c_str())
      .finish();
}

void bind_unstack(py::module_& m) {
  OpBinding<Unstack>(m, "Unstack")
      .withAttrs(doc5({"构造函数", ":param\tinput:\t输入", ":param\tdim:\t进行分隔运算的维度（支持负数索引），默认为0"}).c_str())
      .finish();
}

void bind_split(py::module_& m) {
  OpBinding<Split>(m, "Split")
      .withAttrs(
          doc5({"构造函数", ":param\tinput:\t\t输入", ":param\tsections:\t分割块", ":param\taxis:\t\t分割的维度"}).c_str())
      .finish();
}

// ---- reshaping and transposing ---------------------------------------------------------------

void bind_reshape(py::module_& m) {
  OpBinding<Reshape>(m, "Reshape")
      .withAttrs(doc5({"构造函数", ":param\tinput:\t\t\t输入", ":param\tshape:\t\t\t目标形状",
                       ":param\tlayout:\t\t\t目标排布"})
                     .c_str())
      .finish();
}

void bind_transpose(py::module_& m) {
  OpBinding<Transpose> b(m, "Transpose");
  b.withAttrs(doc5({"构造函数", ":param\tinput:\t\t输入", ":param\tdims:\t\t期望的排布维度索引",
                    ":param\tlayout:\t\t期望的排布"})
                  .c_str());
  b.cls().def(py::init([](const Value& input, const IntList32& dims) { return new Transpose(input, dims.value); }),
              py::arg("input"), py::arg("dims"),
              doc5({"构造函数", ":param\tinput:\t\t输入", ":param\tdims:\t\t期望的排布维度索引"}).c_str());
  b.finish();
}

// ---- alignment and pruning -----------------------------------------------------------------

namespace {

void bindAlignedUnit(py::module_& m) {
  py::class_<AlignedUnit, ObjectRef> cls(m, "AlignedUnit");
  python::bind_default_init<AlignedUnit>(cls, "默认构造函数.");
  cls.def(py::init([](const Array<int64_t>& index, const Array<int64_t>& unit) { return new AlignedUnit(index, unit); }),
          py::arg("index"), py::arg("unit"),
          doc5({"构造函数", ":param\tindex:\t\t维度索引", ":param\tunit:\t\t对齐的单位"}).c_str());
  for (auto [name, field, doc] : {std::tuple{"index", &AlignedUnitNode::index, "维度索引"},
                                  std::tuple{"unit", &AlignedUnitNode::unit, "对齐的单位"}}) {
    std::string where = std::string("AlignedUnit::") + name;
    cls.def_property_readonly(
        name,
        [field = field, where](const AlignedUnit& self) {
          const Array<int64_t>& value = self.node(where.c_str())->*field;
          if (!value.defined()) throw Error(where + ": undefined array");
          return value;
        },
        doc);
  }
  python::bind_handle_basics<AlignedUnit>(cls);
  python::bind_init<AlignedUnit>(cls);
}

}  // namespace

void bind_alignaxis(py::module_& m) {
  bindAlignedUnit(m);
  OpBinding<AlignAxis>(m, "AlignAxis")
      .withAttrs(doc5({"构造函数", ":param\tinput:\t\t\t输入", ":param\taligned_units:\t对齐的维度和单位"}).c_str())
      .finish();
}

void bind_pruneaxis(py::module_& m) {
  OpBinding<PruneAxis>(m, "PruneAxis", "默认构造函数.")
      .positional(doc5({"构造函数.", ":param\tinput:\t\t输入", ":param\tinput:\t\t要执行去无效数据的merged_distr的下标们"})
                      .c_str())
      .withoutProperties()
      .finish();
}

// ---- squeezing, expanding, shuffling -----------------------------------------------------------

void bind_squeeze(py::module_& m) {
  OpBinding<Squeeze>(m, "Squeeze")
      .withAttrs(doc5({"构造函数", ":param\tinput:\t\t输入", ":param\taxis:\t\t压缩的维度"}).c_str())
      .finish();
}

void bind_expand(py::module_& m) {
  OpBinding<Expand>(m, "Expand")
      .withAttrs(doc5({"构造函数", ":param\tinput:\t\t输入", ":param\tdims:\t\t期望扩充到的维度"}).c_str())
      .finish();
}

void bind_channelshuffle(py::module_& m) {
  OpBinding<ChannelShuffle>(m, "ChannelShuffle")
      .withAttrs(doc5({"构造函数", ":param\tinput:\t\t输入", ":param\tgroups:\t\t要把通道分成的组数"}).c_str())
      .finish();
}

// ---- padding -----------------------------------------------------------------------------------

void bind_pad(py::module_& m) {
  bindOpEnum<PadNode::Mode>(m, "Mode", "填充模式", {"常量", "反射", "复制", "对称"});
  OpBinding<Pad>(m, "Pad")
      .withAttrs(doc5({"构造函数", ":param\tinput:\t\t\t输入",
                       ":param\tpadding:\t\tPad的数量，维度 = 输入维度*2，每个输入维度对应前后两个padding",
                       ":param\tmode:\t\t\tPad的模式，默认为CONSTANT", ":param\tvalue:\t\t\tPad为CONSTANT模式时的值，默认为0"})
                     .c_str())
      .withoutProperties()
      .finish();
}

// ---- rolling and reordering ----------------------------------------------------------------------

void bind_roll(py::module_& m) {
  OpBinding<Roll> b(m, "Roll");
  b.cls().def(py::init([](const Value& input, int64_t shift, const Optional<int64_t>& dim) {
                return new Roll(input, shift, dim);
              }),
              py::arg("input"), py::arg("shift"), py::arg("dim"),
              doc4({"构造函数", ":param\tinput:\t\t\t输入", ":param\tshift:\t\t\t滚动位移", ":param\tdim:\t\t\t滚动轴"}).c_str());
  b.cls().def(py::init([](const Value& input, const IntList32& shifts, const Optional<Array<int64_t>>& dims) {
                return new Roll(MakeOp<Roll>(input, shifts.value, dims));
              }),
              py::arg("input"), py::arg("shifts"), py::arg("dims"),
              doc4({"构造函数", ":param\tinput:\t\t\t输入", ":param\tshifts:\t\t\t滚动位移", ":param\tdims:\t\t\t滚动轴"})
                  .c_str());
  b.finish();
}

void bind_swaporder(py::module_& m) {
  OpBinding<SwapOrder>(m, "SwapOrder")
      .withAttrs(doc5({"构造函数", ":param\tinput:\t\t输入", ":param\torder:\t\t期望的排布顺序",
                       ":param\taxis:\t\t期望交换顺序的维度"})
                     .c_str())
      .finish();
}

// ---- resampling -------------------------------------------------------------------------------------

void bind_resize(py::module_& m) {
  bindOpEnum<ResizeInterpolation>(m, "ResizeInterpolation", "Resize的插值方式", {"最近邻插值", "双线性插值"});
  OpBinding<Resize>(m, "Resize")
      .withAttrs(doc5({"构造函数", ":param\tinput:\t\t\t输入", ":param\tdsize:\t\t\t目标大小",
                       ":param\tinterpolation:\t插值方式"})
                     .c_str())
      .finish();
}

void bind_upsample(py::module_& m) {
  bindOpEnum<UpsampleNode::Interpolation>(m, "Interpolation", "Upsample插值方式",
                                          {"最近邻插值", "双线性插值", "双三次插值"});
  OpBinding<Upsample>(m, "Upsample")
      .withAttrs(doc5({"构造函数", ":param\tinput:\t\t\t\t输入", ":param\theight:\t\t\t\t上采样高度",
                       ":param\twidth:\t\t\t\t上采样宽度", ":param\tinterpolation:\t\t插值方式",
                       ":param\talign_corners:\t\t是否对齐四角"})
                     .c_str())
      .finish();
}

void bind_pixelshuffle(py::module_& m) {
  OpBinding<PixelShuffle>(m, "PixelShuffle")
      .withAttrs(doc5({"构造函数", ":param\tinput:\t\t\t\t输入", ":param\tupscale_factor:\t\t扩充因子"}).c_str(),
                 {"upscale_factor"})
      .finish();
}

// ---- slicing --------------------------------------------------------------------------------------------

void bind_slice(py::module_& m) {
  OpBinding<Slice>(m, "Slice")
      .positional(doc5({"构造函数", ":param\tinput:\t\t输入", ":param\tbegin:\t\t切片的起始点，对应每个维度，从0开始",
                        ":param\tend:\t\t切片的结束点，对应每个维度，开空间", ":param\tstride:\t\t切片的滑动步长，对应每个维度"})
                      .c_str())
      .finish();
}

}  // namespace norvik::gorn
