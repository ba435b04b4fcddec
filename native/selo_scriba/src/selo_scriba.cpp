/*
 * Runs the Selo-family generator over a network already in memory, checking log_path first and
 * writing the stage log only when log_path is non-empty.
 */
#include "norvik/selo_scriba/selo_scriba.h"

#include "norvik/utils/stage_files.h"


extern "C" void MakeNetworkScriba(norvik::gorn::Network network, const norvik::scb::ScribaOptions& options) {
  norvik::stage::CheckPathOption(options.log_path.native(), "MakeNetworkScriba", "log_path");
  norvik::stage::StageLog log("selo_scriba");
  norvik::scb::Generate(network, options, norvik::scb::Family::kSelo, log);
  if (!options.log_path.empty()) log.write(options.log_path.string(), network->name + "_selo_scriba.log", "MakeNetworkScriba");
}
