#include "bind.h"
#include "norvik/python/text.h"
#include "norvik/utils/error.h"

namespace norvik::gorn {

namespace {

// The exception classes, created once per process and kept for their life.
PyObject* g_error = nullptr;
PyObject* g_internal_error = nullptr;
// An index past either end: both gorn.Error and IndexError, so that iteration by index
// (for op in net) ends while `except gorn.Error` still catches it. Not a module
// attribute: the module's names are fixed, and the name would hide the built-in one.
PyObject* g_index_error = nullptr;

template <typename E>
PyObject* createOnce(PyObject*& slot, py::module_& m, const char* name, PyObject* base) {
  if (slot == nullptr) {
    py::exception<E> created(m, name, base);
    slot = created.inc_ref().ptr();
  }
  return slot;
}

}  // namespace

void bind_error(py::module_& m) {
  createOnce<norvik::Error>(g_error, m, "Error", PyExc_RuntimeError);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const norvik::Error& e) {
      python::setErrorMessage(g_error, e.what());
    }
  });
  if (g_index_error == nullptr) {
    py::tuple bases = py::make_tuple(py::handle(g_error), py::handle(PyExc_IndexError));
    g_index_error = PyErr_NewException("norvik.gorn.IndexError", bases.ptr(), nullptr);
    if (g_index_error == nullptr) throw py::error_already_set();
  }
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const norvik::IndexError& e) {
      python::setErrorMessage(g_index_error, e.what());
    }
  });
  createOnce<norvik::InternalError>(g_internal_error, m, "InternalError", g_error);
  // Registered last, so tried first.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const norvik::InternalError& e) {
      python::setErrorMessage(g_internal_error, e.what());
    }
  });
}

}  // namespace norvik::gorn
