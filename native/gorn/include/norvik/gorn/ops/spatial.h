#pragma once

// What the convolution and pooling operators share: the meaning of their attributes, the
// row kinds of their attribute tables, and the per-axis description from which their
// output types are inferred.
//
// Attribute names, in every table and every kernel:
//  - Axes: `_depth` is the D axis, `_height` the H axis, `_width` the W axis of an input
//    laid out N, C, [D,] [H,] W (or named so by its layout). Tables list per-axis
//    attributes in the order depth, width, height.
//  - Pads are per side, in the order front, back, top, bottom, left, right:
//      pad_front / pad_back   before / after the samples along D,
//      pad_top   / pad_bottom before / after the samples along H,
//      pad_left  / pad_right  before / after the samples along W.
//    A pad counts samples; a negative pad removes samples from that side.
//  - stride_<axis>: step of the window between two outputs (at least 1).
//  - dilation_<axis>: distance between two taps of the kernel or window (at least 1; 1 is
//    dense).
//  - pool_<axis>: the pooling window, in samples (at least 1; a fresh node has 0 until it is
//    set).
//  - output_pad_<axis> (transposed convolutions): samples added after the last output
//    along that axis.
//  - groups: input and output channels are split into this many groups, each convolved
//    with its own slice of the weights (at least 1).
// Lower bounds are checked by checkBound (and validate), never when a value is stored.

#include <array>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "norvik/gorn/op_node.h"

namespace norvik::gorn {

// ---------------------------------------------------------------------------------------
// Row kinds of the attribute tables.

// A stride, dilation or group count: 1 unless set, at least 1.
template <typename X>
AttrDef<X, int64_t> OneOrMoreAttr(const char* name, int64_t X::*field, const char* doc) {
  return AttrDef(name, field).defaultInt(1).lowerBound(1).doc(doc);
}

// A pad or output pad: 0 unless set, unbounded.
template <typename X>
AttrDef<X, int64_t> ZeroByDefaultAttr(const char* name, int64_t X::*field, const char* doc) {
  return AttrDef(name, field).defaultInt(0).doc(doc);
}

// A pooling window: no default (0 until set), at least 1.
template <typename X>
AttrDef<X, int64_t> WindowAttr(const char* name, int64_t X::*field, const char* doc) {
  return AttrDef(name, field).lowerBound(int64_t{1}).doc(doc);
}

// ---------------------------------------------------------------------------------------
// One spatial axis of an operator node, for its output type: the fields that act along it.
// A null field stands for the neutral value (dilation 1, output pad 0); a null window
// means the kernel size is read from the weights.
template <typename X>
struct SpatialAxis {
  char axis;  // 'D', 'H' or 'W'
  int64_t X::*stride;
  int64_t X::*pad_begin;
  int64_t X::*pad_end;
  int64_t X::*dilation = nullptr;
  int64_t X::*window = nullptr;
  int64_t X::*output_pad = nullptr;
};

// ---------------------------------------------------------------------------------------
// Per-axis fields, one struct per attribute kind and number of spatial axes (1, 2 or 3).
// An operator node derives from SpatialFields<N, kinds...>; its per-axis table rows come
// from SpatialAttrs and its Axes() from SpatialAxes. Each struct's fields() lists its
// members in table order, with the axis each acts along and the word naming it (the axis
// or, for a pad, the side) in the docstring.

template <typename K>
struct AxisField {
  const char* name;
  int64_t K::*member;
  char axis;
  const char* word;
};

// How a kind's rows are made: row kind, and the docstring
// <family word><before><field word><after>.
enum class AxisRow { kWindow, kOneOrMore, kZeroByDefault };
struct AxisRowForm {
  AxisRow row;
  const char* before;
  const char* after;
};

template <int N>
struct WindowFields;
template <int N>
struct StrideFields;
template <int N>
struct PadFields;
template <int N>
struct DilationFields;
template <int N>
struct OutputPadFields;

#define NORVIK_AXIS_FIELDS(Kind, prefix, row_kind, before, after)                         \
  template <>                                                                             \
  struct Kind<1> {                                                                        \
    int64_t prefix##width;                                                                \
    static constexpr AxisRowForm form{AxisRow::row_kind, before, after};                  \
    static constexpr std::array<AxisField<Kind>, 1> fields() {                            \
      return {{{#prefix "width", &Kind::prefix##width, 'W', "宽度"}}};                    \
    }                                                                                     \
  };                                                                                      \
  template <>                                                                             \
  struct Kind<2> {                                                                        \
    int64_t prefix##width;                                                                \
    int64_t prefix##height;                                                               \
    static constexpr AxisRowForm form{AxisRow::row_kind, before, after};                  \
    static constexpr std::array<AxisField<Kind>, 2> fields() {                            \
      return {{{#prefix "width", &Kind::prefix##width, 'W', "宽度"},                      \
               {#prefix "height", &Kind::prefix##height, 'H', "高度"}}};                  \
    }                                                                                     \
  };                                                                                      \
  template <>                                                                             \
  struct Kind<3> {                                                                        \
    int64_t prefix##depth;                                                                \
    int64_t prefix##width;                                                                \
    int64_t prefix##height;                                                               \
    static constexpr AxisRowForm form{AxisRow::row_kind, before, after};                  \
    static constexpr std::array<AxisField<Kind>, 3> fields() {                            \
      return {{{#prefix "depth", &Kind::prefix##depth, 'D', "深度"},                      \
               {#prefix "width", &Kind::prefix##width, 'W', "宽度"},                      \
               {#prefix "height", &Kind::prefix##height, 'H', "高度"}}};                  \
    }                                                                                     \
  };

NORVIK_AXIS_FIELDS(WindowFields, pool_, kWindow, "窗口", "")
NORVIK_AXIS_FIELDS(StrideFields, stride_, kOneOrMore, "滑动", "，默认为1")
NORVIK_AXIS_FIELDS(DilationFields, dilation_, kOneOrMore, "膨胀", "，默认为1")
NORVIK_AXIS_FIELDS(OutputPadFields, output_pad_, kZeroByDefault, "", "上输出Pad，默认为0")
#undef NORVIK_AXIS_FIELDS

// Pads, two per axis: begin then end.
#define NORVIK_PAD_FORM static constexpr AxisRowForm form{AxisRow::kZeroByDefault, "", "方Pad，默认为0"};
template <>
struct PadFields<1> {
  int64_t pad_left;
  int64_t pad_right;
  NORVIK_PAD_FORM
  static constexpr std::array<AxisField<PadFields>, 2> fields() {
    return {{{"pad_left", &PadFields::pad_left, 'W', "左"}, {"pad_right", &PadFields::pad_right, 'W', "右"}}};
  }
};
template <>
struct PadFields<2> {
  int64_t pad_top;
  int64_t pad_bottom;
  int64_t pad_left;
  int64_t pad_right;
  NORVIK_PAD_FORM
  static constexpr std::array<AxisField<PadFields>, 4> fields() {
    return {{{"pad_top", &PadFields::pad_top, 'H', "上"},
             {"pad_bottom", &PadFields::pad_bottom, 'H', "下"},
             {"pad_left", &PadFields::pad_left, 'W', "左"},
             {"pad_right", &PadFields::pad_right, 'W', "右"}}};
  }
};
template <>
struct PadFields<3> {
  int64_t pad_front;
  int64_t pad_back;
  int64_t pad_top;
  int64_t pad_bottom;
  int64_t pad_left;
  int64_t pad_right;
  NORVIK_PAD_FORM
  static constexpr std::array<AxisField<PadFields>, 6> fields() {
    return {{{"pad_front", &PadFields::pad_front, 'D', "前"},
             {"pad_back", &PadFields::pad_back, 'D', "后"},
             {"pad_top", &PadFields::pad_top, 'H', "上"},
             {"pad_bottom", &PadFields::pad_bottom, 'H', "下"},
             {"pad_left", &PadFields::pad_left, 'W', "左"},
             {"pad_right", &PadFields::pad_right, 'W', "右"}}};
  }
};
#undef NORVIK_PAD_FORM

// The per-axis fields of an operator over N spatial axes: those of the given kinds.
template <int N, template <int> class... Kinds>
struct SpatialFields : Kinds<N>... {
  static constexpr int kSpatialDims = N;
};

namespace detail {

// A composed docstring, kept for the life of the process (rows hold const char*).
inline const char* KeptText(std::string text) {
  static std::mutex mutex;
  static auto* texts = new std::set<std::string>();
  std::lock_guard<std::mutex> lock(mutex);
  return texts->insert(std::move(text)).first->c_str();
}

template <typename X>
AttrDef<X, int64_t> AxisAttr(const AxisRowForm& form, const char* name, int64_t X::*field, const char* family,
                             const char* word) {
  const char* doc = KeptText(std::string(family) + form.before + word + form.after);
  switch (form.row) {
    case AxisRow::kWindow:
      return WindowAttr(name, field, doc);
    case AxisRow::kOneOrMore:
      return OneOrMoreAttr(name, field, doc);
    case AxisRow::kZeroByDefault:
      break;
  }
  return ZeroByDefaultAttr(name, field, doc);
}

template <typename X, typename Kind, size_t... I>
auto KindAttrs(const char* family, std::index_sequence<I...>) {
  constexpr auto fields = Kind::fields();
  return std::make_tuple(AxisAttr<X>(Kind::form, fields[I].name, static_cast<int64_t X::*>(fields[I].member),
                                     family, fields[I].word)...);
}

// The rows of one kind, none when X has no fields of that kind.
template <typename X, typename Kind>
auto KindAttrs(const char* family) {
  if constexpr (std::is_base_of_v<Kind, X>)
    return KindAttrs<X, Kind>(family, std::make_index_sequence<Kind::fields().size()>());
  else
    return std::tuple<>();
}

// X's field of that kind acting along `axis` (the nth one: 0 or, for the end pad, 1);
// null when X has no fields of that kind.
template <typename X, typename Kind>
int64_t X::*AxisMember(char axis, int nth = 0) {
  if constexpr (std::is_base_of_v<Kind, X>) {
    for (const auto& f : Kind::fields())
      if (f.axis == axis && nth-- == 0) return static_cast<int64_t X::*>(f.member);
  }
  return nullptr;
}

template <typename X, size_t... I>
auto MakeSpatialAxes(std::index_sequence<I...>) {
  constexpr int N = X::kSpatialDims;
  constexpr const char* letters = "DHW" + (3 - N);
  return std::array<SpatialAxis<X>, N>{{SpatialAxis<X>{
      letters[I], AxisMember<X, StrideFields<N>>(letters[I]), AxisMember<X, PadFields<N>>(letters[I], 0),
      AxisMember<X, PadFields<N>>(letters[I], 1), AxisMember<X, DilationFields<N>>(letters[I]),
      AxisMember<X, WindowFields<N>>(letters[I]), AxisMember<X, OutputPadFields<N>>(letters[I])}...}};
}

}  // namespace detail

// The per-axis rows of X's table: windows, strides, pads, dilations, output pads, each
// in table order, with docstrings in the words of `family` (e.g. "卷积").
template <typename X>
auto SpatialAttrs(const char* family) {
  constexpr int N = X::kSpatialDims;
  return std::tuple_cat(detail::KindAttrs<X, WindowFields<N>>(family), detail::KindAttrs<X, StrideFields<N>>(family),
                        detail::KindAttrs<X, PadFields<N>>(family), detail::KindAttrs<X, DilationFields<N>>(family),
                        detail::KindAttrs<X, OutputPadFields<N>>(family));
}

// X's spatial axes in D, H, W order, for its Axes().
template <typename X>
const std::array<SpatialAxis<X>, X::kSpatialDims>& SpatialAxes() {
  static const auto axes = detail::MakeSpatialAxes<X>(std::make_index_sequence<X::kSpatialDims>());
  return axes;
}

// The members of a spatial operator's node class after its own fields: its table (made by
// MakeAttrs<NodeClass>()), its Axes(), the node's constructor and field visitor, and its
// validate.
#define NORVIK_SPATIAL_OP_NODE(NodeClass, MakeAttrs)               \
  static const auto& Attrs() {                                      \
    static const auto table = MakeAttrs<NodeClass>();               \
    return table;                                                   \
  }                                                                 \
  static const auto& Axes() { return SpatialAxes<NodeClass>(); }   \
  NORVIK_OP_NODE(NodeClass)                                         \
  void validate() const override;

// validate of these operators: between min and max inputs, all defined, then the lower
// bounds (checkBound).
NORVIK_API void ValidateSpatial(const OperationNode& node, size_t min, size_t max);

}  // namespace norvik::gorn
