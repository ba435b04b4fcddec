#include "norvik/utils/files.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <limits>
#include <map>
#include <mutex>
#include <streambuf>
#include <thread>
#include <tuple>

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

// Names beside a destination, the stem being the destination's name shortened to stay within
// the system's limit: ".<stem>.<tag>.<counter>.tmp" for a new file staged under a name,
// ".<stem>.<tag>.<counter>.kept" for the earlier file kept aside while a commit puts the new
// one in place, ".<stem>.<tag>.<counter>.commit" for a record of a commit of several files.
// The tag is drawn at random once per process, so that no two writers share names whatever
// their process ids (a container's first process has the same one every run). Whether a
// writer lives is told by its locks alone.
constexpr std::string_view kStagedTail = ".tmp";
constexpr std::string_view kKeptTail = ".kept";
constexpr std::string_view kRecordTail = ".commit";
constexpr size_t kTagLength = 16;

// Drawn at the first name, and again in a forked child, which must not share its parent's.
std::atomic<uint64_t> process_tag{0};

uint64_t processTagValue() {
  static const int forget_in_child = ::pthread_atfork(nullptr, nullptr, [] { process_tag.store(0); });
  (void)forget_in_child;
  uint64_t tag = process_tag.load();
  while (tag == 0) {
    uint64_t drawn = 0;
    if (::getrandom(&drawn, sizeof drawn, 0) != static_cast<ssize_t>(sizeof drawn))
      drawn = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    if (drawn != 0 && !process_tag.compare_exchange_strong(tag, drawn)) break;  // another thread drew first
    tag = process_tag.load();
  }
  return tag;
}

std::string processTag() { return fmt::format("{:016x}", processTagValue()); }

std::string stemOf(const fs::path& dest) { return dest.filename().string().substr(0, 160); }

fs::path dirOf(const fs::path& path) { return path.parent_path().empty() ? fs::path(".") : path.parent_path(); }

fs::path stagedName(const fs::path& dir, const std::string& stem, std::string_view tail) {
  static std::atomic<uint64_t> counter{0};
  return dir / fmt::format(".{}.{}.{}{}", stem, processTag(), counter.fetch_add(1), tail);
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The parts of a staged, kept-aside or record file's name; false for any other name.
struct OwnName {
  std::string stem, tag;
  std::string_view tail;
};

bool parseOwnName(std::string_view name, OwnName& out) {
  std::string_view tail;
  for (std::string_view t : {kStagedTail, kKeptTail, kRecordTail})
    if (endsWith(name, t)) tail = t;
  if (tail.empty() || name.size() < 1 + tail.size() || name[0] != '.') return false;
  std::string_view rest = name.substr(1, name.size() - 1 - tail.size());  // <stem>.<tag>.<counter>
  size_t dot = rest.rfind('.');
  const std::string_view counter = dot == std::string_view::npos ? "" : rest.substr(dot + 1);
  if (counter.empty() || counter.size() > 18 || counter.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  rest = rest.substr(0, dot);
  dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view tag = rest.substr(dot + 1);
  if (tag.size() != kTagLength || tag.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
  out = {std::string(rest.substr(0, dot)), std::string(tag), tail};
  return true;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the name still refers to the file open as fd (a link not followed).
bool nameIsFile(const fs::path& name, int fd) {
  struct stat at {}, opened {};
  return ::lstat(name.c_str(), &at) == 0 && ::fstat(fd, &opened) == 0 && sameFile(at, opened);
}

// Descriptors kept open past a call: staged files until their commit, earlier files while a
// commit keeps them aside, existing destinations while their identity is the set's key. A
// staged or earlier file carries a shared lock that tells a clean-up in another process
// (whatever its pid namespace) that the file's writer lives. A descriptor is kept only when
// it lies in the lower half of the process's limit: the system hands out the lowest free
// number, so this leaves half the limit to the rest of the process, whatever else it has
// open. Past that a staged file is named, unlocked, and closed once written.
bool mayHold(int fd) {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return fd < 256;
  return rl.rlim_cur == RLIM_INFINITY || static_cast<rlim_t>(fd) < rl.rlim_cur / 2;
}

void closeHeld(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Gives an unnamed file (O_TMPFILE) a name, never over an existing one: by its descriptor
// where the system lets this process, else through /proc/self/fd.
int linkDescriptor(int fd, const fs::path& name) {
  if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM && errno != EINVAL) return -1;
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  return ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
}

// Renames from to `to` unless something is there: by the no-replace rename, or where the
// file system lacks that flag, after checking that nothing is there.
int moveNoReplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat taken {};
  if (::lstat(to.c_str(), &taken) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

// ---- directory locks ----------------------------------------------------------------------

// Two locks on each directory a set uses, both held on an open descriptor of the directory, so
// that they vanish with their writer and leave nothing in the directory:
// - its mark (an OFD lock, shared, on one byte at an offset drawn from the writer's tag), from
//   the set's first file staged there to its end: it tells a clean-up that the writer of the
//   names carrying that tag lives, and a failed write that someone stages into a directory it
//   made;
// - its turn (flock, exclusive) while a commit, a roll-back or the removal of a directory is
//   under way there; taking the mark waits out a turn (flock, shared).

off_t markOffset(uint64_t tag) { return static_cast<off_t>(tag >> 2); }

struct flock byteRange(short type, off_t start, off_t length) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = length;
  return range;
}

// Whether an open file of the directory other than dir_fd's holds a lock over [start, start +
// length) (length 0: to the end); false where the file system cannot tell.
bool markedElsewhere(int dir_fd, off_t start, off_t length) {
  struct flock range = byteRange(F_WRLCK, start, length);
  return ::fcntl(dir_fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

// Whether the writer whose tag is given has marked dir: it lives and uses the directory.
bool writerLives(const fs::path& dir, std::string_view tag) {
  uint64_t value = 0;
  if (std::from_chars(tag.data(), tag.data() + tag.size(), value, 16).ptr != tag.data() + tag.size()) return false;
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.fd >= 0 && markedElsewhere(fd.fd, markOffset(value), 1);
}

// Takes a directory's lock (flock), waiting as long as another writer holds it; after about a
// second it says once on stderr which directory it waits for. Where the file system has no
// such locks nothing is waited for.
void waitLock(int fd, int how, const fs::path& dir, const std::string& where) noexcept {
  const auto start = std::chrono::steady_clock::now();
  for (int ms = 1;; ms = std::min(ms * 2, 50)) {
    if (::flock(fd, how | LOCK_NB) == 0 || errno != EWOULDBLOCK) return;
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  std::fputs(fmt::format("{}: waiting for another write in '{}'\n", where, dir.string()).c_str(), stderr);
  while (::flock(fd, how) != 0 && errno == EINTR) {
  }
}

// The turns of a set of directories, taken in one order (by device and inode, each directory
// once) so that two writers never wait for each other, and given back when this goes. A
// directory that cannot be opened is not taken.
class DirTurns {
 public:
  DirTurns(const std::vector<fs::path>& dirs, const std::string& where) {
    std::vector<std::tuple<dev_t, ino_t, int, const fs::path*>> found;
    for (const auto& dir : dirs) {
      Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat st {};
      if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) continue;
      if (std::none_of(found.begin(), found.end(), [&](const auto& f) {
            return std::get<0>(f) == st.st_dev && std::get<1>(f) == st.st_ino;
          }))
        found.emplace_back(st.st_dev, st.st_ino, fd.release(), &dir);
    }
    std::sort(found.begin(), found.end());
    for (const auto& [dev, ino, fd, dir] : found) {
      fds_.push_back(fd);
      waitLock(fd, LOCK_EX, *dir, where);
    }
  }
  ~DirTurns() { release(); }
  DirTurns(const DirTurns&) = delete;
  DirTurns& operator=(const DirTurns&) = delete;
  void release() noexcept {
    for (int fd : fds_) ::close(fd);  // closing the last descriptor gives the lock back
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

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
  // Naming it at the commit goes through /proc where the system refuses the descriptor.
  static const bool can_name = ::access("/proc/self/fd", X_OK) == 0;
  if (can_name) {
    Fd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (fd.fd >= 0 && (record || mayHold(fd.fd))) {
      ::flock(fd.fd, LOCK_SH | LOCK_NB);  // a new inode: no one else holds it
      held = true;
      return fd;
    }
    // Past the descriptors to spare, or out of descriptors: a named file, closed once written.
    if (fd.fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != EMFILE && errno != ENFILE)
      throw failed(errno);
  }
  const std::string stem = stemOf(dest);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path name = stagedName(dir, stem, kStagedTail);
    // Read and write: where flock is a byte-range lock (NFS), a shared one needs reading.
    Fd fd(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.fd < 0) {
      if (errno == EEXIST) continue;
      throw failed(errno);
    }
    held = record || mayHold(fd.fd);
    // A clean-up that locked the name first may remove it: the name is used once this
    // writer holds it locked (or the file system has no locks) and it is still this file's.
    const bool locked = !held || ::flock(fd.fd, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK;
    if (locked && nameIsFile(name, fd.fd)) {
      temp = std::move(name);
      return fd;
    }
    if (nameIsFile(name, fd.fd)) ::unlink(name.c_str());
  }
  throw Error(fmt::format("{}: cannot write '{}': no free temporary name", where, dest.string()));
}

// Staged, kept-aside and record files in dir, as (stem, name). Staged and kept-aside files of
// this process are its live writers' own (one past the descriptors it holds is not locked);
// records are locked while their writer lives, whatever its process.
std::vector<std::pair<std::string, std::string>> findLeftovers(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> found;
  const std::string own = processTag();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    OwnName parts;
    if (parseOwnName(name, parts) && (parts.tag != own || parts.tail == kRecordTail))
      found.emplace_back(std::move(parts.stem), std::move(name));
  }
  return found;
}

// Opens a leftover as it is (a link not followed), for writing where it may be: where flock is
// a byte-range lock (NFS), an exclusive one needs it. Fails (-1) unless it is a regular file.
Fd openLeftover(const fs::path& file, struct stat& st) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  Fd fd(::open(file.c_str(), O_RDWR | kFlags));
  if (fd.fd < 0) fd.fd = ::open(file.c_str(), O_RDONLY | kFlags);
  if (fd.fd >= 0 && (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))) return Fd(-1);
  return fd;
}

// Clears up one staged or kept-aside file of dest that a writer left, when it is a regular
// file of a writer that is gone (no mark of its tag on the directory, no lock on the file):
// it is removed when it is the effective user's own and has no other name, or is kept aside
// as a second name of the destination. An earlier file is never put back from here: a commit
// cut short is undone through its record, and a kept-aside file without one is what a
// finished commit left. The file is checked as opened, and its name again once it is locked.
void clearLeftover(const fs::path& file, const fs::path& dest) {
  OwnName parts;
  if (!parseOwnName(file.filename().native(), parts) || writerLives(dirOf(file), parts.tag)) return;
  struct stat st {};
  Fd fd = openLeftover(file, st);
  if (fd.fd < 0 || ::flock(fd.fd, LOCK_EX | LOCK_NB) != 0 || !nameIsFile(file, fd.fd)) return;
  bool second_name = false;
  if (endsWith(file.filename().native(), kKeptTail)) {
    struct stat at {};
    second_name = ::lstat(dest.c_str(), &at) == 0 && sameFile(at, st);
  }
  if (st.st_uid == ::geteuid() && (st.st_nlink == 1 || second_name)) ::unlink(file.c_str());
}

// ---- commit records -----------------------------------------------------------------------

// A commit of several files writes a record in each directory that receives one of them,
// before it changes any destination. A record names its directory's files by their names
// there, so that a tree moved or mounted elsewhere still recovers: each destination, the
// name of the earlier file kept aside for it (none when there was none) and the new file's
// inode, size and modification time, which tell whether the destination still holds it.
// One record, the primary, lists the others by their paths from its directory, and each of
// them names it by its path from theirs. The primary's removal is the set's one commit point:
// while it is there the set is undone, once it is gone the set stands.
//
// Written as "norvik commit record 1", then a line a field ("N" its own name, "P" the path
// to the primary, "S" a path to another record, "F" a file), each item "<length>:<bytes> ",
// then "E". It is staged whole, on the disk, before it is given its name, so that a name of
// a record holds a whole one; anything else is not a record.
struct CommitRecord {
  struct File {
    std::string dest, kept;
    uint64_t ino = 0, size = 0, mtime = 0;
  };
  std::string self, primary;
  std::vector<std::string> others;
  std::vector<File> files;
};

constexpr std::string_view kRecordHead = "norvik commit record 1\n";
constexpr off_t kRecordLimit = 1 << 26;

uint64_t mtimeOf(const struct stat& st) {
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

// Whether a file is the one a record's writer put at a destination, told by what a copy with
// times keeps (size, and modification time to the nanosecond), never by inode: a tree copied
// or restored after a kill recovers too.
bool isRecordedFile(const struct stat& at, const CommitRecord::File& f) {
  return S_ISREG(at.st_mode) && static_cast<uint64_t>(at.st_size) == f.size && mtimeOf(at) == f.mtime;
}

void putFields(std::string& out, char tag, std::initializer_list<std::string_view> fields) {
  out += tag;
  out += ' ';
  for (std::string_view f : fields) {
    out += std::to_string(f.size());
    out += ':';
    out += f;
    out += ' ';
  }
  out += '\n';
}

std::string formatRecord(const CommitRecord& r) {
  std::string out(kRecordHead);
  putFields(out, 'N', {r.self});
  if (!r.primary.empty()) putFields(out, 'P', {r.primary});
  for (const auto& path : r.others) putFields(out, 'S', {path});
  for (const auto& f : r.files)
    putFields(out, 'F', {f.dest, f.kept, std::to_string(f.ino), std::to_string(f.size), std::to_string(f.mtime)});
  return out + "E\n";
}

bool takeField(std::string_view& in, std::string& field) {
  const size_t colon = in.find(':');
  uint64_t n = 0;
  if (colon == std::string_view::npos || std::from_chars(in.data(), in.data() + colon, n).ptr != in.data() + colon)
    return false;
  in.remove_prefix(colon + 1);
  if (n >= in.size() || in[n] != ' ') return false;
  field.assign(in.substr(0, n));
  in.remove_prefix(n + 1);
  return true;
}

bool takeNumber(std::string_view& in, uint64_t& n) {
  std::string text;
  return takeField(in, text) && !text.empty() &&
         std::from_chars(text.data(), text.data() + text.size(), n).ptr == text.data() + text.size();
}

bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Whether path (relative) ends in a record name of the writer whose tag is given.
bool recordPath(const std::string& path, const std::string& tag) {
  const fs::path p(path);
  OwnName parts;
  return !path.empty() && path.find('\0') == std::string::npos && p.is_relative() &&
         parseOwnName(p.filename().native(), parts) && parts.tail == kRecordTail && parts.tag == tag;
}

// A whole record that names itself `name` and only names of its own writer's kinds: its
// destinations by plain names in its directory, their kept-aside files and the set's records
// by names carrying its writer's tag.
bool parseRecord(std::string_view in, const std::string& name, CommitRecord& r) {
  OwnName own;
  if (!parseOwnName(name, own) || own.tail != kRecordTail || in.substr(0, kRecordHead.size()) != kRecordHead)
    return false;
  in.remove_prefix(kRecordHead.size());
  while (in.size() >= 2 && in[1] == ' ') {
    const char tag = in[0];
    in.remove_prefix(2);
    std::string path;
    if (tag == 'F') {
      CommitRecord::File f;
      OwnName kept;
      if (!takeField(in, f.dest) || !takeField(in, f.kept) || !takeNumber(in, f.ino) || !takeNumber(in, f.size) ||
          !takeNumber(in, f.mtime) || !plainName(f.dest))
        return false;
      if (!f.kept.empty() && (!parseOwnName(f.kept, kept) || kept.tail != kKeptTail || kept.tag != own.tag ||
                              kept.stem != stemOf(f.dest)))
        return false;
      r.files.push_back(std::move(f));
    } else if (tag == 'N' && r.self.empty() && takeField(in, r.self)) {
    } else if (tag == 'P' && r.primary.empty() && takeField(in, r.primary) && recordPath(r.primary, own.tag)) {
    } else if (tag == 'S' && takeField(in, path) && recordPath(path, own.tag)) {
      r.others.push_back(std::move(path));
    } else {
      return false;
    }
    if (in.empty() || in[0] != '\n') return false;
    in.remove_prefix(1);
  }
  return in == "E\n" && r.self == name && (r.primary.empty() || r.others.empty());
}

// Opens and reads a record the effective user owns; -1 for anything else at the name.
Fd openRecord(const fs::path& file, CommitRecord& r) {
  struct stat st {};
  Fd fd = openLeftover(file, st);
  if (fd.fd < 0 || st.st_uid != ::geteuid() || st.st_size > kRecordLimit) return Fd(-1);
  std::string text(static_cast<size_t>(st.st_size), '\0');
  if (::pread(fd.fd, text.data(), text.size(), 0) != st.st_size || !parseRecord(text, file.filename().string(), r))
    return Fd(-1);
  return fd;
}

// Brings a directory's entries to the disk: 0, or the system's reason. A directory this
// process may write in but not read is left to the system.
int syncDirectory(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.fd < 0 || ::fsync(fd.fd) == 0 || errno == EINVAL ? 0 : errno;
}

// Whether nothing is at path (a link not followed); false where that cannot be told.
bool absent(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Undoes a dead writer's changes in dir, and only those: a destination that still holds the
// writer's new file, or nothing, gets its earlier file back (or loses the new one, where there
// was none). A destination that holds another file was written since and stays; the earlier
// file kept for it is then a leftover. Each step can be taken again. False when an earlier
// file could not be put back.
bool undoFiles(const fs::path& dir, const std::vector<CommitRecord::File>& files) {
  for (const auto& f : files) {
    const fs::path dest = dir / f.dest;
    struct stat at {};
    const bool there = ::lstat(dest.c_str(), &at) == 0;
    if (!there && errno != ENOENT) return false;
    const bool recorded = there && isRecordedFile(at, f);
    if (f.kept.empty()) {
      if (recorded && ::unlink(dest.c_str()) != 0 && errno != ENOENT) return false;
      continue;
    }
    const fs::path kept = dir / f.kept;
    struct stat st {};
    if (::lstat(kept.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // back already, or never set aside
      return false;
    }
    // Not what the record says (a link, a directory): left alone, and nothing put back.
    if (!S_ISREG(st.st_mode)) continue;
    if (there && sameFile(at, st)) {
      // Never replaced: the kept file is a second name of the destination.
      if (::unlink(kept.c_str()) != 0 && errno != ENOENT) return false;
    } else if (recorded && isRecordedFile(st, f)) {
      return false;  // the new file and the earlier one cannot be told apart: both stay
    } else if (!there || recorded) {
      if (::rename(kept.c_str(), dest.c_str()) != 0) return false;
    } else {
      clearLeftover(kept, dest);
    }
  }
  return true;
}

// Rolls back the set of a dead writer's primary record, which the caller holds locked (as it
// may hold one of the others, `held`): the files of every record, then (on the disk) the other
// records, then the primary. False when the set could not be rolled back whole: its records
// stay for a later write.
bool rollBackSet(const fs::path& primary, const CommitRecord& p, int primary_fd, int held) {
  const fs::path dir = dirOf(primary);
  std::vector<std::pair<fs::path, Fd>> others;
  for (const auto& path : p.others) {
    const fs::path other = dir / path;
    CommitRecord r;
    Fd fd = openRecord(other, r);
    if (fd.fd < 0) {
      // Gone from a directory that is there: its files are back already.
      if (absent(other) && !absent(dirOf(other))) continue;
      return false;
    }
    struct stat a {}, b {};
    const bool mine = held >= 0 && ::fstat(fd.fd, &a) == 0 && ::fstat(held, &b) == 0 && sameFile(a, b);
    if (fs::path(r.primary).filename() != p.self || (!mine && ::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) ||
        !undoFiles(dirOf(other), r.files))
      return false;
    others.emplace_back(other, std::move(fd));
  }
  if (!undoFiles(dir, p.files)) return false;
  for (const auto& [other, fd] : others) syncDirectory(dirOf(other));
  syncDirectory(dir);
  for (const auto& [other, fd] : others)
    if (nameIsFile(other, fd.fd)) ::unlink(other.c_str());
  if (nameIsFile(primary, primary_fd)) ::unlink(primary.c_str());
  return true;
}

// Writes to a descriptor (owned by the caller) and keeps the system's reason of the first
// failure.
class FdWriteBuf : public std::streambuf {
 public:
  explicit FdWriteBuf(int fd) : fd_(fd), buf_(kSize) { setp(buf_.data(), buf_.data() + kSize); }
  int error() const { return error_; }
  // Writes what is buffered and waits until the file's data is on the disk; false on a
  // failure.
  bool finish() {
    if (!drain()) return false;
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

namespace {

// The leftovers of each directory this process has read, by the directory's device and inode.
// A directory is read once per process, by its first write, which settles the records there;
// the staged and kept-aside files it found wait here for a write of their destination.
struct LeftoverCache {
  std::mutex mutex;
  uint64_t tag = 0;  // the process's: a forked child starts afresh
  std::map<std::pair<dev_t, ino_t>, std::vector<std::pair<std::string, std::string>>> dirs;
};

LeftoverCache& leftoverCache() {
  static LeftoverCache* cache = new LeftoverCache;  // never destroyed: writes may run at exit
  return *cache;
}

}  // namespace

fs::path OutputFiles::stagingDir(const fs::path& dir, const fs::path& dest) {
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
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) {
    if (errno == ENOENT) return false;
    throw Error(fmt::format("{}: cannot write '{}': {}", where_, dest.string(), reason(errno)));
  }
  for (const auto& h : held_)
    if (h.dev == st.st_dev && h.ino == st.st_ino) return true;
  // Marked within a shared turn: a removal of the directory (in its exclusive turn) has then
  // either happened, and the path no longer leads here, or sees the mark.
  waitLock(fd.fd, LOCK_SH, dir, where_);
  struct stat now {};
  const bool there = ::stat(dir.c_str(), &now) == 0 && sameFile(now, st);
  if (there) {
    struct flock mark = byteRange(F_RDLCK, markOffset(processTagValue()), 1);
    ::fcntl(fd.fd, F_OFD_SETLK, &mark);  // a file system without such locks: no mark
  }
  ::flock(fd.fd, LOCK_UN);
  if (!there) return false;
  held_.push_back({fd.release(), static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
  return true;
}

void OutputFiles::removeMade(const fs::path& dir) noexcept {
  // Within its turn, and only while no other writer has it marked.
  struct stat st {}, at {};
  if (::stat(dir.c_str(), &st) != 0) return;
  int fd = -1;
  for (const auto& h : held_)
    if (h.dev == st.st_dev && h.ino == st.st_ino) fd = h.fd;  // this set's own mark does not count
  Fd opened(fd < 0 ? ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
  if (fd < 0) fd = opened.fd;
  if (fd < 0 || ::fstat(fd, &at) != 0 || !sameFile(at, st) || markedElsewhere(fd, 0, 0)) return;
  waitLock(fd, LOCK_EX, dir, where_);
  struct stat now {};
  if (!markedElsewhere(fd, 0, 0) && ::stat(dir.c_str(), &now) == 0 && sameFile(now, st)) ::rmdir(dir.c_str());
  ::flock(fd, LOCK_UN);
}

void OutputFiles::releaseDirectories() noexcept {
  for (auto& h : held_) closeHeld(h.fd);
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

void OutputFiles::clearLeftovers(const fs::path& dir, const fs::path& dest) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return;
  const std::string stem = stemOf(dest);
  std::vector<std::string> ours;
  {
    auto& cache = leftoverCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.tag != processTagValue()) {
      cache.dirs.clear();
      cache.tag = processTagValue();
    }
    auto [it, fresh] = cache.dirs.try_emplace({st.st_dev, st.st_ino});
    auto& found = it->second;
    if (fresh) {
      found = findLeftovers(dir);
      // Commits cut short come first: their earlier files are among the leftovers, and those
      // of a set not settled here stay.
      std::set<std::string> spared;
      for (const auto& [leftover_stem, name] : found)
        if (endsWith(name, kRecordTail)) settleRecord(dir / name, spared);
      found.erase(std::remove_if(found.begin(), found.end(),
                                 [&](const auto& f) { return endsWith(f.second, kRecordTail) || spared.count(f.second); }),
                  found.end());
    }
    for (auto f = found.begin(); f != found.end();) {
      if (f->first != stem) {
        ++f;
        continue;
      }
      ours.push_back(std::move(f->second));
      f = found.erase(f);
    }
  }
  for (const auto& name : ours) clearLeftover(dir / name, dest);
}

void OutputFiles::settleRecord(const fs::path& file, std::set<std::string>& spared) {
  // Only whole records of this system, the effective user's own, are followed.
  CommitRecord r;
  Fd fd = openRecord(file, r);
  if (fd.fd < 0) return;
  const fs::path dir = dirOf(file);
  const fs::path primary = r.primary.empty() ? file : dir / r.primary;
  // Every directory of the set in turn first: a live writer of the set holds them all until
  // its records are gone.
  std::vector<fs::path> dirs{dir, dirOf(primary)};
  {
    CommitRecord p;
    if (openRecord(primary, p).fd >= 0)
      for (const auto& other : p.others) dirs.push_back(dirOf(dirOf(primary) / other));
  }
  DirTurns turns(dirs, where_);
  // A record that is not settled here (its writer lives, or its set cannot be told) keeps the
  // earlier files it names from this write's clean-up.
  auto settled = [&]() -> bool {
    if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) return false;
    if (!nameIsFile(file, fd.fd)) return true;  // settled meanwhile
    if (r.primary.empty()) return rollBackSet(file, r, fd.fd, -1);
    // The set is settled as its primary record says.
    CommitRecord p;
    Fd primary_fd = openRecord(primary, p);
    if (primary_fd.fd < 0) {
      // Gone from a directory that is there: the set passed its commit point (or had
      // changed nothing yet), and stands.
      if (!absent(primary) || absent(dirOf(primary))) return false;
      for (const auto& f : r.files)
        if (!f.kept.empty()) clearLeftover(dir / f.kept, dir / f.dest);
      if (nameIsFile(file, fd.fd)) ::unlink(file.c_str());
      return true;
    }
    const bool listed = std::any_of(p.others.begin(), p.others.end(),
                                    [&](const std::string& o) { return fs::path(o).filename() == r.self; });
    return listed && ::flock(primary_fd.fd, LOCK_EX | LOCK_NB) == 0 && nameIsFile(primary, primary_fd.fd) &&
           rollBackSet(primary, p, primary_fd.fd, fd.fd);
  };
  if (!settled())
    for (const auto& f : r.files)
      if (!f.kept.empty()) spared.insert(f.kept);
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
  Fd existing(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (existing.fd >= 0 && ::fstat(existing.fd, &named) == 0)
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
  const int out = fd.fd;
  struct stat made {};
  if (::fstat(out, &made) == 0) {
    s.dev = made.st_dev;
    s.ino = made.st_ino;
  }
  if (held) s.fd = fd.release();
  if (existing.fd >= 0 && mayHold(existing.fd)) s.dest_fd = existing.release();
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
  if (!buf.finish()) ok = false;
  if (!ok) throw failed();
}

void OutputFiles::add(const fs::path& path, std::string_view bytes) {
  add(path, [&](std::ostream& os) { os.write(bytes.data(), static_cast<std::streamsize>(bytes.size())); });
}

void OutputFiles::onCommit(std::function<void()> then) { then_.push_back(std::move(then)); }

void OutputFiles::commit() {
  // The set's directories are its own, in turn, from its first record or change to its last
  // clean-up.
  std::vector<fs::path> dirs;
  for (const auto& s : staged_) dirs.push_back(dirOf(s.dest));
  DirTurns turns(dirs, where_);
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
  FdWriteBuf buf(fd.fd);
  std::ostream os(&buf);
  os.write(text.data(), static_cast<std::streamsize>(text.size()));
  os.flush();
  int err = 0;
  if (!os || !buf.finish()) err = buf.error() ? buf.error() : EIO;
  else if ((temp.empty() ? linkDescriptor(fd.fd, name) : moveNoReplace(temp, name)) != 0) err = errno;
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
  Fd fd(::open(s.dest.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.fd >= 0 && mayHold(fd.fd) && ::flock(fd.fd, LOCK_SH | LOCK_NB) == 0) s.earlier_fd = fd.release();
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
    if (it->placed || it->moved) {
      if (!it->earlier.empty()) {
        if (::rename(it->earlier.c_str(), it->dest.c_str()) == 0) it->earlier.clear();
        else all = false;
      } else {
        ::unlink(it->dest.c_str());
      }
    } else if (!it->earlier.empty()) {
      ::unlink(it->earlier.c_str());
      it->earlier.clear();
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
