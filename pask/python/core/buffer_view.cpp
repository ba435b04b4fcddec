#include "buffer_view.h"

#include "norvik/utils/check.h"

namespace norvik::pask {

BufferExport::BufferExport(py::handle obj, int flags) {
  if (PyObject_GetBuffer(obj.ptr(), &view_, flags) != 0) throw py::error_already_set();
}

BufferExport::~BufferExport() { PyBuffer_Release(&view_); }

HostSpanPtr spanOfBuffer(const py::buffer& b) {
  auto* held = new BufferExport(b, PyBUF_STRIDES | PyBUF_FORMAT);
  std::shared_ptr<void> owner(held, [](void* p) {
    if (!Py_IsInitialized()) return;  // at exit the interpreter has let go of the memory
    py::gil_scoped_acquire gil;
    delete static_cast<BufferExport*>(p);
  });
  auto span = std::make_shared<HostSpan>();
  span->base = held->data();
  span->size = PyBuffer_IsContiguous(&held->view(), 'A') ? held->bytes() : 0;
  span->writable = held->view().readonly == 0;
  span->owner = std::move(owner);
  return span;
}

std::unique_ptr<BufferExport> exportForChunk(const py::buffer& b, uint64_t byte_size, bool writable,
                                             const char* where) {
  int flags = PyBUF_STRIDES | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
  auto held = std::make_unique<BufferExport>(b, flags);
  bool contiguous = PyBuffer_IsContiguous(&held->view(), 'C') != 0;
  NORVIK_CHECK_CODE(11010, contiguous, "{}: the buffer is not C-contiguous", where);
  uint64_t buffer_bytes = held->bytes();
  NORVIK_CHECK_CODE(11010, buffer_bytes >= byte_size, "{}: the buffer holds {} bytes, {} asked", where, buffer_bytes,
                    byte_size);
  return held;
}

}  // namespace norvik::pask
