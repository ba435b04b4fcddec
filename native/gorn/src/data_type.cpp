/*
 * Describes element and tensor data types behind DataType handles that forward each query to the
 * node. The base node throws for size, count and storage type, and it refuses to change the
 * storage type. A scalar type is its own storage type, and when a node refuses a new storage type,
 * DataType::setStorageType replaces the handle itself. ScalarType predicates compare an integer's
 * sign and width, or all four float semantics fields, with fixed tables. Every factory builds a
 * new node on each call, and the FloatType constructors range-check their fields before storing
 * them unsigned.
 */
#include "norvik/gorn/data_type.h"

#include <limits>

namespace norvik::gorn {

NORVIK_REGISTER_NODE(BoolTypeNode);
NORVIK_REGISTER_NODE(IntegerTypeNode);
NORVIK_REGISTER_NODE(FloatTypeNode);

// ---------------------------------------------------------------------------------------
// DataTypeNode: defaults for a type without the attribute.

uint64_t DataTypeNode::bits() const { throw Error(std::string(typeKey()) + ": the type has no size"); }

uint64_t DataTypeNode::numElements() const {
  throw Error(std::string(typeKey()) + ": the type has no element count");
}

ScalarType DataTypeNode::getStorageType() const {
  throw Error(std::string(typeKey()) + ": the type has no storage type");
}

// Returning false makes DataType::setStorageType replace the whole handle with the new type.
bool DataTypeNode::setStorageType(const ScalarType&) { return false; }

// A handle to this same node, so a plain scalar type reports itself as its storage.
ScalarType ScalarTypeNode::getStorageType() const {
  return ScalarType(const_cast<ScalarTypeNode*>(this));
}

// ---------------------------------------------------------------------------------------
// DataType

uint64_t DataType::bits() const { return node("DataType::bits")->bits(); }

// Rounds up: a 19-bit type gives 2 + 1 = 3 bytes.
uint64_t DataType::bytes() const {
  uint64_t b = node("DataType::bytes")->bits();
  return b / 8 + (b % 8 != 0 ? 1 : 0);
}

uint64_t DataType::numElements() const { return node("DataType::numElements")->numElements(); }

Optional<NormratioArray> DataType::getNormratio() const { return node("DataType::getNormratio")->getNormratio(); }

bool DataType::setNormratio(Array<float> normratio) {
  return node("DataType::setNormratio")->setNormratio(normratio);
}

Optional<QuantizedScaleArray> DataType::getScale() const { return node("DataType::getScale")->getScale(); }

bool DataType::setScale(QuantizedScaleArray scale) { return node("DataType::setScale")->setScale(scale); }

Optional<Array<int64_t>> DataType::getZeroPoints() const {
  return node("DataType::getZeroPoints")->getZeroPoints();
}

bool DataType::setZeroPoints(Array<int64_t> zero_points) {
  return node("DataType::setZeroPoints")->setZeroPoints(zero_points);
}

ScalarType DataType::getStorageType() const { return node("DataType::getStorageType")->getStorageType(); }

// Both handles pass the node check first. If the node does not take the type, this handle becomes
// that type.
void DataType::setStorageType(ScalarType type) {
  auto* n = node("DataType::setStorageType");
  type.node("DataType::setStorageType");
  if (!n->setStorageType(type)) static_cast<ObjectRef&>(*this) = std::move(type);
}

// ---------------------------------------------------------------------------------------
// ScalarType predicates

namespace {

// Fields are emax, emin, precision and bits, in the order FloatType's constructor passes them.
const FloatSemantics kBF16{127, -126, 8, 16};
const FloatSemantics kFPE7M8{63, -62, 9, 16};
const FloatSemantics kFPE6M9{31, -30, 10, 16};
const FloatSemantics kFP16{15, -14, 11, 16};
const FloatSemantics kFP32{127, -126, 24, 32};
const FloatSemantics kFP64{1023, -1022, 53, 64};
const FloatSemantics kTF32{127, -126, 11, 19};

// node(where) runs first for its check, which reports under the caller's name, before the type
// test.
bool isInt(const ScalarType& t, const char* where, bool sign, uint64_t n) {
  t.node(where);
  if (!t.isInstance<IntegerType>()) return false;
  const auto* i = static_cast<const IntegerTypeNode*>(t.get());
  return i->sign == sign && i->nbits == n;
}

// All four fields must match, so TF32 and FP32, which share emax and emin, stay distinct through
// precision and bits.
bool isFloat(const ScalarType& t, const char* where, const FloatSemantics& sem) {
  t.node(where);
  return t.isInstance<FloatType>() && static_cast<const FloatTypeNode*>(t.get())->sem == sem;
}

}  // namespace

// False for every non-integer type, floats included.
bool ScalarType::isSigned() const {
  node("ScalarType::isSigned");
  return isInstance<IntegerType>() && static_cast<const IntegerTypeNode*>(get())->sign;
}

bool ScalarType::isSInt(uint64_t n) const { return isInt(*this, "ScalarType::isSInt", true, n); }
bool ScalarType::isUInt(uint64_t n) const { return isInt(*this, "ScalarType::isUInt", false, n); }
bool ScalarType::isSInt8() const { return isInt(*this, "ScalarType::isSInt8", true, 8); }
bool ScalarType::isUInt8() const { return isInt(*this, "ScalarType::isUInt8", false, 8); }
bool ScalarType::isSInt16() const { return isInt(*this, "ScalarType::isSInt16", true, 16); }
bool ScalarType::isUInt16() const { return isInt(*this, "ScalarType::isUInt16", false, 16); }
bool ScalarType::isSInt32() const { return isInt(*this, "ScalarType::isSInt32", true, 32); }
bool ScalarType::isUInt32() const { return isInt(*this, "ScalarType::isUInt32", false, 32); }
bool ScalarType::isSInt64() const { return isInt(*this, "ScalarType::isSInt64", true, 64); }
bool ScalarType::isUInt64() const { return isInt(*this, "ScalarType::isUInt64", false, 64); }

bool ScalarType::isBool() const {
  node("ScalarType::isBool");
  return isInstance<BoolType>();
}

bool ScalarType::isBF16() const { return isFloat(*this, "ScalarType::isBF16", kBF16); }
bool ScalarType::isFPE7M8() const { return isFloat(*this, "ScalarType::isFPE7M8", kFPE7M8); }
bool ScalarType::isFPE6M9() const { return isFloat(*this, "ScalarType::isFPE6M9", kFPE6M9); }
bool ScalarType::isFP16() const { return isFloat(*this, "ScalarType::isFP16", kFP16); }
bool ScalarType::isFP32() const { return isFloat(*this, "ScalarType::isFP32", kFP32); }
bool ScalarType::isFP64() const { return isFloat(*this, "ScalarType::isFP64", kFP64); }
bool ScalarType::isTF32() const { return isFloat(*this, "ScalarType::isTF32", kTF32); }

// ---------------------------------------------------------------------------------------
// IntegerType

IntegerType::IntegerType(bool sign, int bits) {
  // A negative count is refused before the cast, where it would otherwise wrap to a huge unsigned
  // width.
  NORVIK_CHECK(bits >= 0, "IntegerType: bit count {} is negative", bits);
  static_cast<ObjectRef&>(*this) = ObjectRef(new IntegerTypeNode(sign, static_cast<uint64_t>(bits)));
}

// Widths are taken unsigned without checks, and each call makes a new node.
IntegerType IntegerType::SInt(uint64_t n) { return IntegerType(new IntegerTypeNode(true, n)); }
IntegerType IntegerType::UInt(uint64_t n) { return IntegerType(new IntegerTypeNode(false, n)); }
IntegerType IntegerType::SInt8() { return SInt(8); }
IntegerType IntegerType::UInt8() { return UInt(8); }
IntegerType IntegerType::SInt16() { return SInt(16); }
IntegerType IntegerType::UInt16() { return UInt(16); }
IntegerType IntegerType::SInt32() { return SInt(32); }
IntegerType IntegerType::UInt32() { return UInt(32); }
IntegerType IntegerType::SInt64() { return SInt(64); }
IntegerType IntegerType::UInt64() { return UInt(64); }

// ---------------------------------------------------------------------------------------
// FloatType

bool FloatSemantics::operator==(const FloatSemantics& other) const {
  // Equal only if all four fields match.
  return emax == other.emax && emin == other.emin && precision == other.precision && bits == other.bits;
}

FloatType::FloatType(int emax, int emin, int precision, int bits) {
  // Both checks run before the casts to unsigned, for the same reason as IntegerType's
  // constructor.
  NORVIK_CHECK(precision >= 0, "FloatType: precision {} is negative", precision);
  NORVIK_CHECK(bits >= 0, "FloatType: bit count {} is negative", bits);
  static_cast<ObjectRef&>(*this) = ObjectRef(new FloatTypeNode(
      FloatSemantics(emax, emin, static_cast<uint64_t>(precision), static_cast<uint64_t>(bits))));
}

namespace {

constexpr int64_t kIntMin = std::numeric_limits<int32_t>::min();
constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();

// The constructor's fields are 32-bit: a wider value would be silently changed by a cut,
// so it is refused.
int checkedField(const char* name, int64_t value, int64_t lo) {
  // The signed fields must lie between lo and INT32_MAX, so an emax of 2^31 is refused rather than
  // cut.
  NORVIK_CHECK(lo <= value && value <= kIntMax, "FloatType: semantics field {} = {} is outside the range [{}, {}]",
               name, value, lo, kIntMax);
  return static_cast<int>(value);
}

// The unsigned overload, for precision and bits, which have an implicit lower bound of 0.
int checkedField(const char* name, uint64_t value) {
  NORVIK_CHECK(value <= static_cast<uint64_t>(kIntMax), "FloatType: semantics field {} = {} is outside the range [0, {}]",
               name, value, kIntMax);
  return static_cast<int>(value);
}

}  // namespace

// Converts back through the int constructor: emax and emin may lie anywhere in the 32-bit range,
// while precision and bits must lie in 0 to INT32_MAX.
FloatType::FloatType(const Semantics& sem)
    : FloatType(checkedField("emax", sem.emax, kIntMin), checkedField("emin", sem.emin, kIntMin),
                checkedField("precision", sem.precision), checkedField("bits", sem.bits)) {}

FloatType::Semantics FloatType::semantics() const { return node("FloatType::semantics")->sem; }

// A fresh node on each call, so comparisons rely on the predicates, not on identity.
FloatType FloatType::BF16() { return FloatType(new FloatTypeNode(kBF16)); }
FloatType FloatType::FPE7M8() { return FloatType(new FloatTypeNode(kFPE7M8)); }
FloatType FloatType::FPE6M9() { return FloatType(new FloatTypeNode(kFPE6M9)); }
FloatType FloatType::FP16() { return FloatType(new FloatTypeNode(kFP16)); }
FloatType FloatType::FP32() { return FloatType(new FloatTypeNode(kFP32)); }
FloatType FloatType::FP64() { return FloatType(new FloatTypeNode(kFP64)); }
FloatType FloatType::TF32() { return FloatType(new FloatTypeNode(kTF32)); }

}  // namespace norvik::gorn
