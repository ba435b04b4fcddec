// The parser's entry: checks the options, reads the model of the named framework and
// writes the network files and the log.

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "norvik/parser/parser.h"
#include "norvik/utils/error.h"
#include "onnx_graph.h"

namespace norvik::parser {

namespace {

constexpr const char* kWhere = "parse";

// Frees what it is given on a thread of its own, beside the caller's work, and waits for
// that thread when it goes. Without a thread the items are freed at once.
class FreeBeside {
 public:
  template <typename... T>
  explicit FreeBeside(T&&... items) {
    auto held = std::make_shared<std::tuple<std::decay_t<T>...>>(std::forward<T>(items)...);
    try {
      thread_ = std::thread([held = std::move(held)]() mutable { held.reset(); });
    } catch (const std::system_error&) {
    }
  }
  FreeBeside(const FreeBeside&) = delete;
  FreeBeside& operator=(const FreeBeside&) = delete;
  ~FreeBeside() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return s;
}

}  // namespace

int parse(const NetParams& params) {
  if (lower(params.framework) != "onnx")
    throw Error(fmt::format("{}: the framework '{}' is not supported (the parser reads onnx)", kWhere,
                            params.framework.substr(0, params.framework.find('\0'))));
  if (params.quantized)
    throw Error(fmt::format("{}: quantized models are not read: parse the float model and quantize the network", kWhere));
  if (params.network.empty()) throw Error(fmt::format("{}: network (the model file) is empty", kWhere));
  if (params.jr_path.empty()) throw Error(fmt::format("{}: jr_path is empty: name the directory to write to", kWhere));
  stage::CheckPathOption(params.jr_path, kWhere, "jr_path");
  stage::CheckPathOption(params.log_path, kWhere, "log_path");
  if (params.swap_threshold < 0)
    throw Error(fmt::format("{}: swap_threshold is negative ({})", kWhere, params.swap_threshold));
  if (!params.net_name.empty()) stage::CheckFileStem(params.net_name, kWhere, "net_name");

  std::filesystem::path model_path(params.network);
  onnx_import::Model model = onnx_import::ReadModel(model_path, params.input);
  // Without net_name the graph's name from the file is the file stem, checked the same way
  // (by the conversion, once the model is checked).
  std::string name = params.net_name.empty() ? model.proto->graph().name() : params.net_name;

  stage::StageLog log("parse");
  gorn::Network net;
  std::optional<FreeBeside> freeing;
  {
    auto graph = std::make_unique<onnx_import::Graph>();
    onnx_import::ConvertModel(model, model_path, params, name, log, *graph);
    net = std::move(graph->net);
    // The model and the parser's tables are not read again: they go while the files are written.
    freeing.emplace(std::move(graph), std::move(model));
  }

  // Everything is converted: only now is anything written. The parameter bytes are counted
  // ahead of the writing only when they choose between a file and a swap directory.
  if (params.swap_threshold > 0) {
    uint64_t param_bytes = net.paramsBytes();
    if (param_bytes > static_cast<uint64_t>(params.swap_threshold)) {
      net->swap_mode = true;
      log.line(fmt::format("{} parameter bytes exceed swap_threshold {}: {}.raw is a swap directory", param_bytes,
                           params.swap_threshold, name));
    }
  }
  files::OutputFiles out(kWhere);
  // The network is validated while its files are written (its errors first): a directory
  // that cannot be written to is named only after it.
  std::filesystem::path dir;
  try {
    dir = stage::OutputDir(out, params.jr_path, kWhere, "jr_path");
  } catch (...) {
    net.validate();
    throw;
  }
  std::filesystem::path json = dir / (name + ".json"), raw = dir / (name + ".raw");
  uint64_t param_bytes = net.dumpJsonAndParams(out, json, raw, false, true, true);
  log.line(fmt::format("wrote {} operations, {} parameter bytes: '{}', '{}'", net->ops.size(), param_bytes,
                       json.string(), raw.string()));
  // The network is not read again either: it goes while the log is written and the files
  // are put in place.
  FreeBeside net_freeing(std::move(net));
  log.write(out, params.log_path, name + "_parse.log", kWhere);
  out.commit();
  return 0;
}

}  // namespace norvik::parser
