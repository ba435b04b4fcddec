#include <cstring>

#include "bind.h"
#include "norvik/utils/error.h"

namespace norvik::gorn {

namespace {

// The two exception classes, created once per process and kept for its life.
PyObject* g_error = nullptr;
PyObject* g_internal_error = nullptr;

template <typename E>
PyObject* createOnce(PyObject*& slot, py::module_& m, const char* name, PyObject* base) {
  if (slot == nullptr) {
    py::exception<E> created(m, name, base);
    slot = created.inc_ref().ptr();
  }
  return slot;
}

// Raises cls with the native message. A message that is not valid UTF-8 (a byte taken
// from user input) keeps its bad bytes as \xNN escapes instead of failing to decode.
void setError(PyObject* cls, const char* what) {
  PyObject* msg = PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)), "backslashreplace");
  if (msg == nullptr) return;  // the decoding error is set instead
  PyErr_SetObject(cls, msg);
  Py_DECREF(msg);
}

}  // namespace

void bind_error(py::module_& m) {
  createOnce<norvik::Error>(g_error, m, "Error", PyExc_RuntimeError);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const norvik::Error& e) {
      setError(g_error, e.what());
    }
  });
  createOnce<norvik::InternalError>(g_internal_error, m, "InternalError", g_error);
  // Registered last, so tried first.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const norvik::InternalError& e) {
      setError(g_internal_error, e.what());
    }
  });
}

}  // namespace norvik::gorn
