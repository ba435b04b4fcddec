#include "norvik/gorn/version.h"

// The NORVIK_* values come from the build (project version, git state, build time).
namespace norvik::gorn {

std::string_view MainVersion() { return NORVIK_VERSION; }
std::string_view FullVersion() { return NORVIK_FULL_VERSION; }
uint64_t MajorVersionNum() { return NORVIK_VERSION_MAJOR; }
uint64_t MinorVersionNum() { return NORVIK_VERSION_MINOR; }
uint64_t PatchVersionNum() { return NORVIK_VERSION_PATCH; }
uint64_t CommitSinceTag() { return NORVIK_COMMIT_SINCE_TAG; }
std::string_view CommitID() { return NORVIK_COMMIT_ID; }
bool IsModified() { return NORVIK_IS_MODIFIED != 0; }
std::string_view BuildTime() { return NORVIK_BUILD_TIME; }

}  // namespace norvik::gorn
