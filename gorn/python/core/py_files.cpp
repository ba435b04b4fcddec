#include <thread>

#include "bind.h"
#include "norvik/utils/files.h"

namespace norvik::gorn {

namespace {

// A write waiting for its turn from Python: the interpreter's other threads run during each
// pause, and Ctrl-C (any signal whose handler raises) ends the wait where it may end.
void pauseFromPython(std::chrono::milliseconds pause, bool stoppable) {
  if (!Py_IsInitialized() || _Py_IsFinalizing() || !PyGILState_Check()) {
    std::this_thread::sleep_for(pause);
    return;
  }
  {
    py::gil_scoped_release release;
    std::this_thread::sleep_for(pause);
  }
  if (stoppable && PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace

void bind_files(py::module_&) { files::SetWaitPause(&pauseFromPython); }

}  // namespace norvik::gorn
