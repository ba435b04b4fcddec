#pragma once

// Log files: a sink owns where the lines go, a logger writes named, timestamped lines to a
// sink it shares with its copies. Every entry is one line, written with one system call
// and so flushed when the call returns.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "norvik/utils/export.h"

namespace norvik {

enum class LogLevel : int32_t { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3 };

// The destination of log lines, shared by every logger built on it.
class NORVIK_API SinkTarget {
 public:
  virtual ~SinkTarget();
  // Writes one complete line (the text and a newline).
  virtual void writeLine(std::string_view line) = 0;
  // Why a line could not be written (the first failure), or empty when none failed.
  virtual std::string failure() const;
};

// What a logger is built on: a handle to a target. The sink object itself may go away
// right after the logger is built; the target lives as long as a logger uses it.
class NORVIK_API BasicSink {
 public:
  virtual ~BasicSink();
  const std::shared_ptr<SinkTarget>& target() const { return target_; }

 protected:
  std::shared_ptr<SinkTarget> target_;
};

// Appends to a file, which is created (mode 0644) when missing. The last element of the
// path must not be a symbolic link and must name a regular file with no other hard link: a
// link or a special file planted there is refused instead of followed. Failing to open raises norvik::Error
// naming the path and the system's reason.
class NORVIK_API FileSink : public BasicSink {
 public:
  explicit FileSink(const std::filesystem::path& path);
};

class NORVIK_API Logger {
 public:
  // A logger without a sink: it writes nothing.
  Logger() = default;
  Logger(std::string name, const BasicSink& sink, LogLevel level = LogLevel::kInfo);

  // Writes "<time> [<name>] <LEVEL> <message>" as one line, when `level` reaches the
  // logger's level and the logger has a sink; a failure to write is kept for checkWritten().
  void log(LogLevel level, std::string_view message) const;
  void info(std::string_view message) const { log(LogLevel::kInfo, message); }
  void warning(std::string_view message) const { log(LogLevel::kWarning, message); }

  // Raises norvik::Error "<where>: writing the log ... failed: <reason>" when a line could
  // not be written.
  void checkWritten(const char* where) const;

  const std::string& name() const { return name_; }
  bool hasSink() const { return target_ != nullptr; }

 private:
  std::string name_;
  LogLevel level_ = LogLevel::kInfo;
  std::shared_ptr<SinkTarget> target_;
};

// The console: where the runtime's reports for the user go (per-operation logs, device
// status, layer timings). One target for the process, standard output until another is
// installed (the Python modules install one writing to sys.stdout). Writers hand over whole
// lines and no stream buffer is ever swapped, so threads writing at once each keep theirs.
NORVIK_API void SetConsoleTarget(std::shared_ptr<SinkTarget> target);
// Writes `text` to the console line by line; a last line without a newline is one too.
NORVIK_API void ConsoleWrite(std::string_view text);

}  // namespace norvik
