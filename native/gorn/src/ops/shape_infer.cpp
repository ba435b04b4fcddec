#include "norvik/gorn/ops/shape_infer.h"

#include <limits>

#include "norvik/gorn/mem_type.h"

namespace norvik::gorn::shape {

TensorType InputType(const Operation& op, size_t index) {
  const auto& inputs = op.node("shape::InputType")->inputs;
  if (index >= static_cast<size_t>(inputs.size())) return TensorType();
  const Value& v = inputs.vec()[index];
  if (!v.defined()) return TensorType();
  return v.tensorType();
}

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

std::vector<int64_t> Dims(const TensorType& type) { return type.get()->shape.vec(); }

std::optional<size_t> NormalizeAxis(int64_t axis, size_t rank) {
  const auto n = static_cast<int64_t>(rank);
  if (axis < -n || axis >= n) return std::nullopt;
  return static_cast<size_t>(axis < 0 ? axis + n : axis);
}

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

Layout fromAxes(const std::vector<AxisName>& axes) {
  std::vector<AxisName> copies;
  copies.reserve(axes.size());
  for (const auto& a : axes) copies.push_back(downcastRef<AxisName>(a.clone(1)));
  return Layout(Array<AxisName>(copies));
}

}  // namespace

Layout AlignedLayout(const TensorType& type) {
  const Layout& layout = type.get()->layout;
  if (!layout.defined() || layout.numAxis() != static_cast<uint64_t>(type.get()->shape.size())) return Layout();
  return ownCopy(layout);
}

Layout CopyLayout(const TensorType& type) { return ownCopy(type.get()->layout); }

Layout LayoutErase(const Layout& layout, const std::vector<size_t>& positions) {
  if (!layout.defined()) return Layout();
  const auto& axes = layout.axisNames().vec();
  std::vector<bool> drop(axes.size(), false);
  for (size_t p : positions)
    if (p < drop.size()) drop[p] = true;
  std::vector<AxisName> kept;
  for (size_t i = 0; i < axes.size(); ++i)
    if (!drop[i]) kept.push_back(axes[i]);
  return fromAxes(kept);
}

Layout LayoutInsertUnnamed(const Layout& layout, size_t position) {
  if (!layout.defined()) return Layout();
  std::vector<AxisName> axes = layout.axisNames().vec();
  if (position > axes.size()) position = axes.size();
  axes.insert(axes.begin() + static_cast<std::ptrdiff_t>(position), AxisName(Layout::kUnnamed));
  return fromAxes(axes);
}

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

std::optional<size_t> AxisOr(const TensorType& type, char c, size_t fallback) {
  const size_t rank = static_cast<size_t>(type.get()->shape.size());
  const Layout& layout = type.get()->layout;
  if (layout.defined() && layout.numAxis() == rank && layout.has(c)) return static_cast<size_t>(layout.getIndexOf(c));
  if (fallback == 0 || fallback > rank) return std::nullopt;
  return rank - fallback;
}

Value MakeOutput(const TensorType& like, const std::vector<int64_t>& shape, const Layout& layout) {
  TensorType type(like.get()->element_dtype, Array<int64_t>(shape), layout);
  return Value(std::string(), std::move(type), HostMem::Init());
}

Array<Value> Reshaped(const TensorType& input, const std::vector<int64_t>& shape) {
  return Array<Value>({MakeOutput(input, shape, CopyLayout(input))});
}

}  // namespace norvik::gorn::shape
