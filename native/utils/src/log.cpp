/*
 * Builds exception messages in one reusable stream per thread: constructing a LogExcept resets
 * that thread's entry, the helpers append text, and finalize or finalizeIndex throws the gathered
 * message after emptying the stream.
 */
#include <fmt/format.h>

#include "norvik/utils/log.h"

namespace norvik::detail {

LogExcept::Entry::Entry() = default;

void LogExcept::Entry::init(const char* file_, int line_, int code_) {
  stream.str(std::string());
  stream.clear();
  file = file_ ? file_ : "";
  line = line_;
  code = code_;
}

// Declared to return Error but always throws; the stream is emptied first so the next message
// starts blank.
Error LogExcept::Entry::finalize() {
  std::string msg = stream.str();
  stream.str(std::string());
  stream.clear();
  throw Error(msg);
}

Error LogExcept::Entry::finalizeIndex() {
  std::string msg = stream.str();
  stream.str(std::string());
  stream.clear();
  throw IndexError(msg);
}

LogExcept::Entry& LogExcept::logEntry() {
  // One entry per thread, so messages built on different threads never mix.
  thread_local Entry entry;
  return entry;
}

LogExcept::LogExcept(const char* file, int line, int code) { logEntry().init(file, line, code); }

void logFormat(const std::string& format, const std::string& text) {
  LogExcept::logEntry().stream << fmt::format(fmt::runtime(format), text);
}

void logNegativeArraySize() {
  LogExcept::logEntry().stream << "ValueError: cannot construct an Array of negative size";
}

}  // namespace norvik::detail
