/*
 * Provides shape-inference helpers for tensor operations. It reads input tensor types from an
 * operation's node, normalizes axes, counts elements, and builds layouts whose axis objects are
 * copies rather than shared. Shape rules for broadcasting, reductions, matrix products and einsum
 * equations return an optional shape, and on failure they write a reason into the optional string
 * they are given. Convolution lengths are computed in 128-bit arithmetic and accepted only when
 * the result is a positive int64. Output values are created with an empty name on
 * HostMem::Shared().
 */
#include "norvik/gorn/ops/shape_infer.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "norvik/gorn/mem_type.h"

namespace norvik::gorn::shape {

// An index past the inputs or an undefined input value yields an undefined TensorType, so callers
// test defined() instead of handling an error.
TensorType InputType(const Operation& op, size_t index) {
  const auto& inputs = op.node("shape::InputType")->inputs;
  if (index >= static_cast<size_t>(inputs.size())) return TensorType();
  const Value& v = inputs.vec()[index];
  if (!v.defined()) return TensorType();
  return v.tensorType();
}

// Gives nullopt when there are no inputs or when any input lacks a type; otherwise it gives one
// type per input, in input order.
std::optional<std::vector<TensorType>> AllInputTypes(const Operation& op) {
  const auto& inputs = op.node("shape::AllInputTypes")->inputs;
  if (inputs.empty()) return std::nullopt;
  std::vector<TensorType> out;
  out.reserve(static_cast<size_t>(inputs.size()));
  for (size_t i = 0; i < static_cast<size_t>(inputs.size()); ++i) {
    TensorType t = InputType(op, i);
    if (!t.defined()) return std::nullopt;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<int64_t> Dims(const TensorType& type) { return arrayToVector(type.get()->shape); }

// Negative axes count from the end. For example, -1 with rank 3 gives 2, and 3 with rank 3 is
// rejected. With rank 0 every axis is rejected.
std::optional<size_t> NormalizeAxis(int64_t axis, size_t rank) {
  const auto n = static_cast<int64_t>(rank);
  if (axis < -n || axis >= n) return std::nullopt;
  return static_cast<size_t>(axis < 0 ? axis + n : axis);
}

// Duplicates are checked after normalization: for rank 4, {1,-3} both map to 1 and give nullopt.
// Order is kept, and an empty list gives an empty result.
std::optional<std::vector<size_t>> NormalizeAxes(const std::vector<int64_t>& axes, size_t rank) {
  std::vector<size_t> out;
  std::vector<bool> seen(rank, false);
  for (int64_t a : axes) {
    auto p = NormalizeAxis(a, rank);
    if (!p || seen[*p]) return std::nullopt;
    seen[*p] = true;
    out.push_back(*p);
  }
  return out;
}

// A negative (unknown) dimension gives nullopt. The overflow test runs before each multiply. A
// zero dimension skips the division and makes the product 0, and empty dims give 1.
std::optional<int64_t> NumElements(const std::vector<int64_t>& dims) {
  int64_t n = 1;
  for (int64_t d : dims) {
    if (d < 0) return std::nullopt;
    if (d != 0 && n > std::numeric_limits<int64_t>::max() / d) return std::nullopt;
    n *= d;
  }
  return n;
}

namespace {

// A layout of its own: the layout node, its axis array and every axis are copied.
Layout ownCopy(const Layout& layout) {
  if (!layout.defined()) return Layout();
  return downcastRef<Layout>(layout.clone(3));
}

// Each axis is cloned one level deep, so the new layout shares no axis objects with its source.
Layout fromAxes(const std::vector<AxisName>& axes) {
  std::vector<AxisName> copies;
  copies.reserve(axes.size());
  for (const auto& a : axes) copies.push_back(downcastRef<AxisName>(a.clone(1)));
  return Layout(Array<AxisName>(copies));
}

}  // namespace

Layout AlignedLayout(const TensorType& type) {
  const Layout& layout = type.get()->layout;
  // Copies the layout only when its axis count equals the shape's rank; otherwise the result is an
  // undefined layout.
  if (!layout.defined() || layout.numAxis() != static_cast<uint64_t>(type.get()->shape.size())) return Layout();
  return ownCopy(layout);
}

Layout CopyLayout(const TensorType& type) { return ownCopy(type.get()->layout); }

Layout LayoutErase(const Layout& layout, const std::vector<size_t>& positions) {
  if (!layout.defined()) return Layout();
  const auto& axes = layout.axisNames().vec();
  std::vector<bool> drop(axes.size(), false);
  // Positions beyond the layout are ignored, and a repeated position drops its axis only once.
  for (size_t p : positions)
    if (p < drop.size()) drop[p] = true;
  std::vector<AxisName> kept;
  for (size_t i = 0; i < axes.size(); ++i)
    if (!drop[i]) kept.push_back(axes[i]);
  return fromAxes(kept);
}

Layout LayoutInsertUnnamed(const Layout& layout, size_t position) {
  if (!layout.defined()) return Layout();
  std::vector<AxisName> axes = arrayToVector(layout.axisNames());
  // An oversized position is clamped, so the unnamed axis is appended at the end.
  if (position > axes.size()) position = axes.size();
  axes.insert(axes.begin() + static_cast<std::ptrdiff_t>(position), AxisName(Layout::kUnnamed));
  return fromAxes(axes);
}

// perm[i] picks the source axis for output position i. Any index past the axes yields an undefined
// layout, and repeated indices are not rejected.
Layout LayoutPermute(const Layout& layout, const std::vector<size_t>& perm) {
  if (!layout.defined()) return Layout();
  const auto& axes = layout.axisNames().vec();
  std::vector<AxisName> out;
  out.reserve(perm.size());
  for (size_t p : perm) {
    if (p >= axes.size()) return Layout();
    out.push_back(axes[p]);
  }
  return fromAxes(out);
}

// Uses the layout's index for letter c when the layout matches the rank and has c. Otherwise
// fallback counts from the end: fallback 1 with rank 4 gives index 3, while fallback 0 or above
// the rank gives nullopt.
std::optional<size_t> AxisOr(const TensorType& type, char c, size_t fallback) {
  const size_t rank = static_cast<size_t>(type.get()->shape.size());
  const Layout& layout = type.get()->layout;
  if (layout.defined() && layout.numAxis() == rank && layout.has(c)) return static_cast<size_t>(layout.getIndexOf(c));
  if (fallback == 0 || fallback > rank) return std::nullopt;
  return rank - fallback;
}

Value MakeOutput(const TensorType& like, const std::vector<int64_t>& shape, const Layout& layout) {
  // The output keeps the element dtype of like but takes the new shape and layout.
  TensorType type(like.get()->element_dtype, Array<int64_t>(shape), layout);
  return Value(std::string(), std::move(type), HostMem::Shared());
}

// Wraps one output in an array. The layout is copied whole even when its axis count no longer
// matches the new shape.
Array<Value> Reshaped(const TensorType& input, const std::vector<int64_t>& shape) {
  return Array<Value>({MakeOutput(input, shape, CopyLayout(input))});
}

// ---------------------------------------------------------------------------------------
namespace {

using Shape = std::vector<int64_t>;

// R picks the optional's type; the reason is stored only when why is non-null.
template <typename R>
std::optional<R> fail(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return std::nullopt;
}

}  // namespace

// Unlike InputType, this also rejects a type that has any negative dimension.
TensorType KnownType(const Value& v) {
  if (!v.defined()) return TensorType();
  TensorType type = v.tensorType();
  if (!type.defined() || type.hasNegativeDim()) return TensorType();
  return type;
}

std::string ShapeText(const Shape& shape) { return fmt::format("[{}]", fmt::join(shape, ",")); }

// Shapes are right-aligned against the longest. For example, [3,1] and [4] give rank 2 with out
// starting at [1,1]; the first sets out to [3,1], and the second aligns at offset 1, where o=1
// becomes 4, giving [3,4]. A clash such as 2 against 3 fails and lists every shape. An empty list
// gives an empty shape.
std::optional<Shape> Broadcast(const std::vector<Shape>& shapes, std::string* why) {
  size_t rank = 0;
  for (const auto& s : shapes) rank = std::max(rank, s.size());
  Shape out(rank, 1);
  for (const auto& s : shapes) {
    size_t offset = rank - s.size();
    for (size_t i = 0; i < s.size(); ++i) {
      int64_t& o = out[offset + i];
      int64_t d = s[i];
      if (d == o || d == 1) continue;
      if (o == 1) {
        o = d;
        continue;
      }
      std::vector<std::string> texts;
      for (const auto& t : shapes) texts.push_back(ShapeText(t));
      return fail<Shape>(why, fmt::format("shapes {} do not broadcast", fmt::join(texts, " and ")));
    }
  }
  return out;
}

std::optional<Shape> Reduce(const Shape& shape, const std::vector<int64_t>& axes, bool keepdim, std::string* why) {
  const int64_t rank = static_cast<int64_t>(shape.size());
  // Empty axes mean every dimension is reduced. For example, [2,3,4] with axes {-1} gives [2,3],
  // or [2,3,1] with keepdim.
  std::vector<bool> reduced(shape.size(), axes.empty());
  for (int64_t a : axes) {
    auto axis = NormalizeAxis(a, shape.size());
    if (!axis) return fail<Shape>(why, fmt::format("axis {} is out of range for {} dimensions", a, rank));
    if (reduced[*axis]) return fail<Shape>(why, fmt::format("axis {} is given twice", a));
    reduced[*axis] = true;
  }
  Shape out;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (!reduced[i])
      out.push_back(shape[i]);
    else if (keepdim)
      out.push_back(1);
  }
  return out;
}

// A 1-D x is treated as the row [1,x0] and a 1-D k as the column [k0,1], and these added
// dimensions are left out of the result. For example, x [5,2,3] with k [3] checks 3 against 3,
// broadcasts the batches [5] and [] to [5], and returns [5,2].
std::optional<Shape> Matmul(const Shape& x, const Shape& k, std::string* why) {
  if (x.empty() || k.empty()) return fail<Shape>(why, "a matrix product needs factors of at least one dimension");
  Shape a = x.size() == 1 ? Shape{1, x[0]} : x;
  Shape b = k.size() == 1 ? Shape{k[0], 1} : k;
  const int64_t n = a[a.size() - 2], ca = a.back(), cb = b[b.size() - 2], m = b.back();
  if (ca != cb)
    return fail<Shape>(why, fmt::format("factors {} and {} do not multiply", ShapeText(x), ShapeText(k)));
  auto batch = Broadcast({Shape(a.begin(), a.end() - 2), Shape(b.begin(), b.end() - 2)}, why);
  if (!batch) return std::nullopt;
  Shape out = *batch;
  if (x.size() > 1) out.push_back(n);
  if (k.size() > 1) out.push_back(m);
  return out;
}

// ---------------------------------------------------------------------------------------
namespace {

// One einsum term: its letters in order, with -1 standing for the "..." position.
struct Term {
  std::vector<int> labels;
  bool ellipsis = false;
};

bool isLabel(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Spaces are skipped, letters are stored as character codes, and "..." is stored as -1 at most
// once. Empty text gives an empty term, so a stray comma yields a term with no labels.
std::optional<Term> parseTerm(std::string_view text, std::string* why) {
  Term t;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == ' ') {
      ++i;
    } else if (isLabel(c)) {
      t.labels.push_back(c);
      ++i;
    } else if (text.substr(i, 3) == "...") {
      if (t.ellipsis) return fail<Term>(why, "a term has \"...\" twice");
      t.ellipsis = true;
      t.labels.push_back(-1);
      i += 3;
    } else {
      return fail<Term>(why, fmt::format("unexpected character '{}' in the equation", c == '\0' ? ' ' : c));
    }
  }
  return t;
}

// The terms of an equation, checked against the number of inputs: input terms, the
// output term (empty when the equation has no "->"), and the letters' counts.
struct Equation {
  std::vector<Term> inputs;
  Term output;
  bool explicit_output = false;
  // Indexed by character code, this totals each letter's uses over all input terms; the implicit
  // output takes the letters counted once.
  std::array<int, 128> count{};
};

// Splits at the first "->" and rejects a second one. The left side is split on commas, and the
// term count must equal inputs. Output letters must be unique and appear in some input.
std::optional<Equation> parseEquation(std::string_view equation, size_t inputs, std::string* why) {
  Equation eq;
  std::string_view lhs = equation, rhs;
  if (auto arrow = equation.find("->"); arrow != std::string_view::npos) {
    lhs = equation.substr(0, arrow);
    rhs = equation.substr(arrow + 2);
    eq.explicit_output = true;
    if (rhs.find("->") != std::string_view::npos) return fail<Equation>(why, "the equation has \"->\" twice");
  }
  for (size_t start = 0;;) {
    size_t comma = lhs.find(',', start);
    auto term = parseTerm(lhs.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start), why);
    if (!term) return std::nullopt;
    for (int label : term->labels)
      if (label >= 0) ++eq.count[label];
    eq.inputs.push_back(std::move(*term));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (eq.inputs.size() != inputs)
    return fail<Equation>(why, fmt::format("the equation has {} input terms for {} inputs", eq.inputs.size(), inputs));
  if (eq.explicit_output) {
    auto term = parseTerm(rhs, why);
    if (!term) return std::nullopt;
    std::array<bool, 128> seen{};
    for (int label : term->labels) {
      if (label < 0) continue;
      if (seen[label]) return fail<Equation>(why, fmt::format("'{}' is twice in the output", static_cast<char>(label)));
      if (eq.count[label] == 0)
        return fail<Equation>(why, fmt::format("'{}' of the output is in no input", static_cast<char>(label)));
      seen[label] = true;
    }
    eq.output = std::move(*term);
  }
  return eq;
}

}  // namespace

// Checks only the equation's syntax and its input count, with no shapes involved.
bool EinsumReads(std::string_view equation, size_t inputs, std::string* why) {
  return parseEquation(equation, inputs, why).has_value();
}

// For "ij,jk" with [2,3] and [3,4], the sizes are i=2, j=3, k=4. The implicit output takes the
// letters used once, in character-code order, giving i,k and so [2,4]. Uppercase letters sort
// before lowercase ones.
std::optional<Shape> Einsum(std::string_view equation, const std::vector<Shape>& inputs, std::string* why) {
  auto eq = parseEquation(equation, inputs.size(), why);
  if (!eq) return std::nullopt;
  std::array<int64_t, 128> size;
  size.fill(-1);
  std::vector<Shape> ellipsis_shapes;
  bool any_ellipsis = false;
  for (size_t n = 0; n < inputs.size(); ++n) {
    const Term& t = eq->inputs[n];
    const Shape& s = inputs[n];
    const size_t letters = t.labels.size() - (t.ellipsis ? 1 : 0);
    // With "..." an input may have extra dimensions; without it, the count must match the letters
    // exactly.
    if (t.ellipsis ? s.size() < letters : s.size() != letters)
      return fail<Shape>(why, fmt::format("input {} has {} dimensions where the equation names {}", n, s.size(), letters));
    const size_t spread = s.size() - letters;  // dimensions under "..."
    size_t d = 0;
    for (int label : t.labels) {
      if (label < 0) {
        // Each input's dimensions under "..." are gathered and later broadcast together into one
        // batch shape.
        ellipsis_shapes.emplace_back(s.begin() + static_cast<ptrdiff_t>(d), s.begin() + static_cast<ptrdiff_t>(d + spread));
        any_ellipsis = true;
        d += spread;
        continue;
      }
      int64_t dim = s[d++];
      // A repeated letter must have the same size in every input; letters are never broadcast.
      if (size[label] >= 0 && size[label] != dim)
        return fail<Shape>(why, fmt::format("'{}' has the sizes {} and {}", static_cast<char>(label), size[label], dim));
      size[label] = dim;
    }
  }
  auto batch = Broadcast(ellipsis_shapes, why);
  if (!batch) return std::nullopt;

  std::vector<int> out;
  if (eq->explicit_output) {
    // An output without "..." is rejected only when the batch is non-empty, so an ellipsis
    // covering zero dimensions may be dropped.
    if (!eq->output.ellipsis && !batch->empty())
      return fail<Shape>(why, "the dimensions under \"...\" are missing from the output");
    out = eq->output.labels;
  } else {
    // The implicit output puts the batch dimensions first.
    if (any_ellipsis) out.push_back(-1);
    for (int c = 0; c < 128; ++c)
      if (eq->count[c] == 1) out.push_back(c);
  }
  Shape result;
  for (int label : out) {
    if (label < 0)
      result.insert(result.end(), batch->begin(), batch->end());
    else
      result.push_back(size[label]);
  }
  return result;
}

// Like MakeOutput, but it uses the given type unchanged.
Value TypedOutput(const TensorType& type) { return Value(std::string(), type, HostMem::Shared()); }

TensorType MakeType(const ScalarType& element, const Shape& dims, const Layout& layout) {
  return TensorType(element, Array<int64_t>(dims), layout);
}

// ---- convolution and pooling lengths ----------------------------------------------------

namespace {

// Wide enough for any sum of a few products of int64 values.
using Wide = __int128;

// Accepts only values from 1 to INT64_MAX.
std::optional<int64_t> PositiveLength(Wide v) {
  if (v < 1 || v > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return static_cast<int64_t>(v);
}

// C++ division truncates toward zero, so a negative inexact quotient is lowered by one. For
// example, -1/2 gives 0, which becomes -1. This matches floor division for a positive divisor.
Wide FloorDiv(Wide a, Wide b) {
  Wide q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

}  // namespace

// For in 5, kernel 3, stride 2, pads 1 and 1, dilation 1: span = 5+2-2-1 = 4, and 4/2+1 = 3. An
// input smaller than the dilated kernel gives a floor of -1 or less, so the result is at most 0
// and is rejected.
std::optional<int64_t> ConvOutputSize(int64_t in, int64_t kernel, int64_t stride, int64_t pad_begin, int64_t pad_end,
                                      int64_t dilation) {
  if (kernel < 1 || stride < 1 || dilation < 1) return std::nullopt;
  Wide span = Wide(in) + pad_begin + pad_end - Wide(dilation) * (kernel - 1) - 1;
  return PositiveLength(FloorDiv(span, stride) + 1);
}

// For in 3, stride 2, kernel 3, pads 1 and 1, dilation 1, output_pad 1: 2*2-2+2+1+1 = 6. Because
// in is at least 1, in-1 cannot overflow.
std::optional<int64_t> ConvTransposeOutputSize(int64_t in, int64_t kernel, int64_t stride, int64_t pad_begin,
                                               int64_t pad_end, int64_t dilation, int64_t output_pad) {
  if (in < 1 || kernel < 1 || stride < 1 || dilation < 1) return std::nullopt;
  Wide length =
      Wide(in - 1) * stride - pad_begin - pad_end + Wide(dilation) * (kernel - 1) + output_pad + 1;
  return PositiveLength(length);
}

}  // namespace norvik::gorn::shape
