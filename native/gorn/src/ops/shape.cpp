/*
 * Validates, builds and infers result types for the shape operators: joining and splitting,
 * reshape and transpose, axis alignment and pruning, squeeze and expand, element shuffles,
 * padding, resampling and slicing. Each Infer function returns no outputs when the input type is
 * unknown or the attributes do not fit it. Otherwise it computes the new dimensions with
 * overflow-checked arithmetic and a layout taken from the input's. Each validate first checks the
 * input count and the attributes alone; only when the input type is known does it check shapes,
 * often through the same helpers. Negative dimensions mean unknown and mostly pass through
 * unchanged.
 */
#include "norvik/gorn/ops/shape.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "norvik/gorn/mem_type.h"
#include "norvik/gorn/ops/shape_infer.h"

namespace norvik::gorn {

using shape::AlignedLayout;
using shape::AxisOr;
using shape::CopyLayout;
using shape::Dims;
using shape::InputType;
using shape::MakeOutput;
using shape::NormalizeAxes;
using shape::NormalizeAxis;
using shape::Reshaped;

namespace {

// Unstack makes one output per element of its dimension; beyond this count the
// operator is refused rather than filling memory with values.
constexpr int64_t kMaxUnstackOutputs = 1 << 16;

template <typename N>
const N* nodeOf(const Operation& op) {
  return static_cast<const N*>(op.get());
}

// The builtins report true on overflow, so these return false then and callers either give up or
// mark a size unknown.
bool addOk(int64_t a, int64_t b, int64_t& out) { return !__builtin_add_overflow(a, b, &out); }
bool mulOk(int64_t a, int64_t b, int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

template <typename Seq>
std::string dimsText(const Seq& dims) { return fmt::format("[{}]", fmt::join(dims, ", ")); }

// The type of the single input, for validate (undefined when not known).
TensorType typeOf(const OperationNode& node, size_t index = 0) {
  // An index past the inputs or an undefined input gives an undefined type, which each validate
  // treats as not yet known and stops after its attribute checks.
  if (index >= static_cast<size_t>(node.inputs.size())) return TensorType();
  const Value& v = node.inputs.vec()[index];
  return v.defined() ? v.tensorType() : TensorType();
}

std::vector<int64_t> without(std::vector<int64_t> dims, size_t pos) {
  // pos must be below dims.size(); callers pass an axis already normalised for this rank.
  dims.erase(dims.begin() + static_cast<std::ptrdiff_t>(pos));
  return dims;
}

// ---- joining and splitting ------------------------------------------------------------

Array<Value> InferConcat(const Operation& op) {
  auto types = shape::AllInputTypes(op);
  if (!types) return {};
  const TensorType& first = types->front();
  std::vector<int64_t> dims = Dims(first);
  auto axis = NormalizeAxis(nodeOf<ConcatNode>(op)->axis, dims.size());
  if (!axis) return {};
  int64_t total = 0;
  for (const auto& t : *types) {
    std::vector<int64_t> d = Dims(t);
    if (d.size() != dims.size()) return {};
    for (size_t i = 0; i < d.size(); ++i)
      if (i != *axis && d[i] != dims[i]) return {};
    // total sums the axis sizes; an unknown size or an overflow makes it -1, and once negative it
    // stays -1. Example: axis sizes 3 and 5 give 8, while 3, 5 and -1 give -1.
    if (total >= 0 && (d[*axis] < 0 || !addOk(total, d[*axis], total))) total = -1;  // unknown
  }
  dims[*axis] = total;
  return Array<Value>({MakeOutput(first, dims, CopyLayout(first))});
}

Array<Value> InferStack(const Operation& op) {
  auto types = shape::AllInputTypes(op);
  if (!types) return {};
  const TensorType& first = types->front();
  std::vector<int64_t> dims = Dims(first);
  for (const auto& t : *types)
    if (Dims(t) != dims) return {};
  // The new axis can go at any of rank + 1 places, so dim is normalised against dims.size() + 1.
  // Example: three inputs of [2, 4] with dim 0 give [3, 2, 4].
  auto pos = NormalizeAxis(nodeOf<StackNode>(op)->dim, dims.size() + 1);
  if (!pos) return {};
  dims.insert(dims.begin() + static_cast<std::ptrdiff_t>(*pos), static_cast<int64_t>(types->size()));
  return Array<Value>({MakeOutput(first, dims, shape::LayoutInsertUnnamed(AlignedLayout(first), *pos))});
}

Array<Value> InferUnstack(const Operation& op) {
  TensorType t = InputType(op);
  if (!t.defined()) return {};
  std::vector<int64_t> dims = Dims(t);
  auto pos = NormalizeAxis(nodeOf<UnstackNode>(op)->dim, dims.size());
  // The number of results equals the axis size, so an unknown or over-limit size gives none.
  if (!pos || dims[*pos] < 0 || dims[*pos] > kMaxUnstackOutputs) return {};
  std::vector<Value> out;
  Layout aligned = AlignedLayout(t);
  // Each output drops the unstacked axis from both the shape and the aligned layout: [3, 4, 5] on
  // dim 0 gives three outputs of [4, 5].
  for (int64_t i = 0; i < dims[*pos]; ++i)
    out.push_back(MakeOutput(t, without(dims, *pos), shape::LayoutErase(aligned, {*pos})));
  return Array<Value>(out);
}

Array<Value> InferSplit(const Operation& op) {
  TensorType t = InputType(op);
  if (!t.defined()) return {};
  const auto* node = nodeOf<SplitNode>(op);
  std::vector<int64_t> dims = Dims(t);
  auto axis = NormalizeAxis(node->axis, dims.size());
  if (!axis) return {};
  std::vector<Value> out;
  // Each section gives one output, the input shape with the axis set to that section; whether the
  // sections add up to the axis size is checked only in validate.
  for (int64_t s : node->sections) {
    if (s < 0) return {};
    dims[*axis] = s;
    out.push_back(MakeOutput(t, dims, CopyLayout(t)));
  }
  return Array<Value>(out);
}

// ---- reshaping and transposing -----------------------------------------------------------

// The target shape with its -1 entry resolved; nullopt when it cannot be.
std::optional<std::vector<int64_t>> resolveShape(const std::vector<int64_t>& in, std::vector<int64_t> shape) {
  auto wild = std::count(shape.begin(), shape.end(), -1);
  if (wild > 1 || std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d < -1; })) return std::nullopt;
  // Without a -1 the shape is returned as given; its element count is compared with the input's
  // only in validate.
  if (wild == 0) return shape;
  // Example: input [2, 3, 4] (24 elements) and target [4, -1] give known = 4, so the -1 becomes 6.
  // An unknown input count, a zero among the given sizes or a remainder leaves the shape
  // unresolved.
  auto total = shape::NumElements(in);
  int64_t known = 1;
  for (int64_t d : shape)
    if (d != -1 && !mulOk(known, d, known)) return std::nullopt;
  if (!total || known == 0 || *total % known != 0) return std::nullopt;
  *std::find(shape.begin(), shape.end(), -1) = *total / known;
  return shape;
}

Layout ownLayout(const Layout& layout) {
  // An undefined layout stays undefined; a defined one is cloned before it is given to the output.
  return layout.defined() ? downcastRef<Layout>(layout.clone(3)) : Layout();
}

Array<Value> InferReshape(const Operation& op) {
  TensorType t = InputType(op);
  if (!t.defined()) return {};
  const auto* node = nodeOf<ReshapeNode>(op);
  auto shape = resolveShape(Dims(t), arrayToVector(node->shape));
  if (!shape) return {};
  return Array<Value>({MakeOutput(t, *shape, ownLayout(node->layout))});
}

Array<Value> InferTranspose(const Operation& op) {
  TensorType t = InputType(op);
  if (!t.defined()) return {};
  const auto* node = nodeOf<TransposeNode>(op);
  std::vector<int64_t> dims = Dims(t);
  // A list shorter than the rank is refused below, and each output dimension is dims[perm[i]]: [2,
  // 3, 4] with dims [2, 0, 1] gives [4, 2, 3].
  auto perm = NormalizeAxes(arrayToVector(node->dims), dims.size());
  if (!perm || perm->size() != dims.size()) return {};
  std::vector<int64_t> out;
  for (size_t p : *perm) out.push_back(dims[p]);
  return Array<Value>({MakeOutput(t, out, ownLayout(node->layout))});
}

// ---- alignment and pruning ---------------------------------------------------------------

// The input's dimensions after the alignments; nullopt when one is malformed.
std::optional<std::vector<int64_t>> aligned(std::vector<int64_t> dims, const Array<AlignedUnit>& units) {
  for (const AlignedUnit& u : units) {
    // Each unit pairs index[k] with unit[k]; mismatched lengths, an undefined unit, an axis out of
    // range or a unit below 1 fail the whole alignment.
    if (!u.defined() || u.get()->index.size() != u.get()->unit.size()) return std::nullopt;
    for (int64_t k = 0; k < u.get()->index.size(); ++k) {
      auto pos = NormalizeAxis(u.get()->index[k], dims.size());
      int64_t unit = u.get()->unit[k];
      if (!pos || unit < 1) return std::nullopt;
      int64_t& d = dims[*pos];
      if (d < 0) continue;
      int64_t rounded = 0;
      // Rounds the dimension up to a multiple of its unit: 10 with unit 4 becomes 12, and 8 with
      // unit 4 stays 8. Unknown dimensions are left as they are.
      if (!mulOk((d + unit - 1) / unit, unit, rounded)) return std::nullopt;
      d = rounded;
    }
  }
  return dims;
}

Array<Value> InferAlignAxis(const Operation& op) {
  TensorType t = InputType(op);
  if (!t.defined()) return {};
  auto dims = aligned(Dims(t), nodeOf<AlignAxisNode>(op)->aligned_units);
  if (!dims) return {};
  return Reshaped(t, *dims);
}

// The input's dimensions after pruning, and whether a multi-axis distribution was merged;
// nullopt (with the reason in `why`) when the operator is malformed for this type.
std::optional<std::vector<int64_t>> pruned(const TensorType& t, const Array<int64_t>& index, bool& merged,
                                           std::string& why) {
  std::vector<int64_t> dims = Dims(t);
  const auto& distrs = t.get()->merged_distrs;
  struct Cut {
    size_t first, last;
    int64_t valid;
  };
  std::vector<Cut> cuts;
  std::vector<bool> used(dims.size(), false);
  // Each index names one of the input type's merged distributions, which covers a run of input
  // axes; that run collapses into one dimension whose size is the distribution's total valid
  // count.
  for (int64_t p : index) {
    if (p < 0 || p >= distrs.size()) {
      why = fmt::format("index {} names no merged distribution (the input has {})", p, distrs.size());
      return std::nullopt;
    }
    const MergedAxisDistr& d = distrs.vec()[static_cast<size_t>(p)];
    const auto& axes = d.get()->merged_axis.vec();
    if (axes.empty()) {
      why = fmt::format("merged distribution {} has no axes", p);
      return std::nullopt;
    }
    int64_t elements = 1;
    for (size_t k = 0; k < axes.size(); ++k) {
      // The axes must lie within the rank, ascend by exactly one, and not belong to a distribution
      // already taken; used records taken axes across all indices.
      if (axes[k] < 0 || axes[k] >= static_cast<int64_t>(dims.size()) || (k > 0 && axes[k] != axes[k - 1] + 1) ||
          used[static_cast<size_t>(axes[k])]) {
        why = fmt::format("merged distribution {} needs consecutive, ascending, unshared axes of the input, has {}", p,
                          dimsText(axes));
        return std::nullopt;
      }
      used[static_cast<size_t>(axes[k])] = true;
      int64_t dim = dims[static_cast<size_t>(axes[k])];
      // elements is the product of the run's sizes, or -1 when a size is unknown or the product
      // overflows; it is compared with the length of valid_mask below.
      if (dim < 0 || !mulOk(elements, dim, elements)) elements = -1;
    }
    if (elements != static_cast<int64_t>(d.get()->valid_mask.size())) {
      why = fmt::format("merged distribution {} has {} entries for {} merged elements", p, d.get()->valid_mask.size(),
                        elements);
      return std::nullopt;
    }
    cuts.push_back({static_cast<size_t>(axes.front()), static_cast<size_t>(axes.back()),
                    static_cast<int64_t>(MergedAxisDistr(d).totalValidNum())});
  }
  // From the back, so that earlier positions stay put.
  std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.first > b.first; });
  merged = false;
  for (const Cut& c : cuts) {
    merged = merged || c.last != c.first;
    // Example: input [2, 3, 4, 5] with one distribution over axes 1 and 2 and a valid count of 7
    // gives [2, 7, 5], and merged is true because the run spans two axes.
    dims.erase(dims.begin() + static_cast<std::ptrdiff_t>(c.first) + 1,
               dims.begin() + static_cast<std::ptrdiff_t>(c.last) + 1);
    dims[c.first] = c.valid;
  }
  return dims;
}

Array<Value> InferPruneAxis(const Operation& op) {
  TensorType t = InputType(op);
  if (!t.defined()) return {};
  bool merged = false;
  std::string why;
  auto dims = pruned(t, nodeOf<PruneAxisNode>(op)->index, merged, why);
  if (!dims) return {};
  return Array<Value>({MakeOutput(t, *dims, merged ? Layout() : CopyLayout(t))});
}

// ---- squeezing, expanding, shuffling -------------------------------------------------------

// The positions Squeeze removes; nullopt when an axis is outside, repeated or not of size 1.
std::optional<std::vector<size_t>> squeezed(const std::vector<int64_t>& dims, const Array<int64_t>& axis) {
  // An empty axis list removes every known dimension of size 1; unknown dimensions are kept.
  if (axis.empty()) {
    std::vector<size_t> out;
    for (size_t i = 0; i < dims.size(); ++i)
      if (dims[i] == 1) out.push_back(i);
    return out;
  }
  auto pos = NormalizeAxes(arrayToVector(axis), dims.size());
  if (!pos) return std::nullopt;
  for (size_t p : *pos)
    if (dims[p] != 1 && dims[p] >= 0) return std::nullopt;
  return pos;
}

Array<Value> InferSqueeze(const Operation& op) {
  TensorType t = InputType(op);
  if (!t.defined()) return {};
  std::vector<int64_t> dims = Dims(t);
  auto pos = squeezed(dims, nodeOf<SqueezeNode>(op)->axis);
  if (!pos) return {};
  std::vector<int64_t> out;
  for (size_t i = 0; i < dims.size(); ++i)
    if (std::find(pos->begin(), pos->end(), i) == pos->end()) out.push_back(dims[i]);
  return Array<Value>({MakeOutput(t, out, shape::LayoutErase(AlignedLayout(t), *pos))});
}

std::optional<std::vector<int64_t>> expanded(const std::vector<int64_t>& dims, const std::vector<int64_t>& sizes) {
  if (sizes.size() < dims.size()) return std::nullopt;
  // sizes line up with dims from the back, and the extra leading entries add new, non-negative
  // dimensions. Example: dims [3, 1] with sizes [2, -1, 4] give [2, 3, 4], since -1 keeps the 3
  // and the 1 grows to 4.
  const size_t lead = sizes.size() - dims.size();
  std::vector<int64_t> out(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    const int64_t s = sizes[i];
    if (i < lead) {
      if (s < 0) return std::nullopt;
      out[i] = s;
      continue;
    }
    const int64_t d = dims[i - lead];
    if (s == -1 || s == d) {
      out[i] = d;
    } else if (s >= 0 && (d == 1 || d < 0)) {
      out[i] = s;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

Array<Value> InferExpand(const Operation& op) {
  TensorType t = InputType(op);
  if (!t.defined()) return {};
  std::vector<int64_t> dims = Dims(t);
  auto out = expanded(dims, arrayToVector(nodeOf<ExpandNode>(op)->sizes));
  if (!out) return {};
  // An expand that adds leading dimensions gives an empty layout, so the input's layout is copied
  // only when the rank is unchanged.
  Layout layout = out->size() == dims.size() ? CopyLayout(t) : Layout();
  return Array<Value>({MakeOutput(t, *out, layout)});
}

// Element-moving operators that keep the shape.
Array<Value> InferSameShape(const Operation& op) {
  TensorType t = InputType(op);
  if (!t.defined()) return {};
  return Reshaped(t, Dims(t));
}

// ---- padding -------------------------------------------------------------------------------

std::optional<std::vector<int64_t>> padded(std::vector<int64_t> dims, const std::vector<int64_t>& padding) {
  // padding holds a before and an after amount per dimension, in dimension order; either may be
  // negative as long as the result is not below 0. Example: [4, 5] with padding [1, 1, 0, -2]
  // gives [6, 3].
  if (padding.size() != 2 * dims.size()) return std::nullopt;
  for (size_t d = 0; d < dims.size(); ++d) {
    if (dims[d] < 0) continue;
    int64_t n = 0;
    if (!addOk(dims[d], padding[2 * d], n) || !addOk(n, padding[2 * d + 1], n) || n < 0) return std::nullopt;
    dims[d] = n;
  }
  return dims;
}

Array<Value> InferPad(const Operation& op) {
  TensorType t = InputType(op);
  if (!t.defined()) return {};
  auto dims = padded(Dims(t), arrayToVector(nodeOf<PadNode>(op)->padding));
  if (!dims) return {};
  return Reshaped(t, *dims);
}

// ---- resampling ----------------------------------------------------------------------------

// The dimensions that `dsize` sets, in order.
std::optional<std::vector<size_t>> resizedAxes(const TensorType& t, size_t count) {
  const size_t rank = static_cast<size_t>(t.get()->shape.size());
  if (count == 0 || count > rank) return std::nullopt;
  // Two sizes go to the axes from AxisOr(t, 'H', 2) and AxisOr(t, 'W', 1), which must differ; any
  // other count sets the last count dimensions. Example: three sizes on a rank-5 input set
  // dimensions 2, 3 and 4.
  if (count == 2) {
    auto h = AxisOr(t, 'H', 2), w = AxisOr(t, 'W', 1);
    if (!h || !w || *h == *w) return std::nullopt;
    return std::vector<size_t>{*h, *w};
  }
  std::vector<size_t> out;
  for (size_t i = rank - count; i < rank; ++i) out.push_back(i);
  return out;
}

Array<Value> InferResize(const Operation& op) {
  TensorType t = InputType(op);
  if (!t.defined()) return {};
  const auto& dsize = nodeOf<ResizeNode>(op)->dsize.vec();
  auto axes = resizedAxes(t, dsize.size());
  if (!axes || std::any_of(dsize.begin(), dsize.end(), [](int64_t s) { return s < 1; })) return {};
  std::vector<int64_t> dims = Dims(t);
  for (size_t k = 0; k < axes->size(); ++k) dims[(*axes)[k]] = dsize[k];
  return Reshaped(t, dims);
}

Array<Value> InferUpsample(const Operation& op) {
  TensorType t = InputType(op);
  if (!t.defined()) return {};
  const auto* node = nodeOf<UpsampleNode>(op);
  auto h = AxisOr(t, 'H', 2), w = AxisOr(t, 'W', 1);
  if (!h || !w || *h == *w || node->height < 1 || node->width < 1) return {};
  std::vector<int64_t> dims = Dims(t);
  // Height and width are multiplied by their factors; unknown sizes stay -1, and an overflow
  // refuses the operator.
  for (auto [pos, factor] : {std::pair{*h, node->height}, std::pair{*w, node->width}})
    if (dims[pos] >= 0 && !mulOk(dims[pos], factor, dims[pos])) return {};
  return Reshaped(t, dims);
}

Array<Value> InferPixelShuffle(const Operation& op) {
  TensorType t = InputType(op);
  if (!t.defined()) return {};
  const int64_t r = nodeOf<PixelShuffleNode>(op)->upscale_factor;
  auto c = AxisOr(t, 'C', 3), h = AxisOr(t, 'H', 2), w = AxisOr(t, 'W', 1);
  int64_t rr = 0;
  if (!c || !h || !w || *c == *h || *c == *w || *h == *w || r < 1 || !mulOk(r, r, rr)) return {};
  std::vector<int64_t> dims = Dims(t);
  // Channels are divided by r squared, and height and width are multiplied by r: with r = 2, 8
  // channels at 3 x 3 become 2 channels at 6 x 6. A known channel count that r squared does not
  // divide is refused.
  if (dims[*c] >= 0) {
    if (dims[*c] % rr != 0) return {};
    dims[*c] /= rr;
  }
  for (size_t p : {*h, *w})
    if (dims[p] >= 0 && !mulOk(dims[p], r, dims[p])) return {};
  return Reshaped(t, dims);
}

// ---- slicing -------------------------------------------------------------------------------

// The number of elements of a dimension of size n that a Python slice takes.
int64_t sliceCount(int64_t n, int64_t begin, int64_t end, int64_t stride) {
  using Wide = __int128;
  // The arithmetic is done in __int128 so that shifting a negative index by len and the rounding
  // below cannot overflow int64_t.
  const Wide len = n, step = stride;
  // After a negative index is counted from the end, it clips to [0, len] for a positive step and
  // to [-1, len - 1] for a negative one, so a backward slice can run through index 0.
  const Wide lower = step > 0 ? 0 : -1, upper = step > 0 ? len : len - 1;
  auto clip = [&](Wide p) {
    if (p < 0) p += len;
    return p < lower ? lower : (p > upper ? upper : p);
  };
  const Wide start = clip(begin), stop = clip(end);
  // The count is the ceiling of the span divided by the step. Example: n = 10, begin 1, end 8,
  // stride 3 takes 1, 4 and 7, count 3; n = 10, begin -1, end -11, stride -2 clips to 9 and -1 and
  // takes 9, 7, 5, 3 and 1, count 5.
  if (step > 0) return stop > start ? static_cast<int64_t>((stop - start + step - 1) / step) : 0;
  return start > stop ? static_cast<int64_t>((start - stop - step - 1) / -step) : 0;
}

Array<Value> InferSlice(const Operation& op) {
  TensorType t = InputType(op);
  if (!t.defined()) return {};
  const auto* node = nodeOf<SliceNode>(op);
  std::vector<int64_t> dims = Dims(t);
  const size_t n = static_cast<size_t>(node->begin.size());
  if (node->end.size() != static_cast<int64_t>(n) || node->stride.size() != static_cast<int64_t>(n) ||
      n > dims.size())
    return {};
  // Only the first n dimensions are sliced; the rest keep their size, and unknown sizes stay
  // unknown.
  for (size_t d = 0; d < n; ++d) {
    const int64_t stride = node->stride.vec()[d];
    if (stride == 0) return {};
    if (dims[d] >= 0) dims[d] = sliceCount(dims[d], node->begin.vec()[d], node->end.vec()[d], stride);
  }
  return Reshaped(t, dims);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// validate: what each operator needs of its inputs and attributes. Shapes are checked
// when the input types are known.

void ValidateInputs(const OperationNode& node, size_t count) {
  NORVIK_CHECK(static_cast<size_t>(node.inputs.size()) == count, "{} takes {} input(s), got {}", node.typeKey(), count,
               node.inputs.size());
  for (const Value& v : node.inputs) NORVIK_CHECK(v.defined(), "{}: an input is undefined", node.typeKey());
}

namespace {

// Inputs of Concat and Stack: one or more, all defined; their types when all are known.
std::optional<std::vector<TensorType>> validateJoined(const OperationNode& node) {
  // Every input is checked for definedness before any type is looked at, so an undefined input is
  // refused even when other types are unknown.
  NORVIK_CHECK(!node.inputs.empty(), "{} takes at least one input", node.typeKey());
  std::vector<TensorType> types;
  for (size_t i = 0; i < static_cast<size_t>(node.inputs.size()); ++i) {
    NORVIK_CHECK(node.inputs.vec()[i].defined(), "{}: input {} is undefined", node.typeKey(), i);
    types.push_back(typeOf(node, i));
  }
  for (const auto& t : types)
    if (!t.defined()) return std::nullopt;
  return types;
}

// Gives the normalised position, or fails with the attribute's name, value and the rank.
size_t checkedAxis(const OperationNode& node, const char* name, int64_t axis, size_t rank) {
  auto pos = NormalizeAxis(axis, rank);
  NORVIK_CHECK(pos.has_value(), "{}: {} {} is outside the {} dimensions of the input", node.typeKey(), name, axis, rank);
  return *pos;
}

}  // namespace

void ConcatNode::validate() const {
  auto types = validateJoined(*this);
  if (!types) return;
  std::vector<int64_t> first = Dims(types->front());
  size_t pos = checkedAxis(*this, "axis", axis, first.size());
  for (const auto& t : *types) {
    std::vector<int64_t> d = Dims(t);
    bool fits = d.size() == first.size();
    // The axis dimension may differ between inputs, but every other one must match: [2, 3] and [2,
    // 5] on axis 1 pass, while [2, 3] and [4, 3] do not.
    for (size_t i = 0; fits && i < d.size(); ++i) fits = i == pos || d[i] == first[i];
    NORVIK_CHECK(fits, "{}: input shapes {} and {} differ outside axis {}", typeKey(), dimsText(first), dimsText(d),
                 axis);
  }
}

void StackNode::validate() const {
  auto types = validateJoined(*this);
  if (!types) return;
  std::vector<int64_t> first = Dims(types->front());
  for (const auto& t : *types)
    NORVIK_CHECK(Dims(t) == first, "{}: input shapes {} and {} differ", typeKey(), dimsText(first), dimsText(Dims(t)));
  // The stack axis is checked against rank + 1 because the new dimension can also go after the
  // last one.
  checkedAxis(*this, "dim", dim, first.size() + 1);
}

void UnstackNode::validate() const {
  ValidateInputs(*this, 1);
  TensorType t = typeOf(*this);
  if (!t.defined()) return;
  std::vector<int64_t> dims = Dims(t);
  size_t pos = checkedAxis(*this, "dim", dim, dims.size());
  // An unknown (negative) axis size passes here; InferUnstack then gives no outputs.
  NORVIK_CHECK(dims[pos] <= kMaxUnstackOutputs, "{}: {} outputs are more than the {} allowed", typeKey(), dims[pos],
               kMaxUnstackOutputs);
}

void SplitNode::validate() const {
  ValidateInputs(*this, 1);
  NORVIK_CHECK(!sections.empty(), "{}: no sections", typeKey());
  for (int64_t s : sections) NORVIK_CHECK(s >= 0, "{}: section {} is negative", typeKey(), s);
  TensorType t = typeOf(*this);
  if (!t.defined()) return;
  std::vector<int64_t> dims = Dims(t);
  size_t pos = checkedAxis(*this, "axis", axis, dims.size());
  // With an unknown axis size the sections cannot be compared and are accepted.
  if (dims[pos] < 0) return;
  int64_t total = 0;
  // Example: sections [2, 3, 5] add up to 10 and fit an axis of 10, while [2, 3] would be refused.
  for (int64_t s : sections) NORVIK_CHECK(addOk(total, s, total), "{}: the sections overflow", typeKey());
  NORVIK_CHECK(total == dims[pos], "{}: sections {} add up to {}, the axis has {}", typeKey(),
               dimsText(sections.vec()), total, dims[pos]);
}

void ReshapeNode::validate() const {
  ValidateInputs(*this, 1);
  const auto& s = shape.vec();
  NORVIK_CHECK(std::count(s.begin(), s.end(), -1) <= 1, "{}: shape {} has more than one -1", typeKey(), dimsText(s));
  for (int64_t d : s) NORVIK_CHECK(d >= -1, "{}: shape {} has a negative size", typeKey(), dimsText(s));
  if (layout.defined() && !layout.isDefault())
    NORVIK_CHECK(layout.numAxis() == s.size(), "{}: layout of {} axes for shape {}", typeKey(), layout.numAxis(),
                 dimsText(s));
  TensorType t = typeOf(*this);
  if (!t.defined()) return;
  auto in = shape::NumElements(Dims(t));
  auto out = resolveShape(Dims(t), arrayToVector(s));
  // With an unknown element count nothing more is checked. Otherwise the target, with its -1
  // resolved, must hold as many elements: [2, 3, 4] to [6, 4] or [-1, 4] passes, and to [5, 5]
  // fails.
  if (!in) return;
  NORVIK_CHECK(out.has_value() && shape::NumElements(*out) == in, "{}: cannot reshape {} to {}", typeKey(),
               dimsText(Dims(t)), dimsText(s));
}

void TransposeNode::validate() const {
  ValidateInputs(*this, 1);
  // A layout other than the default is sized by dims rather than by the input, so this check runs
  // before the input type is known.
  if (layout.defined() && !layout.isDefault())
    NORVIK_CHECK(layout.numAxis() == static_cast<uint64_t>(dims.size()), "{}: layout of {} axes for {} dimensions", typeKey(),
                 layout.numAxis(), dims.size());
  TensorType t = typeOf(*this);
  if (!t.defined()) return;
  const size_t rank = static_cast<size_t>(t.get()->shape.size());
  auto perm = NormalizeAxes(arrayToVector(dims), rank);
  // dims must have one entry per input dimension; rank 3 with dims [1, 0] is refused.
  NORVIK_CHECK(perm.has_value() && perm->size() == rank, "{}: dims {} is no permutation of {} dimensions", typeKey(),
               dimsText(dims.vec()), rank);
}

void AlignAxisNode::validate() const {
  ValidateInputs(*this, 1);
  for (const AlignedUnit& u : aligned_units) {
    NORVIK_CHECK(u.defined(), "{}: an aligned unit is undefined", typeKey());
    NORVIK_CHECK(u.get()->index.size() == u.get()->unit.size(), "{}: aligned unit with {} indices and {} units",
                 typeKey(), u.get()->index.size(), u.get()->unit.size());
    for (int64_t unit : u.get()->unit) NORVIK_CHECK(unit >= 1, "{}: unit {} is below 1", typeKey(), unit);
  }
  TensorType t = typeOf(*this);
  if (!t.defined()) return;
  const size_t rank = static_cast<size_t>(t.get()->shape.size());
  // Axis indices are checked only once the rank is known; the unit checks above do not need the
  // input type.
  for (const AlignedUnit& u : aligned_units)
    for (int64_t i : u.get()->index) checkedAxis(*this, "index", i, rank);
}

void PruneAxisNode::validate() const {
  ValidateInputs(*this, 1);
  TensorType t = typeOf(*this);
  if (!t.defined()) return;
  bool merged = false;
  std::string why;
  // pruned runs here only for its checks; its dims and merged results are dropped, and why carries
  // the reason.
  NORVIK_CHECK(pruned(t, index, merged, why).has_value(), "{}: {}", typeKey(), why);
}

void SqueezeNode::validate() const {
  ValidateInputs(*this, 1);
  TensorType t = typeOf(*this);
  if (!t.defined()) return;
  NORVIK_CHECK(squeezed(Dims(t), axis).has_value(), "{}: cannot remove axes {} from shape {}", typeKey(),
               dimsText(axis.vec()), dimsText(Dims(t)));
}

void ExpandNode::validate() const {
  ValidateInputs(*this, 1);
  TensorType t = typeOf(*this);
  if (!t.defined()) return;
  NORVIK_CHECK(expanded(Dims(t), arrayToVector(sizes)).has_value(), "{}: cannot expand shape {} to {}", typeKey(),
               dimsText(Dims(t)), dimsText(sizes.vec()));
}

void ChannelShuffleNode::validate() const {
  ValidateInputs(*this, 1);
  NORVIK_CHECK(groups >= 1, "{}: groups {} is below 1", typeKey(), groups);
  TensorType t = typeOf(*this);
  if (!t.defined()) return;
  // The position given to AxisOr is rank - 1 for rank 2 or more, and 0 otherwise.
  auto c = AxisOr(t, 'C', t.get()->shape.size() >= 2 ? static_cast<size_t>(t.get()->shape.size()) - 1 : 0);
  NORVIK_CHECK(c.has_value(), "{}: the input has no channel dimension", typeKey());
  int64_t channels = Dims(t)[*c];
  // Example: 12 channels in 3 groups pass, and 12 in 5 do not; an unknown channel count is not
  // checked.
  if (channels >= 0)
    NORVIK_CHECK(channels % groups == 0, "{}: {} channels do not divide into {} groups", typeKey(), channels, groups);
}

void PadNode::validate() const {
  ValidateInputs(*this, 1);
  NORVIK_CHECK(detail::enumName(mode) != nullptr, "{}: mode {} is no padding mode", typeKey(),
               static_cast<int32_t>(mode));
  NORVIK_CHECK(value.defined(), "{}: the fill value is undefined", typeKey());
  TensorType t = typeOf(*this);
  if (!t.defined()) return;
  std::vector<int64_t> dims = Dims(t);
  NORVIK_CHECK(static_cast<size_t>(padding.size()) == 2 * dims.size(),
               "{}: padding has {} entries, twice the rank is {}", typeKey(), padding.size(), 2 * dims.size());
  // After the entry-count check above, the remaining failures of padded are a padded size below 0
  // or an overflowing one.
  NORVIK_CHECK(padded(dims, arrayToVector(padding)).has_value(), "{}: padding {} leaves a negative size of {}",
               typeKey(), dimsText(padding.vec()), dimsText(dims));
  if (mode == Mode::REFLECTION || mode == Mode::SYMMETRIC) {
    // A mirror reaches back at most one dimension's length (less the edge for REFLECTION).
    const int64_t edge = mode == Mode::REFLECTION ? 1 : 0;
    // Example: a dimension of 4 allows padding up to 3 on each side under REFLECTION and up to 4
    // under SYMMETRIC; unknown dimensions are not checked.
    for (size_t d = 0; d < dims.size(); ++d)
      if (dims[d] >= 0)
        NORVIK_CHECK(padding.vec()[2 * d] <= dims[d] - edge && padding.vec()[2 * d + 1] <= dims[d] - edge,
                     "{}: padding of dimension {} is larger than the mirrored size {}", typeKey(), d, dims[d] - edge);
  }
}

void RollNode::validate() const {
  ValidateInputs(*this, 1);
  // With no dims or an empty list, exactly one shift is required and the input type is not
  // examined.
  if (!dims.has_value() || dims.value().empty()) {
    NORVIK_CHECK(shifts.size() == 1, "{}: a roll without dims takes one shift, got {}", typeKey(), shifts.size());
    return;
  }
  NORVIK_CHECK(shifts.size() == dims.value().size(), "{}: {} shifts for {} dims", typeKey(), shifts.size(),
               dims.value().size());
  TensorType t = typeOf(*this);
  if (!t.defined()) return;
  for (int64_t d : dims.value()) checkedAxis(*this, "dim", d, static_cast<size_t>(t.get()->shape.size()));
}

void SwapOrderNode::validate() const {
  ValidateInputs(*this, 1);
  TensorType t = typeOf(*this);
  if (!t.defined()) return;
  std::vector<int64_t> d = Dims(t);
  size_t pos = checkedAxis(*this, "axis", axis, d.size());
  if (d[pos] < 0) return;
  // order must hold each index of the axis exactly once: for an axis of 4, [2, 0, 3, 1] sorts to
  // [0, 1, 2, 3] and passes, while [0, 0, 2, 3] fails. An unknown axis size returns above, leaving
  // order unchecked.
  std::vector<int64_t> sorted = arrayToVector(order);
  std::sort(sorted.begin(), sorted.end());
  bool permutation = static_cast<int64_t>(sorted.size()) == d[pos];
  for (size_t i = 0; permutation && i < sorted.size(); ++i) permutation = sorted[i] == static_cast<int64_t>(i);
  NORVIK_CHECK(permutation, "{}: order {} is no permutation of the {} indices of axis {}", typeKey(),
               dimsText(order.vec()), d[pos], axis);
}

void ResizeNode::validate() const {
  ValidateInputs(*this, 1);
  NORVIK_CHECK(detail::enumName(interpolation) != nullptr, "{}: interpolation {} is unknown", typeKey(),
               static_cast<int32_t>(interpolation));
  for (int64_t s : dsize) NORVIK_CHECK(s >= 1, "{}: size {} is below 1", typeKey(), s);
  TensorType t = typeOf(*this);
  if (!t.defined()) return;
  // One size sets the last dimension, two set height and width, and more set the trailing
  // dimensions; a count above the rank is refused.
  NORVIK_CHECK(resizedAxes(t, static_cast<size_t>(dsize.size())).has_value(),
               "{}: {} sizes for an input of shape {}", typeKey(), dsize.size(), dimsText(Dims(t)));
}

void UpsampleNode::validate() const {
  ValidateInputs(*this, 1);
  NORVIK_CHECK(detail::enumName(interpolation) != nullptr, "{}: interpolation {} is unknown", typeKey(),
               static_cast<int32_t>(interpolation));
  NORVIK_CHECK(height >= 1 && width >= 1, "{}: factors {} x {} are below 1", typeKey(), height, width);
  TensorType t = typeOf(*this);
  if (!t.defined()) return;
  auto h = AxisOr(t, 'H', 2), w = AxisOr(t, 'W', 1);
  NORVIK_CHECK(h && w && *h != *w, "{}: the input of shape {} has no height and width", typeKey(), dimsText(Dims(t)));
}

void PixelShuffleNode::validate() const {
  ValidateInputs(*this, 1);
  NORVIK_CHECK(upscale_factor >= 1, "{}: upscale factor {} is below 1", typeKey(), upscale_factor);
  TensorType t = typeOf(*this);
  if (!t.defined()) return;
  auto c = AxisOr(t, 'C', 3);
  NORVIK_CHECK(c && AxisOr(t, 'H', 2) && AxisOr(t, 'W', 1), "{}: the input of shape {} has no channels, height and width",
               typeKey(), dimsText(Dims(t)));
  int64_t channels = Dims(t)[*c], rr = 0;
  // upscale_factor squared must fit in int64_t before it can divide the channel count.
  NORVIK_CHECK(mulOk(upscale_factor, upscale_factor, rr), "{}: upscale factor {} is too large", typeKey(),
               upscale_factor);
  if (channels >= 0)
    NORVIK_CHECK(channels % rr == 0, "{}: {} channels are not divisible by {} (upscale factor {} squared)", typeKey(),
                 channels, rr, upscale_factor);
}

void SliceNode::validate() const {
  ValidateInputs(*this, 1);
  NORVIK_CHECK(begin.size() == end.size() && end.size() == stride.size(),
               "{}: begin, end and stride have {}, {} and {} entries", typeKey(), begin.size(), end.size(),
               stride.size());
  for (int64_t s : stride) NORVIK_CHECK(s != 0, "{}: a stride is 0", typeKey());
  TensorType t = typeOf(*this);
  if (!t.defined()) return;
  // Fewer slice entries than dimensions leave the trailing dimensions whole.
  NORVIK_CHECK(begin.size() <= t.get()->shape.size(), "{}: {} sliced dimensions of an input with {}", typeKey(),
               begin.size(), t.get()->shape.size());
}

// ---------------------------------------------------------------------------------------
// Handles, constructors, registration.

AlignedUnit::AlignedUnit(Array<int64_t> index, Array<int64_t> unit) : AlignedUnit(makeRef<AlignedUnit, AlignedUnitNode>()) {
  get()->index = std::move(index);
  get()->unit = std::move(unit);
}

ScalarImm PadNode::DefaultValue() { return IntImm(0, HostMem::Init()); }

Transpose::Transpose(const Value& input, const Array<int64_t>& dims) : Transpose() {
  Layout layout;
  // The output layout is the input's aligned layout permuted by dims. It stays undefined if the
  // input or its type is undefined, if dims is not one entry per dimension, or if there is no
  // aligned layout.
  if (input.defined()) {
    TensorType t = input.tensorType();
    if (t.defined()) {
      auto perm = NormalizeAxes(arrayToVector(dims), static_cast<size_t>(t.get()->shape.size()));
      Layout in = AlignedLayout(t);
      if (perm && perm->size() == static_cast<size_t>(t.get()->shape.size()) && in.defined())
        layout = shape::LayoutPermute(in, *perm);
    }
  }
  *this = MakeOp<Transpose>(input, dims, layout);
}

// The single shift and optional dim become one-element lists; without a dim, dims stays absent,
// which RollNode::validate accepts with exactly one shift.
Roll::Roll(const Value& input, int64_t shift, const Optional<int64_t>& dim) : Roll() {
  Optional<Array<int64_t>> dims;
  if (dim.has_value()) dims = Optional<Array<int64_t>>(Array<int64_t>({dim.value()}));
  *this = MakeOp<Roll>(input, Array<int64_t>({shift}), dims);
}

NORVIK_REGISTER_NODE(AlignedUnitNode);
NORVIK_REGISTER_OP(ConcatNode, InferConcat);
NORVIK_REGISTER_OP(StackNode, InferStack);
NORVIK_REGISTER_OP(UnstackNode, InferUnstack);
NORVIK_REGISTER_OP(SplitNode, InferSplit);
NORVIK_REGISTER_OP(ReshapeNode, InferReshape);
NORVIK_REGISTER_OP(TransposeNode, InferTranspose);
NORVIK_REGISTER_OP(AlignAxisNode, InferAlignAxis);
NORVIK_REGISTER_OP(PruneAxisNode, InferPruneAxis);
NORVIK_REGISTER_OP(SqueezeNode, InferSqueeze);
NORVIK_REGISTER_OP(ExpandNode, InferExpand);
NORVIK_REGISTER_OP(ChannelShuffleNode, InferSameShape);
NORVIK_REGISTER_OP(PadNode, InferPad);
NORVIK_REGISTER_OP(RollNode, InferSameShape);
NORVIK_REGISTER_OP(SwapOrderNode, InferSameShape);
NORVIK_REGISTER_OP(ResizeNode, InferResize);
NORVIK_REGISTER_OP(UpsampleNode, InferUpsample);
NORVIK_REGISTER_OP(PixelShuffleNode, InferPixelShuffle);
NORVIK_REGISTER_OP(SliceNode, InferSlice);

}  // namespace norvik::gorn
