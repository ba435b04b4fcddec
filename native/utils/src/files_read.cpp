// Reading: a regular file, opened without blocking and checked before anything is read.

#include "norvik/utils/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ext/stdio_filebuf.h>

#include <fmt/format.h>

#include "files_internal.h"
#include "norvik/utils/error.h"

namespace norvik::files {

namespace fs = std::filesystem;
using namespace detail;

// Rejects an empty path and one holding a NUL byte, since open(2) would stop at that byte and open
// a different, shorter name.
void CheckPath(std::string_view path, const char* where, const char* what) {
  if (path.empty()) throw Error(fmt::format("{}: {} is empty", where, what));
  if (path.find('\0') != std::string_view::npos) throw Error(fmt::format("{}: {} holds a NUL byte", where, what));
}

// ---- reading ------------------------------------------------------------------------------

struct InputFile::Stream {
  __gnu_cxx::stdio_filebuf<char> buf;
  std::istream is;
  explicit Stream(int fd) : buf(fd, std::ios::in | std::ios::binary), is(&buf) {}
};

InputFile::InputFile(const fs::path& path, const char* where) : path_(path), where_(where) {
  CheckPath(path.native(), where);
  // O_NONBLOCK: opening a FIFO does not wait for a writer; it is refused below. A file read
  // holds no lock, so its descriptor is not among those a fork closes (files_internal.h).
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw Error(fmt::format("{}: cannot open '{}': {}", where, path.string(), reason(errno)));
  struct stat st {};
  // errno is kept before close(2) below can change it, so the message gives the reason fstat
  // failed.
  const int failed = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (failed != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (failed != 0) throw Error(fmt::format("{}: cannot open '{}': {}", where, path.string(), reason(failed)));
    // Reached only with a filled stat, as the fstat failure has already thrown above.
    if (S_ISDIR(st.st_mode)) throw Error(fmt::format("{}: '{}' is a directory", where, path.string()));
    throw Error(fmt::format("{}: '{}' is not a regular file", where, path.string()));
  }
  // Blocking mode comes back once the file is known to be regular; where F_GETFL fails the flag is
  // left as it is.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // size_ is fixed at open. read() checks ranges against it, so growth after the open is not seen,
  // and a truncated file fails as shorter.
  size_ = static_cast<uint64_t>(st.st_size);
  fd_ = fd;
}

InputFile::~InputFile() {
  // Once stream() has run, the stdio_filebuf owns fd_ and closes it with the buffer, so closing it
  // here as well would close it twice.
  if (stream_) return;  // the stream's buffer owns the descriptor
  if (fd_ >= 0) ::close(fd_);
}

void InputFile::read(uint64_t offset, void* out, uint64_t n) const {
  // Compared as n against size_ minus offset, so the sum never overflows: size 100, offset 90, n
  // 20 fails because 20 exceeds 10.
  if (offset > size_ || n > size_ - offset)
    throw Error(fmt::format("{}: '{}' holds {} bytes, fewer than offset {} and length {} need", where_, path_.string(),
                            size_, offset, n));
  char* p = static_cast<char*>(out);
  while (n > 0) {
    ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Error(fmt::format("{}: cannot read '{}': {}", where_, path_.string(), reason(errno)));
    // A zero return before n bytes are read means the file was cut since fstat.
    if (got == 0) throw Error(fmt::format("{}: '{}' became shorter while it was read", where_, path_.string()));
    p += got;
    n -= static_cast<uint64_t>(got);
    offset += static_cast<uint64_t>(got);
  }
}

std::string InputFile::readAll() const {
  // An empty file gives an empty string, since read() with n of 0 returns at once.
  std::string data(size_, '\0');
  read(0, data.data(), size_);
  return data;
}

std::istream& InputFile::stream() {
  if (!stream_) stream_ = std::make_unique<Stream>(fd_);
  return stream_->is;
}

std::string ReadWholeFile(const fs::path& path, const char* where) { return InputFile(path, where).readAll(); }

}  // namespace norvik::files
