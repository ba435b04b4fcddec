#pragma once

// Element-wise arithmetic, selection, comparison and division operators.
//
// Shapes: operators of several inputs broadcast them numpy-style (trailing dimensions
// aligned, a dimension of 1 stretched); the output has the broadcast shape and, unless
// said otherwise, the element type of the first input. Every constructor creates one
// output; its tensor type is inferred when the input types are known (ops/shape_infer.h)
// and undefined otherwise. validate() checks the inputs and shapes.

#include "norvik/gorn/op_node.h"
#include "norvik/gorn/quant_attr.h"

namespace norvik::gorn {

// ---------------------------------------------------------------------------------------
// Operators without attributes.

// y = input.
class NORVIK_API CopyNode : public OpNodeBase<CopyNode> {
 public:
  NORVIK_OP_NODE(CopyNode)
  void validate() const override;
};

// y = max(lhs, rhs), element by element.
class NORVIK_API MaximumNode : public OpNodeBase<MaximumNode> {
 public:
  NORVIK_OP_NODE(MaximumNode)
  void validate() const override;
};

// y = min(lhs, rhs), element by element.
class NORVIK_API MinimumNode : public OpNodeBase<MinimumNode> {
 public:
  NORVIK_OP_NODE(MinimumNode)
  void validate() const override;
};

// Inputs lhs, rhs, condition: y = condition ? lhs : rhs, element by element (condition
// nonzero selects lhs). The output has lhs's element type.
class NORVIK_API WhereNode : public OpNodeBase<WhereNode> {
 public:
  NORVIK_OP_NODE(WhereNode)
  void validate() const override;
};

// The six comparisons: y = lhs <op> rhs, element by element; the output's element type
// is bool.
#define NORVIK_COMPARISON_NODE(Name)                                                         \
  class NORVIK_API Name##Node : public OpNodeBase<Name##Node> {                              \
   public:                                                                                  \
    NORVIK_OP_NODE(Name##Node)                                                              \
    void validate() const override;                                                         \
  };
NORVIK_COMPARISON_NODE(Equal)         // ==
NORVIK_COMPARISON_NODE(Greater)       // >
NORVIK_COMPARISON_NODE(GreaterEqual)  // >=
NORVIK_COMPARISON_NODE(Less)          // <
NORVIK_COMPARISON_NODE(LessEqual)     // <=
NORVIK_COMPARISON_NODE(NotEqual)      // !=
#undef NORVIK_COMPARISON_NODE

// ---------------------------------------------------------------------------------------
// y = input converted to the element type of target_dtype; the output's type is a copy of
// target_dtype (undefined while target_dtype is).
class NORVIK_API CastNode : public OpNodeBase<CastNode> {
 public:
  TensorType target_dtype;  // the output's data type
  static const auto& Attrs() {
    static const auto table = std::make_tuple(AttrDef("target_dtype", &CastNode::target_dtype).doc("目标数据类型"));
    return table;
  }
  NORVIK_OP_NODE(CastNode)
  void validate() const override;
};

// y = alpha * lhs + beta * rhs.
//   alpha, beta: the coefficients of lhs and rhs. An empty list scales by 1, a list of one
//     scales the whole operand, a longer list holds one coefficient per index of the
//     operand's channel axis ('C' of its layout), which must then have that length.
//   cut_scale: the scales with which an accelerator truncates the result to its output
//     type; host computation does not use them.
class NORVIK_API AddNode : public OpNodeBase<AddNode> {
 public:
  Array<ScalarImm> alpha;
  Array<ScalarImm> beta;
  QuantizedScaleArray cut_scale;
  static const auto& Attrs() {
    static const auto table = std::make_tuple(
        AttrDef("alpha", &AddNode::alpha).initialMake(UnitCoefficients).readOnly().doc("左操作数的系数"),
        AttrDef("beta", &AddNode::beta).initialMake(UnitCoefficients).readOnly().doc("右操作数的系数"),
        AttrDef("cut_scale", &AddNode::cut_scale).noProperty());
    return table;
  }
  NORVIK_OP_NODE(AddNode)
  void validate() const override;
  // A new list holding one coefficient 1.0 (a 32-bit float immediate).
  static Array<ScalarImm> UnitCoefficients();
};

// y = lhs * rhs, element by element; cut_scale as for Add.
class NORVIK_API MultiplyNode : public OpNodeBase<MultiplyNode> {
 public:
  QuantizedScaleArray cut_scale;
  static const auto& Attrs() {
    static const auto table =
        std::make_tuple(AttrDef("cut_scale", &MultiplyNode::cut_scale).doc("硬件截位时的系数"));
    return table;
  }
  NORVIK_OP_NODE(MultiplyNode)
  void validate() const override;
};

// ---------------------------------------------------------------------------------------
// Division. The rounding mode says how the quotient is rounded:
//   NONE: true division; TRUNC: towards zero (C's integer division); FLOOR: downwards
//   (Python's "//").

// y = lhs / rhs, element by element, rounded by rounding_mode.
class NORVIK_API DivNode : public OpNodeBase<DivNode> {
 public:
  enum class Mode : int32_t { NONE = 0, TRUNC = 1, FLOOR = 2 };
  NORVIK_MEMBER_ENUM_NAMES(Mode, {0, "NONE"}, {1, "TRUNC"}, {2, "FLOOR"})
  Mode rounding_mode;
  static const auto& Attrs() {
    static const auto table =
        std::make_tuple(AttrDef("rounding_mode", &DivNode::rounding_mode).defaultEnum(Mode::NONE).noProperty());
    return table;
  }
  NORVIK_OP_NODE(DivNode)
  void validate() const override;
};

// y = input / divisor, rounded by rounding_mode; the output has the input's type.
class NORVIK_API DivideScalarNode : public OpNodeBase<DivideScalarNode> {
 public:
  enum class RoundingMode : int32_t { NONE = 0, TRUNC = 1, FLOOR = 2 };
  NORVIK_MEMBER_ENUM_NAMES(RoundingMode, {0, "NONE"}, {1, "TRUNC"}, {2, "FLOOR"})
  float divisor;
  RoundingMode rounding_mode;
  static const auto& Attrs() {
    static const auto table = std::make_tuple(
        AttrDef("divisor", &DivideScalarNode::divisor).doc("除数"),
        AttrDef("rounding_mode", &DivideScalarNode::rounding_mode).defaultEnum(RoundingMode::NONE).doc("取整模式"));
    return table;
  }
  NORVIK_OP_NODE(DivideScalarNode)
  void validate() const override;
};

// ---------------------------------------------------------------------------------------
// Handles. Each constructor takes the inputs and attributes in the order of the Python
// arguments, stores them as given and infers the output.

class NORVIK_API Copy : public Operation {
  NORVIK_OBJECT_REF(Copy, Operation, CopyNode)
  explicit Copy(const Value& input);
};

class NORVIK_API Cast : public Operation {
  NORVIK_OBJECT_REF(Cast, Operation, CastNode)
  Cast(const Value& input, const TensorType& target_dtype);
};

class NORVIK_API Maximum : public Operation {
  NORVIK_OBJECT_REF(Maximum, Operation, MaximumNode)
  Maximum(const Value& lhs, const Value& rhs);
};

class NORVIK_API Minimum : public Operation {
  NORVIK_OBJECT_REF(Minimum, Operation, MinimumNode)
  Minimum(const Value& lhs, const Value& rhs);
};

class NORVIK_API Where : public Operation {
  NORVIK_OBJECT_REF(Where, Operation, WhereNode)
  // The inputs in this order: lhs, rhs, condition.
  Where(const Value& lhs, const Value& rhs, const Value& condition);
};

class NORVIK_API Add : public Operation {
  NORVIK_OBJECT_REF(Add, Operation, AddNode)
  // alpha and beta become lists of one coefficient each.
  Add(const Value& lhs, const Value& rhs, const ScalarImm& alpha, const ScalarImm& beta);
  Add(const Value& lhs, const Value& rhs, const Array<ScalarImm>& alpha, const Array<ScalarImm>& beta);
};

class NORVIK_API Multiply : public Operation {
  NORVIK_OBJECT_REF(Multiply, Operation, MultiplyNode)
  Multiply(const Value& lhs, const Value& rhs);
};

#define NORVIK_COMPARISON_HANDLE(Name)                                                       \
  class NORVIK_API Name : public Operation {                                                 \
    NORVIK_OBJECT_REF(Name, Operation, Name##Node)                                          \
    Name(const Value& lhs, const Value& rhs);                                               \
  };
NORVIK_COMPARISON_HANDLE(Equal)
NORVIK_COMPARISON_HANDLE(Greater)
NORVIK_COMPARISON_HANDLE(GreaterEqual)
NORVIK_COMPARISON_HANDLE(Less)
NORVIK_COMPARISON_HANDLE(LessEqual)
NORVIK_COMPARISON_HANDLE(NotEqual)
#undef NORVIK_COMPARISON_HANDLE

class NORVIK_API Div : public Operation {
  NORVIK_OBJECT_REF(Div, Operation, DivNode)
  Div(const Value& lhs, const Value& rhs, DivNode::Mode rounding_mode);
};

class NORVIK_API DivideScalar : public Operation {
  NORVIK_OBJECT_REF(DivideScalar, Operation, DivideScalarNode)
  DivideScalar(const Value& input, float divisor, DivideScalarNode::RoundingMode rounding_mode);
};

}  // namespace norvik::gorn
