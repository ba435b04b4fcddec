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
// (O_TMPFILE) and else under a temporary name, and commit() puts every file in place. The
// earlier files are kept until all new ones are in place; when one fails the others are put
// back, so the set is all new or all old, on the disk too: each file reaches the disk before
// it is put in place and its directory after. Without commit() (a stage that failed part
// way) the staged files and the directories made for them are removed.
//
// A set of several files has one commit point. Before its first destination changes, a
// record goes into each directory that receives a file, naming that directory's files, the
// earlier file each keeps aside and the new file that replaces it; one of them, the primary,
// names the others, and each of them the primary, by relative paths. The primary's removal,
// on the disk, is the commit point; only then do the earlier files go. A destination that held
// nothing when the records were written takes its new file only while it still holds nothing.
// A single file's rename is its commit point.
//
// A writer keeps its records open and locked (flock) while it lives, and its staged files and
// the earlier files it has set aside as long as their descriptors lie in the lower half of
// the process's limit. A killed writer leaves no unnamed file. The next write into one of its
// directories settles what it left: a set whose primary record is there is undone where its
// destinations still hold the dead writer's files or nothing (a destination written since
// stays), a set whose primary is gone stands; then staged and kept-aside files of the same
// destination are cleared, unless a live writer holds them locked or a record not settled
// (its writer's, or one whose set cannot be told whole) names them:
// such a file is removed only when it is the effective user's own regular file with one link,
// or an earlier file's second name beside the destination that still holds it. Only whole
// records of the effective user's are followed; directories are never removed by a clean-up.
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
  std::filesystem::path stagingDir(const std::filesystem::path& dir, const std::filesystem::path& dest);
  void clearLeftovers(const std::filesystem::path& dir, const std::filesystem::path& dest);
  void settleRecord(const std::filesystem::path& file);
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
  std::vector<Staged> staged_;
  std::vector<std::filesystem::path> made_dirs_;
  std::vector<std::function<void()>> then_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> leftovers_;
  // Earlier files that live writers' records hold, by path: no clean-up of this set's.
  std::set<std::string> spared_;
  // This commit's records, the primary first, by name, each open and locked.
  std::vector<std::pair<std::filesystem::path, int>> records_;
  // The staged destinations by resolved path and by existing file, each with its path as given.
  std::map<std::string, std::filesystem::path> named_;
};

// Refuses (norvik::Error naming the path) a destination where OutputFiles::add would refuse
// to stage a file: a symbolic link or any other non-regular file at the path.
NORVIK_API void CheckDestination(const std::filesystem::path& path, const char* where);

// One file written whole or not at all.
NORVIK_API void WriteWholeFile(const std::filesystem::path& path, const char* where, const Writer& write);
NORVIK_API void WriteWholeFile(const std::filesystem::path& path, const char* where, std::string_view bytes);

}  // namespace norvik::files
