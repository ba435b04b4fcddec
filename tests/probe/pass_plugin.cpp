// Test-only pass plug-in: registers the pass "test.plugin.Rename" with the process's pass
// registry when it is loaded; the pass renames the network it is given.
#include "norvik/gorn/pass.h"

namespace {

using namespace norvik::gorn;

Pass makeRename() {
  return NetworkPass(
      [](Network net, const PassContext&) {
        net.setName("renamed by plugin");
        return net;
      },
      PassInfo(String("test.plugin.Rename"), 0, Array<String>()));
}

// An exception must not leave a library's initialisation.
const bool registered = [] {
  try {
    PassRegistry::Global().Register(&makeRename, false);
    return true;
  } catch (...) {
    return false;
  }
}();

}  // namespace
