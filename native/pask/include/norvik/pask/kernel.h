#pragma once

// The runtime's kernel table: how an operator is computed on tensors whose data the host
// can address, keyed by the operator's type key ("norvik::gorn::ReLUNode"). The runtime
// library fills a few reference entries; other libraries add theirs when they load, and
// every backend that computes on host-addressable memory looks its kernels up here.
//
// A library registers at load time, from any source file:
//
//   static const norvik::pask::KernelRegistrar reg_relu(
//       norvik::gorn::ReLUNode::TypeKeyStatic(), norvik::pask::Kernel{check, prepare, run},
//       norvik::pask::KernelTable::kHostPriority);
//
// A backend finds the kernel of an operation with KernelTable::require(op) when it
// initialises the operation (which refuses, by type key, an operator without a kernel or
// one whose check fails), runs `prepare` once with the operation's cache slot, then
// `run` on every forward with the same slot.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvik/gorn/operation.h"
#include "norvik/gorn/tensor_type.h"

namespace norvik::pask {

// One tensor of a kernel call: its type and the host address of its first element,
// checked to hold `bytes` (= dtype.bytes()) bytes, writable for outputs.
struct NORVIK_API KernelTensor {
  gorn::TensorType dtype;
  char* data = nullptr;
  uint64_t bytes = 0;

  gorn::ScalarType elementType() const;
  uint64_t numElements() const;
  std::vector<int64_t> shape() const;
  template <typename T>
  T* as() const {
    return reinterpret_cast<T*>(data);
  }
};

// The per-operation slot of a backend for what a kernel prepares once and reuses on every
// forward (oneDNN primitives, reordered weights). Empty until the kernel fills it; a
// backend drops it when it initialises or releases the operation again. One kernel owns a
// slot, so it always asks for the same T.
class KernelCache {
 public:
  // The state, made from `args` on first use.
  template <typename T, typename... Args>
  T& get(Args&&... args) {
    if (!state_) state_ = std::make_shared<T>(std::forward<Args>(args)...);
    return *static_cast<T*>(state_.get());
  }
  // The state, or null before the first get.
  template <typename T>
  T* find() const {
    return static_cast<T*>(state_.get());
  }
  bool empty() const { return state_ == nullptr; }
  void reset() { state_.reset(); }

 private:
  std::shared_ptr<void> state_;
};

// A layout of a tensor other than the row-major one, in which a prepared kernel can read
// an input or write an output without converting it: `key` names it (two equal keys are
// the same layout), `bytes` is the memory it takes. An empty key: row-major only.
struct NORVIK_API KernelLayout {
  std::string key;
  uint64_t bytes = 0;
};

// What a kernel is given. At prepare time `inputs` and `outputs` are empty: the
// operation's values (op->inputs, op->outputs) carry the static types.
struct KernelContext {
  const gorn::Operation& op;
  std::vector<KernelTensor> inputs;
  std::vector<KernelTensor> outputs;
  KernelCache& cache;
  // Threads the kernel may use (>= 1) and whether quantised arithmetic skips truncation
  // and saturation (fake quantisation); both come from the backend.
  int32_t threads = 1;
  bool fake_quant = false;
};

struct Kernel {
  // Whether the kernel computes this operation (attribute values, element types and
  // shapes of its values): empty text when it does, otherwise why not. Absent: always.
  std::function<std::string(const gorn::Operation& op)> check;
  // Run once when a backend initialises the operation, after check; may fill the cache
  // or raise norvik::Error. Absent: nothing to prepare.
  std::function<void(KernelContext& ctx)> prepare;
  // The output types for the given input types and fake quantisation setting (the backend
  // allocates outputs of these types when the caller gives none). Absent: the types of the
  // operation's output values.
  std::function<std::vector<gorn::TensorType>(const gorn::Operation& op, const std::vector<gorn::TensorType>& inputs,
                                              bool fake_quant)>
      output_types;
  // Computes the outputs from the inputs; raises norvik::Error on tensors it cannot take.
  std::function<void(KernelContext& ctx)> run;
  // Takes operations that follow ctx.op into one run, for a forward in which nothing sees
  // the values between them: `next` lists candidates, each reading the previous one's only
  // output, which nothing else reads. Prepares ctx.cache for ctx.op followed by the first n
  // of them and returns n; 0 leaves the cache empty. The run then takes ctx.op's inputs,
  // then the other inputs of each one taken, and writes the last one's outputs. Absent: 0.
  std::function<size_t(KernelContext& ctx, const std::vector<gorn::Operation>& next)> fuse;
  // For a forward in which nothing else sees the tensors: the layouts the run prepared in
  // ctx.cache can take for each input (`outputs` false) or output, and the switch of
  // the flagged ones to them and of the others to row-major (the run then reads and writes
  // those in their layout; a switch that fails leaves the cache as it was).
  // Absent: row-major only.
  std::function<std::vector<KernelLayout>(KernelContext& ctx, bool outputs)> layouts;
  std::function<void(KernelContext& ctx, const std::vector<bool>& inputs, const std::vector<bool>& outputs)>
      use_layouts;
};

// Process-wide table, one entry per operator type key. Entries are immutable once added;
// a kernel added later for the same key with the same or a higher priority replaces the
// entry for every later lookup (a backend keeps the kernel it initialised with).
class NORVIK_API KernelTable {
 public:
  static constexpr int kReferencePriority = 0;  // the runtime's reference kernels
  static constexpr int kHostPriority = 10;      // an optimised host kernel library

  static KernelTable& Global();

  // Adds a kernel; `run` is required.
  void add(std::string_view type_key, Kernel kernel, int priority = kReferencePriority);
  // The kernel for a type key, or null.
  std::shared_ptr<const Kernel> find(std::string_view type_key) const;
  // Why `op` cannot be computed: "" when a kernel takes it, otherwise "<type key>: <why>"
  // (no kernel, or the kernel's check refused it).
  std::string refusal(const gorn::Operation& op) const;
  // The kernel for `op`; raises norvik::Error with the refusal when there is none.
  std::shared_ptr<const Kernel> require(const gorn::Operation& op) const;
  // Type keys with a kernel, sorted.
  std::vector<std::string> typeKeys() const;

 private:
  // refusal without the answers of a KernelCheckScope.
  std::string check(const gorn::Operation& op) const;
  KernelTable() = default;
};

// While one lives on a thread, KernelTable::refusal on that thread runs each operation's
// check once and answers again from the first answer: a pass that checks every operation
// and then initialises each (which checks it again) asks the kernels once per operation.
// A scope that keeps what checks make also holds, per operation, what its kernel's check
// made (keep), for the kernel's prepare to take over instead of making it again (take).
// The operations and the table must not change while it lives; nested scopes share the
// outermost one.
class NORVIK_API KernelCheckScope {
 public:
  explicit KernelCheckScope(bool keep_made = false);
  ~KernelCheckScope();
  KernelCheckScope(const KernelCheckScope&) = delete;
  KernelCheckScope& operator=(const KernelCheckScope&) = delete;

  // Holds `made` for `op` when the thread's scope keeps what checks make; `kind` names
  // its type (the address of a static of the kernel library). Without such a scope, nothing.
  static void keep(const gorn::Operation& op, const void* kind, std::shared_ptr<void> made);
  // Whether the thread's scope keeps what checks make: without one, a check need not
  // make what it made into something to hand over.
  static bool keeps();
  // What was kept for `op` with the same `kind`, handed over once; null otherwise.
  static std::shared_ptr<void> take(const gorn::Operation& op, const void* kind);

 private:
  bool outermost_ = false;
};

// Adds a kernel when the library holding the registrar loads.
struct NORVIK_API KernelRegistrar {
  KernelRegistrar(std::string_view type_key, Kernel kernel, int priority = KernelTable::kReferencePriority);
};

// Runs kernel.run(ctx). Kernels read and write whole elements through typed pointers: a
// tensor whose address is not a multiple of its element's size (memory a caller placed at
// an odd offset) is handed to the run as an aligned copy, and an output copied back after.
NORVIK_API void RunKernel(const Kernel& kernel, KernelContext& ctx);

// Helpers for kernels.
// A short name of an element type for messages ("FP32", "SInt8", ...).
NORVIK_API std::string ElementTypeName(const gorn::ScalarType& type);
// Raises norvik::Error "<type key of op>: <message>".
[[noreturn]] NORVIK_API void KernelFail(const gorn::Operation& op, const std::string& message);
// The checks every element-wise kernel makes: one input, one output, and element type
// `expected` (tested with `is`) on both values. Empty text when all hold.
NORVIK_API std::string CheckUnaryElementwise(const gorn::Operation& op, bool (gorn::ScalarType::*is)() const,
                                             const char* expected);

}  // namespace norvik::pask
