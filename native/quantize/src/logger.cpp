#include "norvik/quantize/logger.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "norvik/utils/error.h"
#include "norvik/utils/stage_files.h"

namespace norvik::qt {

namespace fs = std::filesystem;

namespace {

// The name shown in a message: bytes outside printable ASCII as \xNN.
std::string shown(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("\\x{:02x}", c);
  }
  return out;
}

// The network's name becomes one directory under log_path: it must be a plain name.
void checkDirectoryName(const std::string& name) {
  const bool plain = !name.empty() && name != "." && name != ".." &&
                     name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
  if (!plain)
    throw Error(fmt::format("QuantizerLogger: the network name \"{}\" cannot name a directory inside log_path "
                            "(it is empty, \".\" or \"..\", or holds a path separator or a NUL byte)",
                            shown(name)));
}

// Creates `dir` with its missing parents unless it exists; `dir` itself must not be a
// symbolic link when `no_link` is set.
void ensureDirectory(const fs::path& dir, bool no_link) {
  std::error_code ec;
  fs::file_status st = no_link ? fs::symlink_status(dir, ec) : fs::status(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    throw fs::filesystem_error("exists", dir, ec);
  if (no_link && fs::is_symlink(st))
    throw Error(fmt::format("QuantizerLogger: \"{}\" is a symbolic link; the log directory must be a directory",
                            shown(dir.string())));
  if (fs::exists(st)) return;
  ec.clear();
  fs::create_directories(dir, ec);
  if (ec) throw fs::filesystem_error("create_directories", dir, ec);
}

}  // namespace

QuantizerLogger makeQuantizerLogger(const gorn::Network& network, const QuantizerOptions& options) {
  if (!network.defined()) throw Error("QuantizerLogger: the network is an undefined handle");
  if (!options.defined()) throw Error("QuantizerLogger: the options are an undefined handle");
  const std::string name = network->name;
  const QuantizerOptionsNode* o = options.get();
  // An empty log_path writes no log files: the name then names no directory.
  const bool files = !o->log_path.empty();
  stage::CheckPathOption(o->log_path, "QuantizerLogger", "log_path");
  stage::CheckPathOption(o->jr_path, "QuantizerLogger", "jr_path");
  stage::CheckPathOption(o->forward_dir, "QuantizerLogger", "forward_dir");
  if (files) checkDirectoryName(name);

  // Until the real paths are known the node's loggers have no sink: nothing is opened.
  QuantizerLogger result(new QuantizerLoggerNode());
  QuantizerLoggerNode* node = result.get();
  node->network_name = name;

  const fs::path dir = files ? fs::path(o->log_path) / name : fs::path();
  if (files) ensureDirectory(dir, true);
  // An empty jr_path names the working directory, which exists.
  if (!o->jr_path.empty()) ensureDirectory(fs::path(o->jr_path), false);
  if (!files) return result;

  node->quantize_logger = Logger("quantize_log", FileSink(dir / (name + "_quantize.log")));
  node->log_dir = dir;
  node->autotuning_logger = Logger("quantize_autotuning_log", FileSink(dir / (name + "_quantize_autotuning.log")));
  return result;
}

}  // namespace norvik::qt
