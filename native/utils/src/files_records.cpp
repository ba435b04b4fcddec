// The commit records of sets of several files: their format, written and read.

#include "norvik/utils/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "files_internal.h"

namespace norvik::files {
namespace [[gnu::visibility("hidden")]] detail {

namespace fs = std::filesystem;

// Written as "norvik commit record 1", then a line a field ("N" its own name, "P" the path to
// the primary, "S" a path to another record, "F" a file: its destination, kept name, and the
// new file's inode, size and modification time), each item "<length>:<bytes> ", then "E". The
// inode is written for the records' readers of earlier builds; nothing here reads it. A
// record is staged whole, on the disk, before it is given its name, so that a name of a
// record holds a whole one; anything else is not a record.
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
  if (!fd.valid() || st.st_uid != ::geteuid() || st.st_size > kRecordLimit) return Fd();
  std::string text(static_cast<size_t>(st.st_size), '\0');
  if (::pread(fd.get(), text.data(), text.size(), 0) != st.st_size || !parseRecord(text, file.filename().string(), r))
    return Fd();
  return fd;
}

}  // namespace detail
}  // namespace norvik::files
