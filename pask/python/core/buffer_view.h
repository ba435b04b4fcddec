#pragma once

// Python buffers handed to the runtime library without a copy.

#include <pybind11/pybind11.h>

#include <cstdint>

#include "norvik/pask/mem_ptr.h"

namespace norvik::pask {

namespace py = pybind11;

// The host memory of a buffer as a span that holds the buffer's export for as long as any
// pointer or chunk refers to it: meanwhile the exporter keeps the memory where it is (a
// bytearray cannot be resized, a numpy array cannot be freed). A read-only export gives a
// span that is not writable, a non-contiguous one a span of no bytes.
HostSpanPtr spanOfBuffer(const py::buffer& b);

// A view of a buffer for MemChunk.read (writable) or write, checked to be dense
// row-major and to hold `byte_size` bytes (code 11010) before the library is called.
py::buffer_info flatBytes(const py::buffer& b, uint64_t byte_size, bool writable, const char* where);

// The read and write methods of objects that hold bytes (MemChunk, Tensor): `byte_size`
// bytes between the object's data and a buffer checked by flatBytes, which names `where`.
template <typename T>
auto readIntoBuffer(const char* where) {
  return [where](const T& self, const py::buffer& dest, uint64_t src_offset, uint64_t byte_size) {
    py::buffer_info view = flatBytes(dest, byte_size, true, where);
    self.read(static_cast<char*>(view.ptr), src_offset, byte_size);
  };
}

template <typename T>
auto writeFromBuffer(const char* where) {
  return [where](T& self, uint64_t dest_offset, const py::buffer& src, uint64_t byte_size) {
    py::buffer_info view = flatBytes(src, byte_size, false, where);
    self.write(dest_offset, static_cast<const char*>(view.ptr), byte_size);
  };
}

}  // namespace norvik::pask
