#pragma once

// What the files code shares between reading, writing, records and recovery; the protocol
// they follow is stated once, in norvik/utils/files.h.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvik::files {
namespace [[gnu::visibility("hidden")]] detail {

inline std::string reason(int err) { return std::strerror(err); }

// ---- descriptors (files_shared.cpp) -------------------------------------------------------

// A descriptor the writing or the recovery of files holds, opened and closed only here. Each
// is listed while it is open, and a child forked meanwhile (Linux has no close-on-fork)
// closes its copies of all of them as it starts: the turns, marks and locks they carry
// belong to the open file, not to a process, and must go with their writer, not live on in a
// child that has nothing to do with the write. Opening and listing, and unlisting and
// closing, are each one step to a fork. In such a child a copy left in an object is inert:
// get() gives -1 and closing it does nothing, so that a number the child has reused is
// never touched.
class Fd {
 public:
  Fd() = default;
  // open(2) of path, listed; holds -1 (errno set) where the open fails.
  static Fd open(const char* path, int flags, mode_t mode = 0) noexcept;
  static Fd open(const std::filesystem::path& path, int flags, mode_t mode = 0) noexcept {
    return open(path.c_str(), flags, mode);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_), generation_(other.generation_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      generation_ = other.generation_;
      other.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  // The descriptor; -1 when there is none, or in a child forked since it was opened.
  int get() const;
  bool valid() const { return get() >= 0; }
  // Closes it (errno kept); nothing in a child forked since it was opened.
  void reset() noexcept;
  // Hands the descriptor over, still listed (-1 where get() gives -1): closeHeld() closes it.
  int release() {
    const int fd = get();
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
  uint64_t generation_ = 0;
};

// This process's fork generation: one more in each child forked, so that what was opened
// before a fork is told from what the child opened.
uint64_t forkGeneration();

// ---- names (files_shared.cpp) -------------------------------------------------------------

// Names beside a destination, the stem being the destination's name shortened to stay within
// the system's limit: ".<stem>.<tag>.<counter>.tmp" for a new file staged under a name,
// ".<stem>.<tag>.<counter>.kept" for the earlier file kept aside while a commit puts the new
// one in place, ".<stem>.<tag>.<counter>.commit" for a record of a commit of several files.
// The tag is drawn at random once per process (again in a forked child), so that no two
// writers share names whatever their process ids (a container's first process has the same
// one every run). Whether a writer lives is told by its locks alone.
constexpr std::string_view kStagedTail = ".tmp";
constexpr std::string_view kKeptTail = ".kept";
constexpr std::string_view kRecordTail = ".commit";
constexpr size_t kTagLength = 16;

uint64_t processTagValue();
std::string processTag();
std::string stemOf(const std::filesystem::path& dest);
std::filesystem::path dirOf(const std::filesystem::path& path);
std::filesystem::path stagedName(const std::filesystem::path& dir, const std::string& stem, std::string_view tail);
bool endsWith(std::string_view s, std::string_view tail);

// The parts of a staged, kept-aside or record file's name; false for any other name.
struct OwnName {
  std::string stem, tag;
  std::string_view tail;
};
bool parseOwnName(std::string_view name, OwnName& out);

// ---- files and descriptors (files_shared.cpp) ---------------------------------------------

bool sameFile(const struct stat& a, const struct stat& b);
bool nameIsFile(const std::filesystem::path& name, int fd);
bool mayHold(int fd);
void closeHeld(int& fd) noexcept;
int linkDescriptor(int fd, const std::filesystem::path& name);
int moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
int syncDirectory(const std::filesystem::path& dir);
bool absent(const std::filesystem::path& path);
Fd openLeftover(const std::filesystem::path& file, struct stat& st);

// ---- directory locks (files_shared.cpp) ---------------------------------------------------

// Two locks on each directory a set uses, both held on an open descriptor of the directory, so
// that they vanish with their writer and leave nothing in the directory:
// - its mark (an OFD lock, shared, on one byte at an offset drawn from the writer's tag), from
//   the set's first file staged there to its end: it tells a clean-up that the writer of the
//   names carrying that tag lives, and a failed write that someone stages into a directory it
//   made;
// - its turn (flock, exclusive) while a commit, a roll-back or the removal of a directory is
//   under way there; taking the mark waits out a turn (flock, shared).
off_t markOffset(uint64_t tag);
struct flock byteRange(short type, off_t start, off_t length);
bool markedElsewhere(int dir_fd, off_t start, off_t length);
bool writerLives(const std::filesystem::path& dir, std::string_view tag);
void waitLock(int fd, int how, const std::filesystem::path& dir, const std::string& where, bool stoppable);

// The turns of a set of directories, taken in one order (by device and inode, each directory
// once) so that two writers never wait for each other, and given back when this goes. Taking
// them may end with the exception of the wait's pause (see SetWaitPause).
class DirTurns {
 public:
  struct Dir {
    int fd = -1;
    uint64_t dev = 0, ino = 0;
    std::filesystem::path path;
  };
  // Opens each directory. One that is missing, or that this process may not read, has no
  // lock to take and is passed over; any other failure to open one raises.
  DirTurns(const std::vector<std::filesystem::path>& dirs, const std::string& where);
  // Directories the caller holds open, and keeps open while this lives.
  DirTurns(std::vector<Dir> held, const std::string& where);
  ~DirTurns() { release(); }
  DirTurns(const DirTurns&) = delete;
  DirTurns& operator=(const DirTurns&) = delete;
  void release() noexcept;
  // Whether dir's turn is held here, or dir has none to take (missing, or not to be read).
  bool holds(const std::filesystem::path& dir) const;

 private:
  void take(const std::string& where);
  uint64_t generation_ = forkGeneration();
  std::vector<Dir> dirs_;
  std::vector<Fd> owned_;
  std::vector<std::pair<uint64_t, uint64_t>> unlockable_;  // directories there but not to be read
  size_t taken_ = 0;
};

// ---- commit records (files_records.cpp) ---------------------------------------------------

// A record names its directory's files by their plain names there: each destination, the
// name its earlier file is kept aside under (none where there was none), and the new file's
// size and modification time. The primary lists the other records by their paths from its
// directory, and each of them names it by its path from theirs.
struct CommitRecord {
  struct File {
    std::string dest, kept;
    uint64_t ino = 0, size = 0, mtime = 0;
  };
  std::string self, primary;
  std::vector<std::string> others;
  std::vector<File> files;
};

uint64_t mtimeOf(const struct stat& st);
bool isRecordedFile(const struct stat& at, const CommitRecord::File& f);
std::string formatRecord(const CommitRecord& r);
// Opens and reads a whole record the effective user owns; -1 for anything else at the name.
Fd openRecord(const std::filesystem::path& file, CommitRecord& r);

}  // namespace detail
}  // namespace norvik::files
