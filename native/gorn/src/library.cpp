#include "norvik/gorn/library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "norvik/utils/error.h"
#include "norvik/utils/files.h"

namespace norvik::gorn {

namespace {

std::string CannotTell(const std::string& what, const char* why) {
  return fmt::format("{}: cannot tell which file was loaded: {}", what, why);
}

// /proc/self/maps, opened before a library is loaded: where it cannot be opened (no /proc)
// the loaded file could not be checked, and the library is refused before its initialisers
// run. The kernel makes the text as it is read, so read after loading it shows the library.
class Maps {
 public:
  explicit Maps(const std::string& what) : fd_(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw Error(CannotTell(what, std::strerror(errno)));
  }
  ~Maps() { ::close(fd_); }
  Maps(const Maps&) = delete;
  Maps& operator=(const Maps&) = delete;

  // The whole text; raises when it cannot be read. Read once.
  std::string read(const std::string& what) const {
    std::string text;
    char buf[1 << 16];
    for (;;) {
      const ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got > 0) {
        text.append(buf, static_cast<size_t>(got));
      } else if (got == 0) {
        return text;
      } else if (errno != EINTR) {
        throw Error(CannotTell(what, std::strerror(errno)));
      }
    }
  }

 private:
  int fd_;
};

// The device and inode that `maps` shows for the file mapped at `address`, or empty when
// no file is mapped there.
std::string MappedFile(const std::string& maps, uintptr_t address) {
  for (size_t at = 0; at < maps.size();) {
    size_t end = maps.find('\n', at);
    if (end == std::string::npos) end = maps.size();
    const std::string line = maps.substr(at, end - at);
    at = end + 1;
    unsigned long long first = 0, last = 0, inode = 0;
    char device[32] = {0};
    if (std::sscanf(line.c_str(), "%llx-%llx %*s %*s %31s %llu", &first, &last, device, &inode) != 4) continue;
    if (address >= first && address < last) return inode == 0 ? std::string() : fmt::format("{} {}", device, inode);
  }
  return {};
}

// Whether the library `handle` is mapped from the file open at `fd`. A page of that file
// mapped here is shown by /proc/self/maps as the loader's mappings are (on a stacked file
// system, by the same underlying file), so the two are compared as the kernel shows them.
bool LoadedFrom(void* handle, int fd, const Maps& maps_file, const std::string& what) {
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) throw Error(CannotTell(what, ::dlerror()));
  void* page = ::mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, fd, 0);
  if (page == MAP_FAILED) throw Error(CannotTell(what, std::strerror(errno)));
  std::string maps;
  try {
    maps = maps_file.read(what);
  } catch (...) {
    ::munmap(page, 1);
    throw;
  }
  const std::string checked = MappedFile(maps, reinterpret_cast<uintptr_t>(page));
  ::munmap(page, 1);
  // The dynamic section lies in a mapping of the object's file.
  return !checked.empty() && MappedFile(maps, reinterpret_cast<uintptr_t>(map->l_ld)) == checked;
}

}  // namespace

void* OpenLibraryFile(const std::string& path, const std::string& what, int flags) {
  std::string exact = path.find('/') == std::string::npos ? "./" + path : path;
  // Opened without blocking and checked on the descriptor to be a regular file (a FIFO or a
  // device in its place is refused, never waited on).
  files::InputFile file(exact, what.c_str());
  // Loaded by the file's real path, which the loader keeps as the library's name and from
  // which it takes $ORIGIN (a plug-in finds the libraries beside it).
  std::unique_ptr<char, void (*)(void*)> real(::realpath(exact.c_str(), nullptr), std::free);
  if (!real) throw Error(fmt::format("{}: {}", what, std::strerror(errno)));
  // The check below needs /proc/self/maps, so it is opened before anything is loaded. A
  // library the process already holds needs the check too: its file may have been replaced.
  const Maps maps(what);
  // A library the loader already holds under that name (or from that same file) is taken
  // as it is, without reading the file again.
  void* earlier = ::dlopen(real.get(), flags | RTLD_NOLOAD);
  void* handle = earlier ? earlier : ::dlopen(real.get(), flags);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw Error(fmt::format("{}: {}", what, why ? why : "unknown error"));
  }
  // It must be the file checked. A library stays loaded under its name for the life of the
  // process, so a file that replaced it there is never loaded; nor is one put in place of
  // the checked file before the loader opened it. The handle is not closed: what the
  // library registered as it loaded may point into it.
  if (!LoadedFrom(handle, file.descriptor(), maps, what)) {
    throw Error(earlier ? fmt::format("{}: the file was replaced after a library was loaded from it, and the "
                                      "process keeps that library under its name",
                                      what)
                        : fmt::format("{}: the file was replaced while it was loaded", what));
  }
  return handle;
}

void LoadLibraryFile(const std::string& path, const char* where) {
  // A NUL byte would cut the name short and load another file than the one named.
  if (path.find('\0') != std::string::npos)
    throw Error(std::string(where) + ": the library path contains a NUL byte");
  OpenLibraryFile(path, fmt::format("{}: cannot load library '{}'", where, path), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace norvik::gorn
