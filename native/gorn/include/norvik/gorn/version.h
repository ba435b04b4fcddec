#pragma once

#include <cstdint>
#include <string_view>

#include "norvik/utils/export.h"

namespace norvik::gorn {

// Version of the IR library, fixed when the library is built.
NORVIK_API std::string_view MainVersion();
NORVIK_API std::string_view FullVersion();
NORVIK_API uint64_t MajorVersionNum();
NORVIK_API uint64_t MinorVersionNum();
NORVIK_API uint64_t PatchVersionNum();
NORVIK_API uint64_t CommitSinceTag();
NORVIK_API std::string_view CommitID();
NORVIK_API bool IsModified();
NORVIK_API std::string_view BuildTime();

}  // namespace norvik::gorn
