#pragma once

// Reductions over dimensions of one input.
//
// Every constructor creates one output; its tensor type is inferred when the input's type
// is known (ops/shape_infer.h) and undefined otherwise. validate() checks the input and
// the dimensions.

#include "norvik/gorn/op_node.h"

namespace norvik::gorn {

// Argmax, Argmin, Max and Min reduce along one dimension.
//   dim: the dimension (negative counts from the back); empty reduces every dimension,
//     and Argmax/Argmin then give the index into the input read as one flat row-major
//     sequence.
//   keepdim: the reduced dimensions stay in the output, as dimensions of 1.
// Argmax/Argmin give the index of the first largest/smallest value (element type SInt64);
// Max/Min give the value (the input's element type).
#define NORVIK_INDEX_REDUCTION_NODE(Name)                                                     \
  class NORVIK_API Name##Node : public OpNodeBase<Name##Node> {                               \
   public:                                                                                   \
    Optional<IntImm> dim;                                                                    \
    bool keepdim;                                                                            \
    static const auto& Attrs() {                                                             \
      static const auto table =                                                              \
          std::make_tuple(AttrDef("dim", &Name##Node::dim).defaultNone().doc(DimDoc()),                  \
                          AttrDef("keepdim", &Name##Node::keepdim).defaultBool(false).doc("是否保持维度不变")); \
      return table;                                                                          \
    }                                                                                        \
    NORVIK_OP_NODE(Name##Node)                                                               \
    void validate() const override;                                                          \
    static const char* DimDoc();                                                             \
  };
NORVIK_INDEX_REDUCTION_NODE(Argmax)
NORVIK_INDEX_REDUCTION_NODE(Argmin)
NORVIK_INDEX_REDUCTION_NODE(Max)
NORVIK_INDEX_REDUCTION_NODE(Min)
#undef NORVIK_INDEX_REDUCTION_NODE

// Mean and Sum reduce over a list of dimensions.
//   dim: the dimensions (negative ones count from the back, none twice); an empty list
//     reduces every dimension (the constructor without dim stores an empty list).
//   keepdim: the reduced dimensions stay in the output, as dimensions of 1.
// The output has the input's element type.
#define NORVIK_LIST_REDUCTION_NODE(Name)                                                      \
  class NORVIK_API Name##Node : public OpNodeBase<Name##Node> {                               \
   public:                                                                                   \
    Array<int64_t> dim;                                                                      \
    bool keepdim;                                                                            \
    static const auto& Attrs() {                                                             \
      static const auto table = std::make_tuple(                                             \
          AttrDef("dim", &Name##Node::dim).doc("进行求和的维度（支持负数索引）").param("进行求和的维度"), \
          AttrDef("keepdim", &Name##Node::keepdim).defaultBool(false).doc("是否保持维度不变")); \
      return table;                                                                          \
    }                                                                                        \
    NORVIK_OP_NODE(Name##Node)                                                               \
    void validate() const override;                                                          \
  };
NORVIK_LIST_REDUCTION_NODE(Mean)
NORVIK_LIST_REDUCTION_NODE(Sum)
#undef NORVIK_LIST_REDUCTION_NODE

// Handles. The constructors store their arguments as given and infer the output.
#define NORVIK_INDEX_REDUCTION_HANDLE(Name)                                                   \
  class NORVIK_API Name : public Operation {                                                 \
    NORVIK_OBJECT_REF(Name, Operation, Name##Node)                                          \
    Name(const Value& input, const Optional<IntImm>& dim, bool keepdim);                    \
  };
NORVIK_INDEX_REDUCTION_HANDLE(Argmax)
NORVIK_INDEX_REDUCTION_HANDLE(Argmin)
NORVIK_INDEX_REDUCTION_HANDLE(Max)
NORVIK_INDEX_REDUCTION_HANDLE(Min)
#undef NORVIK_INDEX_REDUCTION_HANDLE

#define NORVIK_LIST_REDUCTION_HANDLE(Name)                                                    \
  class NORVIK_API Name : public Operation {                                                 \
    NORVIK_OBJECT_REF(Name, Operation, Name##Node)                                          \
    /* Over every dimension. */                                                             \
    explicit Name(const Value& input);                                                      \
    Name(const Value& input, int64_t dim, bool keepdim);                                    \
    Name(const Value& input, const Array<int64_t>& dim, bool keepdim);                      \
  };
NORVIK_LIST_REDUCTION_HANDLE(Mean)
NORVIK_LIST_REDUCTION_HANDLE(Sum)
#undef NORVIK_LIST_REDUCTION_HANDLE

}  // namespace norvik::gorn
