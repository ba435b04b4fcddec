/*
 * Keeps one process-wide table that maps operation type keys to kernels and their priorities, with
 * reads and writes guarded by a shared mutex. It decides whether an operation can run: refusal
 * asks the registered kernel's check. Inside a KernelCheckScope, each answer is cached per thread
 * and per operation node, beside any object a check chose to keep. RunKernel calls a kernel
 * directly, unless some tensor is misaligned. In that case the tensor goes through a 64-byte
 * aligned copy, and outputs are copied back afterwards.
 */
#include "norvik/pask/kernel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "norvik/utils/error.h"

namespace norvik::pask {

gorn::ScalarType KernelTensor::elementType() const {
  // An undefined type gives a default ScalarType, which ElementAlignment treats as one byte per
  // element.
  return dtype.defined() ? dtype.get()->element_dtype : gorn::ScalarType();
}

uint64_t KernelTensor::numElements() const { return dtype.numElements(); }

std::vector<int64_t> KernelTensor::shape() const {
  if (!dtype.defined()) return {};
  const auto& v = dtype.get()->shape.vec();
  return std::vector<int64_t>(v.begin(), v.end());
}

namespace {

struct Entry {
  // Held by shared_ptr so that a kernel returned by find stays alive even if a later add replaces
  // this entry.
  std::shared_ptr<const Kernel> kernel;
  int priority = 0;
};

struct TableState {
  mutable std::shared_mutex mutex;
  // std::less<> lets find and add search with a string_view without building a std::string.
  std::map<std::string, Entry, std::less<>> entries;
};

// Built on first use, never destroyed: libraries register from their own static
// initialisers and backends may look kernels up while the process exits.
TableState& state() {
  static auto* s = new TableState();
  return *s;
}

// The open KernelCheckScope of a thread: per operation node (held, so that its address is
// not reused while the scope lives), the check's answer and what the check made.
struct CheckScopeState {
  // answered tells a cached refusal, which may be the empty string, apart from an entry that only
  // keep has created.
  struct Answer {
    gorn::Operation op;
    bool answered = false;
    std::string why;
    const void* kind = nullptr;
    std::shared_ptr<void> made;
  };
  bool keep_made = false;
  std::unordered_map<const gorn::Object*, Answer> answers;
};
// Only the outermost KernelCheckScope of a thread creates and deletes this state; nested scopes
// share it.
thread_local CheckScopeState* t_scope = nullptr;

}  // namespace

KernelCheckScope::KernelCheckScope(bool keep_made) {
  if (t_scope != nullptr) return;
  t_scope = new CheckScopeState();
  t_scope->keep_made = keep_made;
  outermost_ = true;
}

KernelCheckScope::~KernelCheckScope() {
  if (!outermost_) return;
  delete t_scope;
  t_scope = nullptr;
}

bool KernelCheckScope::keeps() { return t_scope != nullptr && t_scope->keep_made; }

void KernelCheckScope::keep(const gorn::Operation& op, const void* kind, std::shared_ptr<void> made) {
  if (t_scope == nullptr || !t_scope->keep_made || !op.defined()) return;
  // keep and refusal share one entry per node, so a kept object and a cached answer for the same
  // operation sit side by side.
  auto& a = t_scope->answers[op.get()];
  a.op = op;
  a.kind = kind;
  a.made = std::move(made);
}

std::shared_ptr<void> KernelCheckScope::take(const gorn::Operation& op, const void* kind) {
  if (t_scope == nullptr || !op.defined()) return nullptr;
  auto found = t_scope->answers.find(op.get());
  if (found == t_scope->answers.end() || found->second.kind != kind) return nullptr;
  // The object is moved out, so a second take for the same operation returns null; a kind that
  // differs from the one kept also returns null.
  return std::move(found->second.made);
}

KernelTable& KernelTable::Global() {
  static auto* table = new KernelTable();
  return *table;
}

void KernelTable::add(std::string_view type_key, Kernel kernel, int priority) {
  if (!kernel.run) throw Error(fmt::format("KernelTable::add: the kernel of {} has no run function", type_key));
  auto& s = state();
  std::unique_lock lock(s.mutex);
  auto it = s.entries.find(type_key);
  // A higher existing priority wins, and ties go to the newer kernel: add(k, A, 2) then add(k, B,
  // 1) keeps A, while add(k, C, 2) replaces it.
  if (it != s.entries.end() && it->second.priority > priority) return;
  Entry entry{std::make_shared<const Kernel>(std::move(kernel)), priority};
  if (it == s.entries.end())
    s.entries.emplace(std::string(type_key), std::move(entry));
  else
    it->second = std::move(entry);
}

std::shared_ptr<const Kernel> KernelTable::find(std::string_view type_key) const {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  auto it = s.entries.find(type_key);
  return it == s.entries.end() ? nullptr : it->second.kernel;
}

std::string KernelTable::refusal(const gorn::Operation& op) const {
  if (!op.defined()) return "undefined operation";
  if (t_scope != nullptr) {
    auto found = t_scope->answers.find(op.get());
    // Inside a scope, even an empty (accepting) answer is reused without calling check again.
    if (found != t_scope->answers.end() && found->second.answered) return found->second.why;
    CheckScopeState* scope = t_scope;
    std::string why = check(op);
    // The map is indexed again rather than through found, because check may run refusal for other
    // operations and insert into the map, which can invalidate earlier iterators.
    auto& a = scope->answers[op.get()];
    a.op = op;
    a.answered = true;
    a.why = why;
    return why;
  }
  return check(op);
}

// An empty string means the operation can run; any refusal starts with the type key, e.g. "key: no
// kernel for this operator".
std::string KernelTable::check(const gorn::Operation& op) const {
  std::string_view key = op.typeKey();
  auto kernel = find(key);
  if (!kernel) return fmt::format("{}: no kernel for this operator", key);
  if (kernel->check) {
    std::string why = kernel->check(op);
    if (!why.empty()) return fmt::format("{}: {}", key, why);
  }
  return "";
}

std::shared_ptr<const Kernel> KernelTable::require(const gorn::Operation& op) const {
  std::string why = refusal(op);
  if (!why.empty()) throw Error(why);
  return find(op.typeKey());
}

std::vector<std::string> KernelTable::typeKeys() const {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  std::vector<std::string> keys;
  // Keys come out in sorted order because entries is a std::map.
  for (const auto& [key, entry] : s.entries) keys.push_back(key);
  return keys;
}

KernelRegistrar::KernelRegistrar(std::string_view type_key, Kernel kernel, int priority) {
  KernelTable::Global().add(type_key, std::move(kernel), priority);
}

namespace {

// The alignment a tensor's elements need: their size rounded up to a power of two, at
// most 16 bytes.
uintptr_t ElementAlignment(const KernelTensor& t) {
  const gorn::ScalarType e = t.elementType();
  // Bits are rounded up to bytes, then alignment doubles until it reaches them or 16: FP16 gives
  // 2, a 24-bit type gives 3 bytes and so 4, and a 32-byte type is capped at 16.
  const uint64_t bytes = e.defined() ? (e.bits() + 7) / 8 : 1;
  uintptr_t align = 1;
  while (align < bytes && align < 16) align <<= 1;
  return align;
}

bool Misaligned(const KernelTensor& t) {
  const auto addr = reinterpret_cast<uintptr_t>(t.data);
  // All three must hold: a 16-byte aligned address never stages, and neither does one aligned to
  // the element. For example, FP32 at an address ending in 4 runs in place, while one ending in 2
  // is staged.
  return t.bytes > 0 && (addr & 15) != 0 && (addr & (ElementAlignment(t) - 1)) != 0;
}

void RunStaged(const Kernel& kernel, KernelContext& ctx) {
  // One copy per address: an input and an output at the same address stay one tensor.
  struct Staged {
    char* original;
    std::unique_ptr<char[]> storage;
    char* copy;
    uint64_t bytes;
  };
  std::vector<Staged> staged;
  std::vector<std::pair<KernelTensor*, char*>> moved;  // each tensor moved, and its address
  auto stage = [&](KernelTensor& t) {
    if (!Misaligned(t)) return;
    // Staged copies are found by original address, so a tensor used as both input and output
    // shares one copy.
    auto it = std::find_if(staged.begin(), staged.end(), [&](const Staged& s) { return s.original == t.data; });
    if (it == staged.end()) {
      // 63 spare bytes leave room to round the start up to a multiple of 64 and still hold
      // t.bytes.
      Staged s{t.data, std::unique_ptr<char[]>(new char[t.bytes + 63]), nullptr, t.bytes};
      s.copy = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(s.storage.get()) + 63) & ~uintptr_t(63));
      std::memcpy(s.copy, t.data, t.bytes);
      staged.push_back(std::move(s));
      it = staged.end() - 1;
    } else if (it->bytes < t.bytes) {
      throw Error(fmt::format("{}: two tensors of different sizes at one unaligned address", ctx.op.typeKey()));
    }
    moved.emplace_back(&t, t.data);
    t.data = it->copy;
  };
  for (auto& t : ctx.inputs) stage(t);
  for (auto& t : ctx.outputs) stage(t);
  // The tensors get their own addresses back however the run ends.
  struct Restore {
    std::vector<std::pair<KernelTensor*, char*>>& moved;
    ~Restore() {
      for (auto& [t, data] : moved) t->data = data;
    }
  } restore{moved};
  kernel.run(ctx);
  // Outputs still point at their copies here, because Restore runs only at scope exit; each output
  // copies its own byte count back to the original address.
  for (const auto& t : ctx.outputs)
    if (t.bytes > 0) {
      auto it = std::find_if(staged.begin(), staged.end(), [&](const Staged& s) { return s.copy == t.data; });
      if (it != staged.end()) std::memcpy(it->original, it->copy, t.bytes);
    }
}

}  // namespace

void RunKernel(const Kernel& kernel, KernelContext& ctx) {
  bool misaligned = false;
  for (const auto* list : {&ctx.inputs, &ctx.outputs})
    for (const auto& t : *list) misaligned = misaligned || Misaligned(t);
  if (misaligned)
    RunStaged(kernel, ctx);
  else
    kernel.run(ctx);
}

std::string ElementTypeName(const gorn::ScalarType& t) {
  if (!t.defined()) return "none";
  static const std::pair<bool (gorn::ScalarType::*)() const, const char*> kNames[] = {
      {&gorn::ScalarType::isFP32, "FP32"},     {&gorn::ScalarType::isFP64, "FP64"},
      {&gorn::ScalarType::isFP16, "FP16"},     {&gorn::ScalarType::isBF16, "BF16"},
      {&gorn::ScalarType::isSInt8, "SInt8"},   {&gorn::ScalarType::isUInt8, "UInt8"},
      {&gorn::ScalarType::isSInt16, "SInt16"}, {&gorn::ScalarType::isUInt16, "UInt16"},
      {&gorn::ScalarType::isSInt32, "SInt32"}, {&gorn::ScalarType::isUInt32, "UInt32"},
      {&gorn::ScalarType::isSInt64, "SInt64"}, {&gorn::ScalarType::isUInt64, "UInt64"},
      {&gorn::ScalarType::isBool, "Bool"}};
  // The first predicate that matches names the type, so the order of kNames decides between them.
  for (const auto& [is, name] : kNames)
    if ((t.*is)()) return name;
  // Types not in the list are described by their type key and bit width.
  return fmt::format("{} of {} bits", t.typeKey(), t.bits());
}

void KernelFail(const gorn::Operation& op, const std::string& message) {
  throw Error(fmt::format("{}: {}", op.defined() ? op.typeKey() : std::string_view("undefined operation"), message));
}

std::string CheckUnaryElementwise(const gorn::Operation& op, bool (gorn::ScalarType::*is)() const,
                                  const char* expected) {
  const auto* n = op.get();
  if (n->inputs.size() != 1) return fmt::format("takes 1 input, the operation has {}", n->inputs.size());
  // An operation with no output passes, and only its input type is checked.
  if (n->outputs.size() > 1) return fmt::format("gives 1 output, the operation has {}", n->outputs.size());
  auto typed = [&](const gorn::Value& v, const char* what) -> std::string {
    gorn::TensorType t = v.defined() ? v.tensorType() : gorn::TensorType();
    if (!t.defined() || !t.get()->element_dtype.defined())
      return fmt::format("the {} has no tensor type", what);
    if (!(t.get()->element_dtype.*is)())
      return fmt::format("the {} has element type {}, only {} is supported", what,
                         ElementTypeName(t.get()->element_dtype), expected);
    return "";
  };
  std::string why = typed(n->inputs[0], "input");
  // The output is checked only when the input has passed, so just the first refusal is reported.
  if (why.empty() && n->outputs.size() == 1) why = typed(n->outputs[0], "output");
  return why;
}

}  // namespace norvik::pask
