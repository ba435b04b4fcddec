#pragma once

// Helpers shared by the type-inference functions of every operator family: reading the
// input types, normalising axes, carrying layouts along, and making typed outputs.
//
// An inference function gives the outputs when the input types it needs are known and
// its attributes define a shape; otherwise it gives no outputs (an empty array), never a
// failure: whether an operator is well formed is for its validate().

#include <cstdint>
#include <optional>
#include <vector>

#include "norvik/gorn/operation.h"

namespace norvik::gorn::shape {

// The tensor type of input `index`, or an undefined handle when the input is missing,
// undefined or not a tensor.
NORVIK_API TensorType InputType(const Operation& op, size_t index = 0);

// The tensor types of all inputs; nullopt when any one is unknown (or there is none).
NORVIK_API std::optional<std::vector<TensorType>> AllInputTypes(const Operation& op);

// The dimensions of a type.
NORVIK_API std::vector<int64_t> Dims(const TensorType& type);

// An axis in [-rank, rank) as a position in [0, rank); nullopt outside.
NORVIK_API std::optional<size_t> NormalizeAxis(int64_t axis, size_t rank);

// The positions of `axes` (each normalised); nullopt when one is outside or repeated.
NORVIK_API std::optional<std::vector<size_t>> NormalizeAxes(const std::vector<int64_t>& axes, size_t rank);

// The product of the dimensions; nullopt when one is negative (unknown) or it overflows.
NORVIK_API std::optional<int64_t> NumElements(const std::vector<int64_t>& dims);

// The layout of `type` when it names one axis per dimension, as a copy of its own (an
// output type never shares a layout node with its input); otherwise undefined.
NORVIK_API Layout AlignedLayout(const TensorType& type);

// A copy of the layout of `type` whatever it holds (undefined stays undefined).
NORVIK_API Layout CopyLayout(const TensorType& type);

// Layout transforms; each gives a new layout, or undefined when `layout` is undefined.
NORVIK_API Layout LayoutErase(const Layout& layout, const std::vector<size_t>& positions);
NORVIK_API Layout LayoutInsertUnnamed(const Layout& layout, size_t position);
// Axis i of the result is axis perm[i] of `layout`.
NORVIK_API Layout LayoutPermute(const Layout& layout, const std::vector<size_t>& perm);

// Position of the axis named `c` in a layout that names one axis per dimension of `type`;
// `fallback` counted from the back (fallback 1 is the last dimension) otherwise. nullopt
// when neither exists.
NORVIK_API std::optional<size_t> AxisOr(const TensorType& type, char c, size_t fallback);

// A new output value: the element type of `like`, the given shape and layout, no
// merged-axis distributions (the operator moves the elements they describe).
NORVIK_API Value MakeOutput(const TensorType& like, const std::vector<int64_t>& shape, const Layout& layout);

// One output of the input's element type and layout with a new shape (same rank).
NORVIK_API Array<Value> Reshaped(const TensorType& input, const std::vector<int64_t>& shape);

}  // namespace norvik::gorn::shape
