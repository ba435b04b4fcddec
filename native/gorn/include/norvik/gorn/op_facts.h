#pragma once

// What an operator node class says about itself to the layers that compute, quantize or
// cost it, so that none of them names operators. A class declares what applies to it
// (every member is optional); NORVIK_REGISTER_OP records it under the class's type key:
//
//   static constexpr int64_t kWeightInput = 1;   the input that holds the weights
//   std::optional<int64_t> weightAxis() const;   their output-channel axis (none: no
//                                                per-channel axis for this node)
//   static constexpr int64_t kBiasInput = 2;     the input whose bias an integer kernel
//                                                adds to its sums
//   uint64_t macs() const;                       multiply-accumulates of one forward
//   static constexpr bool kSameBytes = true;     its one output holds its input's bytes in
//                                                their order (it may be the input's memory)
//   static constexpr bool kSharedScale = true;   its inputs and output take one quantisation
//                                                scale
//
// The traits below declare them for families of operators.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "norvik/gorn/operation.h"

namespace norvik::gorn {

struct OpFacts {
  int64_t weight_input = -1;  // -1: no weights
  std::optional<int64_t> (*weight_axis)(const OperationNode& node) = nullptr;
  int64_t bias_input = -1;  // -1: no bias
  uint64_t (*macs)(const OperationNode& node) = nullptr;
  bool same_bytes = false;
  bool shared_scale = false;
};

// Records the facts of a type key (NORVIK_REGISTER_OP does).
NORVIK_API void RegisterOpFacts(std::string_view type_key, const OpFacts& facts);
// The facts of a type key; empty ones for a key never registered.
NORVIK_API const OpFacts& OpFactsOf(std::string_view type_key);
// The type keys with recorded facts, sorted.
NORVIK_API std::vector<std::string> OpFactsKeys();

// The output-channel axis of input `input` of `op` when that input holds its weights.
NORVIK_API std::optional<int64_t> WeightAxisOf(const Operation& op, int64_t input);
// Whether input `input` of `op` is the bias its integer kernel adds to its sums.
NORVIK_API bool IsBiasInput(const Operation& op, int64_t input);
// The multiply-accumulates of one forward of `op` (0 when it declares none).
NORVIK_API uint64_t MacsOf(const Operation& op);

// Elements of a value's tensor type (0 when it has none).
NORVIK_API uint64_t TensorElements(const Value& v);
// Elements of all outputs of a node.
NORVIK_API uint64_t OutputElements(const OperationNode& node);
// Elements per index of a tensor's leading dimension (0 without a positive one).
NORVIK_API uint64_t ElementsPerLeadingIndex(const Value& v);

namespace detail {

// Whether Member<X> names something.
template <template <typename> class Member, typename X, typename = void>
struct Declares : std::false_type {};
template <template <typename> class Member, typename X>
struct Declares<Member, X, std::void_t<Member<X>>> : std::true_type {};

template <typename X>
using WeightInputMember = decltype(X::kWeightInput);
template <typename X>
using WeightAxisMember = decltype(std::declval<const X&>().weightAxis());
template <typename X>
using BiasInputMember = decltype(X::kBiasInput);
template <typename X>
using MacsMember = decltype(std::declval<const X&>().macs());
template <typename X>
using SameBytesMember = decltype(X::kSameBytes);
template <typename X>
using SharedScaleMember = decltype(X::kSharedScale);

}  // namespace detail

// The facts node class X declares.
template <typename X>
OpFacts FactsOfClass() {
  OpFacts f;
  if constexpr (detail::Declares<detail::WeightInputMember, X>::value) {
    static_assert(detail::Declares<detail::WeightAxisMember, X>::value, "a weight input comes with its weightAxis()");
    f.weight_input = X::kWeightInput;
    f.weight_axis = [](const OperationNode& n) { return static_cast<const X&>(n).weightAxis(); };
  }
  if constexpr (detail::Declares<detail::BiasInputMember, X>::value) f.bias_input = X::kBiasInput;
  if constexpr (detail::Declares<detail::MacsMember, X>::value)
    f.macs = [](const OperationNode& n) -> uint64_t { return static_cast<const X&>(n).macs(); };
  if constexpr (detail::Declares<detail::SameBytesMember, X>::value) f.same_bytes = X::kSameBytes;
  if constexpr (detail::Declares<detail::SharedScaleMember, X>::value) f.shared_scale = X::kSharedScale;
  return f;
}

// ---------------------------------------------------------------------------------------
// Traits (OpNodeBase<X, ...>) of the operator families that declare facts.

// A convolution: inputs {input, weights[, bias]}, weights C_out, C_in / groups, k...; each
// output element sums C_in / groups * k... products.
template <typename X>
struct IsConvolution {
  static constexpr int64_t kWeightInput = 1;
  static constexpr int64_t kBiasInput = 2;
  std::optional<int64_t> weightAxis() const { return 0; }
  uint64_t macs() const {
    const auto& n = static_cast<const X&>(*this);
    const auto& ins = n.inputs.vec();
    if (ins.size() < 2) return 0;
    return OutputElements(n) * ElementsPerLeadingIndex(ins[1]);
  }
};

// A transposed convolution: weights C_in, C_out / groups, k...; each input element is
// spread by C_out / groups * k... products. The output channels lie along axis 1 of the
// weights only without groups.
template <typename X>
struct IsConvTranspose {
  static constexpr int64_t kWeightInput = 1;
  std::optional<int64_t> weightAxis() const {
    return static_cast<const X&>(*this).groups == 1 ? std::optional<int64_t>(1) : std::nullopt;
  }
  uint64_t macs() const {
    const auto& n = static_cast<const X&>(*this);
    const auto& ins = n.inputs.vec();
    if (ins.size() < 2) return 0;
    return TensorElements(ins[0]) * ElementsPerLeadingIndex(ins[1]);
  }
};

}  // namespace norvik::gorn
