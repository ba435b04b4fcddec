#pragma once

// Element-wise loops over any of the element types the host kernels compute: FP32, FP64,
// SInt32 and SInt64. oneDNN takes FP32 for most of its primitives and has no FP64 or
// SInt64 at all, so the other types run as plain loops, written once over the element's
// C++ type and dispatched from the tensor's element type. Integer arithmetic wraps around
// on overflow, as two's complement hardware does.

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kernels/broadcast.h"
#include "kernels/core.h"

namespace norvik::cpurun {

// A C++ element type carried as a value, for generic lambdas: `[](auto t) { using T =
// typename decltype(t)::type; ... }`.
template <typename T>
struct Of {
  using type = T;
};

// Calls f(Of<T>{}) with T the C++ type of `d`'s element type and returns what it returns;
// refuses the operation when the element type is not one the loops compute (`what` names
// the tensor: "input 0", "the output").
template <typename F>
auto ByNumber(const OpContext& ctx, const TensorDesc& d, const std::string& what, F&& f) {
  if (!d.quantized) {
    switch (d.elem) {
      case Elem::kF32: return f(Of<float>{});
      case Elem::kF64: return f(Of<double>{});
      case Elem::kS32: return f(Of<int32_t>{});
      case Elem::kS64: return f(Of<int64_t>{});
      default: break;
    }
  }
  ctx.refuse(fmt::format("{} has element type {}, only FP32, FP64, SInt32 and SInt64 are supported", what,
                         pask::ElementTypeName(d.type->element_dtype)));
}

// Refuses unless every input listed and every output have one element type (none
// quantized); returns it.
Elem SameNumberType(const OpContext& ctx, size_t inputs);

// ---------------------------------------------------------------------------------------
// Arithmetic that wraps around for integers.

template <typename T>
T Plus(T a, T b) {
  if constexpr (std::is_integral_v<T>) return static_cast<T>(std::make_unsigned_t<T>(a) + std::make_unsigned_t<T>(b));
  else return a + b;
}

template <typename T>
T Times(T a, T b) {
  if constexpr (std::is_integral_v<T>) return static_cast<T>(std::make_unsigned_t<T>(a) * std::make_unsigned_t<T>(b));
  else return a * b;
}

template <typename T>
T Negate(T a) {
  if constexpr (std::is_integral_v<T>) return static_cast<T>(std::make_unsigned_t<T>(0) - std::make_unsigned_t<T>(a));
  else return -a;
}

template <typename T>
bool IsNan(T a) {
  if constexpr (std::is_floating_point_v<T>) return std::isnan(a);
  else return false;
}

// The quotient of integers rounded towards zero, or downwards with `floor`; the divisor
// is not 0. The lowest value divided by -1 wraps around to itself.
template <typename T>
T IntQuotient(T a, T b, bool floor) {
  if (b == -1) return Negate(a);
  T q = a / b;
  if (floor && a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

// ---------------------------------------------------------------------------------------
// A loop over the broadcast runs of inputs of type In, writing Out: y = f(x0, x1, ...).
template <typename Out, typename F, typename... In>
class LoopKernel : public Kernel {
 public:
  LoopKernel(Broadcast bc, F f) : bc_(std::move(bc)), f_(f) {}
  void run(const void* const* in, void* const* out) override {
    Out* y = static_cast<Out*>(out[0]);
    bc_.forRuns([&](int64_t o, const int64_t* off, int64_t n, const int64_t* step) {
      call(in, y + o, off, n, step, std::index_sequence_for<In...>{});
    });
  }
  int threadsFor(int configured) const override { return ThreadsForElements(bc_.numel(), configured); }

 private:
  template <size_t... I>
  void call(const void* const* in, Out* y, const int64_t* off, int64_t n, const int64_t* step,
            std::index_sequence<I...>) {
    const std::tuple<const In*...> p{static_cast<const In*>(in[I]) + off[I]...};
    for (int64_t i = 0; i < n; ++i) y[i] = f_(std::get<I>(p)[i * step[I]]...);
  }
  Broadcast bc_;
  F f_;
};

// The loop kernel of f over the operation's first sizeof...(In) inputs, broadcast onto
// its output.
template <typename Out, typename... In, typename F>
std::unique_ptr<Kernel> Loop(const OpContext& ctx, F f) {
  Broadcast bc;
  std::vector<std::vector<int64_t>> dims;
  for (size_t i = 0; i < sizeof...(In); ++i) dims.push_back(ctx.in[i].dims);
  std::string why;
  if (!bc.init(dims, ctx.out[0].dims, &why)) ctx.refuse(why);
  return std::make_unique<LoopKernel<Out, F, In...>>(std::move(bc), f);
}

// A kernel whose loop raises a flag where it meets an input it cannot compute (an integer
// division by zero); the run then fails with `why`, after the loop, outside the worker
// threads. The flag is shared with the loop's function.
class FlaggedKernel : public Kernel {
 public:
  FlaggedKernel(std::unique_ptr<Kernel> inner, std::shared_ptr<std::atomic<bool>> flag, std::string why)
      : inner_(std::move(inner)), flag_(std::move(flag)), why_(std::move(why)) {}
  void run(const void* const* in, void* const* out) override;
  int threadsFor(int configured) const override { return inner_->threadsFor(configured); }

 private:
  std::unique_ptr<Kernel> inner_;
  std::shared_ptr<std::atomic<bool>> flag_;
  std::string why_;
};

}  // namespace norvik::cpurun
