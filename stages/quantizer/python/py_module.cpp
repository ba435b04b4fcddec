#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "bind.h"
#include "norvik/gorn/pass.h"
#include "norvik/quantize/quantize_pass.h"
#include "norvik/utils/log.h"

namespace norvik::qt {

// The indexes of a list such as "0,2,5": every token must start with a decimal digit; its
// leading digits are the index. A failing token fails the check without a condition line.
std::vector<int32_t> parseIndexList(std::string text, std::string sep) {
  if (sep.empty()) sep = ",";
  if (text.empty() || text.back() != sep.front()) text += sep;
  std::vector<int32_t> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(sep, pos);
    if (end == std::string::npos) end = text.size();
    const std::string token = text.substr(pos, end - pos);
    if (token.empty() || !std::isdigit(static_cast<unsigned char>(token.front()))) {
      detail::LogExcept entry("python/py_module", 30, 1);
      entry.stream() << "no_transinput/no_imagemake only support true,false,or ifm indexs";
      entry.raise();
    }
    int64_t value = 0;
    for (size_t i = 0; i < token.size() && std::isdigit(static_cast<unsigned char>(token[i])); ++i) {
      value = value * 10 + (token[i] - '0');
      if (value > std::numeric_limits<int32_t>::max()) throw std::out_of_range("stoi argument out of range");
    }
    out.push_back(static_cast<int32_t>(value));
    pos = end + sep.size();
  }
  return out;
}

namespace {

// "true", "false" or an index list into the flag and the index vector.
void normaliseInputList(const std::string& text, bool& all, std::vector<int32_t>& indexes) {
  if (text == "true") {
    all = true;
  } else if (text == "false") {
    all = false;
  } else {
    indexes = parseIndexList(text, ",");
    all = false;
  }
}

// Strategy flags named by mix_precision; a ".csv" path names none. Flags are only set.
void normaliseMixPrecision(QuantizerOptionsNode& o) {
  std::string text = o.mix_precision;
  if (text.find(".csv") != std::string::npos) return;
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (text == "auto") {
    if (o.target == options::Target::selo) {
      o.variance_strategy = true;
    } else {
      o.cosimilarity_strategy = true;
      o.lstm_strategy = true;
    }
  }
  if (text.find("variance") != std::string::npos) o.variance_strategy = true;
  if (text.find("cosimilarity") != std::string::npos) o.cosimilarity_strategy = true;
  if (text.find("lstm") != std::string::npos) o.lstm_strategy = true;
}

std::string familyOf(options::Target target) {
  const auto value = static_cast<int32_t>(target);
  return value >= 0 && value < 3 ? kFamilies[value] : "";
}

}  // namespace

// Normalises the options in place, builds the pass context with the options and a new
// logger, and runs the quantize pass of the options' target family.
gorn::Network runQuantizePass(const gorn::Network& network, const QuantizerOptions& options) {
  QuantizerOptionsNode* o = options.node("quantizer.run (QuantizerOptions)");
  network.node("quantizer.run (Network)");
  normaliseInputList(o->no_transinput, o->no_transinput_all, o->no_transinput_indexes);
  normaliseInputList(o->no_imgmake, o->no_imgmake_all, o->no_imgmake_indexes);
  normaliseMixPrecision(*o);

  gorn::PassContext ctx(100, gorn::Array<gorn::String>(), gorn::Array<gorn::String>(), gorn::Map());
  ctx.setConfig(kOptionsKey, options);
  QuantizerLogger logger = makeQuantizerLogger(network, options);
  ctx.setConfig(kLoggerKey, logger);
  const std::string name = QuantizePassName(familyOf(options->target));
  gorn::Pass pass = gorn::Pass::Create(name, std::filesystem::path(), std::string());
  gorn::Network result = pass(network, ctx);
  // A log that could not be written fails the run.
  logger->quantize_logger.checkWritten("quantizer.run");
  logger->autotuning_logger.checkWritten("quantizer.run");
  return result;
}

void define_quantizer_module(py::module_& m) {
  // Only makes sure that pask, and through it gorn, has registered its classes.
  try {
    py::module_::import("norvik.pask");
  } catch (py::error_already_set&) {
    py::module_::import("pask");
  }
  bind_quantizer_options(m);
  bind_quantizer_logger(m);
  m.def(
      "run",
      [](const gorn::Network& network, const QuantizerOptions& options) { return runQuantizePass(network, options); },
      "根据量化配置进行量化");
}

}  // namespace norvik::qt

// The standard module entry: refuses an interpreter other than the one the module was
// built for, joins the shared registry, creates the module and runs the init body.
PYBIND11_MODULE(quantizer, m) { norvik::qt::define_quantizer_module(m); }
