#pragma once

// Quantisation attributes of data types: merged-axis validity distributions,
// normalisation ratios and quantisation scales (plain and in exponent form m * 2^-exp).

#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include "norvik/gorn/containers.h"
#include "norvik/gorn/object.h"
#include "norvik/gorn/visitor.h"
#include "norvik/utils/export.h"

namespace norvik::gorn {

// What the invalid elements of a distribution hold.
enum class DistrUnvalidValue : int32_t {
  ZERO = 0,  // invalid elements are filled with 0
  NONE = 1,  // invalid elements hold no value at all
};

// ---------------------------------------------------------------------------------------
// Validity mask over the elements obtained by merging several axes of a tensor.
class NORVIK_API MergedAxisDistrNode : public NodeBase<MergedAxisDistrNode, Node> {
 public:
  // Init fields: no axes, empty mask, invalid elements ZERO.
  MergedAxisDistrNode() = default;

  Array<int64_t> merged_axis;  // indices of the merged axes
  Array<bool> valid_mask;      // one entry per merged element, true when valid
  DistrUnvalidValue uvalue = DistrUnvalidValue::ZERO;

  template <typename F>
  void visitFields(F&& f) {
    f("merged_axis", merged_axis);
    f("valid_mask", valid_mask);
    f("uvalue", uvalue);
  }
};

class NORVIK_API MergedAxisDistr : public ObjectRef {
  NORVIK_OBJECT_REF(MergedAxisDistr, ObjectRef, MergedAxisDistrNode)

  // A distribution over `merged_axis` with `element_num` entries, all set to `init`.
  // A negative element count is refused.
  MergedAxisDistr(Array<int64_t> merged_axis, int64_t element_num = 0, bool init = true);

  // Mutators change the node in place (every handle sharing it sees the change) and
  // return this handle for chaining. Ranges are [start, end) and must lie in the mask.
  MergedAxisDistr& setMergedAxis(Array<int64_t> merged_axis);
  // Appends `element_num` entries set to `valid`.
  MergedAxisDistr& append(int64_t element_num, bool valid);
  // Appends the entries of another mask.
  MergedAxisDistr& append(const Array<bool>& other_valid_mask);
  MergedAxisDistr& setValid(int64_t start, int64_t end);
  MergedAxisDistr& setUnvalid(int64_t start, int64_t end);
  MergedAxisDistr& setUValue(DistrUnvalidValue uvalue);

  // Maximal runs of equal validity, in mask order: (start, end, valid).
  std::vector<std::tuple<uint64_t, uint64_t, bool>> allSections() const;
  std::vector<std::pair<uint64_t, uint64_t>> validSections() const;
  std::vector<std::pair<uint64_t, uint64_t>> unvalidSections() const;
  uint64_t totalValidNum() const;
  uint64_t totalUnvalidNum() const;
  uint64_t totalNum() const;
  // Whether entry `index` is valid; an index outside the mask is refused.
  bool isValid(int64_t index) const;
};

// ---------------------------------------------------------------------------------------
// Normalisation coefficients along one axis.
class NORVIK_API NormratioArrayNode : public NodeBase<NormratioArrayNode, Node> {
 public:
  // Init fields: axis -1 (the last axis), no coefficients.
  NormratioArrayNode() = default;

  int64_t axis = -1;
  Array<float> data;

  template <typename F>
  void visitFields(F&& f) {
    f("axis", axis);
    f("data", data);
  }
};

class NORVIK_API NormratioArray : public ObjectRef {
 public:
  using ContainerType = NormratioArrayNode;
  // A new node with axis -1 and no coefficients (not an undefined handle).
  NormratioArray();
  explicit NormratioArray(Object* node) : ObjectRef(node) {}
  NormratioArray(Array<float> data, int64_t axis = -1);

  NormratioArrayNode* get() const { return static_cast<NormratioArrayNode*>(data_); }
  NormratioArrayNode* operator->() const { return checkedNode<NormratioArrayNode>("NormratioArray::operator->"); }
  NormratioArrayNode* node(const char* where) const { return checkedNode<NormratioArrayNode>(where); }

  // Changes the axis in place; returns this handle.
  NormratioArray& setAxis(int64_t axis);
};

// ---------------------------------------------------------------------------------------
// Quantisation scales.
class QuantizedScale;
class QuantizedScaleArray;

class NORVIK_API QuantizedScaleNode : public NodeBase<QuantizedScaleNode, Node> {
 public:
  QuantizedScaleNode() = default;
  explicit QuantizedScaleNode(float scale) : origin_scale(scale) {}

  float origin_scale = 0.0f;  // the scale before it is fitted to the hardware

  template <typename F>
  void visitFields(F&& f) {
    f("origin_scale", origin_scale);
  }
};

class NORVIK_API ExpQuantizedScaleNode : public NodeBase<ExpQuantizedScaleNode, QuantizedScaleNode> {
 public:
  ExpQuantizedScaleNode() = default;
  ExpQuantizedScaleNode(int64_t m_, int64_t exp_, float scale) : m(m_), exp(exp_) { origin_scale = scale; }

  int64_t m = 0;    // hardware form: scale = m * 2^(-exp)
  int64_t exp = 0;

  template <typename F>
  void visitFields(F&& f) {
    f("m", m);
    f("exp", exp);
  }
};

class NORVIK_API QuantizedScale : public ObjectRef {
  NORVIK_OBJECT_REF(QuantizedScale, ObjectRef, QuantizedScaleNode)
  explicit QuantizedScale(float origin_scale);
};

class NORVIK_API ExpQuantizedScale : public QuantizedScale {
  NORVIK_OBJECT_REF(ExpQuantizedScale, QuantizedScale, ExpQuantizedScaleNode)
  ExpQuantizedScale(int64_t m, int64_t exp, float origin_scale);
};

class NORVIK_API QuantizedScaleArrayNode : public NodeBase<QuantizedScaleArrayNode, Node> {
 public:
  // Init fields: axis -1, no scales.
  QuantizedScaleArrayNode() = default;

  int64_t axis = -1;
  Array<float> origin_scale;

  template <typename F>
  void visitFields(F&& f) {
    f("axis", axis);
    f("origin_scale", origin_scale);
  }

  virtual int64_t size() const { return origin_scale.size(); }

 private:
  friend class QuantizedScaleArray;
  // Element access; indices outside [0, size) are refused.
  virtual QuantizedScale at(int64_t index) const;
  virtual QuantizedScale front() const;
  virtual QuantizedScale back() const;
  // Elements begin, begin + stride, ... below end; requires 0 <= begin <= end <= size
  // and stride > 0. The result has this array's axis and class.
  virtual QuantizedScaleArray split(int64_t begin, int64_t end, int64_t stride);
};

class NORVIK_API ExpQuantizedScaleArrayNode
    : public NodeBase<ExpQuantizedScaleArrayNode, QuantizedScaleArrayNode> {
 public:
  // Init fields: axis -1, no scales.
  ExpQuantizedScaleArrayNode() = default;

  Array<int64_t> m;
  Array<int64_t> exp;

  template <typename F>
  void visitFields(F&& f) {
    f("m", m);
    f("exp", exp);
  }

  int64_t size() const override { return origin_scale.size(); }
  // The elements are ExpQuantizedScale nodes.
  QuantizedScale at(int64_t index) const override;
  QuantizedScale front() const override;
  QuantizedScale back() const override;
  QuantizedScaleArray split(int64_t begin, int64_t end, int64_t stride) override;
};

class NORVIK_API QuantizedScaleArray : public ObjectRef {
 public:
  using ContainerType = QuantizedScaleArrayNode;
  // A new node with axis -1 and no scales (not an undefined handle).
  QuantizedScaleArray();
  explicit QuantizedScaleArray(Object* node) : ObjectRef(node) {}
  QuantizedScaleArray(Array<float> origin_scale, int64_t axis = -1);
  // Concatenation: the scales of lhs then those of rhs; the axes must agree.
  QuantizedScaleArray(QuantizedScaleArray lhs, QuantizedScaleArray rhs);
  // n copies of val's scale, on axis -1.
  QuantizedScaleArray(uint64_t n, const QuantizedScale& val);

  QuantizedScaleArrayNode* get() const { return static_cast<QuantizedScaleArrayNode*>(data_); }
  QuantizedScaleArrayNode* operator->() const {
    return checkedNode<QuantizedScaleArrayNode>("QuantizedScaleArray::operator->");
  }
  QuantizedScaleArrayNode* node(const char* where) const { return checkedNode<QuantizedScaleArrayNode>(where); }

  uint64_t size() const;
  bool empty() const;
  QuantizedScale operator[](int64_t index) const;
  QuantizedScale front() const;
  QuantizedScale back() const;
  QuantizedScaleArray split(int64_t begin, int64_t end, int64_t stride = 1);
  // Changes the axis in place; returns this handle.
  QuantizedScaleArray& setAxis(int64_t axis);
};

class NORVIK_API ExpQuantizedScaleArray : public QuantizedScaleArray {
 public:
  using ContainerType = ExpQuantizedScaleArrayNode;
  // A new node with axis -1 and no scales (not an undefined handle).
  ExpQuantizedScaleArray();
  explicit ExpQuantizedScaleArray(Object* node) : QuantizedScaleArray(node) {}
  // The three lists must have equal lengths.
  ExpQuantizedScaleArray(Array<int64_t> m, Array<int64_t> exp, Array<float> origin_scale, int64_t axis = -1);
  // Concatenation of two exponent-form arrays with the same axis.
  ExpQuantizedScaleArray(QuantizedScaleArray lhs, QuantizedScaleArray rhs);
  // n copies of val, which must be an exponent-form scale, on axis -1.
  ExpQuantizedScaleArray(uint64_t n, QuantizedScale val);

  ExpQuantizedScaleArrayNode* get() const { return static_cast<ExpQuantizedScaleArrayNode*>(data_); }
  ExpQuantizedScaleArrayNode* operator->() const {
    return checkedNode<ExpQuantizedScaleArrayNode>("ExpQuantizedScaleArray::operator->");
  }
  ExpQuantizedScaleArrayNode* node(const char* where) const {
    return checkedNode<ExpQuantizedScaleArrayNode>(where);
  }

  ExpQuantizedScaleArray& setAxis(int64_t axis);
};

}  // namespace norvik::gorn
