// The glue to oneDNN: the engine and streams, memory descriptions and layout keys, the
// threads' scratch memory, primitives with arguments bound per run, shared primitives and
// reorders, and the convolutions' activation format.

#include "kernels/core.h"

#include <fmt/format.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>

namespace norvik::cpurun {

// Builds a text key from the data type, dims, padded dims, padded offsets, offset0, strides, inner
// block sizes and indices, and extra flags, joined by '|'. Zero-dim and non-blocked descriptors
// give an empty string, which ReorderNumber and ArgNumber treat as having no key and so leave
// unnumbered.
std::string LayoutKey(const dnnl::memory::desc& md) {
  const dnnl_memory_desc_t& d = md.data;
  if (d.ndims == 0 || d.format_kind != dnnl_blocked) return {};
  const auto& b = d.format_desc.blocking;
  auto part = [&](const auto* v, int n) { return fmt::format("{}", fmt::join(v, v + n, ",")); };
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", static_cast<int>(d.data_type), part(d.dims, d.ndims),
                     part(d.padded_dims, d.ndims), part(d.padded_offsets, d.ndims), d.offset0,
                     part(b.strides, d.ndims), part(b.inner_blks, b.inner_nblks), part(b.inner_idxs, b.inner_nblks),
                     d.extra.flags);
}

// Made once on first call and held through a function-local pointer, so it is never freed.
dnnl::engine& Engine() {
  static dnnl::engine* engine = new dnnl::engine(dnnl::engine::kind::cpu, 0);
  return *engine;
}

// Each thread has its own stream on the one engine, so Prim::exec runs work on the calling
// thread's stream.
dnnl::stream& Stream() {
  thread_local dnnl::stream stream(Engine());
  return stream;
}

// Empties oneDNN's primitive cache by setting its capacity to zero and then back. At capacity zero
// nothing is cached, so there is nothing to drop.
void DropCachedPrimitives() {
  const int capacity = dnnl::get_primitive_cache_capacity();
  if (capacity == 0) return;
  dnnl::set_primitive_cache_capacity(0);
  dnnl::set_primitive_cache_capacity(capacity);
}

// kBool is stored as u8. Any Elem not listed maps to undef.
dnnl::memory::data_type DnnlType(Elem e) {
  using dt = dnnl::memory::data_type;
  switch (e) {
    case Elem::kF32: return dt::f32;
    case Elem::kF16: return dt::f16;
    case Elem::kBF16: return dt::bf16;
    case Elem::kS8: return dt::s8;
    case Elem::kU8:
    case Elem::kBool: return dt::u8;
    case Elem::kS32: return dt::s32;
    default: return dt::undef;
  }
}

// A scalar (empty dims) is described as a one-element 1-D tensor with stride 1, since these
// descriptors always get at least one dimension.
dnnl::memory::desc PlainDesc(const std::vector<int64_t>& dims, dnnl::memory::data_type dt) {
  if (dims.empty()) return dnnl::memory::desc({1}, dt, dnnl::memory::dims{1});
  return dnnl::memory::desc(dims, dt, Strides(dims));
}

// Same as PlainDesc, but with caller-given strides. An empty dims still becomes one element, and
// `strides` is then ignored.
dnnl::memory::desc StridedDesc(const std::vector<int64_t>& dims, dnnl::memory::data_type dt,
                               const std::vector<int64_t>& strides) {
  if (dims.empty()) return dnnl::memory::desc({1}, dt, dnnl::memory::dims{1});
  return dnnl::memory::desc(dims, dt, strides);
}


// Gives one grow-only buffer per thread for each of four slots, so `slot` must be 0 to 3. Growing
// drops the old contents. The pointer stays valid until this thread asks the same slot for more
// bytes.
void* Scratch(int slot, size_t bytes) {
  struct Block {
    std::unique_ptr<char, decltype(&std::free)> data{nullptr, &std::free};
    size_t size = 0;
  };
  thread_local Block blocks[4];
  Block& b = blocks[slot];
  if (b.size < bytes) {
    // Rounds the size up to a multiple of 64, the alignment aligned_alloc requires; for example,
    // 100 bytes allocates 128.
    const size_t size = (bytes + 63) / 64 * 64;
    b.data.reset(static_cast<char*>(std::aligned_alloc(64, size)));
    if (!b.data) throw std::bad_alloc();
    b.size = size;
  }
  return b.data.get();
}

namespace {

// The reorders of the scratch reformats, numbered by their two formats, direction and the
// thread count they are made for (process-wide), each made once per thread that runs it. A
// reorder runs the team it was made for: one made for the full team must not run while the
// kernels are down to one thread.
struct ReorderKind {
  // `user` is the caller's layout and `prim` the primitive's. `to_prim` true reorders user to
  // prim, false the reverse.
  dnnl::memory::desc user, prim;
  bool to_prim = true;
};

// `user` points at the bound user-side argument inside `prim`. `buf` is made without a data
// handle; Reformat::bind points it at scratch.
struct SharedReorder {
  Prim prim;
  Prim::Arg* user = nullptr;
  dnnl::memory buf;  // the primitive's side
};

std::mutex g_reorder_mutex;  // guards ReorderKinds and ArgDescs
// Indexed by the numbers ArgNumber hands out. It only grows.
std::deque<dnnl::memory::desc>& ArgDescs() {
  static auto* descs = new std::deque<dnnl::memory::desc>();
  return *descs;
}
std::deque<ReorderKind>& ReorderKinds() {
  static auto* kinds = new std::deque<ReorderKind>();
  return *kinds;
}

// The number of the reorder between `user_md` and `prim_md` through scratch slot `slot`, or
// -1 for formats without a key.
int ReorderNumber(const dnnl::memory::desc& user_md, const dnnl::memory::desc& prim_md, bool to_prim, int slot) {
  // Because the key includes omp_get_max_threads, a change in thread count yields a new number and
  // thus a new reorder built for that team.
  static auto* numbers = new std::unordered_map<std::string, int>();
  const std::string from = LayoutKey(user_md), to = LayoutKey(prim_md);
  if (from.empty() || to.empty()) return -1;
  // For example, a to-prim reorder through slot 0 with 8 threads gets the key "<from>><to>>1>0>8".
  std::string key = fmt::format("{}>{}>{}>{}>{}", from, to, to_prim ? 1 : 0, slot, omp_get_max_threads());
  std::lock_guard<std::mutex> lock(g_reorder_mutex);
  // A new key gets the current count of kinds, so numbers run 0, 1, 2, … in the order first seen,
  // and each one indexes ReorderKinds.
  auto [it, added] = numbers->try_emplace(std::move(key), static_cast<int>(ReorderKinds().size()));
  if (added) ReorderKinds().push_back({user_md, prim_md, to_prim});
  return it->second;
}

// Builds this thread's reorder for `number` on first use. The kind is copied under the lock and
// the primitive is built outside it.
SharedReorder& ThreadReorder(int number) {
  thread_local std::vector<std::unique_ptr<SharedReorder>> reorders;
  if (static_cast<size_t>(number) >= reorders.size()) reorders.resize(static_cast<size_t>(number) + 1);
  auto& r = reorders[static_cast<size_t>(number)];
  if (!r) {
    ReorderKind k;
    {
      std::lock_guard<std::mutex> lock(g_reorder_mutex);
      k = ReorderKinds()[static_cast<size_t>(number)];
    }
    auto made = std::make_unique<SharedReorder>();
    auto pd = k.to_prim ? dnnl::reorder::primitive_desc(Engine(), k.user, Engine(), k.prim)
                        : dnnl::reorder::primitive_desc(Engine(), k.prim, Engine(), k.user);
    made->prim = Prim(dnnl::reorder(pd));
    // The user side is bound, so its handle is set per run. The primitive side is owned and uses
    // `buf`.
    made->user = &made->prim.bind(k.to_prim ? DNNL_ARG_FROM : DNNL_ARG_TO, k.user);
    made->buf = dnnl::memory(k.prim, Engine(), DNNL_MEMORY_NONE);
    made->prim.own(k.to_prim ? DNNL_ARG_TO : DNNL_ARG_FROM, made->buf);
    r = std::move(made);
  }
  return *r;
}

}  // namespace

// With a scratch slot and keyed formats, the reorder is shared per thread through ThreadReorder.
// Otherwise it gets its own primitive and buffer.
void Reformat::init(const dnnl::memory::desc& user_md, const dnnl::memory::desc& prim_md, bool to_prim, int scratch) {
  *this = Reformat();  // nothing of an earlier build is kept
  // When the descriptors are equal, no reorder is built. memory() then returns an empty memory.
  needed = user_md != prim_md;
  if (!needed) return;
  slot = static_cast<int8_t>(scratch);
  if (slot >= 0) {
    shared = ReorderNumber(user_md, prim_md, to_prim, slot);
    if (shared >= 0) {
      ThreadReorder(shared);  // made now, so that a reorder oneDNN cannot make fails the build
      return;
    }
  }
  own = std::make_unique<Own>();
  // With a scratch slot, the buffer has no data handle, because bind() supplies scratch. Without
  // one, oneDNN allocates the buffer here.
  own->buf = slot >= 0 ? dnnl::memory(prim_md, Engine(), DNNL_MEMORY_NONE) : dnnl::memory(prim_md, Engine());
  auto pd = to_prim ? dnnl::reorder::primitive_desc(Engine(), user_md, Engine(), prim_md)
                    : dnnl::reorder::primitive_desc(Engine(), prim_md, Engine(), user_md);
  own->prim = Prim(dnnl::reorder(pd));
  own->user = &own->prim.bind(to_prim ? DNNL_ARG_FROM : DNNL_ARG_TO, user_md);
  own->prim.own(to_prim ? DNNL_ARG_TO : DNNL_ARG_FROM, own->buf);
}

namespace {

// Numbers of the shared argument memory objects, by description and argument.
int ArgNumber(const dnnl::memory::desc& md, int arg) {
  // Numbers each (layout key, argument) pair, starting at 0 in first-seen order. Descriptors
  // without a key get -1.
  static auto* numbers = new std::unordered_map<std::string, int>();
  const std::string key = LayoutKey(md);
  if (key.empty()) return -1;
  std::lock_guard<std::mutex> lock(g_reorder_mutex);
  auto [it, added] = numbers->try_emplace(fmt::format("{}>{}", key, arg), static_cast<int>(ArgDescs().size()));
  if (added) ArgDescs().push_back(md);
  return it->second;
}

// Each thread gets its own handle-less memory object per number. Prim::exec sets its handle before
// every run.
dnnl::memory& ThreadArg(int number) {
  thread_local std::vector<dnnl::memory> memories;
  if (static_cast<size_t>(number) >= memories.size()) memories.resize(static_cast<size_t>(number) + 1);
  dnnl::memory& m = memories[static_cast<size_t>(number)];
  if (!m) {
    std::lock_guard<std::mutex> lock(g_reorder_mutex);
    m = dnnl::memory(ArgDescs()[static_cast<size_t>(number)], Engine(), DNNL_MEMORY_NONE);
  }
  return m;
}

}  // namespace

// Keeps primitives by key through weak pointers, so an entry lives only while some caller holds
// the returned pointer. `make` runs outside the lock, so two threads may both build one. The one
// stored first is returned to both.
std::shared_ptr<const dnnl::primitive> SharedPrimitive(const std::string& key,
                                                       const std::function<dnnl::primitive()>& make) {
  static std::mutex mutex;
  static auto* made = new std::unordered_map<std::string, std::weak_ptr<const dnnl::primitive>>();
  static size_t sweep_at = 64;  // entries whose kernels are gone are dropped as the table grows
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = made->find(key);
    if (it != made->end())
      if (auto p = it->second.lock()) return p;
  }
  auto p = std::make_shared<const dnnl::primitive>(make());
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = (*made)[key];
  if (auto other = slot.lock()) return other;  // made meanwhile on another thread
  slot = p;
  // For example, if 64 entries remain with 50 still alive, the next sweep happens at 100 entries.
  // With 10 alive it stays at 64.
  if (made->size() >= sweep_at) {
    for (auto it = made->begin(); it != made->end();) it = it->second.expired() ? made->erase(it) : std::next(it);
    sweep_at = std::max<size_t>(64, 2 * made->size());
  }
  return p;
}

// Finds an argument by linear search, or adds a new one at the front.
Prim::Arg& Prim::entry(int arg) {
  for (Arg& a : args_)
    if (a.arg == arg) return a;
  Arg& a = args_.emplace_front();
  a.arg = arg;
  return a;
}

// An owned argument is passed with whatever handle `mem` already has; exec does not touch it.
void Prim::own(int arg, const dnnl::memory& mem) {
  Arg& a = entry(arg);
  a.shared = Arg::kOwn;
  a.mem = mem;
}

// Clears the data pointer. A keyed descriptor shares the per-thread memory for its number. Without
// a key, the argument keeps its own handle-less memory (kBoundOwn).
Prim::Arg& Prim::bind(int arg, const dnnl::memory::desc& md) {
  Arg& a = entry(arg);
  a.data = nullptr;
  const int number = ArgNumber(md, arg);
  a.shared = number < 0 ? Arg::kBoundOwn : number;
  a.mem = number < 0 ? dnnl::memory(md, Engine(), DNNL_MEMORY_NONE) : dnnl::memory();
  return a;
}

// Up to 16 arguments fit in the stack array; more use the heap vector.
void Prim::exec() {
  dnnl_exec_arg_t list[16];
  std::vector<dnnl_exec_arg_t> many;
  dnnl_exec_arg_t* args = list;
  const size_t n = static_cast<size_t>(std::distance(args_.begin(), args_.end()));
  if (n > std::size(list)) {
    many.resize(n);
    args = many.data();
  }
  size_t i = 0;
  for (Arg& a : args_) {
    dnnl::memory* m = &a.mem;
    // Every bound argument, shared or not, gets its handle set from `data` on each run.
    if (a.shared != Arg::kOwn) {
      if (a.shared >= 0) m = &ThreadArg(a.shared);
      SetHandle(*m, a.data);
    }
    args[i++] = {a.arg, m->get()};
  }
  // wrap_c_api throws a dnnl::error carrying this message if execution fails.
  dnnl::error::wrap_c_api(dnnl_primitive_execute(prim_.get(), Stream().get(), static_cast<int>(n), args),
                          "could not execute a primitive");
}

// Shared reformats return this thread's buffer, so the result depends on the calling thread.
dnnl::memory& Reformat::memory() {
  static dnnl::memory none;  // the side of a tensor taken as it is
  return shared >= 0 ? ThreadReorder(shared).buf : own ? own->buf : none;
}

// This must come before exec when a scratch slot is used, because the primitive-side buffer has no
// handle until then.
dnnl::memory& Reformat::bind() {
  dnnl::memory& m = memory();
  if (needed && slot >= 0) m.set_data_handle(Scratch(slot, m.get_desc().get_size()));
  return m;
}

// Points the user side at `user_data` and runs the reorder. Callers use it only when `needed` is
// set, as run does.
void Reformat::exec(const void* user_data) {
  if (shared >= 0) {
    SharedReorder& r = ThreadReorder(shared);
    SetHandle(*r.user, user_data);
    r.prim.exec();
    return;
  }
  SetHandle(*own->user, user_data);
  own->prim.exec();
}

// When src_ or dst_ is set, that side is taken as the primitive's own layout. Otherwise it is the
// plain layout with the same dims and type. Source and destination use scratch slots 0 and 1, so
// their buffers never overlap.
void ActivationSides::init(const dnnl::memory::desc& src_md, const dnnl::memory::desc& dst_md) {
  auto plain = [](const dnnl::memory::desc& md) {
    return PlainDesc(std::vector<int64_t>(md.data.dims, md.data.dims + md.data.ndims), md.data_type());
  };
  src_fmt_.init(src_ ? src_md : plain(src_md), src_md, true, 0);
  dst_fmt_.init(dst_ ? dst_md : plain(dst_md), dst_md, false, 1);
}

// When the destination needs reformatting, the primitive writes into scratch, and the reorder then
// copies that into `y`.
void ActivationSides::run(UnaryPrim& prim, const void* x, void* y) {
  dnnl::memory& dst = dst_fmt_.bind();
  prim.run(src_fmt_.in(x), dst_fmt_.needed ? dst.get_data_handle() : y);
  if (dst_fmt_.needed) dst_fmt_.exec(y);
}

dnnl::memory::desc ActivationFormat(const std::vector<int64_t>& dims) {
  using tag = dnnl::memory::format_tag;
  // What a convolution between activations of many channels picks here: 0 for channels
  // last, else the width of its channel blocks (-1: another format).
  static const int64_t block = [] {
    // The probe is a 1×64×8×8 input with 64 3×3 filters, stride 1 and padding 1 on each side, so
    // the output is also 8×8.
    const dnnl::memory::dims x{1, 64, 8, 8}, w{64, 64, 3, 3};
    auto any = [](const dnnl::memory::dims& d) { return dnnl::memory::desc(d, dnnl::memory::data_type::f32, tag::any); };
    dnnl::convolution_forward::primitive_desc pd(
        {dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, any(x), any(w), dnnl::memory::desc(),
         any(x), {1, 1}, {1, 1}, {1, 1}},
        Engine());
    const dnnl::memory::desc dst = pd.dst_desc();
    // Checks the chosen output against channels-last, 8-channel blocks and 16-channel blocks, in
    // that order.
    for (int64_t b : {0, 8, 16})
      if (dst == dnnl::memory::desc(x, dnnl::memory::data_type::f32, b == 0 ? tag::nhwc : b == 8 ? tag::nChw8c : tag::nChw16c))
        return b;
    return int64_t{-1};
  }();
  // Rows are indexed by block / 8 (0, 8 or 16 give rows 0, 1, 2) and columns by rank minus 3. For
  // example, block 16 with four dims gives nChw16c.
  static const tag tags[3][3] = {{tag::nwc, tag::nhwc, tag::ndhwc},
                                 {tag::nCw8c, tag::nChw8c, tag::nCdhw8c},
                                 {tag::nCw16c, tag::nChw16c, tag::nCdhw16c}};
  // An unknown format or a rank outside 3 to 5 returns an empty descriptor.
  if (block < 0 || dims.size() < 3 || dims.size() > 5) return {};
  return dnnl::memory::desc(dims, dnnl::memory::data_type::f32, tags[block / 8][dims.size() - 3]);
}

}  // namespace norvik::cpurun
