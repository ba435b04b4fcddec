/*
 * Prepares quantizer options and runs the quantization pass. NormaliseOptions rewrites the string
 * options of the option node in place into flags and index lists. RunQuantize calls it, stores the
 * options and a logger in a pass context, and applies the pass named after the target's family to
 * the network.
 */
#include "norvik/quantize/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "norvik/gorn/pass.h"
#include "norvik/quantize/logger.h"
#include "norvik/quantize/quantize_pass.h"
#include "norvik/utils/log.h"

namespace norvik::qt {

std::vector<int32_t> parseIndexList(std::string text, std::string sep) {
  if (sep.empty()) sep = ",";
  // Ending the text with the separator lets the loop treat every token alike. An empty text
  // becomes a lone separator, so its single empty token raises.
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
    // The leading digits are the index.
    const std::string digits = token.substr(0, token.find_first_not_of("0123456789"));
    int64_t value = 0;
    for (char c : digits) {
      value = value * 10 + (c - '0');
      // The check runs after each digit, so a value past the int32 maximum throws long before
      // int64 could overflow.
      if (value > std::numeric_limits<int32_t>::max()) throw std::out_of_range("stoi argument out of range");
    }
    out.push_back(static_cast<int32_t>(value));
    // Steps past the separator. With "2,5" made into "2,5," the tokens are 2 and 5, and pos then
    // ends at the text's size.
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
    // all is false whenever indexes are given. For true or false the index vector is left as it
    // was.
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
  // With "auto" a selo target gets the variance strategy and any other target the cosimilarity and
  // lstm ones. Names found anywhere in the text add more, so "Variance_LSTM" sets both.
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
  // A target that is not a valid value gives an empty family name.
  return options::IsValue(target) ? kFamilies[static_cast<int32_t>(target)] : "";
}

}  // namespace

void NormaliseOptions(QuantizerOptionsNode& o) {
  normaliseInputList(o.no_transinput, o.no_transinput_all, o.no_transinput_indexes);
  normaliseInputList(o.no_imgmake, o.no_imgmake_all, o.no_imgmake_indexes);
  normaliseMixPrecision(o);
}

gorn::Network RunQuantize(const gorn::Network& network, const QuantizerOptions& options) {
  QuantizerOptionsNode* o = options.node("quantizer.run (QuantizerOptions)");
  network.node("quantizer.run (Network)");
  // Normalised before the options go into the context, so the pass reads the flags and index lists
  // rather than the raw strings.
  NormaliseOptions(*o);

  gorn::PassContext ctx(100, gorn::Array<gorn::String>(), gorn::Array<gorn::String>(), gorn::Map());
  ctx.setConfig(kOptionsKey, options);
  QuantizerLogger logger = makeQuantizerLogger(network, options);
  ctx.setConfig(kLoggerKey, logger);
  const std::string name = QuantizePassName(familyOf(options->target));
  gorn::Pass pass = gorn::Pass::Create(name, std::filesystem::path(), std::string());
  // The pass fails when a log could not be written.
  return pass(network, ctx);
}

}  // namespace norvik::qt
