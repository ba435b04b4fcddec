#pragma once

#include <fmt/format.h>

#include "norvik/utils/log.h"

// NORVIK_CHECK(cond) << ... is not used: the detail is a fmt format with "{}" placeholders.
// A failed check writes "Check failed: (<cond>) is false\n" and the detail into the
// thread's log entry and throws norvik::Error with that text. The throw happens in a
// plain function call, never from a destructor, so it is safe during unwinding.
#define NORVIK_CHECK_CODE(code, cond, ...)                                              \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      ::norvik::detail::LogExcept norvik_check_guard_(__FILE__, __LINE__, (code));     \
      norvik_check_guard_.stream() << "Check failed: (" #cond ") is false\n";          \
      ::norvik::detail::checkDetail(norvik_check_guard_.stream(), ##__VA_ARGS__);      \
      norvik_check_guard_.raise();                                                      \
    }                                                                                   \
  } while (0)

#define NORVIK_CHECK(cond, ...) NORVIK_CHECK_CODE(1, cond, ##__VA_ARGS__)

// The same for an index check: the failure is a norvik::IndexError.
#define NORVIK_CHECK_INDEX(cond, ...)                                                   \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      ::norvik::detail::LogExcept norvik_check_guard_(__FILE__, __LINE__, 1);          \
      norvik_check_guard_.stream() << "Check failed: (" #cond ") is false\n";          \
      ::norvik::detail::checkDetail(norvik_check_guard_.stream(), ##__VA_ARGS__);      \
      norvik_check_guard_.raiseIndex();                                                 \
    }                                                                                   \
  } while (0)

namespace norvik::detail {

inline void checkDetail(std::ostream&) {}

template <typename... Args>
void checkDetail(std::ostream& os, const std::string& format, const Args&... args) {
  os << fmt::format(fmt::runtime(format), args...);
}

template <typename... Args>
void checkDetail(std::ostream& os, const char* format, const Args&... args) {
  os << fmt::format(fmt::runtime(format), args...);
}

}  // namespace norvik::detail
