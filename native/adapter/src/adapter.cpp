/*
 * Validates the options and builds the pass list from the built-in, given and pass_on names, minus
 * pass_off. It creates every pass before any runs, so an unknown name throws with the network
 * untouched. The passes then run in order under the current pass context, each taking the previous
 * one's network. The log records each pass's operation count before and after. The log is written
 * and the output files committed only after the last pass succeeds.
 */
#include "norvik/adapter/adapter.h"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "norvik/gorn/pass.h"
#include "norvik/utils/error.h"
#include "norvik/utils/stage_files.h"

namespace norvik::adapter {

namespace {

// Used as the prefix of every error message and as the caller name handed to the stage helpers.
constexpr const char* kWhere = "excutePass";

// Names separated by commas or blanks.
std::vector<std::string> splitNames(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  // The appended comma flushes the last name, and consecutive separators yield no empty names:
  // "a,, b" gives {"a", "b"}, and empty text gives none.
  for (char ch : text + ",") {
    if (ch == ',' || ch == ' ' || ch == '\t' || ch == '\n') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  return out;
}

}  // namespace

const std::vector<std::string>& BuiltinPasses() {
  static const std::vector<std::string> list = {"norvik.adapter.RemoveCopy", "norvik.adapter.FoldBatchNorm"};
  return list;
}

gorn::Network excutePass(gorn::Network& net, const std::vector<std::string>& passes, const AdapterOptions& options,
                         int32_t reserved_level, uint64_t reserved_flags) {
  auto* node = net.node(kWhere);
  if (reserved_level != 0 || reserved_flags != 0)
    throw Error(fmt::format("{}: the fourth and fifth arguments are reserved and must be 0", kWhere));
  // An empty function counts as optimizer, as the log line below shows.
  if (!options.function.empty() && options.function != "optimizer" && options.function != "adapter")
    throw Error(fmt::format("{}: function '{}' is neither optimizer nor adapter", kWhere, options.function));
  if (!options.custom_config.empty() || !options.default_config.empty())
    throw Error(fmt::format("{}: configuration files (custom_config, default_config) are not read by this adapter: "
                            "name the passes instead",
                            kWhere));
  stage::CheckPathOption(options.log_path, kWhere, "log_path");
  // The name becomes part of the log file's name, so it is checked only when a log is written.
  if (!options.log_path.empty()) stage::CheckFileStem(node->name, kWhere, "the network's name");
  // The passes change the network in place: where the log goes is checked before any runs.
  files::OutputFiles out(kWhere);
  stage::StageLog log("adapt");
  log.prepare(out, options.log_path, node->name + "_adapt.log", kWhere);

  std::vector<std::string> sequence;
  // The built-ins go first, so the caller's passes run after them.
  if (!options.no_integral) sequence = BuiltinPasses();
  sequence.insert(sequence.end(), passes.begin(), passes.end());
  for (auto& name : splitNames(options.pass_on)) sequence.push_back(name);
  std::vector<std::string> off = splitNames(options.pass_off);
  // pass_off removes every occurrence of a listed name, built-in ones included.
  sequence.erase(std::remove_if(sequence.begin(), sequence.end(),
                                [&](const std::string& n) { return std::find(off.begin(), off.end(), n) != off.end(); }),
                 sequence.end());

  // Every pass is made before the first runs: an unknown name changes nothing.
  std::vector<gorn::Pass> made;
  for (const auto& name : sequence) {
    if (!gorn::PassRegistry::Global().has(name))
      throw Error(fmt::format("{}: no pass is registered under the name '{}'", kWhere, name));
    made.push_back(gorn::PassRegistry::Global().create(name));
  }

  log.line(fmt::format("network '{}', function {}, json '{}', raw '{}', jr_path '{}'", node->name,
                       options.function.empty() ? "optimizer" : options.function, options.json, options.raw,
                       options.jr_path));
  const gorn::PassContext& ctx = gorn::PassContext::Current();
  for (size_t k = 0; k < made.size(); ++k) {
    // Taken before the pass runs, for the log's before-and-after count.
    int64_t before = net->ops.size();
    gorn::Network result = made[k](net, ctx);
    if (!result.defined()) throw Error(fmt::format("{}: the pass '{}' returned no network", kWhere, sequence[k]));
    // The next pass receives this result.
    net = result;
    if (options.debug_mode) net.validate();
    log.line(fmt::format("{}: {} -> {} operations", sequence[k], before, net->ops.size()));
  }
  log.write(out, options.log_path, net->name + "_adapt.log", kWhere);
  out.commit();
  return net;
}

}  // namespace norvik::adapter
