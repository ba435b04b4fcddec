/*
 * Implements the constructors and accessors for four handle types: calibrated (min, max and sat
 * arrays), normalized (norm ratio), quantized (scale and zero points) and normalized-quantized
 * (norm ratio plus scale). Each constructor allocates its node, binds the handle to it, and then
 * moves the arguments into the node's fields. Init builds a node whose fields all keep their
 * defaults. A normalized-quantized type converts to and from a normalized type by copying the
 * storage dtype, the expressed dtype and the norm ratio, then adding or dropping the scale.
 */
#include "norvik/gorn/quantized_type.h"

#include "norvik/utils/check.h"

namespace norvik::gorn {

NORVIK_REGISTER_NODE(CalibratedTypeNode);
NORVIK_REGISTER_NODE(NormalizedTypeNode);
NORVIK_REGISTER_NODE(QuantizedTypeNode);
NORVIK_REGISTER_NODE(NormalizedQuantizedTypeNode);

// The width comes only from the storage dtype; the expressed dtype plays no part.
uint64_t BaseQuantizedTypeNode::bits() const { return DataType(storage_dtype).bits(); }

ScalarType BaseQuantizedTypeNode::getStorageType() const { return storage_dtype; }

// Accepts any type and always reports success, as do the two setters below.
bool BaseQuantizedTypeNode::setStorageType(const ScalarType& type) {
  storage_dtype = type;
  return true;
}

bool QuantizedTypeNode::setScale(const QuantizedScaleArray& s) {
  scale = s;
  return true;
}

bool QuantizedTypeNode::setZeroPoints(const Array<int64_t>& z) {
  zero_points = z;
  return true;
}

// ---------------------------------------------------------------------------------------
CalibratedType::CalibratedType(float min, float max, float sat, ScalarType storage_dtype,
                               ScalarType expressed_dtype)
    : CalibratedType(Array<float>{min}, Array<float>{max}, Array<float>{sat}, std::move(storage_dtype),
                     std::move(expressed_dtype)) {}

CalibratedType::CalibratedType(Array<float> min, Array<float> max, Array<float> sat, ScalarType storage_dtype,
                               ScalarType expressed_dtype) {
  auto* n = new CalibratedTypeNode();
  *this = CalibratedType(n);
  n->storage_dtype = std::move(storage_dtype);
  n->expressed_dtype = std::move(expressed_dtype);
  n->min = std::move(min);
  n->max = std::move(max);
  n->sat = std::move(sat);
}

// Nothing is moved in, so every field keeps the node's default.
CalibratedType CalibratedType::Init() { return makeRef<CalibratedType, CalibratedTypeNode>(); }

NormalizedType::NormalizedType(Array<float> normratio, ScalarType storage_dtype, ScalarType expressed_dtype) {
  auto* n = new NormalizedTypeNode();
  *this = NormalizedType(n);
  n->storage_dtype = std::move(storage_dtype);
  n->expressed_dtype = std::move(expressed_dtype);
  n->normratio = NormratioArray(std::move(normratio), -1);
}

NormalizedType NormalizedType::Init() { return makeRef<NormalizedType, NormalizedTypeNode>(); }

// Delegates with an empty zero-point array, so a type built from a scale alone carries no zero
// points.
QuantizedType::QuantizedType(QuantizedScaleArray scale, ScalarType storage_dtype, ScalarType expressed_dtype)
    : QuantizedType(std::move(scale), Array<int64_t>(), std::move(storage_dtype), std::move(expressed_dtype)) {}

QuantizedType::QuantizedType(QuantizedScaleArray scale, Array<int64_t> zero_points, ScalarType storage_dtype,
                             ScalarType expressed_dtype) {
  auto* n = new QuantizedTypeNode();
  *this = QuantizedType(n);
  n->storage_dtype = std::move(storage_dtype);
  n->expressed_dtype = std::move(expressed_dtype);
  n->scale = std::move(scale);
  n->zero_points = std::move(zero_points);
}

QuantizedType QuantizedType::Init() { return makeRef<QuantizedType, QuantizedTypeNode>(); }

NormalizedQuantizedType::NormalizedQuantizedType(Array<float> normratio, QuantizedScaleArray scale,
                                                 ScalarType storage_dtype, ScalarType expressed_dtype) {
  auto* n = new NormalizedQuantizedTypeNode();
  *this = NormalizedQuantizedType(n);
  n->storage_dtype = std::move(storage_dtype);
  n->expressed_dtype = std::move(expressed_dtype);
  n->scale = std::move(scale);
  n->normratio = NormratioArray(std::move(normratio), -1);
}

// Storage dtype, expressed dtype and norm ratio are read from the given normalized node, which
// stays unchanged; only the scale comes from the argument.
NormalizedQuantizedType::NormalizedQuantizedType(NormalizedType normalized, QuantizedScaleArray scale) {
  auto* from = normalized.node("NormalizedQuantizedType::NormalizedQuantizedType");
  auto* n = new NormalizedQuantizedTypeNode();
  *this = NormalizedQuantizedType(n);
  n->storage_dtype = from->storage_dtype;
  n->expressed_dtype = from->expressed_dtype;
  n->normratio = from->normratio;
  n->scale = std::move(scale);
}

NormalizedQuantizedType NormalizedQuantizedType::Init() {
  return makeRef<NormalizedQuantizedType, NormalizedQuantizedTypeNode>();
}

// The reverse of the constructor above: the shared fields go into a new normalized node and the
// scale is left behind.
NormalizedType NormalizedQuantizedType::toNormalized() const {
  auto* from = node("NormalizedQuantizedType::toNormalized");
  auto* n = new NormalizedTypeNode();
  NormalizedType out(n);
  n->storage_dtype = from->storage_dtype;
  n->expressed_dtype = from->expressed_dtype;
  n->normratio = from->normratio;
  return out;
}

}  // namespace norvik::gorn
