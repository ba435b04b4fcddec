#include <thread>

#include "bind.h"
#include "norvik/utils/files.h"

namespace norvik::gorn {

namespace {

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// A write waiting for its turn from Python: the interpreter's other threads run during each
// pause, and Ctrl-C (any signal whose handler raises) ends the wait where it may end. A
// thread whose interpreter began to shut down while it slept never takes the interpreter back
// (taking it would end the thread by unwinding through code that cannot be unwound): it
// sleeps on until the process ends.
void pauseFromPython(std::chrono::milliseconds pause, bool stoppable) {
  if (!Py_IsInitialized() || finalizing() || !PyGILState_Check()) {
    std::this_thread::sleep_for(pause);
    return;
  }
  PyThreadState* state = PyEval_SaveThread();
  std::this_thread::sleep_for(pause);
  while (finalizing()) std::this_thread::sleep_for(std::chrono::seconds(1));
  PyEval_RestoreThread(state);
  if (stoppable && PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace

void bind_files(py::module_&) { files::SetWaitPause(&pauseFromPython); }

}  // namespace norvik::gorn
