#pragma once

// The host kernels: one kernel object per operation, made when a backend is initialised
// (where an operator, an attribute value or a data type that no kernel handles is refused)
// and run on host memory by every forward. oneDNN primitives are created once per kernel
// (kernels of equal convolutions share one) and made again only when the thread count changes.

#include <omp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <forward_list>
#include <functional>
#include <memory>
#include <oneapi/dnnl/dnnl.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "norvik/gorn/data.h"
#include "norvik/gorn/operation.h"
#include "norvik/gorn/tensor_type.h"
#include "norvik/pask/kernel.h"

// The processor's vector extensions, one set for all kernels. AVX-512 means the x86-64-v4
// set: foundation, byte and word, double and quad word, all vector lengths.
//
// Marks a function of vectorising loops to be compiled also for AVX2 and AVX-512, the
// variant picked for the processor when the library loads.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define NORVIK_SIMD_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define NORVIK_SIMD_CLONES
#endif
// Marks a function of AVX-512 intrinsics, run only where HasAvx512() (with VBMI's byte
// permutes, HasAvx512Vbmi()).
#define NORVIK_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
#define NORVIK_AVX512_VBMI __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi")))

namespace norvik::cpurun {

inline bool HasAvx512() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  return has;
}
inline bool HasAvx512Vbmi() {
  static const bool has = HasAvx512() && __builtin_cpu_supports("avx512vbmi");
  return has;
}

// ---------------------------------------------------------------------------------------
// Element types the kernels tell apart; a quantized type is described by its storage type.
enum class Elem : uint8_t { kOther, kF32, kF64, kF16, kBF16, kS8, kU8, kS16, kU16, kS32, kU32, kS64, kU64, kBool };

const char* ElemName(Elem e);
// Bytes of one element (a bool takes one byte); 0 for kOther.
uint32_t ElemBytes(Elem e);
Elem ElemOf(const gorn::ScalarType& type);

// What a kernel knows of one input or output: its type and the facts read from it.
struct TensorDesc {
  gorn::TensorType type;
  Elem elem = Elem::kOther;
  bool quantized = false;  // the element type is a quantized type stored as `elem`
  std::vector<int64_t> dims;
  int64_t numel = 1;   // INT64_MAX when the count does not fit
  uint64_t bytes = 0;  // numel * ElemBytes(elem); UINT64_MAX when that does not fit

  int rank() const { return static_cast<int>(dims.size()); }
  bool isF32() const { return elem == Elem::kF32 && !quantized; }
};

// Reads a tensor type; `what` names it in a refusal ("input 0").
TensorDesc Describe(const gorn::TensorType& type);

// The largest dimension and element count of a tensor the host kernels take. Some of
// oneDNN's kernels count a tensor's elements (or those of its planes) in 32-bit integers and
// fail, some by dividing by zero, on larger ones; such tensors are refused before any
// primitive is made.
constexpr int64_t kMaxElements = INT32_MAX;

// Row-major strides of dims, in elements.
std::vector<int64_t> Strides(const std::vector<int64_t>& dims);
int64_t Product(const std::vector<int64_t>& dims, size_t from = 0, size_t to = SIZE_MAX);

// The number an attribute scalar holds (a Bool is 0 or 1); NaN for anything else.
double ScalarOf(const gorn::ScalarImm& s);

// ---------------------------------------------------------------------------------------
// Why an operation cannot be computed; reaches the caller as the runtime's refusal
// "<type key>: <why>".
struct Refused {
  std::string why;
};

// Everything a kernel is made from.
struct OpContext {
  gorn::Operation op;
  std::string_view type_key;  // the operator class's own key, which lives as long as the process
  std::vector<TensorDesc> in;
  std::vector<TensorDesc> out;
  // Per input: the parameter block when the input is one and has data (constant for the
  // life of the kernel, so it may be packed once), undefined otherwise.
  std::vector<gorn::Params> params;
  bool fake_qf = false;

  // The operator node as its class.
  template <typename N>
  const N& node() const {
    return *static_cast<const N*>(op.get());
  }
  // Refuses the operation (throws Refused).
  [[noreturn]] void refuse(const std::string& why) const;
  // Refuses unless there are between lo and hi inputs and exactly `outs` outputs.
  void requireArity(size_t lo, size_t hi, size_t outs) const;
  // Refuses unless every input and output is a plain FP32 tensor.
  void requireF32() const;
  // Refuses unless input i and output j have the same element type (any, not quantized
  // unless both are the same type).
  void requireSameElem(size_t i, size_t j) const;
  // Axis in [-rank, rank) made non-negative; refuses otherwise.
  int normAxis(int64_t axis, int rank, const char* what) const;
  // Refuses a tensor of `dims` (`what` names it) larger than kMaxElements allows.
  void requireAddressable(const std::vector<int64_t>& dims, const std::string& what) const;
};

// One oneDNN eltwise operation: y = alg(x; alpha, beta).
struct EltwiseStep {
  dnnl::algorithm alg = dnnl::algorithm::undef;
  float alpha = 0.0f, beta = 0.0f;
};

// ---------------------------------------------------------------------------------------
class Kernel {
 public:
  virtual ~Kernel() = default;
  // Creates the library primitives for the given number of worker threads. Called once
  // before the first run and again whenever the thread count has changed.
  virtual void build(int threads) {}
  // Computes the outputs from the inputs. The pointers address exactly the bytes of the
  // operation's tensor types (checked by the caller).
  virtual void run(const void* const* in, void* const* out) = 0;
  // How many threads a run should use when `configured` are allowed: small work runs on
  // the calling thread, where starting the workers would cost more than it saves.
  virtual int threadsFor(int configured) const { return configured; }

  // What a kernel computes, told to the kernel of the operation before it, which may take it
  // into its own run: y = x * scale[c] + shift[c] along dimension 1,
  virtual bool channelAffine(std::vector<float>* scale, std::vector<float>* shift) const { return false; }
  // or one or two oneDNN eltwise operations, in order (their count; 0: none),
  virtual size_t eltwise(EltwiseStep steps[2]) const { return 0; }
  // or, from 8-bit integers to 8-bit integers, one function of each element: its 256
  // results, indexed by q + 128 (null otherwise).
  virtual const int8_t* byteMap() const { return nullptr; }
  // Takes `next` (kernel `k`), whose input `chained` is this kernel's output and which
  // nothing else reads, into this kernel's run before it is built. Its other inputs come
  // after this kernel's in the run, from index `extra`. False leaves it out.
  virtual bool absorb(const OpContext& next, const Kernel& k, size_t chained, size_t extra) { return false; }
  // The built kernel's own layout of input i (`output` false) or output i, in which it can
  // take that tensor without a reorder; undefined (zero) when it takes row-major only.
  virtual dnnl::memory::desc layout(bool output, size_t i) const { return {}; }
  // From now on that tensor is in its layout (`use`) or row-major (the kernel is built
  // again after).
  virtual void useLayout(bool output, size_t i, bool use) {}
};

// A text naming a memory layout: equal for two descriptors of the same layout.
std::string LayoutKey(const dnnl::memory::desc& md);

// Whether the operation is an Add whose coefficients (alpha, beta) are all 1: y = lhs + rhs.
bool UnitAdd(const OpContext& ctx);

// Whether `next`, reading a tensor of `dims` as its input `chained`, is a Mul or Add of a
// constant per channel (a parameter block broadcasting along dimension 1 only, or one value)
// with unit coefficients: then y = x * scale[c] + shift[c].
bool ConstChannelAffine(const OpContext& next, size_t chained, const std::vector<int64_t>& dims,
                        std::vector<float>* scale, std::vector<float>* shift);

// What a kernel takes into its run from the operations after it (Kernel::absorb): per-channel
// affine steps, folded into y = x * scale[c] + shift[c] while no post-op follows them, then
// eltwise operations and sums, run in order as oneDNN post-ops.
class PostOps {
 public:
  // Takes `next` (kernel `k`, reading the kernel's output of `dims` as its input `chained`):
  // a per-channel affine step folds into `scale` and `shift` (1 and 0 while empty) when
  // `fold` allows and no post-op is taken yet; an eltwise operation becomes a post-op.
  bool take(const OpContext& next, const Kernel& k, size_t chained, const std::vector<int64_t>& dims, bool fold,
            std::vector<float>* scale, std::vector<float>* shift);
  // A sum post-op: the addend is written where the primitive accumulates.
  void addSum() { ops_.push_back({true, {}}); }
  bool empty() const { return ops_.empty(); }
  // Appends the post-ops to `ops` (oneDNN's list takes some 1.4 KB per entry: it is made at
  // each build, not kept).
  void appendTo(dnnl::post_ops& ops) const;
  // The post-ops as text, for keys of shared primitives.
  std::string key() const;

 private:
  struct Op {
    bool sum;
    EltwiseStep step;
  };
  std::vector<Op> ops_;
};

// Makes the kernel of an operation (without building it), or throws Refused.
using KernelMaker = std::unique_ptr<Kernel> (*)(const OpContext& ctx);
// Makes the integer kernel of an operation with quantized values (fixed_point.h), or
// returns null for one it does not take (which then runs dequantized).
using IntegerMaker = std::unique_ptr<Kernel> (*)(const OpContext& ctx);

// What a kernel does with quantized tensors (fixed_point.h): kArithmetic kernels compute
// on FP32 only, so quantized operations get an integer kernel or a dequantizing wrapper;
// kMoves kernels only move elements, so they take quantized tensors of one type as they
// are; kConverts kernels convert between types themselves.
enum class QuantizedUse : uint8_t { kArithmetic, kMoves, kConverts };

// What is registered for an operator: its kernel, what that does with quantized tensors,
// and its integer kernel (none: quantized operations run dequantized).
struct KernelEntry {
  KernelMaker maker = nullptr;
  QuantizedUse use = QuantizedUse::kArithmetic;
  IntegerMaker integer = nullptr;
};

// Adds the kernel made by `maker` to the runtime's kernel table under `type_key`, ahead of
// the runtime's reference kernels; with `integer`, the operator's integer kernel too (its
// FP32 kernel is then kArithmetic). An operator's kernels are registered in one call.
void RegisterKernel(std::string_view type_key, KernelMaker maker, QuantizedUse use = QuantizedUse::kArithmetic);
void RegisterKernel(std::string_view type_key, KernelMaker maker, IntegerMaker integer);

// The type keys registered with an integer kernel, sorted.
std::vector<std::string> IntegerKernelKeys();

// Registration functions of the kernel families (one per source file), called once when
// the library loads.
void RegisterEltwiseKernels();
void RegisterBinaryKernels();
void RegisterConvKernels();
void RegisterPoolKernels();
void RegisterNormKernels();
void RegisterReduceKernels();
void RegisterMatrixKernels();
void RegisterShapeKernels();
void RegisterCastKernels();

// ---------------------------------------------------------------------------------------
// One operation, ready to run: its kernel and the byte sizes its tensors must have.
class PreparedOp {
 public:
  // Makes the kernel for `op` and builds it for `threads` threads; a refusal raises
  // norvik::Error "<type key>: <why>".
  PreparedOp(const gorn::Operation& op, const KernelEntry& entry, bool fake_qf, int threads);
  // The same from a kernel already made for the context, not built.
  PreparedOp(OpContext ctx, std::unique_ptr<Kernel> kernel);
  // The same, taking as many of `next` (each reading the previous one's only output) into
  // the run as the kernel can; the run then reads the other inputs of those it took after
  // its own, and writes the last one's output. Without any taken, nothing is built.
  PreparedOp(const gorn::Operation& op, const KernelEntry& entry, int threads,
             const std::vector<gorn::Operation>& next);
  size_t absorbed() const { return absorbed_; }
  // Builds the kernel for `threads` threads unless it is built for them; what the library
  // cannot create raises norvik::Error "<type key>: <why>".
  void build(int threads);
  // The layouts the kernel built for `threads` threads (unless built already) takes besides
  // row-major (Kernel::layout), and the switch of the flagged inputs and outputs to them
  // and of the others to row-major; those tensors are then checked against its size. A
  // switch that fails leaves the kernel as it was.
  std::vector<pask::KernelLayout> layouts(bool outputs, int threads);
  void useLayouts(const std::vector<bool>& in, const std::vector<bool>& out);
  // Runs the kernel on the tensors' host memory with `threads` threads; tensors that do
  // not match the operation's types are refused before anything is computed.
  void forward(const std::vector<pask::KernelTensor>& in, const std::vector<pask::KernelTensor>& out, int threads);

 private:
  // Runs `make` (which fills the context and kernel_, or leaves no kernel to build) and builds the
  // kernel for `threads` threads; a refusal raises norvik::Error "<type key>: <why>".
  template <typename F>
  void makeAndBuild(const gorn::Operation& op, int threads, F&& make);
  // Keeps of the context what a run checks.
  void keepChecks(const OpContext& ctx);
  std::string_view typeKey() const;
  size_t outs() const { return checks_.size() - n_in_; }

  // What a run checks of one tensor.
  struct Check {
    gorn::TensorType type;
    Elem elem;
    bool quantized;
    int64_t numel;
    uint64_t bytes;
  };
  gorn::Operation op_;
  bool fake_qf_ = false;
  size_t n_in_ = 0;
  std::vector<Check> checks_;  // the inputs', then the outputs'
  std::unique_ptr<Kernel> kernel_;
  int built_threads_ = 0;
  size_t absorbed_ = 0;
  std::vector<uint64_t> in_bytes_, out_bytes_;  // per tensor in its own layout; 0: row-major
  // Fake quantisation: quantized inputs stored as integers, widened to FP32 per run.
  std::vector<std::vector<float>> widened_;
};

// ---------------------------------------------------------------------------------------
// Threads and the oneDNN engine.

// The context of an operation: its node, the types of its values, its parameter inputs.
// Throws Refused when a value is undefined or has no usable tensor type. With fake
// quantisation every quantized value is described with FP32 storage (fixed_point.h).
OpContext MakeContext(const gorn::Operation& op, bool fake_qf);
// The kernel of an operation: the entry's, or for quantized values the one fixed_point.h picks.
std::unique_ptr<Kernel> MakeKernel(const OpContext& ctx, const KernelEntry& entry);

// The thread count of the host kernels, process-wide (default 4); below 1 is refused.
int Threads();
void SetThreads(int n);
// The threads a kernel run uses when `configured` are allowed (see LoadWatch in threads.cpp):
// `configured`, or fewer while other processes keep cores busy.
int RunThreads(int configured);
// The team sizes the load watch picks for a run of its windows, each {wait share, free
// cores, milliseconds}, starting from the configured team; 0 docks, and ends the run.
// For tests: the watch's decisions without its measures.
std::vector<int> TeamSizes(int configured, const std::vector<std::array<double, 3>>& windows);
// Sets the calling thread's OpenMP team size for the next parallel regions.
void UseThreads(int n);

dnnl::engine& Engine();
// The calling thread's stream on the engine.
dnnl::stream& Stream();
// Empties oneDNN's primitive cache, keeping its capacity. Every primitive made goes into it,
// and those made only to be replaced (by the check when a backend is initialised, and a
// plan's steps before their layouts were chosen) would keep their code there for the life of
// the process; the primitives kernels hold stay.
void DropCachedPrimitives();

dnnl::memory::data_type DnnlType(Elem e);
// A plain (row-major) memory descriptor; a 0-D tensor is described as one element.
dnnl::memory::desc PlainDesc(const std::vector<int64_t>& dims, dnnl::memory::data_type dt);
// A descriptor with explicit strides (in elements).
dnnl::memory::desc StridedDesc(const std::vector<int64_t>& dims, dnnl::memory::data_type dt,
                               const std::vector<int64_t>& strides);

// A oneDNN primitive with its argument memories: the memories of the operation's inputs
// and outputs and of scratch get their data pointers per run; the others (weights packed
// once, statistics) are its own.
class Prim {
 public:
  // One argument: memory of the primitive's own, or one bound per run, which is the
  // running thread's memory object for its description and argument number, shared by all
  // primitives (one of each primitive's own is some 750 bytes, mostly its description),
  // pointed at `data` when the primitive runs.
  struct Arg {
    static constexpr int kOwn = -1, kBoundOwn = -2;
    int arg = 0;
    // The number of the thread's memory object; kOwn: `mem` is the primitive's; kBoundOwn:
    // bound through `mem` (a description without a layout key).
    int shared = kOwn;
    const void* data = nullptr;
    dnnl::memory mem;
  };

  Prim() = default;
  Prim(dnnl::primitive prim) : prim_(std::move(prim)) {}
  // A primitive shared with other kernels (SharedPrimitive), held while this one lives.
  Prim(std::shared_ptr<const dnnl::primitive> prim) : prim_(*prim), keep_(std::move(prim)) {}
  // An argument whose memory the primitive owns (packed weights, statistics).
  void own(int arg, const dnnl::memory& mem);
  // An argument bound per run; returns the entry whose data pointer is set then (SetHandle).
  Arg& bind(int arg, const dnnl::memory::desc& md);
  void exec();
  // The memory descriptor the primitive chose for `what` (dnnl_query_src_md, ...); kept
  // there, so that a kernel need not hold a copy of it.
  dnnl::memory::desc chosen(dnnl_query_t what) const {
    const dnnl_memory_desc_t* md = dnnl_primitive_desc_query_md(prim_.get_primitive_desc(), what, 0);
    return md ? dnnl::memory::desc(*md) : dnnl::memory::desc();
  }
  explicit operator bool() const { return static_cast<bool>(prim_); }

 private:
  Arg& entry(int arg);

  dnnl::primitive prim_;
  std::shared_ptr<const void> keep_;
  std::forward_list<Arg> args_;  // a few; entries stay where they are as others are added
};

// The primitive `make` creates for `key`, shared by every kernel that asks for the same
// key while one of them holds it: kernels of equal descriptions (a long chain of equal
// layers) keep one primitive, made once. Only for primitives with a scratchpad of the
// caller's (a bound argument), which may run on several threads at once.
std::shared_ptr<const dnnl::primitive> SharedPrimitive(const std::string& key,
                                                       const std::function<dnnl::primitive()>& make);

inline void SetHandle(dnnl::memory& m, const void* p) { m.set_data_handle(const_cast<void*>(p)); }
inline void SetHandle(Prim::Arg& a, const void* p) { a.data = p; }

// A primitive reading one input and writing one output, both bound per run; its other
// arguments are owned (`own`) or bound too (`bind`).
class UnaryPrim {
 public:
  // Makes the primitive; `src_arg` is the argument the input is bound to.
  void set(dnnl::primitive prim, const dnnl::memory::desc& src_md, const dnnl::memory::desc& dst_md,
           int src_arg = DNNL_ARG_SRC) {
    prim_ = Prim(std::move(prim));
    src_ = &prim_.bind(src_arg, src_md);
    dst_ = &prim_.bind(DNNL_ARG_DST, dst_md);
  }
  void own(int arg, const dnnl::memory& mem) { prim_.own(arg, mem); }
  // A further argument bound per run (a second input).
  Prim::Arg& bind(int arg, const dnnl::memory::desc& md) { return prim_.bind(arg, md); }
  void run(const void* src, void* dst) {
    SetHandle(*src_, src);
    SetHandle(*dst_, dst);
    prim_.exec();
  }

 private:
  Prim prim_;
  Prim::Arg* src_ = nullptr;
  Prim::Arg* dst_ = nullptr;
};

// The calling thread's scratch memory number `slot` (0: input, 1: output, 2: a
// primitive's own scratchpad, 3: weights packed per run) of at least `bytes` bytes, 64-byte aligned: what a kernel
// uses only while it runs lives there, so that all kernels share it.
void* Scratch(int slot, size_t bytes);

// A reorder between a tensor's memory and the format a primitive runs on, when they
// differ. The primitive's side is memory of its own or, with a scratch slot, the
// thread's scratch memory, set by `bind` before each run. With a scratch slot the reorder
// and the memory object of the primitive's side are the thread's ones for these formats and
// slot, shared by all kernels (each kernel's own would keep a primitive and two memory
// objects, some 3 KB).
struct Reformat {
  int shared = -1;  // the number of the shared reorder
  int8_t slot = -1;
  bool needed = false;
  // A reorder of its own (not shared) and its memory of the primitive's side.
  struct Own {
    dnnl::memory buf;
    Prim prim;
    Prim::Arg* user = nullptr;
  };
  std::unique_ptr<Own> own;

  // `to_prim`: from the user's memory to the primitive's, else back.
  void init(const dnnl::memory::desc& user_md, const dnnl::memory::desc& prim_md, bool to_prim, int scratch = -1);
  // The memory of the primitive's side (on this thread, when shared).
  dnnl::memory& memory();
  // The same, pointed at the thread's scratch memory for a scratch slot.
  dnnl::memory& bind();
  // Reorders from or to `user_data` (after `bind`).
  void exec(const void* user_data);
  // The primitive's side of `data`: `data` itself, or the buffer it was reordered into.
  const void* in(const void* data) {
    if (!needed) return data;
    dnnl::memory& m = bind();
    exec(data);
    return m.get_data_handle();
  }
  // Drops the reorder, keeping its memory (a reorder run once).
  void release() {
    if (own) {
      own->prim = Prim();
      own->user = nullptr;
    }
  }
};

// The activation format of the convolutions (channels last, or channels in blocks of 8 or
// 16: what they pick on this processor) for an FP32 tensor (N, C, spatial...) of 3 to 5
// dimensions; undefined for other ranks. Kernels that move or pool values along the
// spatial dimensions offer it as their own layout, so that values between them and the
// convolutions stay in it.
dnnl::memory::desc ActivationFormat(const std::vector<int64_t>& dims);

// The input and output of a one-input primitive that runs on the activation format
// (ActivationFormat) once the plan keeps either of them in it; the side kept row-major is
// reordered through the thread's scratch memory.
class ActivationSides {
 public:
  void use(bool output, bool on) { (output ? dst_ : src_) = on; }
  bool any() const { return src_ || dst_; }
  // Makes the reorders for a primitive over `src_md` and `dst_md` (its activation formats).
  void init(const dnnl::memory::desc& src_md, const dnnl::memory::desc& dst_md);
  void run(UnaryPrim& prim, const void* x, void* y);

 private:
  bool src_ = false, dst_ = false;
  Reformat src_fmt_, dst_fmt_;
};

// Runs f(begin, end) over [0, n) split evenly among the threads of the current setting;
// small ranges run on the calling thread. The region always asks for the whole team, as
// the library kernels do: a smaller team would make the OpenMP runtime end the threads it
// leaves out and start them again for the next full one. Threads beyond the parts the
// grain allows get no work.
template <typename F>
void ParallelFor(int64_t n, F&& f, int64_t grain = 4096) {
  const int nt = omp_get_max_threads();
  if (nt <= 1 || n < 2 * grain) {
    if (n > 0) f(int64_t{0}, n);
    return;
  }
  const int64_t parts = std::min<int64_t>(nt, n / grain);
#pragma omp parallel num_threads(nt)
  {
    const int64_t t = omp_get_thread_num(), p = std::min<int64_t>(parts, omp_get_num_threads());
    if (t < p) {
      const int64_t b = n * t / p, e = n * (t + 1) / p;
      if (b < e) f(b, e);
    }
  }
}

// Walks rows [b, end) of a row-major tensor of dimensions `dims` (a row runs along the
// last one) in order, calling f(row, idx) with idx the row's index in the leading
// dimensions; the index is worked out once, then stepped.
template <typename F>
void ForEachRow(const std::vector<int64_t>& dims, int64_t b, int64_t end, F&& f) {
  const size_t lead = dims.size() - 1;
  std::vector<int64_t> idx(lead, 0);
  int64_t rest = b;
  for (size_t d = lead; d-- > 0;) {
    idx[d] = rest % dims[d];
    rest /= dims[d];
  }
  for (int64_t row = b; row < end; ++row) {
    f(row, static_cast<const int64_t*>(idx.data()));
    for (size_t d = lead; d-- > 0;) {
      if (++idx[d] < dims[d]) break;
      idx[d] = 0;
    }
  }
}

// Threads for element-wise work over n elements: one below a threshold where the
// workers' start-up outweighs the work.
inline int ThreadsForElements(int64_t n, int configured) { return n < (1 << 15) ? 1 : configured; }

}  // namespace norvik::cpurun
