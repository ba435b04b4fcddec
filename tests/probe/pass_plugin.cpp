// Test-only pass plug-in: registers a pass with the process's pass registry when it is
// loaded; the pass renames the network it is given. Built several times: NORVIK_TEST_PASS
// names the pass, and with NORVIK_TEST_DEP the new name comes from a library of the
// plug-in's own that the loader finds beside it (DT_RUNPATH $ORIGIN).
#include "norvik/gorn/pass.h"

#ifndef NORVIK_TEST_PASS
#define NORVIK_TEST_PASS "test.plugin.Rename"
#endif

#ifdef NORVIK_TEST_DEP
extern "C" const char* norvik_test_dep_name();
#endif

namespace {

using namespace norvik::gorn;

const char* newName() {
#ifdef NORVIK_TEST_DEP
  return norvik_test_dep_name();
#else
  return "renamed by plugin";
#endif
}

Pass makeRename() {
  return NetworkPass(
      [](Network net, const PassContext&) {
        net.setName(newName());
        return net;
      },
      PassInfo(String(NORVIK_TEST_PASS), 0, Array<String>()));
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
