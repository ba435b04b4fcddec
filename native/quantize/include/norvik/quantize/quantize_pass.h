#pragma once

// The quantize pass, registered when this library loads under "norvik.<family>.QuantizePass"
// for the families selo, kavra and solmet. It reads the options and the logger from the
// pass context, computes the statistics of every floating-point parameter block and of
// every feature map (running the network on the host backend over the calibration
// inputs), fills the logger's sheets and log files, and returns a copy of the network
// whose parameter blocks are stored in the options' qdtype with their scales.

#include <string>

#include "norvik/gorn/pass.h"
#include "norvik/quantize/logger.h"
#include "norvik/quantize/options.h"

namespace norvik::qt {

// Pass-context configuration keys under which the pass finds its inputs.
inline constexpr const char* kOptionsKey = "norvik.quantize.options";
inline constexpr const char* kLoggerKey = "norvik.quantize.logger";

// The families with a quantize pass, in the order of the Target values.
inline constexpr const char* kFamilies[] = {"selo", "kavra", "solmet"};

// "norvik.<family>.QuantizePass".
NORVIK_API std::string QuantizePassName(const std::string& family);

class NORVIK_API QuantizePassNode : public gorn::NodeBase<QuantizePassNode, gorn::PassNode> {
 public:
  template <typename F>
  void visitFields(F&& f) {
    f("family", family);
  }

  std::string family;

  gorn::Network run(gorn::Network network, const gorn::PassContext& ctx) const override;
};

}  // namespace norvik::qt
