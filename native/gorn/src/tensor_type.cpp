/*
 * Implements the tensor type as a node holding an element scalar type, a shape, a layout and a
 * list of merged-axis distributions, plus a TensorType reference whose methods read and change
 * that node. Element and bit counts multiply the shape with overflow checks. Layout-aware queries
 * require the layout to name one axis per dimension. An upper-case axis and its lower-case unit
 * form a split pair, which "combine" mode treats as one dimension whose size is their product.
 * Merged distributions live in the node's list and are looked up by their exact axis list, and
 * createAddMergedDistr refuses to add a second one for the same list.
 */
#include "norvik/gorn/tensor_type.h"

#include <cctype>
#include <string>
#include <vector>

#include "norvik/utils/check.h"

namespace norvik::gorn {

NORVIK_REGISTER_NODE(TensorTypeNode);

TensorTypeNode::TensorTypeNode(ScalarType element_dtype_, Array<int64_t> shape_, Layout layout_,
                               Array<MergedAxisDistr> merged_distrs_)
    : element_dtype(std::move(element_dtype_)),
      shape(std::move(shape_)),
      layout(std::move(layout_)),
      merged_distrs(std::move(merged_distrs_)) {}

// Product of all dimensions, so an empty shape gives 1 and shape [2,3,4] gives 24; a negative
// dimension fails the check instead of wrapping when cast to uint64_t.
uint64_t TensorTypeNode::numElements() const {
  uint64_t count = 1;
  for (int64_t dim : shape.vec()) {
    NORVIK_CHECK(dim >= 0, "TensorType::numElements: dimension {} is negative", dim);
    // __builtin_mul_overflow stores the wrapped product in count and returns true on overflow, so
    // the check fails before a wrapped count can be returned.
    NORVIK_CHECK(!__builtin_mul_overflow(count, static_cast<uint64_t>(dim), &count),
                 "TensorType::numElements: element count overflows");
  }
  return count;
}

// Element width times element count, e.g. 8-bit elements with shape [2,3] give 48; numElements'
// own checks apply first.
uint64_t TensorTypeNode::bits() const {
  uint64_t element_bits = DataType(element_dtype).bits();
  uint64_t total = 0;
  NORVIK_CHECK(!__builtin_mul_overflow(element_bits, numElements(), &total),
               "TensorType::bits: bit count overflows");
  return total;
}

ScalarType TensorTypeNode::getStorageType() const { return DataType(element_dtype).getStorageType(); }

// Goes through a DataType wrapper so the element's own storage-type rule applies, then stores the
// result back; it reports true in every case.
bool TensorTypeNode::setStorageType(const ScalarType& type) {
  DataType element(element_dtype);
  element.setStorageType(type);
  // A plain scalar element is replaced by the new type as a whole.
  element_dtype = downcastRef<ScalarType>(element);
  return true;
}

// ---------------------------------------------------------------------------------------
namespace {

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
// These two are only correct for an ASCII letter of the opposite case; every caller tests isLower
// or isUpper first.
char toUpper(char c) { return static_cast<char>(c - 'a' + 'A'); }
char toLower(char c) { return static_cast<char>(c - 'A' + 'a'); }

// The layout, which must name one axis per dimension.
const Layout& matchedLayout(const TensorTypeNode* n, const char* where) {
  // Both checks make position i of the layout line up with shape[i], which the lookups below rely
  // on.
  NORVIK_CHECK(n->layout.defined(), "{}: the tensor type has no layout", where);
  uint64_t axes = n->layout.numAxis();
  NORVIK_CHECK(axes == static_cast<uint64_t>(n->shape.size()),
               "{}: the layout has {} axes but the shape has {} dimensions", where, axes, n->shape.size());
  return n->layout;
}

// Whether axis c is one half of a split pair (an upper-case axis with its lower-case unit).
bool hasPartner(const Layout& layout, char c) {
  // With layout "NCHWc", 'C' and 'c' each find the other, while 'N' has no partner.
  if (isLower(c)) return layout.has(toUpper(c));
  if (isUpper(c)) return layout.has(toLower(c));
  return false;
}

// The dimensions with every split pair merged into one, in layout order.
std::vector<int64_t> combinedDims(const TensorTypeNode* n, const char* where) {
  const Layout& layout = matchedLayout(n, where);
  std::vector<int64_t> dims;
  for (int64_t i = 0; i < n->shape.size(); ++i) {
    char c = layout.getAxisCharName(i);
    // The lower-case half is skipped because its size is folded into its upper-case partner.
    if (isLower(c) && hasPartner(layout, c)) continue;
    int64_t dim = n->shape[i];
    if (isUpper(c) && hasPartner(layout, c))
      dim *= n->shape[static_cast<int64_t>(layout.getIndexOf(toLower(c)))];
    dims.push_back(dim);
  }
  return dims;
}

// An axis character for a message: printable ASCII as it is, any other byte as \xNN, so
// the message stays valid UTF-8 (and is not cut short by a NUL byte).
std::string axisChar(char c) {
  auto byte = static_cast<unsigned char>(c);
  // Only 0x20 to 0x7E are copied as they are; a byte such as 0x00 becomes the four characters
  // \x00.
  if (byte >= 0x20 && byte < 0x7F) return std::string(1, c);
  return fmt::format("\\x{:02x}", byte);
}

int64_t axisIndex(const TensorTypeNode* n, char c, const char* where) {
  // Rejects '*' with its own message before any layout lookup.
  NORVIK_CHECK(c != Layout::kUnnamed, "{}: the axis '*' has no name", where);
  const Layout& layout = matchedLayout(n, where);
  NORVIK_CHECK(layout.has(c), "{}: the layout has no axis '{}'", where, axisChar(c));
  return static_cast<int64_t>(layout.getIndexOf(c));
}

}  // namespace

TensorType::TensorType(ScalarType element_type, Array<int64_t> shape, Layout layout,
                       Array<MergedAxisDistr> merged_distrs)
    : DataType(new TensorTypeNode(std::move(element_type), std::move(shape), std::move(layout),
                                  std::move(merged_distrs))) {}

TensorType TensorType::Init() { return makeRef<TensorType, TensorTypeNode>(); }

uint64_t TensorType::dimSize(bool combine) const {
  auto* n = node("TensorType::dimSize");
  // Without combine only the shape is read, so no layout is needed.
  if (!combine) return static_cast<uint64_t>(n->shape.size());
  return combinedDims(n, "TensorType::dimSize").size();
}

int64_t TensorType::getDim(int64_t index, bool combine) const {
  auto* n = node("TensorType::getDim");
  // With combine the layout must match the shape (see matchedLayout).
  std::vector<int64_t> dims = combine ? combinedDims(n, "TensorType::getDim") : arrayToVector(n->shape);
  int64_t size = static_cast<int64_t>(dims.size());
  // Negative indices count from the end: -1 with 4 dimensions selects index 3, and -5 fails the
  // check.
  int64_t i = index < 0 ? index + size : index;
  NORVIK_CHECK(0 <= i && i < size, "Index {} out of bounds {}", index, size);
  return dims[static_cast<size_t>(i)];
}

// With combine, either half of a split pair gives the product, so in the "NCHWc" example both 'C'
// and 'c' give 64; without combine each gives its own size.
int64_t TensorType::getDimByAxis(char c, bool combine) const {
  auto* n = node("TensorType::getDimByAxis");
  int64_t i = axisIndex(n, c, "TensorType::getDimByAxis");
  int64_t dim = n->shape[i];
  if (combine && hasPartner(n->layout, c)) {
    char other = isLower(c) ? toUpper(c) : toLower(c);
    dim *= n->shape[static_cast<int64_t>(n->layout.getIndexOf(other))];
  }
  return dim;
}

TensorType& TensorType::setDimByAxis(char c, int64_t dim) {
  auto* n = node("TensorType::setDimByAxis");
  // Only the named axis changes, even when it has a split partner.
  n->shape.set(axisIndex(n, c, "TensorType::setDimByAxis"), dim);
  return *this;
}

TensorType& TensorType::setElementDtype(ScalarType dtype) {
  node("TensorType::setElementDtype")->element_dtype = std::move(dtype);
  return *this;
}

// Nothing here checks the new shape against the layout; a mismatch surfaces only when a
// layout-aware query calls matchedLayout.
TensorType& TensorType::setShape(Array<int64_t> shape) {
  node("TensorType::setShape")->shape = std::move(shape);
  return *this;
}

TensorType& TensorType::setLayout(Layout layout) {
  node("TensorType::setLayout")->layout = std::move(layout);
  return *this;
}

TensorType& TensorType::setMergedDistrs(Array<MergedAxisDistr> merged_distrs) {
  node("TensorType::setMergedDistrs")->merged_distrs = std::move(merged_distrs);
  return *this;
}

namespace {

std::string axesText(const Array<int64_t>& axes) { return fmt::format("[{}]", fmt::join(axes.vec(), ", ")); }

}  // namespace

// Multiplies the sizes of the listed axes, e.g. axes [0,2] on shape [2,3,4] give 8, and appends a
// distribution over that count. Repeated axes are not rejected, so [1,1] gives 9.
MergedAxisDistr TensorType::createAddMergedDistr(Array<int64_t> merged_axis) {
  auto* n = node("TensorType::createAddMergedDistr");
  NORVIK_CHECK(!getMergedDistr(merged_axis).has_value(),
               "TensorType::createAddMergedDistr: a distribution over axes {} exists already",
               axesText(merged_axis));
  uint64_t count = 1;
  for (int64_t axis : merged_axis.vec()) {
    NORVIK_CHECK(0 <= axis && axis < n->shape.size(), "Index {} out of bounds {}", axis, n->shape.size());
    int64_t dim = n->shape[axis];
    NORVIK_CHECK(dim >= 0, "TensorType::createAddMergedDistr: dimension {} is negative", dim);
    NORVIK_CHECK(!__builtin_mul_overflow(count, static_cast<uint64_t>(dim), &count),
                 "TensorType::createAddMergedDistr: element count overflows");
  }
  // The count is handed on as int64_t, so a product that fits in uint64_t but exceeds INT64_MAX is
  // refused.
  NORVIK_CHECK(count <= static_cast<uint64_t>(INT64_MAX), "TensorType::createAddMergedDistr: element count overflows");
  MergedAxisDistr distr(merged_axis, static_cast<int64_t>(count), true);
  n->merged_distrs.push_back(distr);
  return distr;
}

// Linear scan over the node's list that skips undefined entries; the match is on exact order, so
// [2,0] does not find a distribution over [0,2].
Optional<MergedAxisDistr> TensorType::getMergedDistr(const Array<int64_t>& merged_axis) const {
  auto* n = node("TensorType::getMergedDistr");
  for (const MergedAxisDistr& distr : n->merged_distrs.vec()) {
    if (distr.defined() && distr->merged_axis.vec() == merged_axis.vec()) return distr;
  }
  return {};
}

// Fails if no distribution matches; start and end are passed on unchecked.
TensorType& TensorType::mutateMergedDistr(const Array<int64_t>& merged_axis, int64_t start, int64_t end,
                                          bool valid) {
  Optional<MergedAxisDistr> found = getMergedDistr(merged_axis);
  NORVIK_CHECK(found.has_value(), "TensorType::mutateMergedDistr: no distribution over axes {}",
               axesText(merged_axis));
  MergedAxisDistr distr = found.value();
  if (valid)
    distr.setValid(start, end);
  else
    distr.setUnvalid(start, end);
  return *this;
}

// Lets callers detect unknown (negative) dimensions before numElements would fail on them.
bool TensorType::hasNegativeDim() const {
  for (int64_t dim : node("TensorType::hasNegativeDim")->shape.vec())
    if (dim < 0) return true;
  return false;
}

// True only when the layout is defined and at least one axis name is an AxisUnit.
bool TensorType::isLayouted() const {
  auto* n = node("TensorType::isLayouted");
  if (!n->layout.defined()) return false;
  for (const AxisName& axis : n->layout.axisNames().vec())
    if (axis.isInstance<AxisUnit>()) return true;
  return false;
}

// Prefers 'C' over 'c' and always combines, so C=4 with c=16 gives 64 channels.
int64_t TensorType::getChannel() const {
  auto* n = node("TensorType::getChannel");
  NORVIK_CHECK(n->layout.defined() && (n->layout.has('C') || n->layout.has('c')),
               "TensorType::getChannel: the layout has no channel axis");
  return getDimByAxis(n->layout.has('C') ? 'C' : 'c', true);
}

}  // namespace norvik::gorn
