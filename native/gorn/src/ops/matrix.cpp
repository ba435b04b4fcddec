/*
 * Validates Einsum and Matmul and infers their result types. Both inference functions first
 * collect the known tensor types of all inputs. If any is unknown they return one output of
 * undefined type; otherwise the shape comes from the shape helpers and takes the first input's
 * element type with an empty Layout. validate runs the same shape computation, so a malformed
 * operator is refused with the helper's reason.
 */
#include "norvik/gorn/ops/matrix.h"

#include <algorithm>

#include "norvik/gorn/ops/op_check.h"
#include "norvik/gorn/ops/shape_infer.h"

namespace norvik::gorn {

namespace {

// The known types of all inputs, or nothing when one is not known.
std::optional<std::vector<TensorType>> knownTypes(const Array<Value>& inputs) {
  std::vector<TensorType> out;
  for (const auto& v : inputs) {
    TensorType t = shape::KnownType(v);
    if (!t.defined()) return std::nullopt;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::vector<int64_t>> shapesOf(const std::vector<TensorType>& types) {
  std::vector<std::vector<int64_t>> out;
  for (const auto& t : types) out.push_back(shape::Dims(t));
  return out;
}

std::optional<std::vector<int64_t>> einsumShape(const EinsumNode& node, const std::vector<TensorType>& types,
                                        std::string* why = nullptr) {
  return shape::Einsum(node.equation, shapesOf(types), why);
}

// The product's shape, with the bias broadcast onto it (the bias must not widen it).
std::optional<std::vector<int64_t>> matmulShape(const std::vector<TensorType>& types, std::string* why = nullptr) {
  auto shapes = shapesOf(types);
  auto product = shape::Matmul(shapes[0], shapes[1], why);
  if (!product || shapes.size() < 3) return product;
  auto with_bias = shape::Broadcast({*product, shapes[2]}, why);
  if (!with_bias) return std::nullopt;
  // The bias may broadcast but must not change the product's shape: a product [4, 8] with bias [8]
  // gives [4, 8] and is accepted, while bias [2, 4, 8] would widen it to [2, 4, 8] and is refused.
  if (*with_bias != *product) {
    if (why)
      *why = "the bias " + shape::ShapeText(shapes[2]) + " does not broadcast onto the product " +
             shape::ShapeText(*product);
    return std::nullopt;
  }
  return product;
}

Array<Value> outputOf(const std::optional<std::vector<int64_t>>& out, const TensorType& first) {
  if (!out) return Array<Value>({shape::TypedOutput(TensorType())});
  return Array<Value>({shape::TypedOutput(shape::MakeType(first.get()->element_dtype, *out, Layout()))});
}

Array<Value> inferEinsum(const Operation& op) {
  const auto* node = static_cast<const EinsumNode*>(op.get());
  auto types = knownTypes(node->inputs);
  // An empty input list also yields an untyped output, since the element type is taken from the
  // first input.
  if (!types || types->empty()) return Array<Value>({shape::TypedOutput(TensorType())});
  return outputOf(einsumShape(*node, *types), (*types)[0]);
}

Array<Value> inferMatmul(const Operation& op) {
  auto types = knownTypes(op.get()->inputs);
  if (!types || types->size() < 2 || types->size() > 3) return Array<Value>({shape::TypedOutput(TensorType())});
  return outputOf(matmulShape(*types), (*types)[0]);
}

}  // namespace

void EinsumNode::validate() const {
  check::MinInputCount(*this, 1);
  std::string why;
  auto types = knownTypes(inputs);
  // With every type known the full shape is checked; otherwise only the equation is checked
  // against the number of inputs.
  bool ok = types ? einsumShape(*this, *types, &why).has_value() : shape::EinsumReads(equation, inputs.size(), &why);
  NORVIK_CHECK(ok, "{}: {}", typeKey(), why);
}

uint64_t MatmulNode::macs() const {
  const auto& ins = inputs.vec();
  if (ins.empty() || !ins[0].defined() || !ins[0].get()->dtype.isInstance<TensorType>()) return 0;
  const auto* x = static_cast<const TensorTypeNode*>(ins[0].get()->dtype.get());
  // k is the first input's last dimension, clamped to 0 when negative (unknown), and the result is
  // OutputElements(*this) times k: 32 output elements with x of shape [4, 16] give 512. A first
  // input without a tensor type gives 0.
  const uint64_t k = x->shape.size() > 0 ? static_cast<uint64_t>(std::max<int64_t>(0, x->shape.vec().back())) : 0;
  return OutputElements(*this) * k;
}

void MatmulNode::validate() const {
  NORVIK_CHECK(inputs.size() == 2 || inputs.size() == 3, "{} takes 2 or 3 inputs, got {}", typeKey(), inputs.size());
  // The count is already checked above; this call adds the check that every input is defined.
  check::MinInputCount(*this, 2);
  auto types = knownTypes(inputs);
  // Shapes are checked only when every input type is known.
  if (!types) return;
  std::string why;
  NORVIK_CHECK(matmulShape(*types, &why).has_value(), "{}: {}", typeKey(), why);
}

Einsum::Einsum(const Array<Value>& inputs, const std::string& equation)
    : Einsum(MakeOp<Einsum>(inputs, equation)) {}

Matmul::Matmul(const Value& x, const Value& k, const Optional<Value>& b)
    : Matmul(MakeOp<Matmul>(b.has_value() ? Array<Value>({x, k, b.value()}) : Array<Value>({x, k}))) {}

NORVIK_REGISTER_OP(EinsumNode, inferEinsum);
NORVIK_REGISTER_OP(MatmulNode, inferMatmul);

}  // namespace norvik::gorn
