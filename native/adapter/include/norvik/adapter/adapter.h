#pragma once

// The network adapter: runs a sequence of passes from the IR library's pass registry on a
// network, in place. Its built-in passes (registered when the library loads) keep what the
// network computes:
//   norvik.adapter.RemoveCopy      drops every Copy operator (its users read its input)
//   norvik.adapter.FoldBatchNorm   folds a batch normalisation into the convolution before
//                                  it (new weights and bias), when that convolution feeds
//                                  nothing else

#include <cstdint>
#include <string>
#include <vector>

#include "norvik/gorn/network.h"
#include "norvik/utils/export.h"

namespace norvik::adapter {

struct AdapterOptions {
  std::string json;      // the network's json file (recorded in the log)
  std::string raw;       // the network's raw file (recorded in the log)
  std::string jr_path;   // where the network files lie (recorded in the log)
  std::string log_path;  // directory of the log <network name>_adapt.log (empty: no log)
  std::string function = "optimizer";  // "optimizer" or "adapter"; both run the built-in list
  std::string reserved;                // not read
  std::string custom_config;           // not read by this adapter: must be empty
  std::string default_config;          // not read by this adapter: must be empty
  std::string pass_on;   // further passes after the given ones, separated by commas or blanks
  std::string pass_off;  // passes not to run, in the same form
  bool debug_mode = false;   // validate the network after every pass and log its size
  bool no_integral = false;  // leave out the built-in passes
};

// The passes run before the caller's, in this order, unless no_integral is set.
NORVIK_API const std::vector<std::string>& BuiltinPasses();

// Runs the built-in passes, then `passes`, then pass_on, leaving out pass_off, each in the
// current pass context; `net` ends as the last pass's result and is returned. Every name
// is looked up before any pass runs: an unknown one raises norvik::Error and leaves the
// network as it was. The two integers are reserved and must be 0.
NORVIK_API gorn::Network excutePass(gorn::Network& net, const std::vector<std::string>& passes,
                                    const AdapterOptions& options, int32_t reserved_level, uint64_t reserved_flags);

}  // namespace norvik::adapter
