#pragma once

// Quantized scalar types: a storage dtype (the type the data is stored in after
// quantisation) and an expressed dtype (the type it is expressed in before), with the
// attributes of each kind of quantisation.

#include <cstdint>

#include "norvik/gorn/containers.h"
#include "norvik/gorn/data_type.h"
#include "norvik/gorn/quant_attr.h"

namespace norvik::gorn {

class NORVIK_API BaseQuantizedTypeNode : public NodeBase<BaseQuantizedTypeNode, ScalarTypeNode> {
 public:
  BaseQuantizedTypeNode() = default;
  BaseQuantizedTypeNode(ScalarType storage, ScalarType expressed)
      : storage_dtype(std::move(storage)), expressed_dtype(std::move(expressed)) {}

  ScalarType storage_dtype;
  ScalarType expressed_dtype;

  template <typename F>
  void visitFields(F&& f) {
    f("storage_dtype", storage_dtype);
    f("expressed_dtype", expressed_dtype);
  }

  // The data is held in the storage dtype: its bits.
  uint64_t bits() const override;
  ScalarType getStorageType() const override;
  bool setStorageType(const ScalarType& type) override;
};

// Calibration statistics per channel (or one value for the whole tensor).
class NORVIK_API CalibratedTypeNode : public NodeBase<CalibratedTypeNode, BaseQuantizedTypeNode> {
 public:
  CalibratedTypeNode() = default;

  Array<float> min;
  Array<float> max;
  Array<float> sat;

  template <typename F>
  void visitFields(F&& f) {
    f("min", min);
    f("max", max);
    f("sat", sat);
  }
};

// The normalisation coefficients of a normalized type node: the field and its accessors,
// for the classes on both branches that carry them (each still declares the field in its
// own visitFields).
template <typename Derived, typename Parent>
class NormratioHolderNode : public NodeBase<Derived, Parent> {
 public:
  NormratioArray normratio;

  Optional<NormratioArray> getNormratio() const override { return normratio; }
  // New coefficients on the axis of the current ones (the last axis when there are none).
  bool setNormratio(const Array<float>& data) override {
    normratio = NormratioArray(data, normratio.defined() ? normratio->axis : -1);
    return true;
  }
};

class NORVIK_API NormalizedTypeNode : public NormratioHolderNode<NormalizedTypeNode, BaseQuantizedTypeNode> {
 public:
  NormalizedTypeNode() = default;

  template <typename F>
  void visitFields(F&& f) {
    f("normratio", normratio);
  }
};

class NORVIK_API QuantizedTypeNode : public NodeBase<QuantizedTypeNode, BaseQuantizedTypeNode> {
 public:
  QuantizedTypeNode() = default;

  QuantizedScaleArray scale;
  Array<int64_t> zero_points;

  template <typename F>
  void visitFields(F&& f) {
    f("scale", scale);
    f("zero_points", zero_points);
  }

  Optional<QuantizedScaleArray> getScale() const override { return scale; }
  bool setScale(const QuantizedScaleArray& s) override;
  Optional<Array<int64_t>> getZeroPoints() const override { return zero_points; }
  bool setZeroPoints(const Array<int64_t>& z) override;
};

// Quantized with scales, after normalisation: a QuantizedType, not a NormalizedType.
class NORVIK_API NormalizedQuantizedTypeNode
    : public NormratioHolderNode<NormalizedQuantizedTypeNode, QuantizedTypeNode> {
 public:
  NormalizedQuantizedTypeNode() = default;

  template <typename F>
  void visitFields(F&& f) {
    f("normratio", normratio);
  }
};

// ---------------------------------------------------------------------------------------
class NORVIK_API BaseQuantizedType : public ScalarType {
  NORVIK_OBJECT_REF(BaseQuantizedType, ScalarType, BaseQuantizedTypeNode)
};

class NORVIK_API CalibratedType : public BaseQuantizedType {
  NORVIK_OBJECT_REF(CalibratedType, BaseQuantizedType, CalibratedTypeNode)
  // One statistic of each kind.
  CalibratedType(float min, float max, float sat, ScalarType storage_dtype, ScalarType expressed_dtype);
  // Per-channel statistics.
  CalibratedType(Array<float> min, Array<float> max, Array<float> sat, ScalarType storage_dtype,
                 ScalarType expressed_dtype);
  static CalibratedType Init();
};

class NORVIK_API NormalizedType : public BaseQuantizedType {
  NORVIK_OBJECT_REF(NormalizedType, BaseQuantizedType, NormalizedTypeNode)
  // The coefficients apply along the last axis.
  NormalizedType(Array<float> normratio, ScalarType storage_dtype, ScalarType expressed_dtype);
  static NormalizedType Init();
};

class NORVIK_API QuantizedType : public BaseQuantizedType {
  NORVIK_OBJECT_REF(QuantizedType, BaseQuantizedType, QuantizedTypeNode)
  // Symmetric quantisation: no zero points.
  QuantizedType(QuantizedScaleArray scale, ScalarType storage_dtype, ScalarType expressed_dtype);
  QuantizedType(QuantizedScaleArray scale, Array<int64_t> zero_points, ScalarType storage_dtype,
                ScalarType expressed_dtype);
  static QuantizedType Init();
};

class NORVIK_API NormalizedQuantizedType : public QuantizedType {
  NORVIK_OBJECT_REF(NormalizedQuantizedType, QuantizedType, NormalizedQuantizedTypeNode)
  NormalizedQuantizedType(Array<float> normratio, QuantizedScaleArray scale, ScalarType storage_dtype,
                          ScalarType expressed_dtype);
  // The storage and expressed dtypes and the coefficients of `normalized` (which must be
  // defined), quantized with `scale`.
  NormalizedQuantizedType(NormalizedType normalized, QuantizedScaleArray scale);
  static NormalizedQuantizedType Init();
  // The normalized type this one was quantized from: a new NormalizedType node with the
  // same storage and expressed dtypes, sharing the coefficients.
  NormalizedType toNormalized() const;
};

}  // namespace norvik::gorn
