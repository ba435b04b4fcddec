#include "norvik/utils/files.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <limits>
#include <map>
#include <streambuf>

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

// Where a destination is written: its directory with the links of its existing part
// resolved, then its own name (never followed).
fs::path resolvedDestination(const fs::path& path) {
  std::error_code ec;
  fs::path dir = fs::absolute(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec);
  if (fs::path real = fs::weakly_canonical(dir, ec); !ec) dir = std::move(real);
  return (dir / path.filename()).lexically_normal();
}

// Names of staged files: ".<stem>.<pid>.<counter>.tmp" beside (or above) the destination,
// the stem being the destination's name shortened to stay within the system's limit.
std::string stemOf(const fs::path& dest) { return dest.filename().string().substr(0, 160); }

fs::path stagedName(const fs::path& dir, const std::string& stem) {
  static std::atomic<uint64_t> counter{0};
  return dir / fmt::format(".{}.{}.{}.tmp", stem, static_cast<long>(::getpid()), counter.fetch_add(1));
}

// A new file in dir for dest that no one else has opened: created exclusively (O_EXCL also
// refuses a link planted under the temporary name) and readable as the process's umask
// allows.
std::pair<Fd, fs::path> createTemp(const fs::path& dir, const fs::path& dest, const std::string& where) {
  const std::string stem = stemOf(dest);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path temp = stagedName(dir, stem);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return {Fd(fd), temp};
    if (errno != EEXIST) throw Error(fmt::format("{}: cannot write '{}': {}", where, dest.string(), reason(errno)));
  }
  throw Error(fmt::format("{}: cannot write '{}': no free temporary name", where, dest.string()));
}

// The stem and writer of a staged file's name, when the name has exactly that form.
bool parseStagedName(const std::string& name, std::string& stem, long& pid) {
  constexpr std::string_view kTail = ".tmp";
  if (name.size() < 2 + kTail.size() || name[0] != '.' || name.compare(name.size() - kTail.size(), kTail.size(), kTail) != 0)
    return false;
  auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  std::string_view rest(name.data() + 1, name.size() - 1 - kTail.size());
  size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos || !digits(rest.substr(dot + 1))) return false;
  rest = rest.substr(0, dot);
  dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || !digits(rest.substr(dot + 1))) return false;
  pid = std::stol(std::string(rest.substr(dot + 1)));
  stem.assign(rest.substr(0, dot));
  return pid > 0;
}

// Whether no process with this id is running: only then is its file an orphan. A reused id
// counts as running, so a file is kept rather than taken from a live writer.
bool writerGone(long pid) {
  if (pid == static_cast<long>(::getpid()) || pid > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Staged files in dir whose writer is gone, as (stem, name).
std::vector<std::pair<std::string, std::string>> findOrphans(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string(), stem;
    long pid = 0;
    if (!parseStagedName(name, stem, pid)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !writerGone(pid)) continue;
    found.emplace_back(std::move(stem), std::move(name));
  }
  return found;
}

// Writes to a descriptor and keeps the system's reason of the first failure.
class FdWriteBuf : public std::streambuf {
 public:
  explicit FdWriteBuf(int fd) : fd_(fd), buf_(kSize) { setp(buf_.data(), buf_.data() + kSize); }
  int error() const { return error_; }
  // Writes what is buffered and closes the descriptor; false on a failure.
  bool close() {
    bool ok = drain();
    if (::close(fd_) != 0 && ok) {
      error_ = errno;
      ok = false;
    }
    fd_ = -1;
    return ok && error_ == 0;
  }
  ~FdWriteBuf() override {
    if (fd_ >= 0) ::close(fd_);
  }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n < static_cast<std::streamsize>(kSize)) return std::streambuf::xsputn(s, n);
    return drain() && writeAll(s, static_cast<size_t>(n)) ? n : 0;
  }
  int sync() override { return drain() ? 0 : -1; }
  pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode) override {
    if (!drain()) return pos_type(off_type(-1));
    off_t at = ::lseek(fd_, off, dir == std::ios::beg ? SEEK_SET : dir == std::ios::cur ? SEEK_CUR : SEEK_END);
    if (at < 0) fail(errno);
    return pos_type(off_type(at));
  }
  pos_type seekpos(pos_type pos, std::ios::openmode which) override {
    return seekoff(off_type(pos), std::ios::beg, which);
  }

 private:
  static constexpr size_t kSize = 1 << 16;
  void fail(int err) {
    if (error_ == 0) error_ = err;
  }
  bool writeAll(const char* p, size_t n) {
    while (n > 0) {
      ssize_t done = ::write(fd_, p, n);
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) {
        fail(done < 0 ? errno : EIO);
        return false;
      }
      p += done;
      n -= static_cast<size_t>(done);
    }
    return true;
  }
  bool drain() {
    if (fd_ < 0 || error_ != 0) return false;
    size_t n = static_cast<size_t>(pptr() - pbase());
    setp(buf_.data(), buf_.data() + kSize);
    return writeAll(buf_.data(), n);
  }
  int fd_;
  std::vector<char> buf_;
  int error_ = 0;
};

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

fs::path OutputFiles::stagingDir(const fs::path& dir, const fs::path& dest) {
  // The directory itself when it exists; else the nearest existing one above it, and the
  // missing ones are made at the commit (parents first).
  std::vector<fs::path> missing;
  fs::path p = dir;
  for (;;) {
    const fs::path at = p.empty() ? fs::path(".") : p;
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        throw Error(fmt::format("{}: cannot write '{}': {}", where_, dest.string(), reason(ENOTDIR)));
      break;
    }
    if (errno != ENOENT || p.empty()) throw Error(fmt::format("{}: cannot write '{}': {}", where_, dest.string(), reason(errno)));
    missing.push_back(p);
    p = p.has_relative_path() ? p.parent_path() : fs::path();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (std::find(to_make_.begin(), to_make_.end(), *it) == to_make_.end()) to_make_.push_back(*it);
  return p.empty() ? fs::path(".") : p;
}

void OutputFiles::makeDirectory(const fs::path& dir, bool link_allowed) {
  CheckPath(dir.native(), where_.c_str(), "the directory path");
  mode_t kind = kindAt(dir, where_);
  if (S_ISLNK(kind) && !link_allowed)
    throw Error(fmt::format("{}: cannot write into '{}': it is a symbolic link", where_, dir.string()));
  if (kind != 0) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw Error(fmt::format("{}: '{}' is not a directory", where_, dir.string()));
    return;
  }
  stagingDir(dir, dir);
}

void OutputFiles::removeOrphans(const fs::path& dir, const fs::path& dest) {
  auto [it, fresh] = orphans_.try_emplace(dir.native());
  if (fresh) it->second = findOrphans(dir);
  const std::string stem = stemOf(dest);
  for (auto& [orphan_stem, name] : it->second) {
    if (name.empty() || orphan_stem != stem) continue;
    ::unlink((dir / name).c_str());
    name.clear();
  }
}

void OutputFiles::add(const fs::path& path, const Writer& write) {
  CheckPath(path.native(), where_.c_str());
  checkDestination(path, where_);
  // One file staged twice would keep only the data staged last: refused, whether one path
  // names it twice or two names of one existing file do.
  if (staged_.empty()) named_.clear();
  std::vector<std::string> keys{"p" + resolvedDestination(path).string()};
  struct stat named {};
  if (::lstat(path.c_str(), &named) == 0) keys.push_back(fmt::format("i{}:{}", named.st_dev, named.st_ino));
  for (const auto& key : keys) {
    auto [it, fresh] = named_.try_emplace(key, path);
    if (!fresh)
      throw Error(fmt::format("{}: cannot write '{}': the same file is also written as '{}'", where_, path.string(),
                              it->second.string()));
  }
  const fs::path parent = path.parent_path();
  const fs::path dir = stagingDir(parent, path);
  if (dir == parent || (parent.empty() && dir == ".")) removeOrphans(dir, path);
  auto [fd, temp] = createTemp(dir, path, where_);
  staged_.push_back({temp, path, {}, false, false});
  // An existing file keeps its permissions.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd.fd, st.st_mode & 07777);
  FdWriteBuf buf(fd.release());
  std::ostream os(&buf);
  auto failed = [&] {
    const int err = buf.error();
    return Error(fmt::format("{}: writing '{}' failed{}{}", where_, path.string(), err ? ": " : "", err ? reason(err) : ""));
  };
  try {
    write(os);
  } catch (...) {
    // A writer that gave up because the file refused its data: the file's reason is the one.
    if (buf.error() != 0) throw failed();
    throw;
  }
  os.flush();
  bool ok = static_cast<bool>(os);
  if (!buf.close()) ok = false;
  if (!ok) throw failed();
}

void OutputFiles::add(const fs::path& path, std::string_view bytes) {
  add(path, [&](std::ostream& os) { os.write(bytes.data(), static_cast<std::streamsize>(bytes.size())); });
}

void OutputFiles::onCommit(std::function<void()> then) { then_.push_back(std::move(then)); }

void OutputFiles::commit() {
  // Checked again just before: rename() replaces a link planted meanwhile, never follows it.
  for (const auto& s : staged_) checkDestination(s.dest, where_);
  try {
    for (const auto& dir : to_make_) {
      if (::mkdir(dir.c_str(), 0777) == 0) {
        made_dirs_.push_back(dir);
        continue;
      }
      int err = errno;
      struct stat st {};
      if (err != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw Error(fmt::format("{}: cannot make the directory '{}': {}", where_, dir.string(), reason(err)));
    }
    // The earlier files are kept under a second name (or moved aside where the file system
    // has no links) until every new one is in place, so a failure can put them back.
    for (auto& s : staged_) keepEarlier(s);
    for (auto& s : staged_) {
      if (::rename(s.temp.c_str(), s.dest.c_str()) != 0)
        throw Error(fmt::format("{}: cannot write '{}': {}", where_, s.dest.string(), reason(errno)));
      s.placed = true;
    }
  } catch (...) {
    restoreEarlier();
    throw;
  }
  for (const auto& s : staged_)
    if (!s.earlier.empty()) ::unlink(s.earlier.c_str());
  staged_.clear();
  made_dirs_.clear();
  to_make_.clear();
  auto then = std::move(then_);
  then_.clear();
  for (auto& f : then) f();
}

void OutputFiles::keepEarlier(Staged& s) {
  struct stat st {};
  if (::lstat(s.dest.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const std::string stem = stemOf(s.dest);
  int err = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path aside = stagedName(s.dest.parent_path().empty() ? fs::path(".") : s.dest.parent_path(), stem);
    if (::link(s.dest.c_str(), aside.c_str()) == 0) {
      s.earlier = aside;
      return;
    }
    err = errno;
    if (err == EEXIST) continue;
    // No second name (a file system without links, or a file that refuses one): moved
    // aside instead, never over an existing name.
    int moved = ::renameat2(AT_FDCWD, s.dest.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without that flag: the staged name is new (it holds this process's id).
      struct stat taken {};
      if (::lstat(aside.c_str(), &taken) == 0)
        errno = EEXIST;
      else
        moved = ::rename(s.dest.c_str(), aside.c_str());
    }
    if (moved == 0) {
      s.earlier = aside;
      s.moved = true;
      return;
    }
    err = errno;
    if (err != EEXIST) break;
  }
  throw Error(fmt::format("{}: cannot write '{}': {}", where_, s.dest.string(), reason(err)));
}

void OutputFiles::restoreEarlier() noexcept {
  // In reverse: each destination gets its earlier file back, or loses the new one.
  for (auto it = staged_.rbegin(); it != staged_.rend(); ++it) {
    if (it->placed || it->moved) {
      if (!it->earlier.empty()) {
        if (::rename(it->earlier.c_str(), it->dest.c_str()) == 0) it->earlier.clear();
      } else {
        ::unlink(it->dest.c_str());
      }
    } else if (!it->earlier.empty()) {
      ::unlink(it->earlier.c_str());
      it->earlier.clear();
    }
    it->placed = it->moved = false;
  }
}

void OutputFiles::rollback() noexcept {
  for (const auto& s : staged_) ::unlink(s.temp.c_str());
  staged_.clear();
  for (auto it = made_dirs_.rbegin(); it != made_dirs_.rend(); ++it) ::rmdir(it->c_str());
  made_dirs_.clear();
  to_make_.clear();
  then_.clear();
}

void CheckDestination(const fs::path& path, const char* where) {
  CheckPath(path.native(), where);
  checkDestination(path, where);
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
