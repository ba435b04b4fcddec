#pragma once

// The Selo family's code generator over a network in memory: replaces each group of
// operations by a HardOp carrying its Selo instruction block (norvik/scriba/scriba.h says
// how groups, the memory plan and the blocks are made) and writes the log
// <log_path>/<network name>_selo_scriba.log when log_path is set.

#include "norvik/scriba/scriba.h"

// Exported under its plain name. The network handle is taken by value (one more reference
// for the call).
extern "C" NORVIK_API void MakeNetworkScriba(norvik::gorn::Network network, const norvik::scb::ScribaOptions& options);
