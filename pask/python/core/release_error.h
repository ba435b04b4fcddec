#pragma once

namespace norvik::pask {

// Makes the runtime library report failures on its release paths (a deleter raising in
// a chunk's destructor or automatic free, or while a device closes) as unraisable Python
// exceptions, as Python does for errors in __del__.
void installReleaseErrorHandler();

}  // namespace norvik::pask
