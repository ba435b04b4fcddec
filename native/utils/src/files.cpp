#include "norvik/utils/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ext/stdio_filebuf.h>

#include <fmt/format.h>

#include "norvik/utils/error.h"

namespace norvik::files {

namespace fs = std::filesystem;

namespace {

std::string reason(int err) { return std::strerror(err); }

// Closes a descriptor on every path out of a scope unless released.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(other.release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// What sits at path itself (a link not followed): 0 when nothing does.
mode_t kindAt(const fs::path& path, const std::string& where) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return st.st_mode;
  if (errno == ENOENT) return 0;
  throw Error(fmt::format("{}: cannot write '{}': {}", where, path.string(), reason(errno)));
}

// Refuses a destination that is there but is not a regular file.
void checkDestination(const fs::path& path, const std::string& where) {
  mode_t kind = kindAt(path, where);
  if (kind == 0 || S_ISREG(kind)) return;
  const char* what = S_ISLNK(kind) ? "it is a symbolic link" : S_ISDIR(kind) ? "it is a directory" : "it is not a regular file";
  throw Error(fmt::format("{}: cannot write '{}': {}", where, path.string(), what));
}

// A new file beside dest that no one else has opened: created exclusively (O_EXCL also
// refuses a link planted under the temporary name) and readable as the process's umask
// allows. The name is shortened so that it stays within the system's limit.
std::pair<Fd, fs::path> createTemp(const fs::path& dest, const std::string& where) {
  static std::atomic<uint64_t> counter{0};
  const std::string stem = dest.filename().string().substr(0, 160);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path temp = dest.parent_path() /
                    fmt::format(".{}.{}.{}.tmp", stem, static_cast<long>(::getpid()), counter.fetch_add(1));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return {Fd(fd), temp};
    if (errno != EEXIST) throw Error(fmt::format("{}: cannot write '{}': {}", where, dest.string(), reason(errno)));
  }
  throw Error(fmt::format("{}: cannot write '{}': no free temporary name", where, dest.string()));
}

}  // namespace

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
  // O_NONBLOCK: opening a FIFO does not wait for a writer; it is refused below.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.fd < 0) throw Error(fmt::format("{}: cannot open '{}': {}", where, path.string(), reason(errno)));
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) throw Error(fmt::format("{}: cannot open '{}': {}", where, path.string(), reason(errno)));
  if (S_ISDIR(st.st_mode)) throw Error(fmt::format("{}: '{}' is a directory", where, path.string()));
  if (!S_ISREG(st.st_mode)) throw Error(fmt::format("{}: '{}' is not a regular file", where, path.string()));
  int flags = ::fcntl(fd.fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd.fd, F_SETFL, flags & ~O_NONBLOCK);
  size_ = static_cast<uint64_t>(st.st_size);
  fd_ = fd.release();
}

InputFile::~InputFile() {
  if (stream_) return;  // the stream's buffer owns the descriptor
  if (fd_ >= 0) ::close(fd_);
}

void InputFile::read(uint64_t offset, void* out, uint64_t n) const {
  if (offset > size_ || n > size_ - offset)
    throw Error(fmt::format("{}: '{}' holds {} bytes, fewer than offset {} and length {} need", where_, path_.string(),
                            size_, offset, n));
  char* p = static_cast<char*>(out);
  while (n > 0) {
    ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Error(fmt::format("{}: cannot read '{}': {}", where_, path_.string(), reason(errno)));
    if (got == 0) throw Error(fmt::format("{}: '{}' became shorter while it was read", where_, path_.string()));
    p += got;
    n -= static_cast<uint64_t>(got);
    offset += static_cast<uint64_t>(got);
  }
}

std::string InputFile::readAll() const {
  std::string data(size_, '\0');
  read(0, data.data(), size_);
  return data;
}

std::istream& InputFile::stream() {
  if (!stream_) stream_ = std::make_unique<Stream>(fd_);
  return stream_->is;
}

std::string ReadWholeFile(const fs::path& path, const char* where) { return InputFile(path, where).readAll(); }

// ---- writing ------------------------------------------------------------------------------

OutputFiles::OutputFiles(std::string where) : where_(std::move(where)) {}

OutputFiles::~OutputFiles() { rollback(); }

void OutputFiles::makeDirectory(const fs::path& dir) {
  CheckPath(dir.native(), where_.c_str(), "the directory path");
  mode_t kind = kindAt(dir, where_);
  if (S_ISLNK(kind))
    throw Error(fmt::format("{}: cannot write into '{}': it is a symbolic link", where_, dir.string()));
  if (S_ISDIR(kind)) return;
  if (kind != 0) throw Error(fmt::format("{}: '{}' is not a directory", where_, dir.string()));
  // Parents first, remembering which ones this call made.
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = dir; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST)
      throw Error(fmt::format("{}: cannot make the directory '{}': {}", where_, it->string(), reason(errno)));
    made_dirs_.push_back(*it);
  }
  if (!fs::is_directory(fs::symlink_status(dir, ec)))
    throw Error(fmt::format("{}: '{}' is not a directory", where_, dir.string()));
}

void OutputFiles::add(const fs::path& path, const Writer& write) {
  CheckPath(path.native(), where_.c_str());
  checkDestination(path, where_);
  auto [fd, temp] = createTemp(path, where_);
  staged_.push_back({temp, path});
  // An existing file keeps its permissions.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd.fd, st.st_mode & 07777);
  __gnu_cxx::stdio_filebuf<char> buf(fd.release(), std::ios::out | std::ios::binary);
  std::ostream os(&buf);
  write(os);
  os.flush();
  bool ok = static_cast<bool>(os);
  if (buf.close() == nullptr) ok = false;
  if (!ok) throw Error(fmt::format("{}: writing '{}' failed", where_, path.string()));
}

void OutputFiles::add(const fs::path& path, std::string_view bytes) {
  add(path, [&](std::ostream& os) { os.write(bytes.data(), static_cast<std::streamsize>(bytes.size())); });
}

void OutputFiles::commit() {
  // Checked again just before: rename() replaces a link planted meanwhile, never follows it.
  for (const auto& s : staged_) checkDestination(s.dest, where_);
  for (const auto& s : staged_)
    if (::rename(s.temp.c_str(), s.dest.c_str()) != 0)
      throw Error(fmt::format("{}: cannot write '{}': {}", where_, s.dest.string(), reason(errno)));
  staged_.clear();
  made_dirs_.clear();
}

void OutputFiles::rollback() noexcept {
  for (const auto& s : staged_) ::unlink(s.temp.c_str());
  staged_.clear();
  for (auto it = made_dirs_.rbegin(); it != made_dirs_.rend(); ++it) ::rmdir(it->c_str());
  made_dirs_.clear();
}

void WriteWholeFile(const fs::path& path, const char* where, const Writer& write) {
  OutputFiles out(where);
  out.add(path, write);
  out.commit();
}

void WriteWholeFile(const fs::path& path, const char* where, std::string_view bytes) {
  OutputFiles out(where);
  out.add(path, bytes);
  out.commit();
}

}  // namespace norvik::files
