#pragma once

// Data types: the common base DataType, the scalar types (bool, integer, float) and the
// interface through which derived types (tensor and quantized types) expose their
// quantisation attributes and storage type.

#include <cstdint>

#include "norvik/gorn/containers.h"
#include "norvik/gorn/object.h"
#include "norvik/gorn/quant_attr.h"
#include "norvik/gorn/visitor.h"
#include "norvik/utils/export.h"

namespace norvik::gorn {

class ScalarType;

// ---------------------------------------------------------------------------------------
// Base node of every data type. Not instantiated itself; derived node classes override
// what applies to them. The quantisation accessors answer "not applicable" by default:
// getters give an empty Optional, setters false.
class NORVIK_API DataTypeNode : public NodeBase<DataTypeNode, Node> {
 public:
  DataTypeNode() = default;

  template <typename F>
  void visitFields(F&&) {}

  // Size in bits of one value of this type (all elements for a tensor).
  virtual uint64_t bits() const;
  // Number of scalar elements (1 for scalar types).
  virtual uint64_t numElements() const;

  virtual Optional<NormratioArray> getNormratio() const { return {}; }
  // Replaces the coefficients (keeping the axis); false when the type has none.
  virtual bool setNormratio(const Array<float>&) { return false; }
  virtual Optional<QuantizedScaleArray> getScale() const { return {}; }
  virtual bool setScale(const QuantizedScaleArray&) { return false; }
  virtual Optional<Array<int64_t>> getZeroPoints() const { return {}; }
  virtual bool setZeroPoints(const Array<int64_t>&) { return false; }

  // The type that holds the stored bits: the type itself for a plain scalar, the storage
  // dtype for a quantized type, the element's storage type for a tensor.
  virtual ScalarType getStorageType() const;
  // Sets the storage type inside the node and gives true (quantized: the storage dtype;
  // tensor: the element's storage type). A plain scalar has none of its own and gives
  // false: the handle itself is then replaced by the new type (DataType::setStorageType).
  virtual bool setStorageType(const ScalarType& type);
};

class NORVIK_API DataType : public ObjectRef {
  NORVIK_OBJECT_REF(DataType, ObjectRef, DataTypeNode)

  uint64_t bits() const;
  // Whole bytes needed for bits() (rounded up).
  uint64_t bytes() const;
  uint64_t numElements() const;

  Optional<NormratioArray> getNormratio() const;
  bool setNormratio(Array<float> normratio);
  Optional<QuantizedScaleArray> getScale() const;
  bool setScale(QuantizedScaleArray scale);
  Optional<Array<int64_t>> getZeroPoints() const;
  bool setZeroPoints(Array<int64_t> zero_points);
  ScalarType getStorageType() const;
  // See DataTypeNode::setStorageType; for a plain scalar this handle becomes `type`.
  // An undefined `type` is refused.
  void setStorageType(ScalarType type);
};

// ---------------------------------------------------------------------------------------
// Base node of the scalar types (one element each).
class NORVIK_API ScalarTypeNode : public NodeBase<ScalarTypeNode, DataTypeNode> {
 public:
  ScalarTypeNode() = default;

  template <typename F>
  void visitFields(F&&) {}

  uint64_t numElements() const override { return 1; }
  ScalarType getStorageType() const override;
};

class NORVIK_API ScalarType : public DataType {
  NORVIK_OBJECT_REF(ScalarType, DataType, ScalarTypeNode)

  // Kind predicates; they look at this type itself (a quantized type is none of these).
  bool isSigned() const;  // a signed integer type
  bool isSInt(uint64_t n) const;
  bool isUInt(uint64_t n) const;
  bool isSInt8() const;
  bool isUInt8() const;
  bool isSInt16() const;
  bool isUInt16() const;
  bool isSInt32() const;
  bool isUInt32() const;
  bool isSInt64() const;
  bool isUInt64() const;
  bool isBool() const;
  bool isBF16() const;
  bool isFPE7M8() const;
  bool isFPE6M9() const;
  bool isFP16() const;
  bool isFP32() const;
  bool isFP64() const;
  bool isTF32() const;
};

// ---------------------------------------------------------------------------------------
class NORVIK_API BoolTypeNode : public NodeBase<BoolTypeNode, ScalarTypeNode> {
 public:
  BoolTypeNode() = default;

  template <typename F>
  void visitFields(F&&) {}

  uint64_t bits() const override { return 0; }
};

class NORVIK_API BoolType : public ScalarType {
  NORVIK_OBJECT_REF(BoolType, ScalarType, BoolTypeNode)
};

// ---------------------------------------------------------------------------------------
class NORVIK_API IntegerTypeNode : public NodeBase<IntegerTypeNode, ScalarTypeNode> {
 public:
  // Init fields: unsigned, 0 bits.
  IntegerTypeNode() = default;
  IntegerTypeNode(bool sign_, uint64_t bits_) : sign(sign_), nbits(bits_) {}

  bool sign = false;
  uint64_t nbits = 0;

  template <typename F>
  void visitFields(F&& f) {
    f("sign", sign);
    f("bits", nbits);
  }

  uint64_t bits() const override { return nbits; }
};

class NORVIK_API IntegerType : public ScalarType {
  NORVIK_OBJECT_REF(IntegerType, ScalarType, IntegerTypeNode)

  // A negative bit count is refused.
  IntegerType(bool sign, int bits);

  static IntegerType SInt(uint64_t n);
  static IntegerType UInt(uint64_t n);
  static IntegerType SInt8();
  static IntegerType UInt8();
  static IntegerType SInt16();
  static IntegerType UInt16();
  static IntegerType SInt32();
  static IntegerType UInt32();
  static IntegerType SInt64();
  static IntegerType UInt64();
};

// ---------------------------------------------------------------------------------------
// A floating-point format: exponent range, significand precision (in bits, including
// the implicit bit) and total width. Known as FloatType::Semantics.
struct NORVIK_API FloatSemantics {
  int64_t emax = 0;
  int64_t emin = 0;
  uint64_t precision = 0;
  uint64_t bits = 0;

  FloatSemantics() = default;
  FloatSemantics(int64_t emax_, int64_t emin_, uint64_t precision_, uint64_t bits_)
      : emax(emax_), emin(emin_), precision(precision_), bits(bits_) {}
  // Equal when all four values are equal.
  bool operator==(const FloatSemantics& other) const;
  bool operator!=(const FloatSemantics& other) const { return !(*this == other); }

  template <typename F>
  void visitFields(F&& f) {
    f("emax", emax);
    f("emin", emin);
    f("precision", precision);
    f("bits", bits);
  }
};

class NORVIK_API FloatTypeNode : public NodeBase<FloatTypeNode, ScalarTypeNode> {
 public:
  // Init fields: all four semantics values zero.
  FloatTypeNode() = default;
  explicit FloatTypeNode(const FloatSemantics& s) : sem(s) {}

  FloatSemantics sem;

  template <typename F>
  void visitFields(F&& f) {
    f("semantics", sem);
  }

  uint64_t bits() const override { return sem.bits; }
};

class NORVIK_API FloatType : public ScalarType {
  NORVIK_OBJECT_REF(FloatType, ScalarType, FloatTypeNode)

  using Semantics = FloatSemantics;

  // Negative precision or bits are refused.
  FloatType(int emax, int emin, int precision, int bits);
  // Every field must fit the 32-bit range of the constructor above (precision and bits
  // non-negative); a field outside it is refused rather than truncated.
  explicit FloatType(const Semantics& sem);

  Semantics semantics() const;

  static FloatType BF16();
  static FloatType FPE7M8();
  static FloatType FPE6M9();
  static FloatType FP16();
  static FloatType FP32();
  static FloatType FP64();
  static FloatType TF32();
};

}  // namespace norvik::gorn
