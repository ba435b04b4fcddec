#pragma once

// The entry of a quantization: the options normalised in place, then the quantize pass of
// their target family run on the network with the options and a new logger.

#include <cstdint>
#include <string>
#include <vector>

#include "norvik/gorn/network.h"
#include "norvik/quantize/options.h"

namespace norvik::qt {

// The indexes of a list such as "0,2,5": every token must start with a decimal digit and
// its leading digits are the index. A token that does not start with a digit fails the
// check without a condition line; an index beyond 32 bits raises std::out_of_range
// "stoi argument out of range", as the standard conversion does.
NORVIK_API std::vector<int32_t> parseIndexList(std::string text, std::string sep);

// Normalises no_transinput, no_imgmake and mix_precision of the options node in place.
NORVIK_API void NormaliseOptions(QuantizerOptionsNode& o);

// Normalises the options, builds the pass context with the options and a new logger, and
// runs the quantize pass of the options' target family; returns the pass's network.
NORVIK_API gorn::Network RunQuantize(const gorn::Network& network, const QuantizerOptions& options);

}  // namespace norvik::qt
