#pragma once

// The data type of a tensor value: element type, shape, axis layout and the validity
// distributions of merged axes.

#include <cstdint>

#include "norvik/gorn/containers.h"
#include "norvik/gorn/data_type.h"
#include "norvik/gorn/layout.h"
#include "norvik/gorn/quant_attr.h"

namespace norvik::gorn {

class NORVIK_API TensorTypeNode : public NodeBase<TensorTypeNode, DataTypeNode> {
 public:
  // Init fields: undefined element type and layout, no dimensions, no distributions.
  TensorTypeNode() = default;
  TensorTypeNode(ScalarType element_dtype, Array<int64_t> shape, Layout layout,
                 Array<MergedAxisDistr> merged_distrs);

  ScalarType element_dtype;
  Array<int64_t> shape;
  Layout layout;
  Array<MergedAxisDistr> merged_distrs;

  template <typename F>
  void visitFields(F&& f) {
    f("element_dtype", element_dtype);
    f("shape", shape);
    f("layout", layout);
    f("merged_distrs", merged_distrs);
  }

  // Bits of all elements: element bits times numElements().
  uint64_t bits() const override;
  // Product of the dimensions (1 without dimensions); a negative dimension or a product
  // beyond 64 bits is refused.
  uint64_t numElements() const override;
  // The element's storage type.
  ScalarType getStorageType() const override;
  bool setStorageType(const ScalarType& type) override;
};

class NORVIK_API TensorType : public DataType {
  NORVIK_OBJECT_REF(TensorType, DataType, TensorTypeNode)

  TensorType(ScalarType element_type, Array<int64_t> shape, Layout layout,
             Array<MergedAxisDistr> merged_distrs = Array<MergedAxisDistr>());
  // A new node with the Init fields.
  static TensorType Init();

  // Number of dimensions; with `combine`, an upper-case axis and its lower-case split
  // ("C" and "c") count as one.
  uint64_t dimSize(bool combine = false) const;
  // Dimension `index` (negative counts from the back); with `combine`, of the combined
  // dimensions, where a split axis gives the product of its two parts.
  int64_t getDim(int64_t index, bool combine = false) const;
  // Dimension of the axis named c in the layout; c must not be '*' and the layout must
  // have one axis per dimension.
  int64_t getDimByAxis(char c, bool combine = false) const;
  TensorType& setDimByAxis(char c, int64_t dim);

  TensorType& setElementDtype(ScalarType dtype);
  TensorType& setShape(Array<int64_t> shape);
  TensorType& setLayout(Layout layout);
  TensorType& setMergedDistrs(Array<MergedAxisDistr> merged_distrs);

  // Adds a distribution over the given axes with every element valid; the element count
  // is the product of those dimensions. Refused when one exists for the same axes.
  MergedAxisDistr createAddMergedDistr(Array<int64_t> merged_axis);
  // The distribution over exactly these axes, if any.
  Optional<MergedAxisDistr> getMergedDistr(const Array<int64_t>& merged_axis) const;
  // Marks [start, end) of that distribution valid (flag true) or invalid (flag false).
  TensorType& mutateMergedDistr(const Array<int64_t>& merged_axis, int64_t start, int64_t end, bool valid);

  bool hasNegativeDim() const;
  // Whether the layout splits an axis into lower-case units (a blocked layout).
  bool isLayouted() const;
  // The channel count: the 'C' dimension, combined with its 'c' split when present.
  int64_t getChannel() const;
};

}  // namespace norvik::gorn
