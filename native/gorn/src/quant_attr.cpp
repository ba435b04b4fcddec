/*
 * Defines quantization attributes: a validity mask over the elements of merged axes, an array of
 * norm ratios with an axis, and scales kept either as a plain float or in exponent form (m, exp,
 * origin_scale). Scale arrays store parallel arrays and build a new scale object whenever an
 * element is read. split takes a strided slice, the two-array constructors join arrays that share
 * an axis, and the count constructors repeat one scale with axis -1. Counts that come from outside
 * are capped at kMaxElements, and ranges and indices are checked before use.
 */
#include "norvik/gorn/quant_attr.h"

#include <limits>

namespace norvik::gorn {

NORVIK_REGISTER_NODE(MergedAxisDistrNode);
NORVIK_REGISTER_NODE(NormratioArrayNode);
NORVIK_REGISTER_NODE(QuantizedScaleNode);
NORVIK_REGISTER_NODE(ExpQuantizedScaleNode);
NORVIK_REGISTER_NODE(QuantizedScaleArrayNode);
NORVIK_REGISTER_NODE(ExpQuantizedScaleArrayNode);

namespace {

// Element counts asked for from outside are bounded, so that a huge count is refused
// with a clear error instead of exhausting memory.
constexpr uint64_t kMaxElements = uint64_t{1} << 28;

void checkCount(uint64_t n, const char* where) {
  // The limit itself is allowed: 2^28 = 268435456 elements pass, and one more is refused.
  NORVIK_CHECK(n <= kMaxElements, "{}: element count {} exceeds the limit {}", where, n, kMaxElements);
}

void checkRange(int64_t start, int64_t end, int64_t size, const char* where) {
  // Ranges are half-open. For a mask of 4 elements, [4, 4) and [0, 4) pass, while [3, 5) and [2,
  // 1) are refused.
  NORVIK_CHECK(0 <= start && start <= end && end <= size, "{}: range [{}, {}) is outside the mask of {} elements",
               where, start, end, size);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// MergedAxisDistr

MergedAxisDistr::MergedAxisDistr(Array<int64_t> merged_axis, int64_t element_num, bool init) {
  // The sign is checked before the cast, since -1 as uint64_t would become 2^64-1 and fail only
  // with the less telling count-limit message.
  NORVIK_CHECK(element_num >= 0, "MergedAxisDistr: element count {} is negative", element_num);
  checkCount(static_cast<uint64_t>(element_num), "MergedAxisDistr");
  auto* n = new MergedAxisDistrNode();
  // `keep` owns the node from here, so the node is released if filling the mask throws. It is
  // moved into this handle only after the node is complete.
  ObjectRef keep(n);
  n->merged_axis = std::move(merged_axis);
  // The mask gets element_num entries, all set to `init`.
  n->valid_mask = Array<bool>(std::vector<bool>(static_cast<size_t>(element_num), init));
  static_cast<ObjectRef&>(*this) = std::move(keep);
}

MergedAxisDistr& MergedAxisDistr::setMergedAxis(Array<int64_t> merged_axis) {
  node("MergedAxisDistr::setMergedAxis")->merged_axis = std::move(merged_axis);
  return *this;
}

MergedAxisDistr& MergedAxisDistr::append(int64_t element_num, bool valid) {
  auto* n = node("MergedAxisDistr::append");
  NORVIK_CHECK(element_num >= 0, "MergedAxisDistr::append: element count {} is negative", element_num);
  // The sum is checked in uint64_t. The current size is at most 2^28 and element_num is below
  // 2^63, so the addition cannot wrap.
  checkCount(static_cast<uint64_t>(n->valid_mask.size()) + static_cast<uint64_t>(element_num),
             "MergedAxisDistr::append");
  auto& d = n->valid_mask.mutableNode()->data;
  d.insert(d.end(), static_cast<size_t>(element_num), valid);
  return *this;
}

MergedAxisDistr& MergedAxisDistr::append(const Array<bool>& other_valid_mask) {
  auto* n = node("MergedAxisDistr::append");
  // Copy first: the other mask may be this very array.
  std::vector<bool> extra = arrayToVector(other_valid_mask);
  auto& d = n->valid_mask.mutableNode()->data;
  d.insert(d.end(), extra.begin(), extra.end());
  return *this;
}

MergedAxisDistr& MergedAxisDistr::setValid(int64_t start, int64_t end) {
  auto* n = node("MergedAxisDistr::setValid");
  // An empty range leaves the mask untouched.
  checkRange(start, end, n->valid_mask.size(), "MergedAxisDistr::setValid");
  if (start == end) return *this;
  auto& d = n->valid_mask.mutableNode()->data;
  for (int64_t i = start; i < end; ++i) d[static_cast<size_t>(i)] = true;
  return *this;
}

MergedAxisDistr& MergedAxisDistr::setUnvalid(int64_t start, int64_t end) {
  auto* n = node("MergedAxisDistr::setUnvalid");
  // Same range rules as setValid, marking [start, end) as not valid.
  checkRange(start, end, n->valid_mask.size(), "MergedAxisDistr::setUnvalid");
  if (start == end) return *this;
  auto& d = n->valid_mask.mutableNode()->data;
  for (int64_t i = start; i < end; ++i) d[static_cast<size_t>(i)] = false;
  return *this;
}

MergedAxisDistr& MergedAxisDistr::setUValue(DistrUnvalidValue uvalue) {
  node("MergedAxisDistr::setUValue")->uvalue = uvalue;
  return *this;
}

// Run-length splits the mask into maximal runs of equal flags as half-open ranges. For example,
// [T, T, F, T] gives (0, 2, T), (2, 3, F), (3, 4, T). An empty mask gives no runs, because the
// loop never runs and d[start] is never read.
std::vector<std::tuple<uint64_t, uint64_t, bool>> MergedAxisDistr::allSections() const {
  const auto& d = node("MergedAxisDistr::allSections")->valid_mask.vec();
  std::vector<std::tuple<uint64_t, uint64_t, bool>> out;
  size_t start = 0;
  for (size_t i = 1; i <= d.size(); ++i) {
    if (i == d.size() || d[i] != d[start]) {
      out.emplace_back(start, i, d[start]);
      start = i;
    }
  }
  return out;
}

std::vector<std::pair<uint64_t, uint64_t>> MergedAxisDistr::validSections() const {
  // Called for its check, so a failure names this method and not allSections.
  node("MergedAxisDistr::validSections");
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& [s, e, v] : allSections())
    if (v) out.emplace_back(s, e);
  return out;
}

std::vector<std::pair<uint64_t, uint64_t>> MergedAxisDistr::unvalidSections() const {
  node("MergedAxisDistr::unvalidSections");
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& [s, e, v] : allSections())
    if (!v) out.emplace_back(s, e);
  return out;
}

uint64_t MergedAxisDistr::totalValidNum() const {
  uint64_t count = 0;
  // Counts the true entries. Together with totalUnvalidNum this always sums to totalNum.
  for (bool v : node("MergedAxisDistr::totalValidNum")->valid_mask.vec()) count += v ? 1 : 0;
  return count;
}

uint64_t MergedAxisDistr::totalUnvalidNum() const {
  const auto* n = node("MergedAxisDistr::totalUnvalidNum");
  uint64_t count = 0;
  for (bool v : n->valid_mask.vec()) count += v ? 0 : 1;
  return count;
}

uint64_t MergedAxisDistr::totalNum() const {
  return static_cast<uint64_t>(node("MergedAxisDistr::totalNum")->valid_mask.size());
}

bool MergedAxisDistr::isValid(int64_t index) const {
  const auto* n = node("MergedAxisDistr::isValid");
  const int64_t size = n->valid_mask.size();
  NORVIK_CHECK(0 <= index && index < size, "MergedAxisDistr::isValid: index {} is outside the mask of {} elements",
               index, size);
  // The index is within the mask here, because of the check just above.
  return n->valid_mask.vec()[static_cast<size_t>(index)];
}

// ---------------------------------------------------------------------------------------
// NormratioArray

NormratioArray::NormratioArray() : ObjectRef(new NormratioArrayNode()) {}

NormratioArray::NormratioArray(Array<float> data, int64_t axis) : ObjectRef(new NormratioArrayNode()) {
  get()->data = std::move(data);
  get()->axis = axis;
}

NormratioArray& NormratioArray::setAxis(int64_t axis) {
  node("NormratioArray::setAxis")->axis = axis;
  return *this;
}

// ---------------------------------------------------------------------------------------
// Scales

QuantizedScale::QuantizedScale(float origin_scale) : ObjectRef(new QuantizedScaleNode(origin_scale)) {}

ExpQuantizedScale::ExpQuantizedScale(int64_t m, int64_t exp, float origin_scale)
    : QuantizedScale(new ExpQuantizedScaleNode(m, exp, origin_scale)) {}

namespace {

void checkIndex(int64_t index, int64_t size) {
  NORVIK_CHECK(0 <= index && index < size, "Index {} out of bounds {}", index, size);
}

void checkSplit(int64_t begin, int64_t end, int64_t stride, int64_t size) {
  // begin == end is allowed and yields an empty array. A stride of zero or less is refused,
  // because it would never advance.
  NORVIK_CHECK(0 <= begin && begin <= end && end <= size, "split: range [{}, {}) is outside the array of {} elements",
               begin, end, size);
  NORVIK_CHECK(stride > 0, "split: stride {} must be positive", stride);
}

template <typename T>
Array<T> strided(const Array<T>& a, int64_t begin, int64_t end, int64_t stride) {
  std::vector<T> out;
  // Stepping stops before it could pass `end`, so a huge stride cannot overflow.
  for (int64_t i = begin; i < end; i += stride) {
    out.push_back(a.vec()[static_cast<size_t>(i)]);
    // For example, begin 1, end 6, stride 2 takes 1, 3, 5: at i = 5, end - i = 1 <= 2, so the loop
    // stops without computing 7. With stride INT64_MAX only `begin` is taken.
    if (end - i <= stride) break;
  }
  return Array<T>(std::move(out));
}

}  // namespace

QuantizedScale QuantizedScaleArrayNode::at(int64_t index) const {
  checkIndex(index, size());
  // Builds a new plain scale from the stored float, so changing the result does not change the
  // array.
  return QuantizedScale(origin_scale.vec()[static_cast<size_t>(index)]);
}

QuantizedScale QuantizedScaleArrayNode::front() const {
  NORVIK_CHECK(size() > 0, "QuantizedScaleArray::front: the array is empty");
  return at(0);
}

QuantizedScale QuantizedScaleArrayNode::back() const {
  NORVIK_CHECK(size() > 0, "QuantizedScaleArray::back: the array is empty");
  return at(size() - 1);
}

QuantizedScaleArray QuantizedScaleArrayNode::split(int64_t begin, int64_t end, int64_t stride) {
  checkSplit(begin, end, stride, size());
  // The slice keeps the source's axis.
  return QuantizedScaleArray(strided(origin_scale, begin, end, stride), axis);
}

QuantizedScale ExpQuantizedScaleArrayNode::at(int64_t index) const {
  checkIndex(index, size());
  auto i = static_cast<size_t>(index);
  // Reads the same index from all three arrays. The exponent-form constructor makes their lengths
  // equal.
  return ExpQuantizedScale(m.vec()[i], exp.vec()[i], origin_scale.vec()[i]);
}

QuantizedScale ExpQuantizedScaleArrayNode::front() const {
  NORVIK_CHECK(size() > 0, "ExpQuantizedScaleArray::front: the array is empty");
  return at(0);
}

QuantizedScale ExpQuantizedScaleArrayNode::back() const {
  NORVIK_CHECK(size() > 0, "ExpQuantizedScaleArray::back: the array is empty");
  return at(size() - 1);
}

QuantizedScaleArray ExpQuantizedScaleArrayNode::split(int64_t begin, int64_t end, int64_t stride) {
  checkSplit(begin, end, stride, size());
  // All three arrays are sliced with the same bounds, so they stay aligned element by element.
  return ExpQuantizedScaleArray(strided(m, begin, end, stride), strided(exp, begin, end, stride),
                                strided(origin_scale, begin, end, stride), axis);
}

QuantizedScaleArray::QuantizedScaleArray() : ObjectRef(new QuantizedScaleArrayNode()) {}

QuantizedScaleArray::QuantizedScaleArray(Array<float> origin_scale, int64_t axis)
    : ObjectRef(new QuantizedScaleArrayNode()) {
  get()->origin_scale = std::move(origin_scale);
  get()->axis = axis;
}

QuantizedScaleArray::QuantizedScaleArray(QuantizedScaleArray lhs, QuantizedScaleArray rhs) {
  // Both handles are checked first, so an undefined side is refused before its axis is read.
  const auto* a = lhs.node("QuantizedScaleArray: lhs");
  const auto* b = rhs.node("QuantizedScaleArray: rhs");
  NORVIK_CHECK(a->axis == b->axis, "QuantizedScaleArray: cannot join scales of axis {} and axis {}", a->axis,
               b->axis);
  // lhs comes first and rhs follows, e.g. [a, b] joined with [c] gives [a, b, c]. Only
  // origin_scale is joined, so the result is always a plain array.
  std::vector<float> joined = arrayToVector(a->origin_scale);
  joined.insert(joined.end(), b->origin_scale.begin(), b->origin_scale.end());
  *this = QuantizedScaleArray(Array<float>(std::move(joined)), a->axis);
}

QuantizedScaleArray::QuantizedScaleArray(uint64_t n, const QuantizedScale& val) {
  // Only the float of `val` is kept, so an exponent-form scale repeats as its origin_scale alone.
  float scale = val.node("QuantizedScaleArray: val")->origin_scale;
  // The count is checked before the vector of n floats is allocated.
  checkCount(n, "QuantizedScaleArray");
  *this = QuantizedScaleArray(Array<float>(std::vector<float>(static_cast<size_t>(n), scale)), -1);
}

uint64_t QuantizedScaleArray::size() const {
  return static_cast<uint64_t>(node("QuantizedScaleArray::size")->size());
}

bool QuantizedScaleArray::empty() const { return node("QuantizedScaleArray::empty")->size() == 0; }

QuantizedScale QuantizedScaleArray::operator[](int64_t index) const {
  // Each read builds a new scale object from the node's stored arrays.
  return node("QuantizedScaleArray::operator[]")->at(index);
}

QuantizedScale QuantizedScaleArray::front() const { return node("QuantizedScaleArray::front")->front(); }

QuantizedScale QuantizedScaleArray::back() const { return node("QuantizedScaleArray::back")->back(); }

QuantizedScaleArray QuantizedScaleArray::split(int64_t begin, int64_t end, int64_t stride) {
  // Returns a new array and leaves this one unchanged.
  return node("QuantizedScaleArray::split")->split(begin, end, stride);
}

QuantizedScaleArray& QuantizedScaleArray::setAxis(int64_t axis) {
  node("QuantizedScaleArray::setAxis")->axis = axis;
  return *this;
}

ExpQuantizedScaleArray::ExpQuantizedScaleArray() : QuantizedScaleArray(new ExpQuantizedScaleArrayNode()) {}

ExpQuantizedScaleArray::ExpQuantizedScaleArray(Array<int64_t> m, Array<int64_t> exp, Array<float> origin_scale,
                                               int64_t axis)
    : QuantizedScaleArray(new ExpQuantizedScaleArrayNode()) {
  // The lengths are checked before anything is stored. Sizes 3, 3 and 2, for example, are refused.
  NORVIK_CHECK(m.size() == exp.size() && m.size() == origin_scale.size(),
               "ExpQuantizedScaleArray: m, exp and origin_scale have {}, {} and {} elements; they must be equal",
               m.size(), exp.size(), origin_scale.size());
  auto* n = get();
  n->m = std::move(m);
  n->exp = std::move(exp);
  n->origin_scale = std::move(origin_scale);
  n->axis = axis;
}

ExpQuantizedScaleArray::ExpQuantizedScaleArray(QuantizedScaleArray lhs, QuantizedScaleArray rhs)
    : QuantizedScaleArray(static_cast<Object*>(nullptr)) {
  lhs.node("ExpQuantizedScaleArray: lhs");
  rhs.node("ExpQuantizedScaleArray: rhs");
  // Both sides must be in exponent form, since their m and exp arrays are read through the derived
  // node type.
  NORVIK_CHECK(lhs.isInstance<ExpQuantizedScaleArray>() && rhs.isInstance<ExpQuantizedScaleArray>(),
               "ExpQuantizedScaleArray: both arrays to join must be in exponent form");
  const auto* a = static_cast<const ExpQuantizedScaleArrayNode*>(lhs.get());
  const auto* b = static_cast<const ExpQuantizedScaleArrayNode*>(rhs.get());
  NORVIK_CHECK(a->axis == b->axis, "ExpQuantizedScaleArray: cannot join scales of axis {} and axis {}", a->axis,
               b->axis);
  auto join = [](const auto& x, const auto& y) {
    // vec() gives a copy of x to append to, and neither source array is modified.
    auto v = x.vec();
    v.insert(v.end(), y.begin(), y.end());
    return v;
  };
  *this = ExpQuantizedScaleArray(Array<int64_t>(join(a->m, b->m)), Array<int64_t>(join(a->exp, b->exp)),
                                 Array<float>(join(a->origin_scale, b->origin_scale)), a->axis);
}

ExpQuantizedScaleArray::ExpQuantizedScaleArray(uint64_t n, QuantizedScale val)
    : QuantizedScaleArray(static_cast<Object*>(nullptr)) {
  val.node("ExpQuantizedScaleArray: val");
  // A plain scale has no m or exp to repeat, so it is refused.
  NORVIK_CHECK(val.isInstance<ExpQuantizedScale>(), "ExpQuantizedScaleArray: the initial value must be in exponent form");
  checkCount(n, "ExpQuantizedScaleArray");
  const auto* s = static_cast<const ExpQuantizedScaleNode*>(val.get());
  auto count = static_cast<size_t>(n);
  *this = ExpQuantizedScaleArray(Array<int64_t>(std::vector<int64_t>(count, s->m)),
                                 Array<int64_t>(std::vector<int64_t>(count, s->exp)),
                                 Array<float>(std::vector<float>(count, s->origin_scale)), -1);
}

// Returns the derived handle, so chained calls keep the exponent-form type.
ExpQuantizedScaleArray& ExpQuantizedScaleArray::setAxis(int64_t axis) {
  node("ExpQuantizedScaleArray::setAxis")->axis = axis;
  return *this;
}

}  // namespace norvik::gorn
