#include "norvik/gorn/library.h"

#include <dlfcn.h>

#include "norvik/utils/error.h"

namespace norvik::gorn {

void LoadLibraryFile(const std::string& path, const char* where) {
  // A NUL byte would cut the name short and load another file than the one named.
  if (path.find('\0') != std::string::npos)
    throw Error(std::string(where) + ": the library path contains a NUL byte");
  std::string exact = path.find('/') == std::string::npos ? "./" + path : path;
  if (::dlopen(exact.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
    const char* why = ::dlerror();
    throw Error(std::string(where) + ": cannot load library '" + path + "': " + (why ? why : "unknown error"));
  }
}

}  // namespace norvik::gorn
