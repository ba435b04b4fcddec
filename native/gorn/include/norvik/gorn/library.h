#pragma once

#include <string>

#include "norvik/utils/export.h"

namespace norvik::gorn {

// Loads exactly the shared library file `path` names and keeps it loaded for the life of
// the process (what it registers lives in it). A bare file name is taken in the working
// directory, never looked up on the loader's search path. A missing or invalid file, or a
// path with a NUL byte, raises norvik::Error "<where>: ...".
NORVIK_API void LoadLibraryFile(const std::string& path, const char* where);

// The dlopen() handle (with `flags`) of exactly the file `path` names, a bare name taken in
// the working directory. The file is opened without blocking and must be a regular file,
// checked on the open descriptor (a FIFO or a device is refused, never waited on); it is
// loaded by its real path, so $ORIGIN in it means its directory, and the object loaded
// must be that file (device and inode): a file that replaced a library already loaded from
// the same path is refused, never served by the earlier library. `what` starts every
// message. An exception leaving a static initializer of the library ends the process: the
// system loader runs them holding its lock, half way through the load.
NORVIK_API void* OpenLibraryFile(const std::string& path, const std::string& what, int flags);

}  // namespace norvik::gorn
