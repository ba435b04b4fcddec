#pragma once

// Helpers shared by the type-inference functions of every operator family: reading the
// input types, normalising axes, carrying layouts along, and making typed outputs.
//
// An inference function gives the outputs when the input types it needs are known and
// its attributes define a shape; otherwise it gives no outputs (an empty array), never a
// failure: whether an operator is well formed is for its validate().

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// ---- shapes from shapes (subsystem 8) --------------------------------------------------
// Each answers nothing for shapes that do not fit and then, when asked, says why in `why`
// (validate() reports it).

// The tensor type of `v` when its shape is known (a tensor type without negative
// dimensions), else an undefined handle.
NORVIK_API TensorType KnownType(const Value& v);

// "[2,3]", for messages.
NORVIK_API std::string ShapeText(const std::vector<int64_t>& dims);

// The numpy broadcast of the shapes: trailing dimensions aligned, each pair equal or one
// of them 1.
NORVIK_API std::optional<std::vector<int64_t>> Broadcast(const std::vector<std::vector<int64_t>>& shapes,
                                                         std::string* why = nullptr);

// The shape after reducing `axes` (negative ones count from the back, none twice); an
// empty list reduces every axis. With keepdim the reduced axes stay as 1.
NORVIK_API std::optional<std::vector<int64_t>> Reduce(const std::vector<int64_t>& dims,
                                                      const std::vector<int64_t>& axes, bool keepdim,
                                                      std::string* why = nullptr);

// The matrix product x * k with numpy's rules: the last two dimensions multiply
// ([.., n, c] * [.., c, m] -> [.., n, m]), the leading ones broadcast; a 1-D x is a row and
// a 1-D k a column, whose dimension is dropped from the result.
NORVIK_API std::optional<std::vector<int64_t>> Matmul(const std::vector<int64_t>& x, const std::vector<int64_t>& k,
                                                      std::string* why = nullptr);

// The result of an einsum equation over inputs of the given shapes. Terms are letters
// (a-z, A-Z) with at most one "..." each, separated by ","; "->" and an output term are
// optional. Without "->" the output is "..." (when an input has one) followed by the
// letters that occur once, in alphabetical order. A letter has one size across all
// inputs; the dimensions under "..." broadcast. Blanks are ignored.
NORVIK_API std::optional<std::vector<int64_t>> Einsum(std::string_view equation,
                                                      const std::vector<std::vector<int64_t>>& inputs,
                                                      std::string* why = nullptr);

// Whether an equation reads for `inputs` inputs, whatever their shapes: its syntax, its
// number of terms and the letters of its output.
NORVIK_API bool EinsumReads(std::string_view equation, size_t inputs, std::string* why = nullptr);

// A new output value of exactly this type (undefined when not known), in host memory.
NORVIK_API Value TypedOutput(const TensorType& type);

// A new tensor type of the element type (shared), the dimensions and the layout.
NORVIK_API TensorType MakeType(const ScalarType& element, const std::vector<int64_t>& dims, const Layout& layout);

// Length of the output along one axis of a convolution or pooling window:
//   floor((in + pad_begin + pad_end - dilation * (kernel - 1) - 1) / stride) + 1.
// nullopt when kernel, stride or dilation is below 1, or the length is below 1 or beyond
// int64.
NORVIK_API std::optional<int64_t> ConvOutputSize(int64_t in, int64_t kernel, int64_t stride, int64_t pad_begin,
                                                 int64_t pad_end, int64_t dilation);

// Length of the output along one axis of a transposed convolution:
//   (in - 1) * stride - pad_begin - pad_end + dilation * (kernel - 1) + output_pad + 1.
// nullopt as for ConvOutputSize (in also at least 1).
NORVIK_API std::optional<int64_t> ConvTransposeOutputSize(int64_t in, int64_t kernel, int64_t stride,
                                                          int64_t pad_begin, int64_t pad_end, int64_t dilation,
                                                          int64_t output_pad);

}  // namespace norvik::gorn::shape
