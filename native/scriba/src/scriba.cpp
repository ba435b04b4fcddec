// The options record and the file-to-file entry of the code generator.

#include <fmt/format.h>

#include "norvik/scriba/scriba.h"
#include "norvik/gorn/serialize.h"
#include "norvik/utils/error.h"

namespace norvik::scb {

namespace {
// Prefixes every error message and names the caller in the stage checks below.
constexpr const char* kWhere = "scriba";
}  // namespace

ScribaOptions::ScribaOptions(const std::string& json_, const std::string& raw_, const std::filesystem::path& jr_path_,
                             const std::filesystem::path& log_path_, int32_t ddr_base_, const std::string& path_,
                             const std::string& network_, int32_t rows_, int32_t cols_, int32_t cores_, int32_t xlmopt_,
                             int32_t klmopt_, int32_t icropt_, int32_t ocmopt_, const std::string& device_info_,
                             bool no_mergeops_, int32_t etmopt_)
    : json(json_),
      raw(raw_),
      jr_path(jr_path_),
      log_path(log_path_),
      path(path_),
      network(network_),
      rows(rows_),
      cols(cols_),
      cores(cores_),
      xlmopt(xlmopt_),
      klmopt(klmopt_),
      icropt(icropt_),
      ocmopt(ocmopt_),
      device_info(device_info_),
      no_mergeops(no_mergeops_),
      etmopt(etmopt_) {
  // An address is never negative; larger bases than 2**31 are set through the field.
  if (ddr_base_ < 0) throw Error(fmt::format("ScribaOptions: ddr_base {} is negative", ddr_base_));
  // The cast comes after the sign check, so an input such as -1 is refused instead of wrapping to
  // 18446744073709551615.
  ddr_base = static_cast<uint64_t>(ddr_base_);
}

ScribaOptions::ScribaOptions(const ScribaOptions& other) = default;
ScribaOptions::ScribaOptions(ScribaOptions&& other) noexcept = default;
ScribaOptions& ScribaOptions::operator=(const ScribaOptions& other) = default;
ScribaOptions::~ScribaOptions() = default;

int32_t scriba(const ScribaOptions& o) {
  bool by_files = !o.json.empty() || !o.raw.empty();
  bool by_name = !o.path.empty() || !o.network.empty();
  // Refuses both modes at once and neither mode: json with path makes both flags true ("both pairs
  // are given"), and all four empty makes both false.
  if (by_files == by_name)
    throw Error(fmt::format("{}: give either json and raw or path and network ({})", kWhere,
                            by_files ? "both pairs are given" : "neither pair is given"));
  // A half-given pair passes the check above; for example json set and raw empty gives by_files
  // true and by_name false, and is refused here.
  if (by_files && (o.json.empty() || o.raw.empty()))
    throw Error(fmt::format("{}: json and raw must both be given", kWhere));
  if (by_name && (o.path.empty() || o.network.empty()))
    throw Error(fmt::format("{}: path and network must both be given", kWhere));
  // network is checked as a file stem only here, because only this mode builds file names from it;
  // json and raw are used as given.
  if (by_name) stage::CheckFileStem(o.network, kWhere, "network");
  if (o.jr_path.empty()) throw Error(fmt::format("{}: jr_path is empty: name the directory to write to", kWhere));
  stage::CheckPathOption(o.jr_path.native(), kWhere, "jr_path");
  stage::CheckPathOption(o.log_path.native(), kWhere, "log_path");

  // In the by-name mode, path "models" and network "net1" give models/net1.json and
  // models/net1.raw.
  std::filesystem::path json = by_files ? std::filesystem::path(o.json) : std::filesystem::path(o.path) / (o.network + ".json");
  std::filesystem::path raw = by_files ? std::filesystem::path(o.raw) : std::filesystem::path(o.path) / (o.network + ".raw");
  gorn::Network net = gorn::Network::CreateFromJsonFile(json);
  net.autoLoadParams(raw, true);
  // The written files are named after the network, a name read from a file.
  std::string name = net->name;
  stage::CheckFileStem(name, kWhere, "the network's name");

  stage::StageLog log("scriba");
  log.line(fmt::format("network '{}' from '{}' and '{}'", name, json.string(), raw.string()));
  // Generate rewrites net in place, so the dumps below write the generated network, not the one
  // read from disk.
  Generate(net, o, Family::kGeneric, log);

  files::OutputFiles out(kWhere);
  std::filesystem::path dir = stage::OutputDir(out, o.jr_path.string(), kWhere, "jr_path");
  std::filesystem::path out_json = dir / (name + "_gen.json"), out_raw = dir / (name + "_gen.raw");
  net->swap_mode = false;
  net.dumpJsonAndParams(out, out_json, out_raw, false, true, true);
  log.line(fmt::format("wrote '{}' and '{}'", out_json.string(), out_raw.string()));
  log.write(out, o.log_path.string(), name + "_scriba.log", kWhere);
  // Both dumps and the log are written through out, and commit runs only after all of them
  // returned.
  out.commit();
  // Failures leave by exception, so the only value returned is 0.
  return 0;
}

}  // namespace norvik::scb
