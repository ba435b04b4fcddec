/*
 * Declares the activation operators as node classes, each paired with an Operation handle.
 * Activations without attributes come from one macro: a node with no attribute table, plus its
 * handle. The others declare their attribute fields and a static Attrs() table, and OpNodeBase
 * builds their attribute reflection from that table. Every node class, with or without attributes,
 * overrides validate() to call ValidateActivation on itself, so all of them share the same input
 * check. The handles of the attribute-bearing operators are declared at the end, after their
 * nodes.
 */
#pragma once

// The 33 activation operators: element-wise, one input, one output of the input's type.

#include "norvik/gorn/op_node.h"

namespace norvik::gorn {

// Checks the one input of an activation operator.
NORVIK_API void ValidateActivation(const OperationNode& node);

// Declares the handle `Name` over `Name##Node`. It names the node type, so it is expanded after
// the node class: inside NORVIK_PLAIN_ACTIVATION, or after the attribute nodes below.
#define NORVIK_ACTIVATION_HANDLE(Name)                                                       \
  class NORVIK_API Name : public Operation {                                                 \
    NORVIK_OBJECT_REF(Name, Operation, Name##Node)                                          \
  };

// An activation without attributes.
#define NORVIK_PLAIN_ACTIVATION(Name)                                                        \
  class NORVIK_API Name##Node : public OpNodeBase<Name##Node, IsActivate> {                  \
   public:                                                                                  \
    NORVIK_OP_NODE(Name##Node)                                                              \
    void validate() const override { ValidateActivation(*this); }                           \
  };                                                                                        \
  NORVIK_ACTIVATION_HANDLE(Name)

// Each line defines an attribute-less node class and its handle. Its reflection keeps the
// OperationNode defaults, those of an operator without attributes.
NORVIK_PLAIN_ACTIVATION(Abs)
NORVIK_PLAIN_ACTIVATION(ACos)
NORVIK_PLAIN_ACTIVATION(ACosh)
NORVIK_PLAIN_ACTIVATION(ASin)
NORVIK_PLAIN_ACTIVATION(ASinh)
NORVIK_PLAIN_ACTIVATION(ATan)
NORVIK_PLAIN_ACTIVATION(ATanh)
NORVIK_PLAIN_ACTIVATION(Cos)
NORVIK_PLAIN_ACTIVATION(Cosh)
NORVIK_PLAIN_ACTIVATION(GELU)
NORVIK_PLAIN_ACTIVATION(Hardswish)
NORVIK_PLAIN_ACTIVATION(Log)
NORVIK_PLAIN_ACTIVATION(LogSigmoid)
NORVIK_PLAIN_ACTIVATION(Mish)
NORVIK_PLAIN_ACTIVATION(Neg)
NORVIK_PLAIN_ACTIVATION(Sigmoid)
NORVIK_PLAIN_ACTIVATION(SiLU)
NORVIK_PLAIN_ACTIVATION(Sin)
NORVIK_PLAIN_ACTIVATION(Sinh)
NORVIK_PLAIN_ACTIVATION(Softsign)
NORVIK_PLAIN_ACTIVATION(Sqrt)
NORVIK_PLAIN_ACTIVATION(Tan)
NORVIK_PLAIN_ACTIVATION(Tanh)
NORVIK_PLAIN_ACTIVATION(Tanhshrink)

// ---------------------------------------------------------------------------------------
// Activations with attributes: the fields, and their table (name, default, lower bound,
// property docstring).

class NORVIK_API ClampScalarNode : public OpNodeBase<ClampScalarNode, IsActivate> {
 public:
  float min;
  float max;
  // A function-local static, so the table is built on the first call and the same object is
  // returned by reference afterwards. Here min defaults to -kInf and max to kInf.
  static const auto& Attrs() {
    static const auto table = std::make_tuple(
        AttrDef("min", &ClampScalarNode::min).defaultFloat(-kInf).doc("裁剪的下限，默认负无穷"),
        AttrDef("max", &ClampScalarNode::max).defaultFloat(kInf).doc("裁剪的上限，默认正无穷"));
    return table;
  }
  NORVIK_OP_NODE(ClampScalarNode)
  void validate() const override { ValidateActivation(*this); }
};

class NORVIK_API ELUNode : public OpNodeBase<ELUNode, IsActivate> {
 public:
  float alpha;
  static const auto& Attrs() {
    // alpha defaults to 1.0.
    static const auto table = std::make_tuple(AttrDef("alpha", &ELUNode::alpha).defaultFloat(1.0f).doc("负半轴的系数"));
    return table;
  }
  NORVIK_OP_NODE(ELUNode)
  void validate() const override { ValidateActivation(*this); }
};

class NORVIK_API HardsigmoidNode : public OpNodeBase<HardsigmoidNode, IsActivate> {
 public:
  float alpha;
  float beta;
  static const auto& Attrs() {
    // These entries also carry a .param text next to .doc. alpha's default 1.0f / 6.0f is
    // evaluated in float, about 0.1667; beta defaults to 0.5.
    static const auto table = std::make_tuple(
        AttrDef("alpha", &HardsigmoidNode::alpha)
            .defaultFloat(1.0f / 6.0f)
            .doc("系数α")
            .param("Hardsigmoid的系数α，默认为1/6"),
        AttrDef("beta", &HardsigmoidNode::beta).defaultFloat(0.5f).doc("系数β").param("Hardsigmoid的系数β，默认为0.5"));
    return table;
  }
  NORVIK_OP_NODE(HardsigmoidNode)
  void validate() const override { ValidateActivation(*this); }
};

class NORVIK_API HardtanhNode : public OpNodeBase<HardtanhNode, IsActivate> {
 public:
  float min_val;
  float max_val;
  static const auto& Attrs() {
    static const auto table = std::make_tuple(
        AttrDef("min_val", &HardtanhNode::min_val).defaultFloat(-1.0f).doc("Hardtanh的最小值，默认为 -1.0"),
        AttrDef("max_val", &HardtanhNode::max_val).defaultFloat(1.0f).doc("Hardtanh的最大值，默认为  1.0"));
    return table;
  }
  NORVIK_OP_NODE(HardtanhNode)
  void validate() const override { ValidateActivation(*this); }
};

class NORVIK_API SoftplusNode : public OpNodeBase<SoftplusNode, IsActivate> {
 public:
  float beta;
  float threshold;
  static const auto& Attrs() {
    static const auto table = std::make_tuple(
        AttrDef("beta", &SoftplusNode::beta).defaultFloat(1.0f).doc("系数β，默认为1.0"),
        AttrDef("threshold", &SoftplusNode::threshold).defaultFloat(20.0f).doc("阈值，默认为20.0"));
    return table;
  }
  NORVIK_OP_NODE(SoftplusNode)
  void validate() const override { ValidateActivation(*this); }
};

class NORVIK_API HardshrinkNode : public OpNodeBase<HardshrinkNode, IsActivate> {
 public:
  float lambda;
  static const auto& Attrs() {
    static const auto table = std::make_tuple(
        AttrDef("lambda", &HardshrinkNode::lambda).defaultDouble(0.5).lowerBound(0.0f).doc("系数λ，默认为0.5"));
    return table;
  }
  NORVIK_OP_NODE(HardshrinkNode)
  void validate() const override { ValidateActivation(*this); }
};

class NORVIK_API SoftshrinkNode : public OpNodeBase<SoftshrinkNode, IsActivate> {
 public:
  float lambda;
  static const auto& Attrs() {
    static const auto table = std::make_tuple(
        AttrDef("lambda", &SoftshrinkNode::lambda).defaultDouble(0.5).lowerBound(0.0f).doc("系数λ，默认为0.5"));
    return table;
  }
  NORVIK_OP_NODE(SoftshrinkNode)
  void validate() const override { ValidateActivation(*this); }
};

class NORVIK_API ReLUNode : public OpNodeBase<ReLUNode, IsActivate> {
 public:
  float alpha;
  float max_value;
  float threshold;
  static const auto& Attrs() {
    static const auto table = std::make_tuple(
        AttrDef("alpha", &ReLUNode::alpha).defaultInt(0).doc("系数"),
        AttrDef("max_value", &ReLUNode::max_value).defaultFloat(kInf).doc("最大值"),
        AttrDef("threshold", &ReLUNode::threshold).defaultInt(0).doc("转折点"));
    return table;
  }
  NORVIK_OP_NODE(ReLUNode)
  void validate() const override { ValidateActivation(*this); }
};

class NORVIK_API PReLUNode : public OpNodeBase<PReLUNode, IsActivate> {
 public:
  // A Params rather than a float, with no default in the table. Because an attribute holds it,
  // paramsAttrs and visitParamsAttrs report it under the name "alpha".
  Params alpha;
  static const auto& Attrs() {
    static const auto table = std::make_tuple(AttrDef("alpha", &PReLUNode::alpha).doc("系数"));
    return table;
  }
  NORVIK_OP_NODE(PReLUNode)
  void validate() const override { ValidateActivation(*this); }
};

// Handles of the attribute-bearing activations, expanded here after all of their node classes are
// complete.
NORVIK_ACTIVATION_HANDLE(ClampScalar)
NORVIK_ACTIVATION_HANDLE(ELU)
NORVIK_ACTIVATION_HANDLE(Hardsigmoid)
NORVIK_ACTIVATION_HANDLE(Hardtanh)
NORVIK_ACTIVATION_HANDLE(Softplus)
NORVIK_ACTIVATION_HANDLE(Hardshrink)
NORVIK_ACTIVATION_HANDLE(Softshrink)
NORVIK_ACTIVATION_HANDLE(ReLU)
NORVIK_ACTIVATION_HANDLE(PReLU)

}  // namespace norvik::gorn
