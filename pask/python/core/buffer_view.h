#pragma once

// Python buffers handed to the runtime library without a copy.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>

#include "norvik/pask/mem_ptr.h"

namespace norvik::pask {

namespace py = pybind11;

// One export of an object's buffer, released when this goes (with the interpreter lock
// held). While it lives the exporter keeps the memory where it is: a bytearray cannot be
// resized, a numpy array cannot be resized or freed.
class BufferExport {
 public:
  BufferExport(py::handle obj, int flags);
  ~BufferExport();
  BufferExport(const BufferExport&) = delete;
  BufferExport& operator=(const BufferExport&) = delete;

  const Py_buffer& view() const { return view_; }
  char* data() const { return static_cast<char*>(view_.buf); }
  uint64_t bytes() const { return static_cast<uint64_t>(view_.len); }

 private:
  Py_buffer view_{};
};

// The host memory of a buffer as a span that keeps the export open for as long as any
// pointer or chunk refers to it; read-only exports give a span that is not writable, and
// a non-contiguous one a span of no bytes.
HostSpanPtr spanOfBuffer(const py::buffer& b);

// A buffer for MemChunk.read (writable) or write, checked to be C-contiguous and to hold
// `byte_size` bytes (code 11010) before the library is called.
std::unique_ptr<BufferExport> exportForChunk(const py::buffer& b, uint64_t byte_size, bool writable,
                                             const char* where);

}  // namespace norvik::pask
