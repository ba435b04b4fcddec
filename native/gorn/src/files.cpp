// File helpers of the persistence code.

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "norvik/gorn/serialize.h"

namespace norvik::gorn {

// A path cut at an inner NUL would reach the OS as a shorter, different path, so such paths are
// refused along with empty ones.
void CheckPath(const std::filesystem::path& path, const char* where) {
  const std::string& s = path.native();
  if (s.empty()) throw Error(std::string(where) + ": empty path");
  if (s.find('\0') != std::string::npos) throw Error(std::string(where) + ": path contains a NUL byte");
}

void OpenForWrite(std::ofstream& out, const std::filesystem::path& path, const char* where) {
  CheckPath(path, where);
  // trunc discards any earlier content, so a shorter write leaves no stale tail.
  out.open(path, std::ios::binary | std::ios::trunc);
  if (!out) throw Error(fmt::format("{}: cannot open '{}' for writing: {}", where, path.string(), std::strerror(errno)));
}

void OpenForRead(std::ifstream& in, const std::filesystem::path& path, const char* where) {
  CheckPath(path, where);
  std::error_code ec;
  // The error_code overload keeps a failing status query from throwing, and in that case open
  // reports the failure.
  if (std::filesystem::is_directory(path, ec))
    throw Error(fmt::format("{}: '{}' is a directory", where, path.string()));
  in.open(path, std::ios::binary);
  if (!in) throw Error(fmt::format("{}: cannot open '{}': {}", where, path.string(), std::strerror(errno)));
}

std::string ReadFile(const std::filesystem::path& path, const char* where) {
  std::ifstream in;
  OpenForRead(in, path, where);
  std::string data;
  char buf[1 << 16];
  // The last partial read sets fail, but its gcount bytes are still appended. Only bad() counts as
  // an error, because eof with fail is the normal end.
  while (in) {
    in.read(buf, sizeof(buf));
    data.append(buf, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) throw Error(fmt::format("{}: cannot read '{}'", where, path.string()));
  return data;
}

void WriteFile(const std::filesystem::path& path, const char* where, const std::function<void(std::ostream&)>& write) {
  std::ofstream out;
  OpenForWrite(out, path, where);
  write(out);
  // Buffered write errors may show only at flush or close, so the stream is checked after each.
  out.flush();
  if (!out) throw Error(fmt::format("{}: writing '{}' failed", where, path.string()));
  out.close();
  if (!out) throw Error(fmt::format("{}: writing '{}' failed", where, path.string()));
}

}  // namespace norvik::gorn
