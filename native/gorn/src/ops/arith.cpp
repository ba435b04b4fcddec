/*
 * Defines validation, handle constructors and type inference for the arithmetic and comparison
 * operators. Element-wise operators check their input count and, when shapes are known, that they
 * broadcast. They infer one output of the broadcast shape, with bool elements for comparisons and
 * the first input's element type otherwise. Copy and DivideScalar copy the first input's type, and
 * Cast produces its target_dtype. Add additionally checks its alpha and beta lists against its
 * operands' channel counts.
 */
#include "norvik/gorn/ops/arith.h"

#include "norvik/gorn/ops/op_check.h"
#include "norvik/gorn/ops/shape_infer.h"

namespace norvik::gorn {

namespace {

// One output of the first input's type (a copy of it).
Array<Value> inferSame(const Operation& op) {
  const auto& inputs = op.get()->inputs;
  // With no inputs, or an input of unknown type, the output is untyped rather than an error.
  TensorType type = inputs.empty() ? TensorType() : shape::KnownType(inputs[0]);
  // Cloning keeps a later retyping of the output from changing the input.
  if (type.defined()) type = downcastRef<TensorType>(type.clone(1));
  return Array<Value>({shape::TypedOutput(type)});
}

// The layout of the first input of the result's rank, when it names one axis per
// dimension; undefined otherwise.
Layout broadcastLayout(int64_t rank, const std::vector<TensorType>& types) {
  for (const auto& t : types)
    if (t.get()->shape.size() == rank) return shape::AlignedLayout(t);
  return Layout();
}

// One output of the inputs' broadcast shape, with the first input's element type or,
// for comparisons, bool.
template <bool kBoolResult>
Array<Value> inferBroadcast(const Operation& op) {
  std::vector<TensorType> types;
  std::vector<std::vector<int64_t>> shapes;
  if (op.get()->inputs.empty()) return Array<Value>({shape::TypedOutput(TensorType())});
  for (const auto& v : op.get()->inputs) {
    TensorType t = shape::KnownType(v);
    // Any unknown input type or unbroadcastable shapes give an untyped output; mismatches are
    // reported by validate, not here.
    if (!t.defined()) return Array<Value>({shape::TypedOutput(TensorType())});
    shapes.push_back(shape::Dims(t));
    types.push_back(std::move(t));
  }
  auto out = shape::Broadcast(shapes);
  if (!out) return Array<Value>({shape::TypedOutput(TensorType())});
  // For Where, the element type comes from lhs, the first input, never from the condition.
  ScalarType element = kBoolResult ? ScalarType(makeRef<BoolType, BoolTypeNode>()) : types[0].get()->element_dtype;
  int64_t rank = static_cast<int64_t>(out->size());
  return Array<Value>({shape::TypedOutput(shape::MakeType(element, *out, broadcastLayout(rank, types)))});
}

Array<Value> inferCast(const Operation& op) {
  const TensorType& target = static_cast<const CastNode*>(op.get())->target_dtype;
  // An undefined target gives an untyped output; CastNode::validate reports it.
  return Array<Value>({shape::TypedOutput(target.defined() ? downcastRef<TensorType>(target.clone(1)) : TensorType())});
}

// The checks shared by the element-wise operators: the input count, and shapes that
// broadcast when they are known.
void validateBroadcast(const OperationNode& node, size_t inputs) {
  check::InputCount(node, inputs);
  std::vector<std::vector<int64_t>> shapes;
  for (const auto& v : node.inputs) {
    TensorType t = shape::KnownType(v);
    // If any input's shape is unknown, only the input count is enforced.
    if (!t.defined()) return;
    shapes.push_back(shape::Dims(t));
  }
  std::string why;
  // Broadcast fills why with the reason, which becomes the error text.
  NORVIK_CHECK(shape::Broadcast(shapes, &why).has_value(), "{}: {}", node.typeKey(), why);
}

// A coefficient list has no element, one, or one per channel of its operand.
void validateCoefficients(const OperationNode& node, const char* name, const Array<ScalarImm>& list,
                          const Value& operand) {
  for (const auto& c : list) NORVIK_CHECK(c.defined(), "{}: a coefficient of {} is undefined", node.typeKey(), name);
  // An empty list or a single coefficient passes for any operand.
  if (list.size() <= 1) return;
  TensorType t = shape::KnownType(operand);
  if (!t.defined()) return;
  const Layout& layout = t.get()->layout;
  // Example: an operand with layout NCHW and shape [1, 16, 8, 8] has 16 channels, so an alpha of
  // 16 entries passes and one of 8 fails.
  NORVIK_CHECK(layout.defined() && layout.has('C') && layout.get()->axis_names.size() == t.get()->shape.size(),
               "{}: {} holds {} coefficients, but its operand has no channel axis", node.typeKey(), name, list.size());
  int64_t channels = t.getDimByAxis('C');
  NORVIK_CHECK(channels == list.size(), "{}: {} holds {} coefficients for {} channels", node.typeKey(), name,
               list.size(), channels);
}

}  // namespace

// ---------------------------------------------------------------------------------------
void CopyNode::validate() const { check::InputCount(*this, 1); }
void MaximumNode::validate() const { validateBroadcast(*this, 2); }
void MinimumNode::validate() const { validateBroadcast(*this, 2); }
void WhereNode::validate() const { validateBroadcast(*this, 3); }
void MultiplyNode::validate() const { validateBroadcast(*this, 2); }
void DivNode::validate() const {
  validateBroadcast(*this, 2);
  check::EnumMember(*this, "rounding_mode", rounding_mode);
}

void CastNode::validate() const {
  check::InputCount(*this, 1);
  NORVIK_CHECK(target_dtype.defined(), "{}: target_dtype is undefined", typeKey());
}

void AddNode::validate() const {
  validateBroadcast(*this, 2);
  // validateBroadcast runs first, so inputs[0] and inputs[1] exist before they are indexed here.
  validateCoefficients(*this, "alpha", alpha, inputs[0]);
  validateCoefficients(*this, "beta", beta, inputs[1]);
}

// A single coefficient of 1.0 passes the coefficient check for any operand.
Array<ScalarImm> AddNode::UnitCoefficients() { return Array<ScalarImm>({ScalarImm(1.0f)}); }

void DivideScalarNode::validate() const {
  check::InputCount(*this, 1);
  check::EnumMember(*this, "rounding_mode", rounding_mode);
}

#define NORVIK_COMPARISON_VALIDATE(Name) \
  void Name##Node::validate() const { validateBroadcast(*this, 2); }
NORVIK_COMPARISON_VALIDATE(Equal)
NORVIK_COMPARISON_VALIDATE(Greater)
NORVIK_COMPARISON_VALIDATE(GreaterEqual)
NORVIK_COMPARISON_VALIDATE(Less)
NORVIK_COMPARISON_VALIDATE(LessEqual)
NORVIK_COMPARISON_VALIDATE(NotEqual)
#undef NORVIK_COMPARISON_VALIDATE

// ---------------------------------------------------------------------------------------
Copy::Copy(const Value& input) : Copy(MakeOp<Copy>(input)) {}
Cast::Cast(const Value& input, const TensorType& target_dtype) : Cast(MakeOp<Cast>(input, target_dtype)) {}
Maximum::Maximum(const Value& lhs, const Value& rhs) : Maximum(MakeOp<Maximum>(Array<Value>({lhs, rhs}))) {}
Minimum::Minimum(const Value& lhs, const Value& rhs) : Minimum(MakeOp<Minimum>(Array<Value>({lhs, rhs}))) {}
Where::Where(const Value& lhs, const Value& rhs, const Value& condition)
    : Where(MakeOp<Where>(Array<Value>({lhs, rhs, condition}))) {}

// Each scalar is wrapped in a one-element list and forwarded to the list constructor.
Add::Add(const Value& lhs, const Value& rhs, const ScalarImm& alpha, const ScalarImm& beta)
    : Add(lhs, rhs, Array<ScalarImm>({alpha}), Array<ScalarImm>({beta})) {}
Add::Add(const Value& lhs, const Value& rhs, const Array<ScalarImm>& alpha, const Array<ScalarImm>& beta)
    : Add(MakeOp<Add>(Array<Value>({lhs, rhs}), alpha, beta)) {}

Multiply::Multiply(const Value& lhs, const Value& rhs) : Multiply(MakeOp<Multiply>(Array<Value>({lhs, rhs}))) {}

#define NORVIK_COMPARISON_CTOR(Name) \
  Name::Name(const Value& lhs, const Value& rhs) : Name(MakeOp<Name>(Array<Value>({lhs, rhs}))) {}
NORVIK_COMPARISON_CTOR(Equal)
NORVIK_COMPARISON_CTOR(Greater)
NORVIK_COMPARISON_CTOR(GreaterEqual)
NORVIK_COMPARISON_CTOR(Less)
NORVIK_COMPARISON_CTOR(LessEqual)
NORVIK_COMPARISON_CTOR(NotEqual)
#undef NORVIK_COMPARISON_CTOR

Div::Div(const Value& lhs, const Value& rhs, DivNode::Mode rounding_mode)
    : Div(MakeOp<Div>(Array<Value>({lhs, rhs}), rounding_mode)) {}

DivideScalar::DivideScalar(const Value& input, float divisor, DivideScalarNode::RoundingMode rounding_mode)
    : DivideScalar(MakeOp<DivideScalar>(input, divisor, rounding_mode)) {}

// ---------------------------------------------------------------------------------------
NORVIK_REGISTER_OP(CopyNode, inferSame);
NORVIK_REGISTER_OP(CastNode, inferCast);
NORVIK_REGISTER_OP(MaximumNode, inferBroadcast<false>);
NORVIK_REGISTER_OP(MinimumNode, inferBroadcast<false>);
// Where's condition is its third input; the output type still follows the first.
NORVIK_REGISTER_OP(WhereNode, inferBroadcast<false>);
NORVIK_REGISTER_OP(AddNode, inferBroadcast<false>);
NORVIK_REGISTER_OP(MultiplyNode, inferBroadcast<false>);
// The comparisons infer bool elements at the broadcast shape.
NORVIK_REGISTER_OP(EqualNode, inferBroadcast<true>);
NORVIK_REGISTER_OP(GreaterNode, inferBroadcast<true>);
NORVIK_REGISTER_OP(GreaterEqualNode, inferBroadcast<true>);
NORVIK_REGISTER_OP(LessNode, inferBroadcast<true>);
NORVIK_REGISTER_OP(LessEqualNode, inferBroadcast<true>);
NORVIK_REGISTER_OP(NotEqualNode, inferBroadcast<true>);
NORVIK_REGISTER_OP(DivNode, inferBroadcast<false>);
// DivideScalar has one input, and its output copies that input's tensor type.
NORVIK_REGISTER_OP(DivideScalarNode, inferSame);

}  // namespace norvik::gorn
