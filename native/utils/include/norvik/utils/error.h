#pragma once

#include <stdexcept>
#include <string>

#include "norvik/utils/export.h"

namespace norvik {

// Failure reported by the native libraries; the Python modules turn it into gorn.Error.
class NORVIK_API Error : public std::runtime_error {
 public:
  explicit Error(const std::string& msg);
  ~Error() override;
};

// A broken invariant inside a library; turned into gorn.InternalError.
class NORVIK_API InternalError : public Error {
 public:
  explicit InternalError(const std::string& msg);
  ~InternalError() override;
};

// An index past either end of a sequence; gorn.Error and IndexError both catch it in
// Python, so iteration by index ends cleanly.
class NORVIK_API IndexError : public Error {
 public:
  explicit IndexError(const std::string& msg);
  ~IndexError() override;
};

}  // namespace norvik
