#include "norvik/gorn/library.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "norvik/utils/error.h"
#include "norvik/utils/files.h"

namespace norvik::gorn {

namespace {

// The name under which the loader holds a library already loaded from the same file as the
// descriptor, or empty when none is loaded.
std::string loadedName(int fd) {
  struct stat want {};
  if (::fstat(fd, &want) != 0) return {};
  struct Search {
    const struct stat* want;
    std::string found;
  } search{&want, {}};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        struct stat st {};
        if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0' || ::stat(info->dlpi_name, &st) != 0) return 0;
        if (st.st_dev != s->want->st_dev || st.st_ino != s->want->st_ino) return 0;
        s->found = info->dlpi_name;
        return 1;
      },
      &search);
  return search.found;
}

}  // namespace

void* OpenLibraryFile(const std::string& path, const std::string& what, int flags) {
  std::string exact = path.find('/') == std::string::npos ? "./" + path : path;
  // Opened without blocking and checked on the descriptor to be a regular file (a FIFO or a
  // device in its place is refused, never waited on).
  files::InputFile file(exact, what.c_str());
  // A library loaded before from the same file is taken as it is.
  const std::string loaded = loadedName(file.descriptor());
  if (!loaded.empty()) {
    if (void* handle = ::dlopen(loaded.c_str(), flags | RTLD_NOLOAD)) return handle;
  }
  // Else the loader maps the checked open file through its /proc name, so nothing can be
  // put in its place in between. The loader keeps that name for the library: the
  // descriptor stays open, so the name never comes to mean another file.
  const std::string through = fmt::format("/proc/self/fd/{}", file.descriptor());
  const bool by_descriptor = ::access(through.c_str(), F_OK) == 0;
  void* handle = ::dlopen(by_descriptor ? through.c_str() : exact.c_str(), flags);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    std::string text = why ? why : "unknown error";
    for (size_t at; by_descriptor && (at = text.find(through)) != std::string::npos;) text.replace(at, through.size(), path);
    throw Error(fmt::format("{}: {}", what, text));
  }
  if (by_descriptor) file.release();
  return handle;
}

void LoadLibraryFile(const std::string& path, const char* where) {
  // A NUL byte would cut the name short and load another file than the one named.
  if (path.find('\0') != std::string::npos)
    throw Error(std::string(where) + ": the library path contains a NUL byte");
  OpenLibraryFile(path, fmt::format("{}: cannot load library '{}'", where, path), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace norvik::gorn
