/*
 * Validates, builds and infers result types for Argmax, Argmin, Max, Min, Mean and Sum. The first
 * four take an optional single dimension and the last two a list; the two axesOf overloads turn
 * either into one axis list for the shared templates. validateReduce checks for one defined input
 * and a well-formed dim, then lets shape::Reduce refuse the axes when the input type is known.
 * inferReduce computes the reduced shape, element type and layout, and the macros stamp out each
 * operator's validate, constructors and registration.
 */
#include "norvik/gorn/ops/reduce.h"

#include "norvik/gorn/ops/op_check.h"
#include "norvik/gorn/ops/shape_infer.h"

namespace norvik::gorn {

namespace {

// The axes of an optional dimension: none for an empty one (every axis).
std::vector<int64_t> axesOf(const Optional<IntImm>& dim) {
  // A present but undefined IntImm would count as no dim; validateReduce refuses that case.
  if (dim.has_value() && dim.value().defined()) return {dim.value().value()};
  return {};
}

// An empty list takes the same every-axis path in inferReduce's layout step.
std::vector<int64_t> axesOf(const Array<int64_t>& dim) { return arrayToVector(dim); }

// One output of the reduced shape, with the input's element type or, for index
// reductions, SInt64.
template <typename N, bool kIndex>
Array<Value> inferReduce(const Operation& op) {
  const auto* node = static_cast<const N*>(op.get());
  TensorType in = node->inputs.empty() ? TensorType() : shape::KnownType(node->inputs[0]);
  if (!in.defined()) return Array<Value>({shape::TypedOutput(TensorType())});
  auto out = shape::Reduce(shape::Dims(in), axesOf(node->dim), node->keepdim);
  if (!out) return Array<Value>({shape::TypedOutput(TensorType())});
  // Argmax and Argmin instantiate with kIndex true, so their element type is SInt64 whatever the
  // input's.
  ScalarType element = kIndex ? ScalarType(IntegerType::SInt64()) : in.get()->element_dtype;
  // The input's layout, without the reduced axes unless they are kept.
  Layout layout = shape::AlignedLayout(in);
  if (!node->keepdim) {
    const size_t rank = static_cast<size_t>(in.get()->shape.size());
    std::vector<size_t> reduced;
    auto axes = axesOf(node->dim);
    // Example: a rank-3 input without keepdim and with no dim erases layout axes 0, 1 and 2, while
    // dim -1 erases only axis 2.
    if (axes.empty()) {
      for (size_t i = 0; i < rank; ++i) reduced.push_back(i);
    } else {
      reduced = *shape::NormalizeAxes(axes, rank);  // Reduce accepted them
    }
    layout = shape::LayoutErase(layout, reduced);
  }
  return Array<Value>({shape::TypedOutput(shape::MakeType(element, *out, layout))});
}

template <typename N>
void validateReduce(const N& node) {
  check::InputCount(node, 1);
  // dim is Optional<IntImm> for the index reductions and Array<int64_t> for Mean and Sum, so the
  // matching check is chosen at compile time.
  if constexpr (std::is_same_v<std::decay_t<decltype(node.dim)>, Optional<IntImm>>)
    NORVIK_CHECK(!node.dim.has_value() || node.dim.value().defined(), "{}: dim holds an undefined IntImm",
                 node.typeKey());
  else
    NORVIK_CHECK(node.dim.defined(), "{}: dim is undefined", node.typeKey());
  TensorType in = shape::KnownType(node.inputs[0]);
  // An unknown input type leaves the axes unchecked until inference.
  if (!in.defined()) return;
  std::string why;
  NORVIK_CHECK(shape::Reduce(shape::Dims(in), axesOf(node.dim), node.keepdim, &why).has_value(), "{}: {}",
               node.typeKey(), why);
}

}  // namespace

const char* ArgmaxNode::DimDoc() { return "进行求最大值索引的维度（支持负数索引）"; }
const char* ArgminNode::DimDoc() { return "进行求最小值索引的维度（支持负数索引）"; }
const char* MaxNode::DimDoc() { return "进行求最大值索引的维度（支持负数索引）"; }
const char* MinNode::DimDoc() { return "进行求最大值索引的维度（支持负数索引）"; }

#define NORVIK_INDEX_REDUCTION(Name, kIndex)                                                          \
  void Name##Node::validate() const { validateReduce(*this); }                                        \
  Name::Name(const Value& input, const Optional<IntImm>& dim, bool keepdim)                           \
      : Name(MakeOp<Name>(input, dim, keepdim)) {}                                                    \
  NORVIK_REGISTER_OP(Name##Node, (inferReduce<Name##Node, kIndex>));
// Each use defines validate, the constructor taking an optional dim and keepdim, and the
// registration with inferReduce.
NORVIK_INDEX_REDUCTION(Argmax, true)
NORVIK_INDEX_REDUCTION(Argmin, true)
NORVIK_INDEX_REDUCTION(Max, false)
NORVIK_INDEX_REDUCTION(Min, false)
#undef NORVIK_INDEX_REDUCTION

#define NORVIK_LIST_REDUCTION(Name)                                                                    \
  void Name##Node::validate() const { validateReduce(*this); }                                        \
  Name::Name(const Value& input) : Name(MakeOp<Name>(input)) {}                                       \
  Name::Name(const Value& input, int64_t dim, bool keepdim)                                           \
      : Name(MakeOp<Name>(input, Array<int64_t>({dim}), keepdim)) {}                                  \
  Name::Name(const Value& input, const Array<int64_t>& dim, bool keepdim)                             \
      : Name(MakeOp<Name>(input, dim, keepdim)) {}                                                    \
  NORVIK_REGISTER_OP(Name##Node, (inferReduce<Name##Node, false>));
NORVIK_LIST_REDUCTION(Mean)
NORVIK_LIST_REDUCTION(Sum)
#undef NORVIK_LIST_REDUCTION

}  // namespace norvik::gorn
