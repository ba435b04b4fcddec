#pragma once

#include <sstream>
#include <string>

#include "norvik/utils/error.h"

namespace norvik::detail {

class NORVIK_API LogExcept {
 public:
  // One entry per thread: a failed check writes its message here, then finalize() raises.
  class NORVIK_API Entry {
   public:
    Entry();
    // Starts a new message for a failed check at file:line with the given check code.
    void init(const char* file, int line, int code);
    // Builds the error carrying the message written since init() and throws it.
    [[noreturn]] Error finalize();
    // The same, as an IndexError.
    [[noreturn]] Error finalizeIndex();

    std::ostringstream stream;
    std::string file;
    int line = 0;
    int code = 0;
  };

  // The calling thread's entry, built on first use.
  static Entry& logEntry();

  // Starts a failed check (code 1 unless given); raise() throws the collected message.
  LogExcept(const char* file, int line, int code = 1);
  LogExcept(const LogExcept&) = delete;
  LogExcept& operator=(const LogExcept&) = delete;
  std::ostream& stream() { return logEntry().stream; }
  [[noreturn]] void raise() { logEntry().finalize(); }
  [[noreturn]] void raiseIndex() { logEntry().finalizeIndex(); }
};

// Writes fmt::format(format, text) into the calling thread's entry.
NORVIK_API void logFormat(const std::string& format, const std::string& text);
// Writes the detail of the negative array size check.
NORVIK_API void logNegativeArraySize();

}  // namespace norvik::detail
