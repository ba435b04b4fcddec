#pragma once

// The model front end: reads a framework model and writes it as a gorn network
// (<jr_path>/<net_name>.json and .raw) with a log (<log_path>/<net_name>_parse.log).
//
// Framework "onnx" (any letter case) is read; every other word is refused. Every failure
// raises norvik::Error naming its cause, and nothing is written before the whole model is
// converted.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "norvik/utils/export.h"

namespace norvik::parser {

// The options of one parse. The maps are keyed by the position of the network input they
// describe (0 for the first graph input that is not an initializer).
struct NetParams {
  std::string net_name;        // network name and file stem; empty: the model's graph name
  std::string framework;       // "onnx"
  std::string network;         // the model file
  std::string network_exdata;  // the external data file of the model's tensors, or empty
  bool quantized = false;      // the model is already quantized (not read: refused)
  std::string jr_path;         // directory of the written .json and .raw
  std::string log_path;        // directory of the log (empty: no log)
  std::map<int32_t, std::string> pre_method;
  std::map<int32_t, std::vector<float>> pre_scale;
  std::map<int32_t, std::vector<float>> pre_mean;
  std::map<int32_t, std::vector<int32_t>> channel_swap;
  std::map<int32_t, std::vector<int32_t>> input;         // input shapes replacing the model's
  std::map<int32_t, std::string> input_layout;           // input layouts ("NCHW" ...)
  std::string image_channel_order;                       // "RGB", "BGR" ... (recorded)
  std::string frame_version;                             // recorded as the framework version
  int32_t swap_threshold = 0;  // parameter bytes above which the raw file is a swap directory (0: never)
};

// Parses the model the options name and writes the network files. Returns 0; every
// failure raises norvik::Error.
NORVIK_API int parse(const NetParams& params);

}  // namespace norvik::parser
