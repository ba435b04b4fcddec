// The quantize pass: statistics of parameter blocks and feature maps, saturation, scales,
// and the copy of the network whose parameters are stored in the quantized type.

#include "norvik/quantize/quantize_pass.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "calibration.h"
#include "norvik/gorn/op_facts.h"
#include "norvik/gorn/quantized_type.h"
#include "norvik/gorn/tensor_type.h"
#include "norvik/cpurun/cpurun.h"
#include "pass_steps.h"

namespace norvik::qt {

std::string QuantizePassName(const std::string& family) { return fmt::format("norvik.{}.QuantizePass", family); }

namespace {

// ---- what the pass is given --------------------------------------------------------------

template <typename H>
H configEntry(const gorn::PassContext& ctx, const char* key, const std::string& pass, const char* what) {
  const gorn::Map& config = ctx.node("QuantizePass (PassContext)")->config;
  gorn::Optional<gorn::ObjectRef> found = config.defined() ? config.find(gorn::String(key)) : gorn::Optional<gorn::ObjectRef>();
  if (!found.has_value() || !found.value().defined())
    throw Error(fmt::format("{}: the pass context has no \"{}\" ({})", pass, key, what));
  if (!found.value().template isInstance<H>())
    throw Error(fmt::format("{}: \"{}\" of the pass context is a {}, not {}", pass, key, found.value().typeKey(),
                            H::ContainerType::TypeKeyStatic()));
  return gorn::downcastRef<H>(found.value());
}

// The refusals that come before any work: settings this quantizer does not implement, and
// values it cannot compute with.
void checkOptions(const QuantizerOptionsNode& o, const std::string& pass) {
  auto refuse = [&](const std::string& why) { throw Error(fmt::format("{}: {}", pass, why)); };
  if (!o.qdtype.defined()) refuse("the options' qdtype is an undefined handle");
  if (!options::IsValue(o.forward_mode))
    refuse(fmt::format("forward_mode {} is neither ftmp (0) nor image (1)", static_cast<int32_t>(o.forward_mode)));
  if (!options::IsValue(o.saturation))
    refuse(fmt::format("saturation {} is not null (0), kld (1) or ems (2)", static_cast<int32_t>(o.saturation)));
  if (!options::IsValue(o.per))
    refuse(fmt::format("per {} is neither tensor (0) nor channel (1)", static_cast<int32_t>(o.per)));
  if (o.bin_num < 1) refuse(fmt::format("bin_num {} is below 1", o.bin_num));
  if (o.bin_num > kMaxBins)
    refuse(fmt::format("bin_num {} is above {}, the most bins a histogram has", o.bin_num, kMaxBins));
  if (o.batch < 1) refuse(fmt::format("batch {} is below 1", o.batch));
  if (o.n < 1) refuse(fmt::format("n {} is below 1", o.n));
  if (o.n % o.batch != 0) refuse(fmt::format("n {} is not a multiple of batch {}", o.n, o.batch));
  if (QuantizedBits(o.qdtype) == 0)
    refuse(fmt::format("qdtype {} is not supported: the parameters are stored as signed integers of 8, 16 or 32 bits",
                       o.qdtype.typeKey()));
  const std::pair<bool, const char*> unsupported[] = {
      {!o.mix_precision.empty() || o.variance_strategy || o.cosimilarity_strategy || o.lstm_strategy,
       "mixed precision (mix_precision and its strategies)"},
      {!o.ftmp_csv.empty(), "ftmp_csv"},
      {!o.raw_csv.empty(), "raw_csv"},
      {!o.decode_dll.empty(), "decode_dll"},
      {!o.input_norm.empty(), "input_norm"},
      {o.smooth_alpha != 0.0f, "smooth_alpha"},
      {o.before_relu, "before_relu"},
      {o.normalize, "normalize"},
      {o.precheck, "precheck"},
      {o.asymmetric, "asymmetric quantisation"},
  };
  for (const auto& [set, what] : unsupported)
    if (set) refuse(fmt::format("{} is not supported by this quantizer", what));
}

// ---- parameter blocks --------------------------------------------------------------------

// Channels of a block for per-channel statistics: along the option's axis (negative counts
// from the end), where axis 0, the default, means the output-channel axis of a weight whose
// operator has one (`output_axis`); a block of fewer than two dimensions (a bias) has one
// channel per element.
struct ChannelSplit {
  int64_t channels = 1;
  int64_t inner = 1;
  int64_t axis = -1;  // the scale array's axis (-1: one scale)
};

ChannelSplit splitOf(const std::vector<int64_t>& dims, const QuantizerOptionsNode& o,
                     std::optional<int64_t> output_axis, const std::string& where) {
  ChannelSplit s;
  if (o.per != options::Per::channel) return s;
  const int64_t rank = static_cast<int64_t>(dims.size());
  if (rank < 2) {
    s.channels = rank == 1 ? dims[0] : 1;
    s.axis = 0;
    return s;
  }
  int64_t axis = o.axis == 0 ? output_axis.value_or(0) : o.axis;
  if (axis < -rank || axis >= rank)
    throw Error(fmt::format("{}: axis {} is outside its {} dimensions", where, axis, rank));
  if (axis < 0) axis += rank;
  s.axis = axis;
  s.channels = dims[static_cast<size_t>(axis)];
  for (size_t i = static_cast<size_t>(axis) + 1; i < dims.size(); ++i) s.inner *= dims[i];
  return s;
}

// The output-channel axis of a weight (the node's facts); none for other blocks.
std::optional<int64_t> weightAxis(const gorn::Operation& op, int64_t input) { return gorn::WeightAxisOf(op, input); }

// Whether input `input` of `op` is the bias a fixed-point kernel adds to its accumulator.
bool isBias(const gorn::Operation& op, int64_t input) { return gorn::IsBiasInput(op, input); }

template <typename T>
void storeAll(const std::vector<int64_t>& q, std::vector<uint8_t>& out) {
  out.resize(q.size() * sizeof(T));
  for (size_t i = 0; i < q.size(); ++i) {
    const T v = static_cast<T>(q[i]);
    std::memcpy(out.data() + i * sizeof(T), &v, sizeof(T));
  }
}

// The FP32 data of a block, checked to be finite.
std::vector<float> blockData(const gorn::Params& p, uint64_t count, const std::string& where) {
  if (!p.hasData()) throw Error(fmt::format("{}: the parameter block has no data", where));
  gorn::DataBlock block = p.dataBlock();
  if (block.size < count * sizeof(float))
    throw Error(fmt::format("{}: {} bytes of data for {} FP32 elements", where, block.size, count));
  std::vector<float> w(count);
  if (count) std::memcpy(w.data(), block.data(), count * sizeof(float));
  for (size_t i = 0; i < w.size(); ++i)
    if (!std::isfinite(w[i])) throw Error(fmt::format("{}: element {} is not finite ({})", where, i, w[i]));
  return w;
}

// Quantizes one FP32 block in place of its data and type; returns its record.
logger::RawInfo quantizeBlock(gorn::Params& p, const QuantizerOptionsNode& o, std::optional<int64_t> axis,
                              const std::string& where, std::string* tuning) {
  gorn::TensorType type = p.tensorType();
  const std::vector<int64_t> dims = arrayToVector(type->shape);
  const uint64_t count = type.numElements();
  const std::vector<float> w = blockData(p, count, where);

  const ChannelSplit split = splitOf(dims, o, axis, where);
  const int64_t C = std::max<int64_t>(split.channels, 1);
  auto channelOf = [&](size_t i) { return static_cast<int64_t>(i / static_cast<size_t>(split.inner)) % C; };
  std::vector<double> absmax(static_cast<size_t>(C), 0.0);
  for (size_t i = 0; i < w.size(); ++i) {
    double& m = absmax[static_cast<size_t>(channelOf(i))];
    m = std::max(m, std::fabs(static_cast<double>(w[i])));
  }
  const int64_t qmax = QuantizedMax(o.qdtype);
  std::vector<Histogram> hists;
  if (o.saturation != options::Saturation::null) {
    hists.reserve(static_cast<size_t>(C));
    for (int64_t c = 0; c < C; ++c) hists.emplace_back(o.bin_num, absmax[static_cast<size_t>(c)]);
    const size_t run = static_cast<size_t>(split.inner);  // consecutive elements of one channel
    for (size_t i = 0; i < w.size(); i += run)
      hists[static_cast<size_t>(channelOf(i))].add(w.data() + i, std::min(run, w.size() - i));
  }
  std::vector<const Histogram*> channel_hists;
  for (const auto& h : hists) channel_hists.push_back(&h);
  channel_hists.resize(static_cast<size_t>(C), nullptr);
  std::vector<SaturationChoice> choices =
      ChooseSaturations(o.saturation, channel_hists, absmax, qmax, pask::Cpurun::getThreadsNum());

  logger::RawInfo info;
  info.dims = dims;
  std::vector<std::string> details;
  std::vector<ScaleExp> ses;
  for (int64_t c = 0; c < C; ++c) {
    const size_t k = static_cast<size_t>(c);
    SaturationChoice& choice = choices[k];
    const ScaleExp se = ScaleOf(choice.sat, qmax);
    info.max.push_back(static_cast<float>(absmax[k]));
    info.sat.push_back(choice.sat);
    info.scale.push_back(se.scale);
    info.exp.push_back(se.exp);
    ses.push_back(se);
    details.push_back(std::move(choice.detail));
  }
  *tuning = SaturationSummary(details, info, o);

  // The stored integers: round to nearest, clamped to [-qmax, qmax].
  std::vector<int64_t> q(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    const double s = info.scale[static_cast<size_t>(channelOf(i))];
    const double r = std::nearbyint(static_cast<double>(w[i]) / s);
    q[i] = static_cast<int64_t>(std::clamp(r, -static_cast<double>(qmax), static_cast<double>(qmax)));
  }
  std::vector<uint8_t> bytes;
  switch (QuantizedBits(o.qdtype)) {
    case 8: storeAll<int8_t>(q, bytes); break;
    case 16: storeAll<int16_t>(q, bytes); break;
    default: storeAll<int32_t>(q, bytes); break;
  }
  p.setDType(QuantizedTensor(type, ses, split.axis, o.qdtype));
  p.copyData(bytes.data());
  return info;
}

// The scales of a quantized block's type (one per channel, or one).
std::vector<float> scalesOf(const gorn::Value& v) {
  gorn::TensorType t = v.tensorType();
  if (!t.defined() || !t->element_dtype.isInstance<gorn::QuantizedType>()) return {};
  const auto* q = static_cast<const gorn::QuantizedTypeNode*>(t->element_dtype.get());
  return q->scale.defined() ? arrayToVector(q->scale->origin_scale) : std::vector<float>();
}

// A bias at the scale of its operation's accumulator: input scale times the weight's scale
// of each output channel, so that a fixed-point kernel adds it as it is. The accumulator has
// 64 bits; the bias is stored as SInt32 when the operands are 8-bit and every value fits,
// else as SInt64 (16-bit operands make that scale tiny: 32 bits would clip the bias).
logger::RawInfo quantizeBias(gorn::Params& p, float input_scale, const std::vector<float>& weight_scales,
                             const QuantizerOptionsNode& o, const std::string& where) {
  gorn::TensorType type = p.tensorType();
  const std::vector<int64_t> dims = arrayToVector(type->shape);
  const uint64_t count = type.numElements();
  const std::vector<float> b = blockData(p, count, where);
  const size_t C = weight_scales.size() == 1 ? 1 : static_cast<size_t>(count);
  logger::RawInfo info;
  info.dims = dims;
  std::vector<ScaleExp> ses;
  std::vector<int64_t> q(count);
  for (size_t c = 0; c < C; ++c) {
    const ScaleExp se = ScaleExpOf(static_cast<float>(static_cast<double>(input_scale) * weight_scales[c]));
    double absmax = 0.0;
    for (size_t i = c; i < count; i += C) absmax = std::max(absmax, std::fabs(static_cast<double>(b[i])));
    info.max.push_back(static_cast<float>(absmax));
    info.sat.push_back(static_cast<float>(absmax));
    info.scale.push_back(se.scale);
    info.exp.push_back(se.exp);
    ses.push_back(se);
  }
  // Within 2^62, so that the accumulator has room for the products as well.
  constexpr double kLimit64 = 4.611686018427387904e18;
  bool fits32 = QuantizedBits(o.qdtype) == 8;
  for (size_t i = 0; i < count; ++i) {
    const double r = std::nearbyint(static_cast<double>(b[i]) / info.scale[C == 1 ? 0 : i]);
    if (!(std::fabs(r) <= kLimit64))
      throw Error(fmt::format("{}: element {} ({}) is {} times its scale {}: beyond 62 bits", where, i, b[i], r,
                              info.scale[C == 1 ? 0 : i]));
    q[i] = static_cast<int64_t>(r);
    fits32 = fits32 && std::fabs(r) <= std::numeric_limits<int32_t>::max();
  }
  std::vector<uint8_t> bytes;
  if (fits32)
    storeAll<int32_t>(q, bytes);
  else
    storeAll<int64_t>(q, bytes);
  p.setDType(QuantizedTensor(type, ses, C == 1 ? -1 : 0, gorn::IntegerType::SInt(fits32 ? 32 : 64)));
  p.copyData(bytes.data());
  return info;
}

// ---- blocks with several readers -------------------------------------------------------

// The form one reader takes a block in: a bias at the scale of its operation's accumulator,
// or the block quantized by its own statistics with one scale, or one per channel along
// `axis`.
struct BlockForm {
  bool bias = false;
  float input_scale = 0.0f;          // a bias's
  std::vector<float> weight_scales;  // a bias's
  int64_t axis = -1;                 // a block's scale axis (-1: one scale)
  std::optional<int64_t> weight_axis;  // a block's output-channel axis, when it is a weight

  bool operator==(const BlockForm& other) const {
    return bias == other.bias && input_scale == other.input_scale && weight_scales == other.weight_scales &&
           axis == other.axis;
  }
};

// The form input `input` of `op` takes a block of `type` in. A bias goes to the
// accumulator's scale (in 32 or 64 bits) when its input was calibrated and its weight
// quantized.
BlockForm formOf(const gorn::Operation& op, int64_t input, const gorn::TensorType& type, const FeatureMaps& fmaps,
                 const QuantizerOptionsNode& o, const std::string& where) {
  BlockForm form;
  if (isBias(op, input)) {
    const float input_scale = FeatureMapScale(fmaps, op->inputs[0], o);
    const std::vector<float> weight_scales = scalesOf(op->inputs[1]);
    const size_t count = type.numElements();
    if (input_scale > 0 && type->shape.size() == 1 &&
        (weight_scales.size() == 1 || weight_scales.size() == count)) {
      form.bias = true;
      form.input_scale = input_scale;
      form.weight_scales = weight_scales;
      return form;
    }
  }
  form.weight_axis = weightAxis(op, input);
  form.axis = splitOf(arrayToVector(type->shape), o, form.weight_axis, where).axis;
  return form;
}

// The forms made of one FP32 block, by the first reader of each, and the FP32 block that
// copies are made from.
struct BlockForms {
  gorn::Params fp32;
  std::vector<std::pair<BlockForm, gorn::Params>> made;
  size_t copies = 0;
};

// Who reads each parameter block of a network: how many operation inputs, and whether an
// attribute does. Attributes (a normalisation's scale and shift, ...) take FP32 blocks:
// the pass leaves them as they are, so a block that one of them holds stays FP32 and its
// quantized readers get copies.
class SharedBlocks {
 public:
  explicit SharedBlocks(gorn::Network& network) {
    for (const auto& op : network->ops.vec()) {
      if (!op.defined()) continue;
      for (const auto& v : op->inputs.vec())
        if (v.defined() && v.isInstance<gorn::Params>()) ++inputs_[v.get()];
      op->visitParamsAttrs(
          true, [](const gorn::Params& p, void* self) { static_cast<SharedBlocks*>(self)->attrs_.insert(p.get()); },
          this);
    }
  }

  bool readAsFP32(const gorn::Params& p) const { return attrs_.count(p.get()) != 0; }

  // The FP32 block that copies of p are made from: p itself when it stays FP32, an own
  // copy of its data when it has other readers and takes a quantized form itself, else
  // none (it has no other reader).
  gorn::Params fp32Source(const gorn::Params& p, const std::string& where) const {
    if (readAsFP32(p)) return p;
    auto found = inputs_.find(p.get());
    return found != inputs_.end() && found->second > 1 ? copy(p, p->name, where) : p;
  }

  // A new FP32 block holding a copy of `fp32`'s data, under a value id no network of the
  // process holds (the process's count gives it).
  static gorn::Params copy(const gorn::Params& fp32, const std::string& name, const std::string& where) {
    const std::vector<float> data = blockData(fp32, fp32.tensorType().numElements(), where);
    gorn::Params block(gorn::DataBlock(), name, fp32.tensorType(), fp32->mtype, false);
    block.copyData(data.data());
    return block;
  }

 private:
  std::unordered_map<const gorn::Object*, size_t> inputs_;
  std::unordered_set<const gorn::Object*> attrs_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
gorn::Network QuantizePassNode::run(gorn::Network network, const gorn::PassContext& ctx) const {
  const std::string pass = QuantizePassName(family);
  if (!network.defined()) throw Error(fmt::format("{}: the network is an undefined handle", pass));
  const QuantizerOptions options = configEntry<QuantizerOptions>(ctx, kOptionsKey, pass, "the QuantizerOptions");
  const QuantizerLogger qlogger = configEntry<QuantizerLogger>(ctx, kLoggerKey, pass, "the QuantizerLogger");
  const QuantizerOptionsNode& o = *options.get();
  QuantizerLoggerNode& log = *qlogger.get();
  checkOptions(o, pass);

  // Log lines are written as each step finishes, so that a long run can be followed.
  auto write = [&log](const std::string& main_line, const std::string& tuning_line) {
    log.quantize_logger.info(main_line);
    log.autotuning_logger.info(tuning_line);
  };
  gorn::Network result = CopyNetwork(network, pass);
  const std::vector<InputSpec> inputs = NetworkInputs(result, o, pass);
  FeatureMaps fmaps = CollectFeatureMaps(result, inputs, o, pass, log.quantize_logger);
  for (const auto& [main_line, tuning_line] : fmaps.lines) write(main_line, tuning_line);

  std::map<int32_t, logger::RawInfo> raw_sheet;
  SharedBlocks shared(result);
  std::unordered_map<const gorn::Object*, BlockForms> forms;
  for (const auto& op : result->ops.vec()) {
    if (!op.defined()) continue;
    for (size_t k = 0; k < static_cast<size_t>(op->inputs.size()); ++k) {
      // Read now: an earlier input of this operation may have been given a copy.
      const gorn::Value v = op->inputs[static_cast<int64_t>(k)];
      if (!v.defined() || !v.isInstance<gorn::Params>()) continue;
      gorn::Params p(v.get());
      const std::string where = fmt::format("{}: parameter block {} (value {})", pass, v->name, v->v_id);
      auto found = forms.find(v.get());
      if (found == forms.end()) {
        gorn::TensorType type = p.tensorType();
        if (!type.defined() || !type->element_dtype.defined() || !type->element_dtype.isFP32()) continue;
        found = forms.emplace(v.get(), BlockForms{shared.fp32Source(p, where), {}, 0}).first;
      }
      BlockForms& block = found->second;
      const BlockForm form = formOf(op, static_cast<int64_t>(k), block.fp32.tensorType(), fmaps, o, where);
      auto same = std::find_if(block.made.begin(), block.made.end(), [&](const auto& m) { return m.first == form; });
      if (same != block.made.end()) {
        if (!same->second.same_as(v)) result.connect(same->second, op, k);
        continue;
      }
      // The block itself takes its first form unless an attribute reads it as FP32; every
      // other form is a copy with a value id of its own.
      gorn::Params target = p;
      if (!block.made.empty() || shared.readAsFP32(p)) {
        const size_t n = ++block.copies;
        target = shared.copy(block.fp32, n == 1 ? fmt::format("{}_quantized", v->name)
                                                : fmt::format("{}_quantized_{}", v->name, n), where);
        result.connect(target, op, k);
      }
      const int32_t key = SheetKey(target->v_id, where);
      std::string tuning;
      logger::RawInfo info;
      if (form.bias) {
        info = quantizeBias(target, form.input_scale, form.weight_scales, o, where);
        tuning = fmt::format("bias at input scale {} times the weight's scale", form.input_scale);
      } else {
        info = quantizeBlock(target, o, form.weight_axis, where, &tuning);
      }
      write(RawLine(target, info, o), fmt::format("raw {} {}: {}", target->v_id, Quoted(target->name), tuning));
      raw_sheet[key] = std::move(info);
      block.made.emplace_back(form, target);
    }
  }
  TransformInputs(result, inputs, fmaps, o, pass);
  QuantizeFeatureMaps(result, inputs, fmaps, o, pass);

  // A log that could not be written whole (a full disk, a file-size limit) fails the pass.
  log.quantize_logger.checkWritten(pass.c_str());
  log.autotuning_logger.checkWritten(pass.c_str());
  // Everything is computed: the sheets describe this run only.
  log.ftmp_sheet = std::move(fmaps.sheet);
  log.raw_sheet = std::move(raw_sheet);
  log.filled = true;
  return result;
}

namespace {

gorn::Pass makePass(const char* family) {
  auto* node = new QuantizePassNode();
  gorn::Pass pass(node);
  node->family = family;
  node->pass_info = gorn::PassInfo(gorn::String(QuantizePassName(family)), 0, gorn::Array<gorn::String>());
  return pass;
}

// The three passes are filed when the library loads; an exception must not leave a
// library's initialisation.
const bool registered = [] {
  bool ok = true;
  for (const char* family : kFamilies) {
    try {
      gorn::PassRegistry::Global().Register([family] { return makePass(family); }, false);
    } catch (...) {
      ok = false;
    }
  }
  return ok;
}();

}  // namespace

}  // namespace norvik::qt
