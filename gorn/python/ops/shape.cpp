// Shape and layout operators: their constructor forms, docstrings and enumerations.
// Attributes, keyword defaults and property docstrings come from the node tables
// (norvik/gorn/ops/shape.h).

#include "bind.h"
#include "norvik/gorn/ops/shape.h"
#include "op_binding.h"
#include "op_list.h"

namespace norvik::gorn {

namespace {

// Constructor docstring layouts.
constexpr DocLayout kNarrow{5, 8};
constexpr DocLayout kDoc{5, 12};
constexpr DocLayout kWide{5, 16};
// Used only by the two Roll constructors.
constexpr DocLayout kRoll{4, 16};

}  // namespace

// ---- joining and splitting ---------------------------------------------------------------

void bind_concat(py::module_& m) {
  // Concat and Stack take their inputs as one list, through withInputList rather than withAttrs.
  OpBinding<Concat>(m, "Concat")
      .withInputList(kDoc)
      .finish();
}

void bind_stack(py::module_& m) {
  OpBinding<Stack>(m, "Stack")
      .withInputList(kNarrow)
      .finish();
}

void bind_unstack(py::module_& m) {
  OpBinding<Unstack>(m, "Unstack")
      .withAttrs(kNarrow)
      .finish();
}

void bind_split(py::module_& m) {
  OpBinding<Split>(m, "Split")
      .withAttrs(kDoc)
      .finish();
}

// ---- reshaping and transposing ---------------------------------------------------------------

void bind_reshape(py::module_& m) {
  OpBinding<Reshape>(m, "Reshape")
      .withAttrs(kWide)
      .finish();
}

void bind_transpose(py::module_& m) {
  // Built step by step so that an explicit constructor can be added through cls() between
  // withAttrs and finish.
  OpBinding<Transpose> b(m, "Transpose");
  b.withAttrs(kDoc);
  // Hands Transpose the wrapped value of the IntList32 argument.
  b.cls().def(py::init([](const Value& input, const IntList32& dims) { return new Transpose(input, dims.value); }),
              py::arg("input"), py::arg("dims"),
              ParamDoc(kDoc, {{"input", "输入"}, {"dims", "期望的排布维度索引"}}).c_str());
  b.finish();
}

// ---- alignment and pruning -----------------------------------------------------------------

namespace {

void bindAlignedUnit(py::module_& m) {
  // Registered by hand rather than through OpBinding: a default constructor, an (index, unit)
  // constructor, two read-only properties, then the common handle methods.
  py::class_<AlignedUnit, ObjectRef> cls(m, "AlignedUnit");
  python::bind_default_init<AlignedUnit>(cls, "默认构造函数.");
  cls.def(py::init([](const Array<int64_t>& index, const Array<int64_t>& unit) { return new AlignedUnit(index, unit); }),
          py::arg("index"), py::arg("unit"),
          ParamDoc(kDoc, {{"index", "维度索引"}, {"unit", "对齐的单位"}}).c_str());
  // Both properties share one getter shape, differing only in the AlignedUnitNode member pointer
  // and label that each tuple supplies.
  for (auto [name, field, doc] : {std::tuple{"index", &AlignedUnitNode::index, "维度索引"},
                                  std::tuple{"unit", &AlignedUnitNode::unit, "对齐的单位"}}) {
    // For example "AlignedUnit::index"; it goes to node() and prefixes the error raised below.
    std::string where = std::string("AlignedUnit::") + name;
    // field is re-captured by init-capture because a structured binding cannot be named in a
    // lambda capture before C++20; where is copied so each getter keeps its own label.
    cls.def_property_readonly(
        name,
        [field = field, where](const AlignedUnit& self) {
          const Array<int64_t>& value = self.node(where.c_str())->*field;
          // An undefined array raises rather than reaching Python as a value.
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
  // AlignedUnit is registered here as well, so calling this twice on one module would make
  // pybind11 refuse the duplicate class.
  bindAlignedUnit(m);
  OpBinding<AlignAxis>(m, "AlignAxis")
      .withAttrs(kWide)
      .finish();
}

void bind_pruneaxis(py::module_& m) {
  // positional supplies the constructor docstring, and withoutProperties leaves the class with no
  // attribute properties.
  OpBinding<PruneAxis>(m, "PruneAxis", "默认构造函数.")
      .positional(ParamDoc(kDoc, {{"input", "输入"}, {"input", "要执行去无效数据的merged_distr的下标们"}}, "构造函数.")
                      .c_str())
      .withoutProperties()
      .finish();
}

// ---- squeezing, expanding, shuffling -----------------------------------------------------------

void bind_squeeze(py::module_& m) {
  OpBinding<Squeeze>(m, "Squeeze")
      .withAttrs(kDoc)
      .finish();
}

void bind_expand(py::module_& m) {
  OpBinding<Expand>(m, "Expand")
      .withAttrs(ParamDoc(kDoc, {{"input", "输入"}, {"dims", "期望扩充到的维度"}}).c_str())
      .finish();
}

void bind_channelshuffle(py::module_& m) {
  OpBinding<ChannelShuffle>(m, "ChannelShuffle")
      .withAttrs(kDoc)
      .finish();
}

// ---- padding -----------------------------------------------------------------------------------

void bind_pad(py::module_& m) {
  // The enumeration is registered under the module-level name Mode, before the Pad class is bound.
  bindOpEnum<PadNode::Mode>(m, "Mode", "填充模式", {"常量", "反射", "复制", "对称"});
  OpBinding<Pad>(m, "Pad").withAttrs(kWide).withoutProperties().finish();
}

// ---- rolling and reordering ----------------------------------------------------------------------

void bind_roll(py::module_& m) {
  OpBinding<Roll> b(m, "Roll");
  // Roll has no withAttrs; these two constructors, a scalar shift with an optional dim and a list
  // of shifts with optional dims, are added directly.
  b.cls().def(py::init([](const Value& input, int64_t shift, const Optional<int64_t>& dim) {
                return new Roll(input, shift, dim);
              }),
              py::arg("input"), py::arg("shift"), py::arg("dim"),
              ParamDoc(kRoll, {{"input", "输入"}, {"shift", "滚动位移"}, {"dim", "滚动轴"}}).c_str());
  b.cls().def(py::init([](const Value& input, const IntList32& shifts, const Optional<Array<int64_t>>& dims) {
                // The list form builds through MakeOp<Roll> and wraps the result in a new handle.
                return new Roll(MakeOp<Roll>(input, shifts.value, dims));
              }),
              py::arg("input"), py::arg("shifts"), py::arg("dims"),
              OpBinding<Roll>::AttrsDoc(kRoll).c_str());
  b.finish();
}

void bind_swaporder(py::module_& m) {
  OpBinding<SwapOrder>(m, "SwapOrder")
      .withAttrs(kDoc)
      .finish();
}

// ---- resampling -------------------------------------------------------------------------------------

void bind_resize(py::module_& m) {
  bindOpEnum<ResizeInterpolation>(m, "ResizeInterpolation", "Resize的插值方式", {"最近邻插值", "双线性插值"});
  OpBinding<Resize>(m, "Resize")
      .withAttrs(kWide)
      .finish();
}

void bind_upsample(py::module_& m) {
  bindOpEnum<UpsampleNode::Interpolation>(m, "Interpolation", "Upsample插值方式",
                                          {"最近邻插值", "双线性插值", "双三次插值"});
  // Upsample and PixelShuffle pass an inline layout rather than one of the named constants.
  OpBinding<Upsample>(m, "Upsample")
      .withAttrs({5, 20})
      .finish();
}

void bind_pixelshuffle(py::module_& m) {
  OpBinding<PixelShuffle>(m, "PixelShuffle")
      .withAttrs({5, 20}, {"upscale_factor"})
      .finish();
}

// ---- slicing --------------------------------------------------------------------------------------------

void bind_slice(py::module_& m) {
  // Slice is bound through positional with kDoc rather than withAttrs.
  OpBinding<Slice>(m, "Slice")
      .positional(kDoc)
      .finish();
}

}  // namespace norvik::gorn
