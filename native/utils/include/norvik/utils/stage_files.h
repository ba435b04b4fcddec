#pragma once

// What the toolchain stages (parser, adapter, code generators) share about the files they
// write: names that stay inside their directory, output directories made at the commit, and a
// plain-text log written in one go once a stage has succeeded. A stage stages all its
// files in one files::OutputFiles and commits them at its end, so it writes all of them
// or none.

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>

#include "norvik/utils/export.h"
#include "norvik/utils/files.h"

namespace norvik::stage {

// Refuses (norvik::Error) a name that would not stay a single file name inside the
// directory it is joined to: empty, ".", "..", absolute, or holding '/', '\\' or NUL.
// `where` starts the message, `what` says which name it is ("net_name").
NORVIK_API void CheckFileStem(std::string_view name, const char* where, const char* what);

// Refuses the text of a path option that holds a NUL byte (the system would cut it there
// and use the rest); an empty text (the option unset) passes.
NORVIK_API void CheckPathOption(std::string_view text, const char* where, const char* what);

// The directory given by the text of an option, made (with its parents) by out's commit
// when missing. An empty text or a path that holds NUL or is not a directory is refused.
NORVIK_API std::filesystem::path OutputDir(files::OutputFiles& out, const std::string& dir, const char* where,
                                           const char* what);

// Lines of a stage's log, written to a file only at the end (so a failed stage leaves
// no partial log behind).
class NORVIK_API StageLog {
 public:
  explicit StageLog(std::string stage);
  // Appends one line "[<stage>] <text>".
  void line(const std::string& text);
  const std::string& text() const { return text_; }
  // Checks, before the stage changes anything, where write() will put the log: dir is
  // made by out's commit unless it exists (a path that is not a directory is refused), and
  // a link or any other non-regular file at dir/file is refused. Nothing when dir is empty.
  void prepare(files::OutputFiles& out, const std::string& dir, const std::string& file, const char* where) const;
  // Writes the collected lines to dir/file (nothing when dir is empty); raises naming the
  // file when it cannot be written.
  void write(const std::string& dir, const std::string& file, const char* where) const;
  // The same, staged in `out` with the stage's other files.
  void write(files::OutputFiles& out, const std::string& dir, const std::string& file, const char* where) const;

 private:
  std::string stage_;
  std::string text_;
};

}  // namespace norvik::stage
