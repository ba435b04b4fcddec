#include <fmt/format.h>

#include "pass_steps.h"

namespace norvik::qt {

// Without calibration inputs there is nothing to run: only the parameters are quantized.
FeatureMaps CollectFeatureMaps(const gorn::Network&, const std::vector<InputSpec>&, const QuantizerOptionsNode& o,
                               const std::string& pass) {
  if (o.forward_dir.empty() && o.forward_list.empty()) return {};
  throw Error(fmt::format("{}: feature-map statistics need the host backend to run the network, and this build "
                          "has none yet; quantize the parameters alone with an empty forward_dir and forward_list",
                          pass));
}

}  // namespace norvik::qt
