// The adapter's built-in passes, registered with the IR library's pass registry when the
// library loads. Each keeps what the network computes.

#include <fmt/format.h>

#include "norvik/gorn/ops/arith.h"
#include "norvik/gorn/ops/conv.h"
#include "norvik/gorn/ops/normalization.h"
#include "norvik/gorn/pass.h"

namespace norvik::adapter {

namespace {

using namespace gorn;

// The users of every output of op (in this network) read `replacement` instead.
void redirectUses(Network& net, const Value& from, const Value& replacement) {
  net.connect(replacement, net.getUsesInfo(from));
}

// Copy computes y = x: its users read x, and the Copy goes.
Network removeCopy(Network net, const PassContext&) {
  std::vector<Operation> copies;
  for (const auto& op : net->ops)
    if (op.isInstance<Copy>() && op->inputs.size() == 1 && op->outputs.size() == 1) copies.push_back(op);
  for (auto& op : copies) {
    Value in = op->inputs[0], out = op->outputs[0];
    redirectUses(net, out, in);
    net.removeOpById(op->op_id);
  }
  return net;
}

// The FP32 data of a parameter block with data, or null.
const float* floatData(const Value& v, uint64_t count) {
  if (!v.isInstance<Params>()) return nullptr;
  Params p = downcastRef<Params>(v);
  TensorType t = p.tensorType();
  DataBlock block = p.dataBlock();
  if (!t.defined() || !t->element_dtype.defined() || !t->element_dtype.isFP32() || block.empty()) return nullptr;
  if (block.size != count * sizeof(float)) return nullptr;
  return reinterpret_cast<const float*>(block.data());
}

// A new FP32 parameter block of `count` values of the given shape, to be filled by the caller.
// Its id comes from the process-wide count, past every id a network of the process holds.
Params newFloatParams(BlockArena& arena, std::string name, uint64_t count, Array<int64_t> shape) {
  TensorType t(FloatType::FP32(), std::move(shape), Layout::Init());
  return Params(arena.take(count * sizeof(float)), std::move(name), t, HostMem::Init(), false);
}

float* floats(const Params& p) { return reinterpret_cast<float*>(p.dataBlock().data()); }

// A convolution followed only by a batch normalisation (y = x * m + a per output channel)
// becomes one convolution with weights w * m and bias b * m + a.
template <typename ConvH, typename BnH>
bool foldOne(Network& net, const Operation& bn, BlockArena& arena) {
  if (!bn.isInstance<BnH>() || bn->inputs.size() != 1 || bn->outputs.size() != 1) return false;
  Value x = bn->inputs[0];
  Operation conv = ProducerOf(x);
  if (!conv.defined() || !conv.isInstance<ConvH>() || conv->network != net.get()) return false;
  // x's one use is the normalisation itself, which is in this network.
  if (conv->outputs.size() != 1 || x.getUsesNum() != 1) return false;
  auto* b = static_cast<typename BnH::ContainerType*>(bn.get());
  TensorType wt = conv->inputs.size() >= 2 ? conv->inputs[1].tensorType() : TensorType();
  if (!wt.defined() || wt->shape.size() < 1) return false;
  int64_t out_ch = wt->shape[0];
  if (out_ch <= 0) return false;
  uint64_t w_count = wt->numElements();
  const float* w = floatData(conv->inputs[1], w_count);
  const float* m = floatData(b->variance, static_cast<uint64_t>(out_ch));
  const float* a = floatData(b->mean, static_cast<uint64_t>(out_ch));
  if (!w || !m || !a) return false;
  const float* bias = nullptr;
  if (conv->inputs.size() >= 3) {
    bias = floatData(conv->inputs[2], static_cast<uint64_t>(out_ch));
    if (!bias) return false;
  }
  std::string base = conv->name.empty() ? fmt::format("op{}", conv->op_id) : conv->name;
  Params pw = newFloatParams(arena, base + ".folded_weights", w_count, Array<int64_t>(wt->shape.vec()));
  Params pb = newFloatParams(arena, base + ".folded_bias", static_cast<uint64_t>(out_ch), Array<int64_t>({out_ch}));
  float *nw = floats(pw), *nb = floats(pb);
  uint64_t per = w_count / static_cast<uint64_t>(out_ch);
  for (int64_t o = 0; o < out_ch; ++o) {
    for (uint64_t k = 0; k < per; ++k) nw[o * per + k] = w[o * per + k] * m[o];
    nb[o] = (bias ? bias[o] : 0.0f) * m[o] + a[o];
  }
  net.connect(pw, conv, 1);
  net.connect(pb, conv, 2);  // replaces the bias, or appends one
  Value y = bn->outputs[0];
  redirectUses(net, y, x);
  net.removeOpById(bn->op_id);
  return true;
}

Network foldBatchNorm(Network net, const PassContext&) {
  // The normalisations, held while the network changes: one pass over the operations
  // reads each once, and holds only these.
  std::vector<Operation> norms;
  for (const auto& op : net->ops)
    if (op.isInstance<BatchNorm1d>() || op.isInstance<BatchNorm2d>() || op.isInstance<BatchNorm3d>())
      norms.push_back(op);
  BlockArena arena;
  for (const auto& op : norms) {
    if (op->network != net.get()) continue;
    foldOne<Conv1d, BatchNorm1d>(net, op, arena) || foldOne<Conv2d, BatchNorm2d>(net, op, arena) ||
        foldOne<Conv3d, BatchNorm3d>(net, op, arena);
  }
  return net;
}

Pass makePass(const char* name, Network (*fn)(Network, const PassContext&)) {
  return NetworkPass(fn, PassInfo(String(name), 0, Array<String>()));
}

// An exception must not leave a library's initialisation.
const bool registered = [] {
  try {
    PassRegistry::Global().Register([] { return makePass("norvik.adapter.RemoveCopy", removeCopy); }, true);
    PassRegistry::Global().Register([] { return makePass("norvik.adapter.FoldBatchNorm", foldBatchNorm); }, true);
    return true;
  } catch (...) {
    return false;
  }
}();

}  // namespace

}  // namespace norvik::adapter
