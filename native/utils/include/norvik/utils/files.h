#pragma once

// Every file the system reads or writes goes through these helpers.
//
// Reading: the file is opened without blocking (a FIFO in its place does not hang the
// open), the open descriptor is checked to be a regular file, and its size is known before
// anything is read or allocated, so a FIFO, a device (/dev/zero) or a directory is refused.
//
// Writing: a file is written whole or not at all. Its data goes to a new temporary file in
// the same directory, unnamed where the file system allows, which is put in place once
// complete and on the disk; the last element of the path is never followed (a symbolic
// link or any other non-regular file planted there is refused), and a failed write leaves
// neither a partial file nor a replaced one. Every failure to write or rename carries the
// system's reason.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "norvik/utils/export.h"

namespace norvik::files {

// Refuses (norvik::Error) an empty path and one holding a NUL byte (the system would cut it
// there and use the rest). `where` starts the message, `what` names the path ("jr_path").
NORVIK_API void CheckPath(std::string_view path, const char* where, const char* what = "path");

// A regular file open for reading. Its size is taken from the open descriptor.
class NORVIK_API InputFile {
 public:
  // Raises norvik::Error naming the path when it cannot be opened or is not a regular file.
  InputFile(const std::filesystem::path& path, const char* where);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  uint64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }
  // Reads exactly n bytes at offset; a range past the end, or a file that shrank, raises.
  void read(uint64_t offset, void* out, uint64_t n) const;
  std::string readAll() const;
  // A stream over the file from its start (for readers that parse as they go), to the
  // file's end: a regular file, so the read is bounded by what it holds.
  std::istream& stream();
  // The open descriptor, owned by this object.
  int descriptor() const { return fd_; }

 private:
  struct Stream;
  int fd_ = -1;
  uint64_t size_ = 0;
  std::filesystem::path path_;
  std::string where_;
  std::unique_ptr<Stream> stream_;
};

// The whole content of a regular file.
NORVIK_API std::string ReadWholeFile(const std::filesystem::path& path, const char* where);

using Writer = std::function<void(std::ostream&)>;

// A set of files written together: each is staged beside its destination (its directory
// made, with missing parents, as the file is added), unnamed where the file system allows
// (O_TMPFILE) and else under a temporary name, and commit() puts every file in place, or none.
// Without commit() (a stage that failed part way) the staged files and the directories made
// for them are removed. Every writer, and every recovery, follows one protocol:
//
// Marks and turns. A set marks each directory it stages into (an OFD lock, shared, on one
// byte at an offset drawn from its writer's random per-process tag) until it ends, and holds
// each directory of its set in turn (flock, exclusive, taken in the order of device and inode)
// from its commit's first record or change to its last clean-up. Settling a dead writer's set
// and removing a directory take the same turns; taking a mark waits one out. Both are locks
// on the directory itself: they vanish with their writer and leave nothing behind (a
// directory this process may write in but not read carries neither). Staging runs side by
// side; commits of the same directories take turns, so each set in place is whole and from
// one writer.
//
// Commit point. Each file, its modification time set from the fine-grained clock, reaches
// the disk before it is put in place, and its directory after. One file's rename is its
// commit point. A set of several first writes a record into each directory that receives a
// file: the directory's destinations, the name each earlier file is kept aside under, and
// each new file's size and modification time, which tell it from any other writer's. One
// record, the primary, names the others, and each of them the primary, by relative paths; the
// primary's removal, on the disk, is the commit point. Before it a failure puts back the
// earlier files, each only where the writer's own new file or nothing stands; past it nothing
// is undone, and a failure (a directory that cannot be synced) is reported with the new files
// in place. A destination that held nothing when the records were written takes its new file
// only while it still holds nothing.
//
// Recovery. A process's first write into a directory settles what dead writers left there
// (a process keeps the few thousand directories it wrote in most recently, each known by
// device, inode and birth time, and reads one again once it is dropped or made anew; a
// listing that fails leaves it unread). A dead set is settled in the turns of all its
// directories: one whose primary record is there is undone where a destination still holds
// the dead writer's file (known by size and time, never by inode, so that a moved or copied
// tree recovers) or nothing; one whose primary is gone stands. Dead sets written over one
// another are settled latest first: a destination's file that a standing record names as its
// writer's new file has that set settled before it counts as written since, and a file put
// back that a standing record names has that set settled next, whatever directory the
// settling began in. Where a new file and the earlier one cannot be told apart, or the set
// cannot be told whole, or a step of its roll-back fails, its records and earlier files stay
// for a later write; a kept name holding anything but a regular file is left alone. Then
// staged and kept-aside files of the write's own destinations are removed when their writer
// is gone (no mark of its tag on the directory, no lock on the file) and no standing record
// names them, and only the effective user's own regular files with one link, or an earlier
// file's second name beside its destination. Only whole records of the effective user's,
// naming only their own directory's files and their own writer's names, are followed. A
// clean-up never removes a directory.
//
// Waiting. A writer waiting for a turn polls, spending each pause through the function
// SetWaitPause set; one that may end the wait raises there, before the write has changed
// anything, and the write refuses with that exception.
//
// Forks. Every descriptor a write or a settling holds is opened and closed through one list,
// and a child forked while one is under way (Linux has no close-on-fork) closes its copies of
// them all as it starts: turns, marks and locks belong to the open file, so they go with
// their writer, never with a child. A set begun before the fork goes on in the parent alone:
// in the child it refuses to go on (a wait that the fork fell in raises), and its end there
// touches nothing.
class NORVIK_API OutputFiles {
 public:
  explicit OutputFiles(std::string where);
  ~OutputFiles();
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;

  // Makes the directory `dir` (with missing parents) unless it exists; a set that fails
  // removes it again. Its last element may be a symbolic link to a directory only when
  // `link_allowed`.
  void makeDirectory(const std::filesystem::path& dir, bool link_allowed = false);
  // Stages the file at path with what write() puts in the stream. Refused when the path
  // names a symbolic link or any other non-regular file, or a file already staged in the
  // set (the same path once normalised, or another name of the same existing file).
  void add(const std::filesystem::path& path, const Writer& write);
  void add(const std::filesystem::path& path, std::string_view bytes);
  // Runs `then` once commit() has put every file in place (never after a failure).
  void onCommit(std::function<void()> then);
  // Puts every staged file in place, or changes nothing.
  void commit();

 private:
  struct Staged {
    std::filesystem::path temp;     // the staged file's name; empty while it is unnamed
    std::filesystem::path dest;
    std::filesystem::path earlier;  // the destination's earlier file, under a kept-aside name
    int fd = -1;                    // the staged file, open and locked until the commit
    int earlier_fd = -1;            // the earlier file, locked while it is aside
    int dest_fd = -1;               // the existing destination (O_PATH) while its key is held
    bool moved = false;             // the earlier file was moved away (not linked)
    bool placed = false;
    uint64_t dev = 0, ino = 0;      // the staged file
  };
  // A directory the set stages into, open while the set lives and marked as its own.
  struct HeldDir {
    std::filesystem::path path;
    int fd = -1;
    uint64_t dev = 0, ino = 0;
  };
  void checkProcess() const;
  std::filesystem::path stagingDir(const std::filesystem::path& dir, const std::filesystem::path& dest);
  bool makeMissing(const std::filesystem::path& dir, const std::filesystem::path& dest);
  bool holdDirectory(const std::filesystem::path& dir, const std::filesystem::path& dest);
  void removeMade(const std::filesystem::path& dir) noexcept;
  void releaseDirectories() noexcept;
  void clearLeftovers(const std::filesystem::path& dir, const std::filesystem::path& dest);
  void writeRecords();
  void putRecord(size_t index, const std::string& text, const std::filesystem::path& dest);
  void dropRecords() noexcept;
  void closeRecords() noexcept;
  void keepEarlier(Staged& s);
  void place(Staged& s);
  void syncDirectories();
  bool restoreEarlier() noexcept;
  void rollback() noexcept;
  static void release(Staged& s) noexcept;
  std::string where_;
  uint64_t generation_;  // the fork generation of the process that began the set
  std::vector<Staged> staged_;
  std::vector<std::filesystem::path> made_dirs_;
  std::vector<std::function<void()>> then_;
  std::vector<HeldDir> held_;
  // This commit's records, the primary first, by name, each open and locked.
  std::vector<std::pair<std::filesystem::path, int>> records_;
  // The staged destinations by resolved path and by existing file, each with its path as given.
  std::map<std::string, std::filesystem::path> named_;
};

// How a writer waiting for a turn spends each pause between its polls (by default, asleep).
// `stoppable` says that the wait may end there: the function may raise, and the write then
// refuses with that exception, having changed nothing. Set once, before writes run.
using WaitPause = void (*)(std::chrono::milliseconds pause, bool stoppable);
NORVIK_API void SetWaitPause(WaitPause pause);

// Refuses (norvik::Error naming the path) a destination where OutputFiles::add would refuse
// to stage a file: a symbolic link or any other non-regular file at the path.
NORVIK_API void CheckDestination(const std::filesystem::path& path, const char* where);

// One file written whole or not at all.
NORVIK_API void WriteWholeFile(const std::filesystem::path& path, const char* where, const Writer& write);
NORVIK_API void WriteWholeFile(const std::filesystem::path& path, const char* where, std::string_view bytes);

}  // namespace norvik::files
