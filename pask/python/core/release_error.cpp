/*
 * Routes errors from the runtime's release paths to Python's unraisable-error hook.
 * installReleaseErrorHandler registers reportUnraisable, which rethrows the error, sets it as the
 * pending Python exception and reports it with the given context string.
 */
#include "release_error.h"

#include <pybind11/pybind11.h>

#include "norvik/pask/memory.h"

namespace norvik::pask {

namespace py = pybind11;

namespace {

void reportUnraisable(std::exception_ptr error, const char* where) {
  // With no interpreter there is nowhere to report, so the error is dropped.
  if (!Py_IsInitialized()) return;
  py::gil_scoped_acquire gil;
  py::error_scope outer;  // an exception in flight in the caller stays as it was
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown native error");
  }
  py::str context(where);
  PyErr_WriteUnraisable(context.ptr());
}

}  // namespace

void installReleaseErrorHandler() { SetReleaseErrorHandler(reportUnraisable); }

}  // namespace norvik::pask
