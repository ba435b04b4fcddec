/*
 * Checks file names and output paths for stage outputs, and keeps a stage's log in memory until it
 * is written as one file. StageLog::line appends prefixed lines to text_. prepare runs the same
 * checks and makes the directory, but adds no file. write adds text_ as a file to a
 * files::OutputFiles, and the overload that takes no OutputFiles makes its own and commits it. An
 * empty dir makes prepare and write do nothing.
 */
#include "norvik/utils/stage_files.h"

#include <fmt/format.h>

#include "norvik/utils/error.h"

namespace norvik::stage {

// The NUL test matters because a string_view can carry one. The message cuts the name at the first
// NUL, so "a\0b" is shown as 'a'.
void CheckFileStem(std::string_view name, const char* where, const char* what) {
  if (name.empty()) throw Error(fmt::format("{}: {} is empty", where, what));
  if (name == "." || name == "..")
    throw Error(fmt::format("{}: {} '{}' is not a file name", where, what, name));
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0')
      throw Error(fmt::format("{}: {} '{}' must be a plain file name (no '/', '\\' or NUL)", where, what,
                              std::string(name.substr(0, name.find('\0')))));
  }
}

// An empty option means the option is unset, and it passes unchecked.
void CheckPathOption(std::string_view text, const char* where, const char* what) {
  if (!text.empty()) files::CheckPath(text, where, what);
}

std::filesystem::path OutputDir(files::OutputFiles& out, const std::string& dir, const char* where,
                                const char* what) {
  files::CheckPath(dir, where, what);
  std::filesystem::path p(dir);
  out.makeDirectory(p, true);
  return p;
}

StageLog::StageLog(std::string stage) : stage_(std::move(stage)) {}

// With stage "map" and text "done" this appends "[map] done\n" to the held text.
void StageLog::line(const std::string& text) {
  text_ += '[';
  text_ += stage_;
  text_ += "] ";
  text_ += text;
  text_ += '\n';
}

// commit is reached only if write returns without throwing.
void StageLog::write(const std::string& dir, const std::string& file, const char* where) const {
  files::OutputFiles out(where);
  write(out, dir, file, where);
  out.commit();
}

// Runs the same checks as write but calls CheckDestination instead of adding text_, so a bad log
// path is reported before any log is written.
void StageLog::prepare(files::OutputFiles& out, const std::string& dir, const std::string& file,
                       const char* where) const {
  if (dir.empty()) return;
  CheckFileStem(file, where, "the log file name");
  files::CheckDestination(OutputDir(out, dir, where, "log_path") / file, where);
}

// Only lines logged before this call are in the added text; later lines need another write.
void StageLog::write(files::OutputFiles& out, const std::string& dir, const std::string& file,
                     const char* where) const {
  if (dir.empty()) return;
  CheckFileStem(file, where, "the log file name");
  out.add(OutputDir(out, dir, where, "log_path") / file, text_);
}

}  // namespace norvik::stage
