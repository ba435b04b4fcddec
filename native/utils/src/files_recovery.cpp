// Recovery: what dead writers left, settled by the next write into their directories.

#include "norvik/utils/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <tuple>

#include "files_internal.h"

namespace norvik::files {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// Staged, kept-aside and record files in dir, as (stem, name); false where the listing
// failed. Staged and kept-aside files of this process are its live writers' own (one past the
// descriptors it holds is not locked); records are locked while their writer lives, whatever
// its process. Listed through an Fd (not a DIR stream), which a fork meanwhile leaves no child.
bool findLeftovers(const fs::path& dir, std::vector<std::pair<std::string, std::string>>& found) {
  const std::string own = processTag();
  Fd fd = Fd::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd.valid()) return false;
  alignas(struct dirent64) char entries[1 << 14];
  for (;;) {
    const ssize_t n = ::getdents64(fd.get(), entries, sizeof entries);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
      at += entry->d_reclen;
      std::string name(entry->d_name);
      OwnName parts;
      if (parseOwnName(name, parts) && (parts.tag != own || parts.tail == kRecordTail))
        found.emplace_back(std::move(parts.stem), std::move(name));
    }
  }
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
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !nameIsFile(file, fd.get())) return;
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

// A record of a dead writer's set, open; locked once the set is settled here.
struct OpenRecord {
  explicit OpenRecord(fs::path at) : path(std::move(at)) {}
  fs::path path;
  CommitRecord r;
  Fd fd;
};

// Thrown where a set needs a turn the settling does not hold: every turn is given back and
// the whole lot taken again in order, and the settling starts over.
struct TurnsMissing {};

// Settles dead writers' sets, each in the turns of all its directories, which it keeps until
// it goes. Sets written over one another are settled latest first: before a set is rolled
// back, each later dead set whose new file stands at one of its destinations (a standing
// record names that file as its writer's new one) is settled; after it, each earlier dead set
// whose new file it put back is settled next. Only later sets are settled within a set, and
// before it changes anything, so a settling that starts over after taking more turns finds
// every set whole or settled.
class Settler {
 public:
  explicit Settler(const std::string& where) : where_(where) {}

  // Settles the set of the record at `file`, then every set its roll-backs made due. A set
  // whose writer lives, or that cannot be told, keeps its records and earlier files.
  void settle(const fs::path& file) {
    due_.push_back(file);
    for (size_t n = 0; !due_.empty() && n < kMostSets; ++n) {
      const fs::path next = std::move(due_.front());
      due_.pop_front();
      for (int attempt = 0;; ++attempt) {
        try {
          settleSet(next);
          break;
        } catch (const TurnsMissing&) {
          // Sets settled before this (and those they made due) stay settled.
          if (attempt == kMostRestarts) break;
          turns_.reset();  // all given back before any is taken again
          listed_.clear();
          turns_ = std::make_unique<DirTurns>(wanted_, where_);
        }
      }
    }
    due_.clear();
  }

 private:
  static constexpr size_t kMostSets = 4096;
  static constexpr int kMostRestarts = 16;

  // Settles one set: true once it is settled (rolled back, or standing), false where it is
  // left, its writer living or the set not to be told (also when it is being settled already,
  // as one of the sets that a set settled within itself would have to wait for).
  bool settleSet(const fs::path& file) {
    // Only whole records of this system, the effective user's own, are followed.
    OpenRecord start(file);
    start.fd = openRecord(file, start.r);
    if (!start.fd.valid()) return absent(file);
    const fs::path dir = dirOf(file);
    std::vector<OpenRecord> set;  // the primary first
    if (start.r.primary.empty()) {
      set.push_back(std::move(start));
    } else {
      OpenRecord primary(dir / start.r.primary);
      primary.fd = openRecord(primary.path, primary.r);
      if (!primary.fd.valid()) return standsWithout(start);
      set.push_back(std::move(primary));
    }
    const fs::path top = dirOf(set[0].path);
    std::vector<fs::path> dirs{dir, top};
    for (const auto& other : set[0].r.others) dirs.push_back(dirOf(top / other));
    cover(dirs);
    struct stat id {};
    if (::fstat(set[0].fd.get(), &id) != 0) return false;
    const std::pair<uint64_t, uint64_t> key(id.st_dev, id.st_ino);
    if (std::find(underway_.begin(), underway_.end(), key) != underway_.end()) return false;
    for (const auto& other : set[0].r.others) {
      OpenRecord rec(top / other);
      struct stat a {}, b {};
      if (start.fd.valid() && ::stat(rec.path.c_str(), &a) == 0 && ::fstat(start.fd.get(), &b) == 0 && sameFile(a, b))
        rec = std::move(start);
      else
        rec.fd = openRecord(rec.path, rec.r);
      if (!rec.fd.valid()) {
        // Gone from a directory that is there: its files are back already.
        if (absent(rec.path) && !absent(dirOf(rec.path))) continue;
        return false;
      }
      if (fs::path(rec.r.primary).filename() != set[0].r.self) return false;
      set.push_back(std::move(rec));
    }
    if (start.fd.valid()) return false;  // a record its primary does not list
    for (auto& rec : set)
      if (::flock(rec.fd.get(), LOCK_EX | LOCK_NB) != 0 || !nameIsFile(rec.path, rec.fd.get())) return false;

    underway_.push_back(key);
    struct Done {
      std::vector<std::pair<uint64_t, uint64_t>>& underway;
      ~Done() { underway.pop_back(); }
    } done{underway_};
    for (const auto& rec : set)
      for (const auto& f : rec.r.files)
        if (!laterSetsFirst(dirOf(rec.path), f)) return false;
    return rollBack(set);
  }

  // A record whose primary is gone from a directory that is there: the set passed its commit
  // point (or had changed nothing yet) and stands. Its kept-aside files are leftovers.
  bool standsWithout(OpenRecord& rec) {
    const fs::path dir = dirOf(rec.path), primary = dir / rec.r.primary;
    if (!absent(primary) || absent(dirOf(primary))) return false;
    cover({dir, dirOf(primary)});
    if (::flock(rec.fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    if (!nameIsFile(rec.path, rec.fd.get())) return true;
    for (const auto& f : rec.r.files)
      if (!f.kept.empty()) clearLeftover(dir / f.kept, dir / f.dest);
    return ::unlink(rec.path.c_str()) == 0 || errno == ENOENT;
  }

  // Rolls back a set whose later sets are settled: the files of every record, then (on the
  // disk) the other records, then the primary. False when it could not be rolled back whole:
  // its records stay for a later write. The earlier sets whose files it put back are due next.
  bool rollBack(const std::vector<OpenRecord>& set) {
    for (size_t i = set.size(); i-- > 0;)
      if (!undoFiles(dirOf(set[i].path), set[i].r.files)) return false;
    std::vector<fs::path> synced;
    for (const auto& rec : set) {
      const fs::path dir = dirOf(rec.path);
      if (std::find(synced.begin(), synced.end(), dir) != synced.end()) continue;
      if (syncDirectory(dir) != 0) return false;
      synced.push_back(dir);
    }
    for (size_t i = set.size(); i-- > 0;)
      if (nameIsFile(set[i].path, set[i].fd.get()) && ::unlink(set[i].path.c_str()) != 0 && errno != ENOENT)
        return false;
    for (const auto& rec : set)
      for (const auto& f : rec.r.files) {
        struct stat at {};
        if (::lstat((dirOf(rec.path) / f.dest).c_str(), &at) != 0) continue;
        bool known = true;
        if (auto earlier = writerOf(dirOf(rec.path), f.dest, at, known)) due_.push_back(std::move(*earlier));
      }
    return true;
  }

  // Settles each later dead set whose new file stands at f's destination; true once the
  // destination holds f's own file, its earlier one, nothing, or a file no standing record
  // names (written since); false where that cannot be told.
  bool laterSetsFirst(const fs::path& dir, const CommitRecord::File& f) {
    const fs::path dest = dir / f.dest;
    for (size_t n = 0; n < kMostSets; ++n) {
      struct stat at {}, kept {};
      if (::lstat(dest.c_str(), &at) != 0) return errno == ENOENT;
      if (isRecordedFile(at, f)) return true;
      if (!f.kept.empty() && ::lstat((dir / f.kept).c_str(), &kept) == 0 && sameFile(at, kept)) return true;
      bool known = true;
      const auto later = writerOf(dir, f.dest, at, known);
      if (!known) return false;
      if (!later) return true;
      if (!settleSet(*later)) return false;
    }
    return false;
  }

  // The standing record in dir that names the file `at` as its writer's new file at dest;
  // `known` false where dir's records cannot be listed.
  std::optional<fs::path> writerOf(const fs::path& dir, const std::string& dest, const struct stat& at, bool& known) {
    auto [entry, fresh] = listed_.try_emplace(dir.string());
    if (fresh) {
      entry->second.emplace();
      std::vector<std::pair<std::string, std::string>> found;
      if (!findLeftovers(dir, found)) entry->second.reset();
      else
        for (auto& [stem, name] : found)
          if (endsWith(name, kRecordTail)) entry->second->push_back(std::move(name));
    }
    if (!entry->second) {
      known = false;
      return std::nullopt;
    }
    for (const auto& name : *entry->second) {
      CommitRecord r;
      if (!openRecord(dir / name, r).valid()) continue;
      for (const auto& g : r.files)
        if (g.dest == dest && isRecordedFile(at, g)) return dir / name;
    }
    return std::nullopt;
  }

  // Raises TurnsMissing unless the turns of every one of dirs are held.
  void cover(const std::vector<fs::path>& dirs) {
    bool all = turns_ != nullptr;
    for (const auto& dir : dirs)
      if (!turns_ || !turns_->holds(dir)) {
        wanted_.push_back(dir);
        all = false;
      }
    if (!all) throw TurnsMissing{};
  }

  const std::string& where_;
  std::vector<fs::path> wanted_;
  std::unique_ptr<DirTurns> turns_;
  std::vector<std::pair<uint64_t, uint64_t>> underway_;  // the primary records of the sets being settled
  std::deque<fs::path> due_;                             // sets to settle next
  std::map<std::string, std::optional<std::vector<std::string>>> listed_;  // record names, under the turns
};

// The leftovers of each directory this process has read, by the directory's device, inode
// and birth time (a directory made again may reuse the inode of one removed). A directory is
// read once, by its first write, which settles the records there; the staged and kept-aside
// files it found wait here for a write of their destination. The table keeps the directories
// used most recently: one dropped is read again at its next write. Its locks are held for
// moments only, never while a write waits.
struct DirLeftovers {
  std::mutex mutex;
  bool read = false;
  std::vector<std::pair<std::string, std::string>> found;  // (stem, name)
};

struct DirKey {
  uint64_t dev = 0, ino = 0;
  int64_t born_s = 0;
  uint32_t born_ns = 0;
  bool operator<(const DirKey& o) const {
    return std::tie(dev, ino, born_s, born_ns) < std::tie(o.dev, o.ino, o.born_s, o.born_ns);
  }
};

struct LeftoverCache {
  static constexpr size_t kDirs = 4096;
  std::mutex mutex;
  std::list<std::pair<DirKey, std::shared_ptr<DirLeftovers>>> recent;  // the most recent first
  std::map<DirKey, decltype(recent)::iterator> index;
};

// The process's table, made as the library loads (a child forked while another thread made it
// on a first use would wait for good) and never destroyed (writes may run at exit). A forked
// child starts an empty one in its place, without allocating (the allocator's own locks may be
// held by a thread the child does not have): a lock that another of its parent's threads held
// at the fork would never be given back there. The parent's entries are left.
LeftoverCache* const leftover_table = new LeftoverCache;
const int leftover_forks = ::pthread_atfork(nullptr, nullptr, [] { new (leftover_table) LeftoverCache; });

// The leftovers of dir; none where it cannot be looked at.
std::shared_ptr<DirLeftovers> leftoversOf(const fs::path& dir) {
  DirKey key;
  struct statx st {};
  if (::statx(AT_FDCWD, dir.c_str(), 0, STATX_INO | STATX_BTIME, &st) == 0) {
    key = {::makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino};
    if (st.stx_mask & STATX_BTIME) {
      key.born_s = st.stx_btime.tv_sec;
      key.born_ns = st.stx_btime.tv_nsec;
    }
  } else {
    // A system that refuses statx (some sandboxes): device and inode alone.
    struct stat plain {};
    if (errno == ENOENT || errno == ENOTDIR || ::stat(dir.c_str(), &plain) != 0) return nullptr;
    key = {plain.st_dev, plain.st_ino};
  }
  LeftoverCache& table = *leftover_table;
  std::lock_guard<std::mutex> lock(table.mutex);
  if (auto it = table.index.find(key); it != table.index.end()) {
    table.recent.splice(table.recent.begin(), table.recent, it->second);
    return it->second->second;
  }
  table.recent.emplace_front(key, std::make_shared<DirLeftovers>());
  table.index.emplace(key, table.recent.begin());
  if (table.recent.size() > LeftoverCache::kDirs) {
    table.index.erase(table.recent.back().first);
    table.recent.pop_back();
  }
  return table.recent.front().second;
}

}  // namespace

void OutputFiles::clearLeftovers(const fs::path& dir, const fs::path& dest) {
  const auto leftovers = leftoversOf(dir);
  if (!leftovers) return;
  bool read = false;
  {
    std::lock_guard<std::mutex> lock(leftovers->mutex);
    read = leftovers->read;
  }
  if (!read) {
    // Read holding no lock of the process: settling waits for turns, and meanwhile lets other
    // threads run (from Python), which may write here too and read the directory as well.
    // Commits cut short come first: their earlier files are among the leftovers, and those
    // named by a record left standing stay. Records are never cleared as leftovers. A listing
    // that fails, or a settling that raises, leaves the directory to be read again.
    std::vector<std::pair<std::string, std::string>> found;
    if (!findLeftovers(dir, found)) return;
    const auto records = std::stable_partition(found.begin(), found.end(),
                                               [](const auto& f) { return !endsWith(f.second, kRecordTail); });
    if (records != found.end()) {
      Settler settler(where_);
      for (auto f = records; f != found.end(); ++f) settler.settle(dir / f->second);
    }
    std::set<std::string> spared;
    for (auto f = records; f != found.end(); ++f) {
      CommitRecord r;
      if (openRecord(dir / f->second, r).valid())
        for (const auto& file : r.files) spared.insert(file.kept);
    }
    found.erase(records, found.end());
    found.erase(std::remove_if(found.begin(), found.end(), [&](const auto& f) { return spared.count(f.second); }),
                found.end());
    std::lock_guard<std::mutex> lock(leftovers->mutex);
    if (!leftovers->read) {
      leftovers->found = std::move(found);
      leftovers->read = true;
    }
  }
  const std::string stem = stemOf(dest);
  std::vector<std::string> ours;
  {
    std::lock_guard<std::mutex> lock(leftovers->mutex);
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

}  // namespace norvik::files
