// Recovery: what dead writers left, settled by the next write into their directories.

#include "norvik/utils/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "files_internal.h"

namespace norvik::files {

namespace fs = std::filesystem;
using namespace detail;

namespace {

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

// The leftovers of each directory this process has read, by the directory's device and inode.
// A directory is read once per process, by its first write, which settles the records there;
// the staged and kept-aside files it found wait here for a write of their destination. Each
// directory has its own lock, so that settling one (which may wait for its turn) holds up no
// write elsewhere.
struct DirLeftovers {
  std::mutex mutex;
  bool read = false;
  std::vector<std::pair<std::string, std::string>> found;  // (stem, name)
};

struct LeftoverCache {
  std::mutex mutex;
  uint64_t tag = 0;  // the process's: a forked child starts afresh
  std::map<std::pair<dev_t, ino_t>, std::shared_ptr<DirLeftovers>> dirs;
};

std::shared_ptr<DirLeftovers> leftoversOf(const struct stat& dir) {
  static LeftoverCache* cache = new LeftoverCache;  // never destroyed: writes may run at exit
  std::lock_guard<std::mutex> lock(cache->mutex);
  if (cache->tag != processTagValue()) {
    cache->dirs.clear();
    cache->tag = processTagValue();
  }
  auto& entry = cache->dirs[{dir.st_dev, dir.st_ino}];
  if (!entry) entry = std::make_shared<DirLeftovers>();
  return entry;
}

}  // namespace

void OutputFiles::clearLeftovers(const fs::path& dir, const fs::path& dest) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return;
  const std::string stem = stemOf(dest);
  std::vector<std::string> ours;
  {
    const auto leftovers = leftoversOf(st);
    std::lock_guard<std::mutex> lock(leftovers->mutex);
    if (!leftovers->read) {
      // Commits cut short come first: their earlier files are among the leftovers, and those
      // of a set not settled here stay. Records are never cleared as leftovers; should this
      // fail part way, the next write reads the directory again.
      auto found = findLeftovers(dir);
      const auto records = std::stable_partition(found.begin(), found.end(),
                                                 [](const auto& f) { return !endsWith(f.second, kRecordTail); });
      std::set<std::string> spared;
      for (auto f = records; f != found.end(); ++f) settleRecord(dir / f->second, spared);
      found.erase(records, found.end());
      found.erase(std::remove_if(found.begin(), found.end(), [&](const auto& f) { return spared.count(f.second); }),
                  found.end());
      leftovers->found = std::move(found);
      leftovers->read = true;
    }
    auto& found = leftovers->found;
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

}  // namespace norvik::files
