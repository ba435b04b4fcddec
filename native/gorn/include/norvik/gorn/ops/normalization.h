#pragma once

// The normalisation operators: batch, instance and layer normalisation, Softmax,
// LogSoftmax and Normalize. Each takes one input value and makes one output of the
// input's tensor type (the shape is kept). The constructors refuse an undefined input and
// store every other argument as given (no range check; parameter blocks are shared with
// the caller, never copied); validate() checks the input's rank, the lengths of the
// parameter blocks and the axes.
//
// What a kernel computes from the fields is written above each class. Axes count from the
// front when >= 0 and from the back when < 0 (-1 is the last dimension). "Channel" is the
// dimension named below; a per-channel block holds one element per channel, in channel
// order. Float fields are 32-bit.

#include <cstdint>

#include "norvik/gorn/op_node.h"

namespace norvik::gorn {

// ---------------------------------------------------------------------------------------
// Batch normalisation with folded factors:
//     y[n, c, ...] = x[n, c, ...] * variance[c] + mean[c]
// Despite their names, `variance` and `mean` are not statistics: `variance` is the
// per-channel multiplier ("乘数因子") and `mean` the per-channel addend ("加数因子"), both
// computed ahead of time (scale / sqrt(var + eps) and shift - mean * that). No eps, no
// square root at run time. The channel is dimension 1. Input ranks:
//     BatchNorm1d: 2 (N, C) or 3 (N, C, L);  BatchNorm2d: 4 (N, C, H, W);
//     BatchNorm3d: 5 (N, C, D, H, W).
#define NORVIK_BATCHNORM(Name, VarianceDoc, MeanDoc)                                         \
  class NORVIK_API Name##Node final : public OpNodeBase<Name##Node> {                        \
   public:                                                                                  \
    Params variance; /* per-channel multiplier */                                           \
    Params mean;     /* per-channel addend */                                               \
    static const auto& Attrs() {                                                            \
      static const auto table =                                                             \
          std::make_tuple(AttrDef("variance", &Name##Node::variance).doc(VarianceDoc).param("乘数因子"), \
                          AttrDef("mean", &Name##Node::mean).doc(MeanDoc).param("加数因子"));         \
      return table;                                                                         \
    }                                                                                       \
    NORVIK_OP_NODE(Name##Node)                                                              \
    void validate() const override;                                                         \
  };                                                                                        \
  class NORVIK_API Name : public Operation {                                                \
    NORVIK_OBJECT_REF(Name, Operation, Name##Node)                                          \
    Name(const Value& input, const Params& variance, const Params& mean);                   \
  };

NORVIK_BATCHNORM(BatchNorm1d, "Batchnorm的乘数因子", "Batchnorm加数因子")
NORVIK_BATCHNORM(BatchNorm2d, "Batchnorm的乘数因子", "Batchnorm加数因子")
NORVIK_BATCHNORM(BatchNorm3d, "BatchNorm3d的乘数因子", "BatchNorm3d加数因子")
#undef NORVIK_BATCHNORM

// ---------------------------------------------------------------------------------------
// Instance normalisation: for every sample n and channel c, over the spatial dimensions,
//     y = (x - mean) / sqrt(var + eps) * gamma[c] + beta[c]
// with mean and the biased variance (divided by the element count) of x[n, c, ...].
// An absent gamma counts as 1, an absent beta as 0. The channel is the dimension before
// the spatial ones; the sample dimension may be left out. Input ranks:
//     InstanceNorm1d: (C, L) or (N, C, L);  InstanceNorm2d: (C, H, W) or (N, C, H, W);
//     InstanceNorm3d: (C, D, H, W) or (N, C, D, H, W).
#define NORVIK_INSTANCENORM(Name)                                                            \
  class NORVIK_API Name##Node final : public OpNodeBase<Name##Node> {                        \
   public:                                                                                  \
    float eps;               /* added to the variance; stored as given, even <= 0 */        \
    Optional<Params> gamma;  /* per-channel weight, or absent */                            \
    Optional<Params> beta;   /* per-channel bias, or absent */                              \
    static const auto& Attrs() {                                                            \
      static const auto table = std::make_tuple(                                            \
          AttrDef("eps", &Name##Node::eps).defaultDouble(1e-05).doc("防止除以0的小浮点数，默认为1e-5"), \
          AttrDef("gamma", &Name##Node::gamma).defaultNone().doc("仿射计算中的weight").param("输入"), \
          AttrDef("beta", &Name##Node::beta).defaultNone().doc("仿射计算中的bias").param("输入"));    \
      return table;                                                                         \
    }                                                                                       \
    NORVIK_OP_NODE(Name##Node)                                                              \
    void validate() const override;                                                         \
  };                                                                                        \
  class NORVIK_API Name : public Operation {                                                \
    NORVIK_OBJECT_REF(Name, Operation, Name##Node)                                          \
    Name(const Value& input, float eps, const Optional<Params>& gamma, const Optional<Params>& beta); \
  };

NORVIK_INSTANCENORM(InstanceNorm1d)
NORVIK_INSTANCENORM(InstanceNorm2d)
NORVIK_INSTANCENORM(InstanceNorm3d)
#undef NORVIK_INSTANCENORM

// ---------------------------------------------------------------------------------------
// Layer normalisation over the dimensions listed in `axis` (at least one, in any order,
// no repeats): for every position of the other dimensions,
//     y = (x - mean) / sqrt(var + eps) * gamma + beta
// with mean and the biased variance over the listed dimensions. gamma and beta, when
// present, hold one element per position of the listed dimensions, taken in increasing
// dimension order (row-major over them), and are broadcast over the other dimensions;
// absent, they count as 1 and 0.
class NORVIK_API LayerNormNode final : public OpNodeBase<LayerNormNode> {
 public:
  Array<int64_t> axis;     // the dimensions to normalise over
  float eps;               // added to the variance; stored as given, even <= 0
  Optional<Params> gamma;  // weight over the normalised dimensions, or absent
  Optional<Params> beta;   // bias over the normalised dimensions, or absent
  static const auto& Attrs() {
    static const auto table = std::make_tuple(
        AttrDef("axis", &LayerNormNode::axis).doc("待归一化的维度"),
        AttrDef("eps", &LayerNormNode::eps).defaultDouble(1e-05).doc("防止除以0的小浮点数，默认为1e-5"),
        AttrDef("gamma", &LayerNormNode::gamma).defaultNone().doc("仿射计算中的weight").param("输入"),
        AttrDef("beta", &LayerNormNode::beta).defaultNone().doc("仿射计算中的bias").param("输入"));
    return table;
  }
  NORVIK_OP_NODE(LayerNormNode)
  void validate() const override;
};

class NORVIK_API LayerNorm : public Operation {
  NORVIK_OBJECT_REF(LayerNorm, Operation, LayerNormNode)
  LayerNorm(const Value& input, const Array<int64_t>& axis, float eps, const Optional<Params>& gamma,
            const Optional<Params>& beta);
};

// ---------------------------------------------------------------------------------------
// Softmax and its logarithm along one dimension `axis` (default -1, the last):
//     Softmax:    y = exp(x - max) / sum(exp(x - max))
//     LogSoftmax: y = (x - max) - log(sum(exp(x - max)))
// with max and sum taken along `axis`. checkBound() refuses a Softmax axis below -1;
// validate() wants the axis inside the input's rank.
class NORVIK_API SoftmaxNode final : public OpNodeBase<SoftmaxNode> {
 public:
  int64_t axis;  // the dimension the softmax runs along
  static const auto& Attrs() {
    static const auto table = std::make_tuple(
        AttrDef("axis", &SoftmaxNode::axis)
            .defaultInt(-1)
            .lowerBound(-1)
            .doc("Softmax的维度，默认为-1，表示最后一维")
            .param("指定Softmax的维度，默认为-1，表示最后一维"));
    return table;
  }
  NORVIK_OP_NODE(SoftmaxNode)
  void validate() const override;
};

class NORVIK_API LogSoftmaxNode final : public OpNodeBase<LogSoftmaxNode> {
 public:
  int64_t axis;  // the dimension the log-softmax runs along
  static const auto& Attrs() {
    static const auto table = std::make_tuple(
        AttrDef("axis", &LogSoftmaxNode::axis).defaultInt(-1).doc("指定LogSoftmax的维度，默认为-1，表示最后一维"));
    return table;
  }
  NORVIK_OP_NODE(LogSoftmaxNode)
  void validate() const override;
};

class NORVIK_API Softmax : public Operation {
  NORVIK_OBJECT_REF(Softmax, Operation, SoftmaxNode)
  explicit Softmax(const Value& input, int64_t axis = -1);
};

class NORVIK_API LogSoftmax : public Operation {
  NORVIK_OBJECT_REF(LogSoftmax, Operation, LogSoftmaxNode)
  explicit LogSoftmax(const Value& input, int64_t axis = -1);
};

// ---------------------------------------------------------------------------------------
// p-norm normalisation over the dimensions listed in `axis` (at least one, no repeats):
// for every position of the other dimensions,
//     y = x / max(norm, eps),   norm = (sum over the listed dimensions of |x|^p)^(1/p)
// p is any float (2 is the Euclidean norm); neither p nor eps is checked.
class NORVIK_API NormalizeNode final : public OpNodeBase<NormalizeNode> {
 public:
  Array<int64_t> axis;  // the dimensions the norm is taken over
  float p;              // exponent of the norm
  float eps;            // lower limit of the divisor
  static const auto& Attrs() {
    static const auto table = std::make_tuple(
        AttrDef("axis", &NormalizeNode::axis).doc("待归一化的维度（支持负数索引）"),
        AttrDef("p", &NormalizeNode::p).defaultInt(2).doc("范数公式中的指数值，默认为2"),
        AttrDef("eps", &NormalizeNode::eps).defaultDouble(1e-12).doc("防止除以0的小浮点数，默认为1e-12"));
    return table;
  }
  NORVIK_OP_NODE(NormalizeNode)
  void validate() const override;
};

class NORVIK_API Normalize : public Operation {
  NORVIK_OBJECT_REF(Normalize, Operation, NormalizeNode)
  Normalize(const Value& input, const Array<int64_t>& axis, float p, float eps);
};

}  // namespace norvik::gorn
