// Descriptors, names and directory locks that the writing and the recovery of files share.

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
#include <mutex>
#include <new>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "files_internal.h"
#include "norvik/utils/error.h"

namespace norvik::files {
namespace [[gnu::visibility("hidden")]] detail {

namespace fs = std::filesystem;

namespace {

// The descriptors open in Fd objects, a bit for each number. Its mutex is held across the
// open or close of one and its listing, for nothing else (never while a write waits), and
// across a fork from its preparation on: the child, with no other thread, closes every
// listed one, and neither allocates nor takes any other lock to do so.
struct OpenList {
  std::mutex mutex;
  std::vector<uint64_t> bits;
  std::atomic<uint64_t> generation{0};
};

// What fork handlers use is made as the library loads, never on a first use (a child forked
// while another thread made it would wait for good for that thread to finish), and before the
// handlers are registered. Never destroyed: writes may run at exit.
OpenList* const open_list = new OpenList;

void closeListedInChild() {
  auto& bits = open_list->bits;
  for (size_t w = 0; w < bits.size(); ++w) {
    for (uint64_t word = bits[w]; word != 0; word &= word - 1)
      ::close(static_cast<int>(w * 64 + static_cast<size_t>(__builtin_ctzll(word))));
    bits[w] = 0;
  }
  open_list->generation.fetch_add(1);
  open_list->mutex.unlock();  // taken by this thread before the fork
}

const int open_list_forks = ::pthread_atfork([] { open_list->mutex.lock(); }, [] { open_list->mutex.unlock(); },
                                             closeListedInChild);

// Unlists and closes a listed descriptor, errno kept.
void closeListed(int fd) noexcept {
  const int err = errno;
  std::lock_guard<std::mutex> lock(open_list->mutex);
  open_list->bits[static_cast<size_t>(fd) / 64] &= ~(uint64_t{1} << (fd % 64));
  ::close(fd);
  errno = err;
}

}  // namespace

uint64_t forkGeneration() { return open_list->generation.load(std::memory_order_relaxed); }

Fd Fd::open(const char* path, int flags, mode_t mode) noexcept {
  OpenList& list = *open_list;
  Fd made;
  std::lock_guard<std::mutex> lock(list.mutex);
  const int fd = ::open(path, flags, mode);
  if (fd < 0) return made;
  const size_t word = static_cast<size_t>(fd) / 64;
  try {
    if (word >= list.bits.size()) list.bits.resize(std::max(word + 1, list.bits.size() * 2));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    errno = ENOMEM;
    return made;
  }
  list.bits[word] |= uint64_t{1} << (fd % 64);
  made.fd_ = fd;
  made.generation_ = list.generation.load(std::memory_order_relaxed);
  return made;
}

int Fd::get() const {
  return fd_ >= 0 && generation_ == open_list->generation.load(std::memory_order_relaxed) ? fd_ : -1;
}

void Fd::reset() noexcept {
  if (valid()) closeListed(fd_);
  fd_ = -1;
}

// Drawn at the first name, and again in a forked child, which must not share its parent's.
std::atomic<uint64_t> process_tag{0};
const int tag_forks = ::pthread_atfork(nullptr, nullptr, [] { process_tag.store(0); });

uint64_t processTagValue() {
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

// Closes a descriptor Fd::release() handed over, in the process that opened it; its locks are
// given back explicitly first: a copy may stay open a moment longer elsewhere (a child spawned,
// not yet running its program).
void closeHeld(int& fd) noexcept {
  if (fd >= 0) {
    ::flock(fd, LOCK_UN);
    closeListed(fd);
  }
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

// Brings a directory's entries to the disk: 0, or the system's reason. Only a directory this
// process may write in but not read is left to the system; one that cannot be opened for any
// other reason (out of descriptors, a failing disk) has not been synced.
int syncDirectory(const fs::path& dir) {
  Fd fd = Fd::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd.valid()) return errno == EACCES ? 0 : errno;
  return ::fsync(fd.get()) == 0 || errno == EINVAL ? 0 : errno;
}

// Whether nothing is at path (a link not followed); false where that cannot be told.
bool absent(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Opens a leftover as it is (a link not followed), for writing where it may be: where flock is
// a byte-range lock (NFS), an exclusive one needs it. Fails (-1) unless it is a regular file.
Fd openLeftover(const fs::path& file, struct stat& st) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  Fd fd = Fd::open(file, O_RDWR | kFlags);
  if (!fd.valid()) fd = Fd::open(file, O_RDONLY | kFlags);
  if (fd.valid() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) return Fd();
  return fd;
}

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
  Fd fd = Fd::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd.valid() && markedElsewhere(fd.get(), markOffset(value), 1);
}

std::atomic<WaitPause> wait_pause{nullptr};

// Takes a directory's lock (flock), polling as long as another writer holds it, each pause
// spent through the function SetWaitPause set; after about a second it says once on stderr
// which directory it waits for. Where the file system has no such locks nothing is waited
// for. Raises only where `stoppable`: from that function, or where the process forked in it
// (a signal handler of the waiting thread): the write goes on in the parent alone.
void waitLock(int fd, int how, const fs::path& dir, const std::string& where, bool stoppable) {
  const auto start = std::chrono::steady_clock::now();
  const uint64_t generation = forkGeneration();
  bool said = false;
  for (int ms = 1;; ms = std::min(ms * 2, 50)) {
    if (::flock(fd, how | LOCK_NB) == 0 || errno != EWOULDBLOCK) return;
    if (!said && std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) {
      std::fprintf(stderr, "%s: waiting for another write in '%s'\n", where.c_str(), dir.c_str());
      said = true;
    }
    const auto pause = std::chrono::milliseconds(ms);
    const WaitPause custom = wait_pause.load();
    if (!custom) {
      std::this_thread::sleep_for(pause);
    } else if (stoppable) {
      custom(pause, true);
      if (forkGeneration() != generation)
        throw Error(fmt::format("{}: forked while the write waited in '{}': it goes on in the parent alone", where,
                                dir.string()));
    } else {
      try {
        custom(pause, false);
      } catch (const std::exception&) {
        std::this_thread::sleep_for(pause);  // this wait may not end early
      }
    }
  }
}

DirTurns::DirTurns(const std::vector<fs::path>& dirs, const std::string& where) {
  owned_.reserve(dirs.size());
  dirs_.reserve(dirs.size());
  for (const auto& dir : dirs) {
    Fd fd = Fd::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
      const int err = errno;
      if (err == EACCES && ::stat(dir.c_str(), &st) == 0) unlockable_.emplace_back(st.st_dev, st.st_ino);
      if (err == ENOENT || err == ENOTDIR || err == EACCES) continue;  // nothing there to lock
      throw Error(fmt::format("{}: cannot open the directory '{}': {}", where, dir.string(), reason(err)));
    }
    dirs_.push_back({fd.get(), static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), dir});
    owned_.push_back(std::move(fd));
  }
  take(where);
}

DirTurns::DirTurns(std::vector<Dir> held, const std::string& where) : dirs_(std::move(held)) { take(where); }

void DirTurns::take(const std::string& where) {
  std::sort(dirs_.begin(), dirs_.end(), [](const Dir& a, const Dir& b) {
    return std::tie(a.dev, a.ino) < std::tie(b.dev, b.ino);
  });
  dirs_.erase(std::unique(dirs_.begin(), dirs_.end(),
                          [](const Dir& a, const Dir& b) { return a.dev == b.dev && a.ino == b.ino; }),
              dirs_.end());
  try {
    for (const auto& dir : dirs_) {
      waitLock(dir.fd, LOCK_EX, dir.path, where, true);
      ++taken_;
    }
  } catch (...) {
    release();  // a wait ended: what was taken goes back, as no destructor runs
    throw;
  }
}

bool DirTurns::holds(const fs::path& dir) const {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;  // nothing there to lock
  const std::pair<uint64_t, uint64_t> key(st.st_dev, st.st_ino);
  for (size_t i = 0; i < taken_; ++i)
    if (dirs_[i].dev == key.first && dirs_[i].ino == key.second) return true;
  return std::find(unlockable_.begin(), unlockable_.end(), key) != unlockable_.end();
}

void DirTurns::release() noexcept {
  // Given back explicitly, as closeHeld() does; in a child forked since, the numbers are no
  // longer the directories' (a fork closes them there).
  if (generation_ == forkGeneration())
    for (size_t i = 0; i < taken_; ++i) ::flock(dirs_[i].fd, LOCK_UN);
  taken_ = 0;
  owned_.clear();
}

}  // namespace detail

void SetWaitPause(WaitPause pause) { detail::wait_pause.store(pause); }

}  // namespace norvik::files
