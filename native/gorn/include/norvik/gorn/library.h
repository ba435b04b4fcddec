#pragma once

#include <string>

#include "norvik/utils/export.h"

namespace norvik::gorn {

// Loads exactly the shared library file `path` names and keeps it loaded for the life of
// the process (what it registers lives in it). A bare file name is taken in the working
// directory, never looked up on the loader's search path. A missing or invalid file, or a
// path with a NUL byte, raises norvik::Error "<where>: ...".
NORVIK_API void LoadLibraryFile(const std::string& path, const char* where);

}  // namespace norvik::gorn
