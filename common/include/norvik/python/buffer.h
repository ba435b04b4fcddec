#pragma once

// Python's buffer protocol for the modules: the table of one-character format codes and
// element types that both directions share, the dense row-major test for views that
// come in, and the export of native memory as a view that numpy reads and writes in
// place.
//
// A class exports its memory with one description struct:
//
//   struct ParamsExport {
//     using Handle = gorn::Params;
//     static constexpr const char* kName = "Params";
//     static std::unique_ptr<python::BufferView> describe(const gorn::Params& p);
//   };
//   py::class_<Params, Value> cls(m, "Params", py::buffer_protocol());
//   python::installBufferExport<ParamsExport>(cls);

#include <pybind11/pybind11.h>

#include "norvik/python/caster.h"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "norvik/gorn/data_type.h"
#include "norvik/python/text.h"

namespace norvik::python {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------
// Format codes.

// The element type of a one-character buffer format ("l" and "L" are the 64-bit ints);
// any other format text fails with "Unknown scalar format <text>".
inline gorn::ScalarType elementTypeOf(const std::string& format) {
  using gorn::FloatType;
  using gorn::IntegerType;
  if (format == "b") return IntegerType::SInt8();
  if (format == "B") return IntegerType::UInt8();
  if (format == "h") return IntegerType::SInt16();
  if (format == "H") return IntegerType::UInt16();
  if (format == "i") return IntegerType::SInt32();
  if (format == "I") return IntegerType::UInt32();
  if (format == "l" || format == "q") return IntegerType::SInt64();
  if (format == "L" || format == "Q") return IntegerType::UInt64();
  if (format == "f") return FloatType::FP32();
  if (format == "d") return FloatType::FP64();
  failWith(__FILE__, __LINE__, fmt::format("Unknown scalar format {}", format));
}

// The export's format for element type e: the empty text for types that are neither
// integers nor floats; integer and float types without a code fail.
inline std::string formatOf(const gorn::ScalarType& e) {
  if (e.isInstance<gorn::IntegerType>()) {
    if (e.isSInt8()) return "b";
    if (e.isUInt8()) return "B";
    if (e.isSInt16()) return "h";
    if (e.isUInt16()) return "H";
    if (e.isSInt32()) return "i";
    if (e.isUInt32()) return "I";
    if (e.isSInt64()) return "q";
    if (e.isUInt64()) return "Q";
    failWith(__FILE__, __LINE__,
             fmt::format("Unsupported IntegerType, signed = {}, bits = {}", e.isSigned(), e.bits()));
  }
  if (e.isInstance<gorn::FloatType>()) {
    if (e.isFP32()) return "f";
    if (e.isFP64()) return "d";
    gorn::FloatType::Semantics s = gorn::downcastRef<gorn::FloatType>(e).semantics();
    failWith(__FILE__, __LINE__,
             fmt::format("Unsupported FloatType, emax = {}, emin = {}, precision = {}, bits = {}", s.emax, s.emin,
                         s.precision, s.bits));
  }
  return "";
}

// ---------------------------------------------------------------------------------------
// Views that come in.

// Whether the view is dense and row-major over all its dimensions (not only the
// innermost one); a view without dimensions is.
inline bool denseRowMajor(const py::buffer_info& info) {
  py::ssize_t expected = info.itemsize;
  for (py::ssize_t i = info.ndim - 1; i >= 0; --i) {
    if (info.strides[static_cast<size_t>(i)] != expected) return false;
    expected *= info.shape[static_cast<size_t>(i)];
  }
  return true;
}

// The view's size in bytes: its item count times its item size.
inline uint64_t viewBytes(const py::buffer_info& info) {
  return static_cast<uint64_t>(info.size) * static_cast<uint64_t>(info.itemsize);
}

// ---------------------------------------------------------------------------------------
// Export.

// What a consumer's view shows. `owner` keeps the memory valid until the consumer
// releases the view, whatever the exporting object does with its memory meanwhile.
struct BufferView {
  std::shared_ptr<const void> owner;
  void* data = nullptr;
  bool readonly = false;
  std::string format;
  Py_ssize_t itemsize = 0;
  Py_ssize_t len = 0;
  std::vector<Py_ssize_t> shape;
  std::vector<Py_ssize_t> strides;
};

// A dense row-major view of `extents` items of `itemsize` bytes at `data`, of which
// `available` bytes exist; no extents give a 0-dimensional view of one item. Negative
// extents, a view larger than the memory or than Py_ssize_t can count raise BufferError
// prefixed with `where`.
inline std::unique_ptr<BufferView> denseView(const char* where, std::shared_ptr<const void> owner, void* data,
                                             uint64_t available, Py_ssize_t itemsize, std::string format,
                                             const std::vector<int64_t>& extents) {
  auto view = std::make_unique<BufferView>();
  uint64_t len = static_cast<uint64_t>(itemsize);
  for (int64_t dim : extents) {
    if (dim < 0) throw py::buffer_error(fmt::format("{}: dimension {} is negative", where, dim));
    if (__builtin_mul_overflow(len, static_cast<uint64_t>(dim), &len) || len > static_cast<uint64_t>(PY_SSIZE_T_MAX))
      throw py::buffer_error(fmt::format("{}: the view is too large", where));
  }
  if (len > available)
    throw py::buffer_error(
        fmt::format("{}: the tensor type describes {} bytes, the data holds {}", where, len, available));
  view->owner = std::move(owner);
  view->data = data;
  view->format = std::move(format);
  view->itemsize = itemsize;
  view->len = static_cast<Py_ssize_t>(len);
  view->shape.assign(extents.begin(), extents.end());
  view->strides.assign(extents.size(), 0);
  if (!extents.empty()) {
    size_t last = extents.size() - 1;
    view->strides[last] = itemsize;
    for (size_t i = last; i-- > 0;) view->strides[i] = view->shape[i + 1] * view->strides[i + 1];
  }
  return view;
}

namespace detail {

// The buffer slot of an exporting class: every failure becomes a Python exception here,
// none leaves as a native one.
template <typename Export>
int getBuffer(PyObject* obj, Py_buffer* view, int flags) {
  using Handle = typename Export::Handle;
  if (view == nullptr) {
    PyErr_Format(PyExc_BufferError, "%s: no view to fill", Export::kName);
    return -1;
  }
  view->obj = nullptr;
  try {
    py::detail::make_caster<Handle> caster;
    if (!caster.load(obj, false) || caster.value == nullptr) {
      PyErr_Format(PyExc_BufferError, "%s: the object was never constructed", Export::kName);
      return -1;
    }
    std::unique_ptr<BufferView> state = Export::describe(*static_cast<const Handle*>(caster.value));
    if (state->readonly && (flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
      PyErr_Format(PyExc_BufferError, "%s: the memory is read-only", Export::kName);
      return -1;
    }
    view->buf = state->data;
    view->len = state->len;
    view->readonly = state->readonly ? 1 : 0;
    view->itemsize = state->itemsize;
    view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>(state->format.c_str()) : nullptr;
    view->ndim = static_cast<int>(state->shape.size());
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? state->shape.data() : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? state->strides.data() : nullptr;
    view->suboffsets = nullptr;
    view->internal = state.release();
    view->obj = obj;
    Py_INCREF(obj);
    return 0;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    try {
      py::detail::try_translate_exceptions();
    } catch (...) {
      PyErr_Format(PyExc_BufferError, "%s: the buffer request failed", Export::kName);
    }
  }
  if (!PyErr_Occurred()) PyErr_Format(PyExc_BufferError, "%s: the buffer request failed", Export::kName);
  return -1;
}

inline void releaseBuffer(PyObject*, Py_buffer* view) { delete static_cast<BufferView*>(view->internal); }

}  // namespace detail

// Installs the export of Export::Handle on its class, which must be registered with
// py::buffer_protocol(). Export::describe(const Handle&) gives the view (or raises);
// Export::kName prefixes the slot's own messages.
template <typename Export>
void installBufferExport(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (type->tp_as_buffer == nullptr) py::pybind11_fail(std::string(Export::kName) + ": the class has no buffer slots");
  type->tp_as_buffer->bf_getbuffer = detail::getBuffer<Export>;
  type->tp_as_buffer->bf_releasebuffer = detail::releaseBuffer;
}

}  // namespace norvik::python
