#pragma once

// Text between Python and native code: reading str, bytes and bytearray arguments,
// building str results from UTF-8, raising native messages, and failing through the
// check helper with a message of our own.

#include <pybind11/pybind11.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "norvik/utils/log.h"

namespace norvik::python {

namespace py = pybind11;

// How an object reads as text: not at all, as text, or as a str that does not encode.
enum class TextRead { kNotText, kText, kBadStr };

// The text of a str (as UTF-8), bytes or bytearray object. A str that does not encode
// (lone surrogates) gives kBadStr, with the Python error cleared.
inline TextRead readText(PyObject* o, std::string& out) {
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (!data) {
      PyErr_Clear();
      return TextRead::kBadStr;
    }
    out.assign(data, static_cast<size_t>(size));
    return TextRead::kText;
  }
  if (PyBytes_Check(o)) {
    out.assign(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)));
    return TextRead::kText;
  }
  if (PyByteArray_Check(o)) {
    out.assign(PyByteArray_AS_STRING(o), static_cast<size_t>(PyByteArray_GET_SIZE(o)));
    return TextRead::kText;
  }
  return TextRead::kNotText;
}

// The same, false for anything but text.
inline bool textFromPython(PyObject* o, std::string& out) { return readText(o, out) == TextRead::kText; }

// A new str decoded from UTF-8; text that is not valid UTF-8 raises the decoding error.
inline py::str strFromUtf8(std::string_view text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// Raises the Python exception class `cls` with a native message. A message that is not
// valid UTF-8 (a byte taken from user input) keeps its bad bytes as \xNN escapes instead
// of failing to decode.
inline void setErrorMessage(PyObject* cls, const char* what) {
  PyObject* msg = PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)), "backslashreplace");
  if (msg == nullptr) return;  // the decoding error is set instead
  PyErr_SetObject(cls, msg);
  Py_DECREF(msg);
}

// Fails through the check helper with `text` as the whole message (no condition line).
[[noreturn]] inline void failWith(const char* file, int line, const std::string& text) {
  ::norvik::detail::LogExcept guard(file, line);
  guard.stream() << text;
  guard.raise();
}

// A path or file name given as str (UTF-8 text), bytes or bytearray (raw bytes).
struct PathText {
  std::string text;
};

}  // namespace norvik::python

namespace pybind11::detail {

// A str becomes its UTF-8 bytes and a str that does not encode raises RuntimeError; bytes
// and bytearray are taken as they are; anything else does not match.
template <>
struct type_caster<norvik::python::PathText> {
  PYBIND11_TYPE_CASTER(norvik::python::PathText, const_name("str"));

  bool load(handle src, bool) {
    switch (norvik::python::readText(src.ptr(), value.text)) {
      case norvik::python::TextRead::kText:
        return true;
      case norvik::python::TextRead::kBadStr:
        throw std::runtime_error("the path is not valid text");
      default:
        return false;
    }
  }

  static handle cast(const norvik::python::PathText& src, return_value_policy, handle) {
    return norvik::python::strFromUtf8(src.text).release();
  }
};

}  // namespace pybind11::detail
