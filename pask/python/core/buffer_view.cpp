/*
 * Lends the host memory of Python buffers to the runtime without a copy. spanOfBuffer ties the
 * buffer's export to a span's shared owner, and flatBytes checks a buffer before a read or write.
 */
#include "buffer_view.h"

#include "norvik/python/buffer.h"
#include "norvik/utils/check.h"

namespace norvik::pask {

HostSpanPtr spanOfBuffer(const py::buffer& b) {
  // Allocated on the heap so the export lasts as long as the span's owner, not just this call.
  auto* held = new py::buffer_info(b.request());
  std::shared_ptr<void> owner(held, [](void* p) {
    if (!Py_IsInitialized()) return;  // at exit the interpreter has let go of the memory
    py::gil_scoped_acquire gil;
    delete static_cast<py::buffer_info*>(p);
  });
  auto span = std::make_shared<HostSpan>();
  span->base = static_cast<char*>(held->ptr);
  span->size = PyBuffer_IsContiguous(held->view(), 'A') ? python::viewBytes(*held) : 0;
  span->writable = !held->readonly;
  span->owner = std::move(owner);
  return span;
}

py::buffer_info flatBytes(const py::buffer& b, uint64_t byte_size, bool writable, const char* where) {
  py::buffer_info info = b.request(writable);
  // Stricter than the 'A' test in spanOfBuffer, since the read and write callers treat the view as
  // one flat run of bytes.
  bool contiguous = python::denseRowMajor(info);
  NORVIK_CHECK_CODE(11010, contiguous, "{}: the buffer is not C-contiguous", where);
  uint64_t buffer_bytes = python::viewBytes(info);
  // A 16-byte buffer with byte_size 32 fails here; a buffer of 16 bytes or more passes for
  // byte_size 16.
  NORVIK_CHECK_CODE(11010, buffer_bytes >= byte_size, "{}: the buffer holds {} bytes, {} asked", where, buffer_bytes,
                    byte_size);
  return info;
}

}  // namespace norvik::pask
