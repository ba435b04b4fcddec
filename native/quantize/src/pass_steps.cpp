/*
 * Helper steps of the quantize pass: building quantized tensor types, copying the network, reading
 * its inputs against the options, giving inputs and feature maps their quantized types, and
 * formatting log lines. Feature-map statistics come in a FeatureMaps sheet keyed by SheetKey of
 * each value id. TransformInputs and QuantizeFeatureMaps both read that sheet, with one scale per
 * value taken from the first saturation entry.
 */
#include "pass_steps.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <sstream>
#include <unordered_set>

#include "calibration.h"
#include "norvik/gorn/ops/arith.h"
#include "norvik/gorn/quantized_type.h"
#include "norvik/gorn/tensor_type.h"

namespace norvik::qt {

// The per-scale m, shift and scale go into three parallel arrays, one entry per ScaleExp. The type
// keeps the old element dtype as the expressed type, with storage as the stored one.
gorn::TensorType QuantizedTensor(const gorn::TensorType& type, const std::vector<ScaleExp>& scales, int64_t axis,
                                 const gorn::ScalarType& storage) {
  gorn::Array<int64_t> m, shift;
  gorn::Array<float> values;
  for (const ScaleExp& se : scales) {
    m.push_back(se.m);
    shift.push_back(se.shift);
    values.push_back(se.scale);
  }
  auto quantized = gorn::downcastRef<gorn::TensorType>(type.clone(1));
  quantized.setElementDtype(gorn::QuantizedType(gorn::ExpQuantizedScaleArray(m, shift, values, axis), storage,
                                                type->element_dtype));
  return quantized;
}

int QuantizedBits(const gorn::ScalarType& type) {
  if (!type.defined()) return 0;
  // Only signed 8-, 16- or 32-bit integer types match. Any other type, defined or not, gives 0,
  // and checkOptions refuses that before any work.
  for (int bits : {8, 16, 32})
    if (type.isSInt(static_cast<uint64_t>(bits))) return bits;
  return 0;
}

// For example, SInt8 gives (1 << 7) - 1 = 127, so values are clamped to [-127, 127].
int64_t QuantizedMax(const gorn::ScalarType& type) { return (int64_t{1} << (QuantizedBits(type) - 1)) - 1; }

// The structure is copied by a JSON round trip, then the parameter data through a binary stream.
// An Error from either step is thrown again with the pass name added.
gorn::Network CopyNetwork(const gorn::Network& network, const std::string& pass) {
  try {
    std::stringstream json;
    network.dumpJson(json, false);
    gorn::Network copy = gorn::Network::CreateFromJson(json.str());
    std::stringstream blob(std::ios::in | std::ios::out | std::ios::binary);
    network.dumpParams(blob);
    copy.loadParams(blob, false);
    return copy;
  } catch (const Error& e) {
    throw Error(fmt::format("{}: the network cannot be copied: {}", pass, e.what()));
  }
}

std::vector<InputSpec> NetworkInputs(const gorn::Network& network, const QuantizerOptionsNode& o,
                                     const std::string& pass) {
  const std::vector<gorn::Value> values = arrayToVector(network.inputs());
  // Every listed index is checked before any spec is built. With two inputs, an index of 2 or -1
  // is refused.
  for (const auto& [list, name] : {std::make_pair(&o.no_transinput_indexes, "no_transinput"),
                                   std::make_pair(&o.no_imgmake_indexes, "no_imgmake")})
    for (int32_t i : *list)
      if (i < 0 || static_cast<size_t>(i) >= values.size())
        throw Error(fmt::format("{}: {} names input {}, but the network has {} input(s)", pass, name, i, values.size()));
  auto named = [](const std::vector<int32_t>& list, size_t i) {
    return std::find(list.begin(), list.end(), static_cast<int32_t>(i)) != list.end();
  };
  std::vector<InputSpec> out;
  for (size_t i = 0; i < values.size(); ++i) {
    InputSpec s;
    s.value = values[i];
    s.index = i;
    // With no_transinput_indexes {1} and no _all flag, input 0 gets transform true and input 1
    // gets false.
    s.transform = !(o.no_transinput_all || named(o.no_transinput_indexes, i));
    s.from_image = !(o.no_imgmake_all || named(o.no_imgmake_indexes, i));
    out.push_back(std::move(s));
  }
  return out;
}

void TransformInputs(gorn::Network& network, const std::vector<InputSpec>& inputs, const FeatureMaps& fmaps,
                     const QuantizerOptionsNode& o, const std::string& pass) {
  const int64_t qmax = QuantizedMax(o.qdtype);
  for (const auto& in : inputs) {
    if (!in.transform) continue;
    gorn::TensorType type = in.value.tensorType();
    if (!type.defined() || !type->element_dtype.defined() || !type->element_dtype.isFP32())
      throw Error(fmt::format("{}: input {} is not an FP32 tensor and cannot be stored as qdtype; leave it untouched "
                              "with no_transinput",
                              pass, in.index));
    // The sheet is keyed by SheetKey, so a value id that does not fit in 32 bits throws with the
    // pass name.
    auto found = fmaps.sheet.find(SheetKey(in.value->v_id, pass));
    if (found == fmaps.sheet.end())
      throw Error(fmt::format("{}: input {} is to be stored as qdtype, but no feature-map statistics were computed: "
                              "name calibration inputs (forward_dir, forward_list) or leave it untouched with "
                              "no_transinput",
                              pass, in.index));
    // One scale for the whole tensor, taken from the first saturation. With no saturation entries,
    // the scale comes from 0.
    const ScaleExp se = ScaleOf(found->second.sat.empty() ? 0.0f : found->second.sat.front(), qmax);
    gorn::Value v = in.value;
    v.setDType(QuantizedTensor(type, {se}, -1, o.qdtype));
  }
  (void)network;
}

float FeatureMapScale(const FeatureMaps& fmaps, const gorn::Value& v, const QuantizerOptionsNode& o) {
  if (!v.defined()) return 0.0f;
  // A missing entry or an empty saturation list gives 0. formOf reads a scale of 0 as "input not
  // calibrated".
  auto found = fmaps.sheet.find(SheetKey(v->v_id, "feature map"));
  if (found == fmaps.sheet.end() || found->second.sat.empty()) return 0.0f;
  return ScaleOf(found->second.sat.front(), QuantizedMax(o.qdtype)).scale;
}

void QuantizeFeatureMaps(gorn::Network& network, const std::vector<InputSpec>& inputs, const FeatureMaps& fmaps,
                         const QuantizerOptionsNode& o, const std::string& pass) {
  std::unordered_set<const gorn::Object*> outputs, network_inputs;
  const gorn::Array<gorn::Value> network_outputs = network.outputs();
  for (const auto& v : network_outputs.vec()) outputs.insert(v.get());
  for (const auto& in : inputs) network_inputs.insert(in.value.get());
  const int64_t qmax = QuantizedMax(o.qdtype);
  auto typeOf = [&](const gorn::Value& v, const logger::FtmpInfo& info) {
    return QuantizedTensor(v.tensorType(), {ScaleOf(info.sat.empty() ? 0.0f : info.sat.front(), qmax)}, -1, o.qdtype);
  };
  // The network's outputs and inputs are skipped, and so is any value that is not FP32. Each value
  // quantized here must also have a sheet entry, or at() throws.
  for (const auto& [key, value] : fmaps.values) {
    gorn::Value v = value;
    gorn::TensorType type = v.tensorType();
    if (outputs.count(v.get()) || network_inputs.count(v.get()) || !type.defined() ||
        !type->element_dtype.defined() || !type->element_dtype.isFP32())
      continue;
    v.setDType(typeOf(v, fmaps.sheet.at(key)));
  }
  for (const auto& in : inputs) {
    // Only inputs left FP32 that have statistics and are not network outputs get a Cast placed in
    // front of their readers.
    if (in.transform || outputs.count(in.value.get())) continue;
    auto found = fmaps.sheet.find(SheetKey(in.value->v_id, pass));
    if (found == fmaps.sheet.end()) continue;
    gorn::Cast cast(in.value, typeOf(in.value, found->second));
    gorn::Value entry = cast->outputs[0];
    entry.setName(std::string(in.value->name) + "_quantized");
    int64_t at = -1;
    const std::vector<gorn::Operation> ops = arrayToVector(network->ops);
    // at ends as the index of the last operation that produces the input. If none does, it stays
    // -1 and the cast goes first.
    for (size_t i = 0; i < ops.size(); ++i) {
      if (!ops[i].defined()) continue;
      for (const auto& out : ops[i]->outputs.vec())
        if (out.same_as(in.value)) at = static_cast<int64_t>(i);
      const std::vector<gorn::Value> op_inputs = arrayToVector(ops[i]->inputs);
      for (size_t k = 0; k < op_inputs.size(); ++k)
        if (op_inputs[k].same_as(in.value)) {
          gorn::Operation op = ops[i];
          // Readers are rewired before the cast is inserted. The cast is not yet in ops, so its
          // own input is not redirected to itself.
          op.setInput(static_cast<int64_t>(k), entry);
        }
    }
    // Placed just after the producer, so the cast comes before every reader it now feeds.
    network.insertOp(at + 1, cast);
  }
}

int32_t SheetKey(int64_t v_id, const std::string& where) {
  // Ids outside the int32 range are refused rather than truncated, because two ids could otherwise
  // share a key.
  if (v_id < std::numeric_limits<int32_t>::min() || v_id > std::numeric_limits<int32_t>::max())
    throw Error(fmt::format("{}: value id {} does not fit the 32-bit keys of the statistics sheets", where, v_id));
  return static_cast<int32_t>(v_id);
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

namespace {

const char* methodName(options::Saturation s) {
  switch (s) {
    case options::Saturation::kld: return "kld";
    case options::Saturation::ems: return "ems";
    // Any other saturation, null included, is shown as "null".
    default: return "null";
  }
}

}  // namespace

std::string SaturationSummary(const std::vector<std::string>& details, const logger::RawInfo& info,
                              const QuantizerOptionsNode& o) {
  // A single channel reports the search's own text as it is.
  if (details.size() == 1) return details.front();
  double lo = 1.0, hi = 0.0, sum = 0.0;
  size_t counted = 0;
  for (size_t c = 0; c < info.sat.size(); ++c) {
    // Channels whose max is 0 or NaN are left out of the ratio. With sat {2,3} and max {4,0}, only
    // channel 0 counts, so from, to and mean are all 0.5.
    if (!(info.max[c] > 0)) continue;
    const double r = static_cast<double>(info.sat[c]) / static_cast<double>(info.max[c]);
    lo = std::min(lo, r);
    hi = std::max(hi, r);
    sum += r;
    ++counted;
  }
  std::string text = fmt::format("{} per channel ({} channels, {} bins): ", methodName(o.saturation), details.size(),
                                 o.saturation == options::Saturation::null ? 0 : o.bin_num);
  text += counted ? fmt::format("sat/max from {:.4g} to {:.4g}, mean {:.4g}", lo, hi, sum / counted)
                  : std::string("all channels are zero");
  if (o.debug)
    for (size_t c = 0; c < details.size(); ++c) text += fmt::format("; channel {}: {}", c, details[c]);
  return text;
}

std::string RawLine(const gorn::Value& v, const logger::RawInfo& info, const QuantizerOptionsNode& o) {
  // The bits the block is stored in: qdtype's, or a bias's 32 or 64.
  gorn::TensorType type = v.tensorType();
  // A block already in a quantized type reports its storage bits, which for a bias are 32 or 64.
  // Otherwise qdtype's bits are reported.
  const gorn::ScalarType stored = type.defined() && type->element_dtype.isInstance<gorn::BaseQuantizedType>()
                                      ? type->element_dtype.getStorageType()
                                      : o.qdtype;
  return fmt::format("raw {} {} dims=[{}] qdtype=SInt{} per={} max=[{}] sat=[{}] scale=[{}] exp=[{}]", v->v_id,
                     Quoted(v->name), fmt::join(info.dims, ","), stored.bits(),
                     o.per == options::Per::channel ? "channel" : "tensor", fmt::join(info.max, ","),
                     fmt::join(info.sat, ","), fmt::join(info.scale, ","), fmt::join(info.exp, ","));
}

std::string FtmpLine(const gorn::Value& v, const logger::FtmpInfo& info) {
  // Unlike RawLine, scale and exp here are single values, one per feature map, with min and max
  // given as the true range.
  return fmt::format("ftmp {} {} dims=[{}] min=[{}] max=[{}] absmax=[{}] sat=[{}] scale={} exp={}", v->v_id,
                     Quoted(v->name), fmt::join(info.dims, ","), fmt::join(info.true_min, ","),
                     fmt::join(info.true_max, ","), fmt::join(info.max, ","), fmt::join(info.sat, ","), info.scale,
                     info.exp);
}

}  // namespace norvik::qt
