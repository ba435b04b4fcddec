#pragma once

// Operations on quantized tensors. A quantized element q of a QuantizedType stands for
// (q - zero point) * scale, with one scale for the tensor or one per index of the scale
// array's axis. The host computes such operations as a device does:
//
// - Integer kernels (Conv1d/2d/3d, Matmul, Add, ReLU, MaxPool and AvgPool 1d/2d/3d):
//   8- or 16-bit operands, products summed in 64-bit integers (so no sum overflows), a
//   32-bit bias added at the scale input * weight, then the sum rescaled to the output's
//   scale by an integer multiplier m (2^30 <= m < 2^31) and a right shift n (m * 2^-n is
//   the ratio of the scales), rounded to nearest with ties to even, and saturated to the
//   output's storage type. An FP32 output gets sum * (input scale * weight scale).
//   Convolutions and matmuls with 8-bit operands and constant weights take their sums from
//   oneDNN's int8 primitives where the weights bound them within what those compute
//   exactly; the rescale is always ours (oneDNN's scales round in FP32).
// - Operators that only move elements (shape and layout operators, Copy) take quantized
//   tensors as they are when all share one type; otherwise each input is first rescaled
//   to the output's type by the same integer step.
// - Every other operator (and a quantized operation the integer kernels do not cover)
//   dequantizes its inputs, computes in FP32 and quantizes its outputs (round to nearest,
//   ties to even, saturated).
//
// With fake quantisation every quantized operation runs the dequantize-compute-requantize
// steps without rounding or saturation: its quantized outputs keep their exact value in
// units of the scale, stored as FP32 (the quantized type with FP32 storage).

#include <memory>
#include <string>
#include <vector>

#include "kernels/core.h"

namespace norvik::cpurun {

// Whether any input or output of the operation has a quantized type.
bool AnyQuantized(const OpContext& ctx);

// A quantized tensor type with FP32 storage (the same type when it is not quantized).
gorn::TensorType FakeStorage(const gorn::TensorType& type);

// Whether a quantized element type `e` is `to` but for its storage (the same scales and
// zero points).
bool WidensTo(const gorn::ScalarType& e, const gorn::ScalarType& to);

// Integers of storage type `e` as FP32.
void WidenToFloat(const void* src, Elem e, int64_t n, float* dst);

// The kernel of an operation with a quantized input or output, after checking that every
// quantized type has scales a kernel can use (refused by input or output and type).
std::unique_ptr<Kernel> MakeQuantized(const OpContext& ctx, KernelMaker maker, QuantizedUse use);

// The type keys with an integer kernel, sorted. One runs only for a node class whose facts
// declare it (gorn::OpFacts::integer_kernel).
std::vector<std::string> IntegerKernelKeys();

}  // namespace norvik::cpurun
