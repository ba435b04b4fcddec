#pragma once

// The steps of the quantize pass apart from the parameter arithmetic: copying the network,
// the network's inputs and what the options say of them, the feature-map statistics, the
// quantized inputs, and the log lines.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "calibration.h"
#include "norvik/gorn/network.h"
#include "norvik/gorn/tensor_type.h"
#include "norvik/quantize/logger.h"
#include "norvik/quantize/options.h"

namespace norvik::qt {

// Bits of a signed integer qdtype the parameters can be stored in (8, 16 or 32), else 0.
int QuantizedBits(const gorn::ScalarType& type);
// The largest magnitude stored: 2^(bits-1) - 1.
int64_t QuantizedMax(const gorn::ScalarType& type);

// `type` with `storage` elements at `scales`: one for the whole tensor (axis -1), or one
// per channel along `axis`.
gorn::TensorType QuantizedTensor(const gorn::TensorType& type, const std::vector<ScaleExp>& scales, int64_t axis,
                                 const gorn::ScalarType& storage);

// An independent copy of the network (operations, values and parameter data), so that the
// caller's network is never changed.
gorn::Network CopyNetwork(const gorn::Network& network, const std::string& pass);

// One input of the network (an output of an Input operation, in network order).
struct InputSpec {
  gorn::Value value;
  size_t index = 0;
  bool transform = true;   // stored as qdtype in the result (not named by no_transinput)
  bool from_image = true;  // made from an image in image mode (not named by no_imgmake)
};
// The inputs with the options' no_transinput / no_imgmake settings applied; an index that
// names no input is refused.
std::vector<InputSpec> NetworkInputs(const gorn::Network& network, const QuantizerOptionsNode& o,
                                     const std::string& pass);

// The feature-map statistics of a run over the calibration inputs, keyed by value id, and
// one (quantize log, autotuning log) line pair per value. `progress` gets one line per
// batch run, as it finishes.
struct FeatureMaps {
  std::map<int32_t, logger::FtmpInfo> sheet;
  std::vector<std::pair<std::string, std::string>> lines;
  std::map<int32_t, gorn::Value> values;  // the value of each sheet entry
};
FeatureMaps CollectFeatureMaps(const gorn::Network& network, const std::vector<InputSpec>& inputs,
                               const QuantizerOptionsNode& o, const std::string& pass, const Logger& progress);

// Stores the inputs to transform as qdtype with the scale of their feature map.
void TransformInputs(gorn::Network& network, const std::vector<InputSpec>& inputs, const FeatureMaps& fmaps,
                     const QuantizerOptionsNode& o, const std::string& pass);

// The scale of a calibrated feature map, 0 when it has no statistics.
float FeatureMapScale(const FeatureMaps& fmaps, const gorn::Value& v, const QuantizerOptionsNode& o);

// Gives every calibrated feature map its quantized type (qdtype with its scale), except
// the network's outputs, which keep the type the network declares. An input left FP32
// (no_transinput) is quantized on entry: a Cast to its quantized type follows it.
void QuantizeFeatureMaps(gorn::Network& network, const std::vector<InputSpec>& inputs, const FeatureMaps& fmaps,
                         const QuantizerOptionsNode& o, const std::string& pass);

// The sheet key of a value id (which must fit in 32 bits).
int32_t SheetKey(int64_t v_id, const std::string& where);

// Log text.
std::string Quoted(const std::string& text);
// The autotuning text of a block's saturation search: the search's own text for one
// channel; for several, the spread of sat / max (and, with debug, every channel's text).
std::string SaturationSummary(const std::vector<std::string>& details, const logger::RawInfo& info,
                              const QuantizerOptionsNode& o);
std::string RawLine(const gorn::Value& v, const logger::RawInfo& info, const QuantizerOptionsNode& o);
std::string FtmpLine(const gorn::Value& v, const logger::FtmpInfo& info);

}  // namespace norvik::qt
