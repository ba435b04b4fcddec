// Writing: staging, marking and committing a set of files.

#include "norvik/utils/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <streambuf>

#include <fmt/format.h>

#include "files_internal.h"
#include "norvik/utils/error.h"

namespace norvik::files {

namespace fs = std::filesystem;
using namespace detail;

namespace {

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

// A directory as the system finds it: absolute, with the links of its existing part resolved.
fs::path resolvedDirectory(const fs::path& dir) {
  std::error_code ec;
  fs::path at = fs::absolute(dir.empty() ? fs::path(".") : dir, ec);
  if (fs::path real = fs::weakly_canonical(at, ec); !ec) at = std::move(real);
  return at.lexically_normal();
}

// Where a destination is written: its resolved directory, then its own name (never followed).
fs::path resolvedDestination(const fs::path& path) {
  return (resolvedDirectory(path.parent_path()) / path.filename()).lexically_normal();
}

// Whether an unnamed file can be named at its commit (through /proc where the system refuses
// its descriptor); told as the library loads, so that no fork waits on a first use.
const bool can_name_unnamed = ::access("/proc/self/fd", X_OK) == 0;

// A new file in dir for dest that no one else has opened. Where the process has descriptors
// to spare it stays open and locked until its commit (`held`), unnamed where the file system
// allows, so that it vanishes with its writer. Otherwise, and where the file system has no
// unnamed files, it is created under a staged name (O_EXCL also refuses a link planted
// there), and one not held is closed once written. The file is readable as the process's
// umask allows; `temp` is its name. A commit's record is always held, and private.
Fd createTemp(const fs::path& dir, const fs::path& dest, fs::path& temp, bool& held, const std::string& where,
              bool record = false) {
  const mode_t mode = record ? 0600 : 0666;
  auto failed = [&](int err) { return Error(fmt::format("{}: cannot write '{}': {}", where, dest.string(), reason(err))); };
  if (can_name_unnamed) {
    Fd fd = Fd::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd.valid() && (record || mayHold(fd.get()))) {
      ::flock(fd.get(), LOCK_SH | LOCK_NB);  // a new inode: no one else holds it
      held = true;
      return fd;
    }
    // Past the descriptors to spare, or out of descriptors: a named file, closed once written.
    if (!fd.valid() && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != EMFILE && errno != ENFILE)
      throw failed(errno);
  }
  const std::string stem = stemOf(dest);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path name = stagedName(dir, stem, kStagedTail);
    // Read and write: where flock is a byte-range lock (NFS), a shared one needs reading.
    Fd fd = Fd::open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      throw failed(errno);
    }
    held = record || mayHold(fd.get());
    // A clean-up that locked the name first may remove it: the name is used once this
    // writer holds it locked (or the file system has no locks) and it is still this file's.
    const bool locked = !held || ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK;
    if (locked && nameIsFile(name, fd.get())) {
      temp = std::move(name);
      return fd;
    }
    if (nameIsFile(name, fd.get())) ::unlink(name.c_str());
  }
  throw Error(fmt::format("{}: cannot write '{}': no free temporary name", where, dest.string()));
}

// Writes to a descriptor (owned by the caller) and keeps the system's reason of the first
// failure.
class FdWriteBuf : public std::streambuf {
 public:
  explicit FdWriteBuf(int fd) : fd_(fd), buf_(kSize) { setp(buf_.data(), buf_.data() + kSize); }
  int error() const { return error_; }
  // Writes what is buffered and waits until the file's data is on the disk; false on a
  // failure. With `stamp`, its modification time is first set from the fine-grained clock
  // (the file system's own is coarse): with its size it tells this file from any other
  // writer's in a record, on a copy too.
  bool finish(bool stamp = false) {
    if (!drain()) return false;
    struct timespec times[2] = {{0, UTIME_OMIT}, {}};
    if (stamp && ::clock_gettime(CLOCK_REALTIME, &times[1]) == 0) ::futimens(fd_, times);  // else the coarse time
    if (::fsync(fd_) != 0) fail(errno);
    return error_ == 0;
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

// ---- writing ------------------------------------------------------------------------------

OutputFiles::OutputFiles(std::string where) : where_(std::move(where)), generation_(forkGeneration()) {}

OutputFiles::~OutputFiles() { rollback(); }

void OutputFiles::checkProcess() const {
  if (generation_ != forkGeneration())
    throw Error(fmt::format("{}: the write began before this process was forked: it goes on in the parent alone",
                            where_));
}

fs::path OutputFiles::stagingDir(const fs::path& dir, const fs::path& dest) {
  checkProcess();
  // The directory itself, made now (parents first) where it is missing, so that every file
  // is staged beside its destination, and marked; made again where a failed write removed it
  // meanwhile. A set that fails removes again what it made, unless another writer marked it.
  for (int attempt = 0; attempt < 100; ++attempt)
    if (makeMissing(dir, dest) && holdDirectory(dir.empty() ? fs::path(".") : dir, dest))
      return dir.empty() ? fs::path(".") : dir;
  throw Error(fmt::format("{}: cannot write '{}': {}", where_, dest.string(), reason(ENOENT)));
}

bool OutputFiles::makeMissing(const fs::path& dir, const fs::path& dest) {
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
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) {
      made_dirs_.push_back(*it);
      continue;
    }
    const int err = errno;
    if (err == ENOENT) return false;  // a parent removed meanwhile
    struct stat st {};
    if (err != EEXIST || ::stat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw Error(fmt::format("{}: cannot make the directory '{}': {}", where_, it->string(), reason(err)));
  }
  return true;
}

bool OutputFiles::holdDirectory(const fs::path& dir, const fs::path& dest) {
  Fd fd = Fd::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    if (errno == ENOENT) return false;
    if (errno == EACCES) return true;  // may be written but not read: no mark, no turn
    throw Error(fmt::format("{}: cannot write '{}': {}", where_, dest.string(), reason(errno)));
  }
  for (const auto& h : held_)
    if (h.dev == st.st_dev && h.ino == st.st_ino) return true;
  // Marked within a shared turn: a removal of the directory (in its exclusive turn) has then
  // either happened, and the path no longer leads here, or sees the mark.
  waitLock(fd.get(), LOCK_SH, dir, where_, true);
  struct stat now {};
  const bool there = ::stat(dir.c_str(), &now) == 0 && sameFile(now, st);
  if (there) {
    struct flock mark = byteRange(F_RDLCK, markOffset(processTagValue()), 1);
    ::fcntl(fd.get(), F_OFD_SETLK, &mark);  // a file system without such locks: no mark
  }
  ::flock(fd.get(), LOCK_UN);
  if (!there) return false;
  held_.push_back({dir, -1, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
  held_.back().fd = fd.release();
  return true;
}

void OutputFiles::removeMade(const fs::path& dir) noexcept {
  // Within its turn, and only while no other writer has it marked.
  struct stat st {}, at {};
  if (::stat(dir.c_str(), &st) != 0) return;
  int fd = -1;
  for (const auto& h : held_)
    if (h.dev == st.st_dev && h.ino == st.st_ino) fd = h.fd;  // this set's own mark does not count
  Fd opened = fd < 0 ? Fd::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : Fd();
  if (fd < 0) fd = opened.get();
  if (fd < 0 || ::fstat(fd, &at) != 0 || !sameFile(at, st) || markedElsewhere(fd, 0, 0)) return;
  waitLock(fd, LOCK_EX, dir, where_, false);
  struct stat now {};
  if (!markedElsewhere(fd, 0, 0) && ::stat(dir.c_str(), &now) == 0 && sameFile(now, st)) ::rmdir(dir.c_str());
  ::flock(fd, LOCK_UN);
}

void OutputFiles::releaseDirectories() noexcept {
  struct flock mark = byteRange(F_UNLCK, 0, 0);
  for (auto& h : held_) {
    if (h.fd >= 0) ::fcntl(h.fd, F_OFD_SETLK, &mark);  // given back explicitly, as turns are
    closeHeld(h.fd);
  }
  held_.clear();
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

void OutputFiles::add(const fs::path& path, const Writer& write) {
  CheckPath(path.native(), where_.c_str());
  checkDestination(path, where_);
  // Its directory is made where missing, and cleared of what dead writers left, before the
  // destination is looked at: a commit they cut short may be undone there.
  const fs::path dir = stagingDir(path.parent_path(), path);
  clearLeftovers(dir, path);
  // One file staged twice would keep only the data staged last: refused, whether one path
  // names it twice or two names of one existing file do. An existing file is held open while
  // its key is in the set, so that its inode cannot be freed and given to another file
  // meanwhile (by a commit elsewhere) and pass for it.
  std::vector<std::string> keys{"p" + resolvedDestination(path).string()};
  struct stat named {};
  Fd existing = Fd::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (existing.valid() && ::fstat(existing.get(), &named) == 0)
    keys.push_back(fmt::format("i{}:{}", named.st_dev, named.st_ino));
  else
    named.st_mode = 0;
  for (const auto& key : keys)
    if (auto it = named_.find(key); it != named_.end())
      throw Error(fmt::format("{}: cannot write '{}': the same file is also written as '{}'", where_, path.string(),
                              it->second.string()));
  Staged s;
  s.dest = path;
  bool held = false;
  Fd fd = createTemp(dir, path, s.temp, held, where_);
  const int out = fd.get();
  struct stat made {};
  if (::fstat(out, &made) == 0) {
    s.dev = made.st_dev;
    s.ino = made.st_ino;
  }
  staged_.reserve(staged_.size() + 1);
  if (held) s.fd = fd.release();
  if (existing.valid() && mayHold(existing.get())) s.dest_fd = existing.release();
  // The writer may stage further files: nothing in staged_ is referred to past this.
  staged_.push_back(std::move(s));
  for (const auto& key : keys) named_.emplace(key, path);
  // An existing file keeps its permissions.
  if (S_ISREG(named.st_mode)) ::fchmod(out, named.st_mode & 07777);
  FdWriteBuf buf(out);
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
  if (!buf.finish(true)) ok = false;
  if (!ok) throw failed();
}

void OutputFiles::add(const fs::path& path, std::string_view bytes) {
  add(path, [&](std::ostream& os) { os.write(bytes.data(), static_cast<std::streamsize>(bytes.size())); });
}

void OutputFiles::onCommit(std::function<void()> then) { then_.push_back(std::move(then)); }

void OutputFiles::commit() {
  checkProcess();
  // The set's directories (those it staged into, held open since) are its own, in turn, from
  // its first record or change to its last clean-up.
  std::vector<DirTurns::Dir> dirs;
  for (const auto& h : held_) dirs.push_back({h.fd, h.dev, h.ino, h.path});
  DirTurns turns(std::move(dirs), where_);
  // Checked again just before: rename() replaces a link planted meanwhile, never follows it.
  for (const auto& s : staged_) checkDestination(s.dest, where_);
  // Before the commit point a failure puts back what was set aside; past it nothing is
  // undone, and a failure (a directory that cannot be synced) is reported with the new files
  // in place.
  bool committed = false;
  std::exception_ptr failure;
  try {
    // Several files: until the commit point their records let the next writer undo this
    // one's changes should it die, and the earlier files are kept under a second name (or
    // moved aside where the file system has no links) to be put back.
    if (staged_.size() > 1) writeRecords();
    for (auto& s : staged_) keepEarlier(s);
    for (auto& s : staged_) place(s);
    committed = records_.empty();  // one file: its rename was the commit point
    syncDirectories();
    if (!records_.empty()) {
      if (::unlink(records_[0].first.c_str()) != 0)
        throw Error(fmt::format("{}: cannot write '{}': {}", where_, staged_[0].dest.string(), reason(errno)));
      committed = true;
      records_[0].first.clear();
      if (const int err = syncDirectory(dirOf(staged_[0].dest)))
        throw Error(fmt::format("{}: cannot write '{}': {}", where_, staged_[0].dest.string(), reason(err)));
    }
  } catch (...) {
    if (!committed) {
      // Records are removed, the primary last, only once every earlier file is back on the
      // disk; otherwise they stay for the next write to finish the roll-back.
      if (restoreEarlier() && !records_.empty()) {
        try {
          syncDirectories();
          dropRecords();
        } catch (const Error&) {
        }
      }
      closeRecords();
      throw;
    }
    failure = std::current_exception();
  }
  for (auto& s : staged_) {
    if (!s.earlier.empty()) ::unlink(s.earlier.c_str());
    release(s);
  }
  dropRecords();
  turns.release();
  staged_.clear();
  named_.clear();
  made_dirs_.clear();
  releaseDirectories();
  auto then = std::move(then_);
  then_.clear();
  if (failure) std::rethrow_exception(failure);
  for (auto& f : then) f();
}

void OutputFiles::writeRecords() {
  // One record in each directory that receives a file, the primary in the first one. Each is
  // held open and locked until the commit ends, whatever the descriptor count: that lock is
  // what tells a clean-up elsewhere that this writer lives.
  std::vector<fs::path> dirs;
  std::vector<const fs::path*> firsts;  // the first destination in each directory, for messages
  std::vector<CommitRecord> records;
  for (const auto& s : staged_) {
    const fs::path dir = dirOf(s.dest);
    if (std::find(dirs.begin(), dirs.end(), dir) != dirs.end()) continue;
    dirs.push_back(dir);
    firsts.push_back(&s.dest);
    records_.emplace_back(stagedName(dir, stemOf(s.dest), kRecordTail), -1);
    records.emplace_back().self = records_.back().first.filename().string();
  }
  // The records name each other by paths between their directories' real locations.
  std::vector<fs::path> real;
  for (const auto& dir : dirs) real.push_back(resolvedDirectory(dir));
  for (size_t i = 1; i < dirs.size(); ++i) {
    records[i].primary = (real[0].lexically_relative(real[i]) / records[0].self).string();
    records[0].others.push_back((real[i].lexically_relative(real[0]) / records[i].self).string());
  }
  for (auto& s : staged_) {
    const size_t i = std::find(dirs.begin(), dirs.end(), dirOf(s.dest)) - dirs.begin();
    CommitRecord::File f{s.dest.filename().string(), {}, 0, 0, 0};
    struct stat st {};
    if (::lstat(s.dest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // The earlier file's name beside it, chosen now so that the record holds it.
      s.earlier = stagedName(dirOf(s.dest), stemOf(s.dest), kKeptTail);
      f.kept = s.earlier.filename().string();
    }
    if (s.fd >= 0 ? ::fstat(s.fd, &st) != 0 : ::lstat(s.temp.c_str(), &st) != 0)
      throw Error(fmt::format("{}: cannot write '{}': {}", where_, s.dest.string(), reason(errno)));
    f.ino = st.st_ino;
    f.size = static_cast<uint64_t>(st.st_size);
    f.mtime = mtimeOf(st);
    records[i].files.push_back(std::move(f));
  }
  // The others first, on the disk before the primary names them; the primary last.
  for (size_t i = 1; i < dirs.size(); ++i) putRecord(i, formatRecord(records[i]), *firsts[i]);
  for (size_t i = 1; i < dirs.size(); ++i)
    if (const int err = syncDirectory(dirs[i]))
      throw Error(fmt::format("{}: cannot write '{}': {}", where_, firsts[i]->string(), reason(err)));
  putRecord(0, formatRecord(records[0]), *firsts[0]);
  if (const int err = syncDirectory(dirs[0]))
    throw Error(fmt::format("{}: cannot write '{}': {}", where_, firsts[0]->string(), reason(err)));
}

void OutputFiles::putRecord(size_t index, const std::string& text, const fs::path& dest) {
  // Staged whole and on the disk, then given its name: a record's name never holds less.
  auto& [name, held] = records_[index];
  fs::path temp;
  bool always_held = true;
  Fd fd = createTemp(dirOf(name), dest, temp, always_held, where_, true);
  FdWriteBuf buf(fd.get());
  std::ostream os(&buf);
  os.write(text.data(), static_cast<std::streamsize>(text.size()));
  os.flush();
  int err = 0;
  if (!os || !buf.finish()) err = buf.error() ? buf.error() : EIO;
  else if ((temp.empty() ? linkDescriptor(fd.get(), name) : moveNoReplace(temp, name)) != 0) err = errno;
  if (err != 0) {
    if (!temp.empty()) ::unlink(temp.c_str());
    throw Error(fmt::format("{}: cannot write '{}': {}", where_, dest.string(), reason(err)));
  }
  held = fd.release();
}

void OutputFiles::dropRecords() noexcept {
  // The primary (first) last: until then a clean-up undoes the set.
  for (auto it = records_.rbegin(); it != records_.rend(); ++it)
    if (it->second >= 0 && !it->first.empty() && nameIsFile(it->first, it->second)) ::unlink(it->first.c_str());
  closeRecords();
}

void OutputFiles::closeRecords() noexcept {
  for (auto& record : records_) closeHeld(record.second);
  records_.clear();
}

void OutputFiles::keepEarlier(Staged& s) {
  // Only in a set of several, and only a file there when its record was written.
  if (s.earlier.empty()) return;
  struct stat st {};
  if (::lstat(s.dest.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    s.earlier.clear();
    return;
  }
  // Locked while it is aside, so that a clean-up elsewhere leaves it to this commit.
  Fd fd = Fd::open(s.dest, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd.valid() && mayHold(fd.get()) && ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) s.earlier_fd = fd.release();
  // Under the name the record holds; without a second name (a file system without links, or
  // a file that refuses one) moved aside instead, never over an existing name.
  if (::link(s.dest.c_str(), s.earlier.c_str()) == 0) return;
  int err = errno;
  if (err != EEXIST) {
    if (moveNoReplace(s.dest, s.earlier) == 0) {
      s.moved = true;
      return;
    }
    err = errno;
  }
  s.earlier.clear();
  throw Error(fmt::format("{}: cannot write '{}': {}", where_, s.dest.string(), reason(err)));
}

void OutputFiles::place(Staged& s) {
  auto failed = [&](int err) { return Error(fmt::format("{}: cannot write '{}': {}", where_, s.dest.string(), reason(err))); };
  // In a recorded set, a destination with no earlier file (or one moved aside) takes the new
  // file only while it is empty: whatever another writer put there meanwhile has no copy to
  // be put back from.
  const bool no_replace = !records_.empty() && (s.earlier.empty() || s.moved);
  if (s.temp.empty()) {
    // An unnamed file goes straight in where nothing is in the way (in a recorded set, where
    // nothing was when its record was written); over an earlier file it takes a name beside
    // it first, locked the while, and is renamed over it at once.
    if (records_.empty() ? absent(s.dest) : s.earlier.empty() || s.moved) {
      if (linkDescriptor(s.fd, s.dest) == 0) {
        s.placed = true;
        return;
      }
      if (errno != EEXIST || no_replace) throw failed(errno);
    }
    const std::string stem = stemOf(s.dest);
    for (int attempt = 0; s.temp.empty(); ++attempt) {
      fs::path name = stagedName(dirOf(s.dest), stem, kStagedTail);
      if (linkDescriptor(s.fd, name) == 0) s.temp = std::move(name);
      else if (errno != EEXIST || attempt == 99) throw failed(errno);
    }
  }
  if ((no_replace ? moveNoReplace(s.temp, s.dest) : ::rename(s.temp.c_str(), s.dest.c_str())) != 0) throw failed(errno);
  s.temp.clear();
  s.placed = true;
}

void OutputFiles::syncDirectories() {
  // The new names reach the disk before the earlier files go: each destination's
  // directory, and the one above each directory made.
  std::vector<std::pair<fs::path, const fs::path*>> dirs;
  for (const auto& s : staged_) dirs.emplace_back(dirOf(s.dest), &s.dest);
  for (const auto& d : made_dirs_) dirs.emplace_back(dirOf(d), &d);
  std::vector<fs::path> done;
  for (const auto& [dir, what] : dirs) {
    if (std::find(done.begin(), done.end(), dir) != done.end()) continue;
    done.push_back(dir);
    if (const int err = syncDirectory(dir))
      throw Error(fmt::format("{}: cannot write '{}': {}", where_, what->string(), reason(err)));
  }
}

bool OutputFiles::restoreEarlier() noexcept {
  // In reverse: each destination gets its earlier file back, or loses the new one, where it
  // holds the new one or nothing; a file another writer put there stays.
  bool all = true;
  for (auto it = staged_.rbegin(); it != staged_.rend(); ++it) {
    struct stat at {};
    const bool there = ::lstat(it->dest.c_str(), &at) == 0;
    if ((it->placed || it->moved) && there && !(it->placed && at.st_dev == it->dev && at.st_ino == it->ino)) {
      it->placed = it->moved = false;
      continue;
    }
    // A step that fails leaves the set's records, for the next write to finish the roll-back.
    if (it->placed || it->moved) {
      if (!it->earlier.empty()) {
        if (::rename(it->earlier.c_str(), it->dest.c_str()) == 0) it->earlier.clear();
        else all = false;
      } else if (::unlink(it->dest.c_str()) != 0 && errno != ENOENT) {
        all = false;
      }
    } else if (!it->earlier.empty()) {
      if (::unlink(it->earlier.c_str()) == 0 || errno == ENOENT) it->earlier.clear();
      else all = false;
    }
    it->placed = it->moved = false;
  }
  return all;
}

void OutputFiles::release(Staged& s) noexcept {
  closeHeld(s.fd);
  closeHeld(s.earlier_fd);
  closeHeld(s.dest_fd);
}

void OutputFiles::rollback() noexcept {
  // In a child forked since the set began, its names and descriptors are the parent's: left
  // to the parent, untouched (the fork closed the child's copies of the descriptors).
  if (generation_ != forkGeneration()) return;
  for (auto& s : staged_) {
    if (!s.temp.empty()) ::unlink(s.temp.c_str());
    release(s);
  }
  staged_.clear();
  named_.clear();
  for (auto it = made_dirs_.rbegin(); it != made_dirs_.rend(); ++it) removeMade(*it);
  made_dirs_.clear();
  releaseDirectories();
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
