#pragma once

#include <cstdint>
#include <memory>

#include "norvik/gorn/visitor.h"

namespace norvik::pask {

// Which addresses a memory pointer has: a C pointer in the host process, a physical
// address on the device's bus, or both.
enum class PtrType : int32_t { CPTR = 0, ADDR = 1, BOTH = 2 };

// A run of host memory [base, base + size) that C pointers may address. `owner` keeps the
// memory valid (a host allocation, a device's memory, a Python buffer held by its
// exporter) for as long as any pointer, chunk or region refers to the span. Every host
// access through a pointer is checked against its span.
struct NORVIK_API HostSpan {
  char* base = nullptr;
  uint64_t size = 0;
  bool writable = true;
  std::shared_ptr<void> owner;

  // Bytes addressable from p on; 0 when p lies outside the span.
  uint64_t extentFrom(uint64_t p) const;
};
using HostSpanPtr = std::shared_ptr<const HostSpan>;

class NORVIK_API MemPtrNode : public gorn::NodeBase<MemPtrNode, gorn::Node> {
 public:
  MemPtrNode() = default;
  MemPtrNode(PtrType ptype, uint64_t cptr, uint64_t addr, HostSpanPtr span)
      : ptype(ptype), cptr(cptr), addr(addr), span(std::move(span)) {}

  template <typename F>
  void visitFields(F&& f) {
    f("ptype", ptype);
    f("cptr", cptr);
    f("addr", addr);
  }

  PtrType ptype = PtrType::CPTR;
  uint64_t cptr = 0;  // the C pointer as a number: it is only dereferenced through `span`
  uint64_t addr = 0;
  HostSpanPtr span;  // the host memory the C pointer lies in, when known
};

class NORVIK_API MemPtr : public gorn::ObjectRef {
  NORVIK_OBJECT_REF(MemPtr, gorn::ObjectRef, MemPtrNode)
  // A BOTH pointer.
  MemPtr(void* cptr, uint64_t addr);
  // A CPTR pointer.
  explicit MemPtr(void* cptr);
  // An ADDR pointer.
  explicit MemPtr(uint64_t addr);
  // A pointer of the given kind whose C pointer lies in `span`.
  MemPtr(PtrType ptype, void* cptr, uint64_t addr, HostSpanPtr span);

  // A CPTR pointer at address 0.
  static MemPtr NullPtr();
  // True when the pointer's C pointer (or, for ADDR, its address) is 0.
  bool isNull() const;
  // The C pointer; an ADDR pointer raises.
  char* cptr() const;
  // The physical address; a CPTR pointer raises.
  uint64_t addr() const;
  PtrType ptype() const;
  bool hasCptr() const;
  bool hasAddr() const;
  // The host memory the C pointer lies in (null when unknown).
  HostSpanPtr span() const;
  // Bytes of known host memory from the C pointer on: 0 without a C pointer or a span.
  uint64_t hostExtent() const;
  // True when that memory may be written.
  bool hostWritable() const;
};

// Pointer arithmetic in bytes: every address the pointer has moves; the kind and the
// host memory stay. Moving past either end of the address space raises.
NORVIK_API MemPtr operator+(const MemPtr& self, uint64_t offset);
NORVIK_API MemPtr operator+(uint64_t offset, const MemPtr& self);
NORVIK_API MemPtr operator-(const MemPtr& self, uint64_t offset);
// Distance in bytes, measured on the C pointers when both have one, else on the physical
// addresses; pointers that share no kind of address, or whose distance does not fit a
// signed 64-bit integer, raise.
NORVIK_API int64_t operator-(const MemPtr& self, const MemPtr& other);
// Order on the same kind of address as the distance.
NORVIK_API bool operator<(const MemPtr& self, const MemPtr& other);
NORVIK_API bool operator<=(const MemPtr& self, const MemPtr& other);
NORVIK_API bool operator>(const MemPtr& self, const MemPtr& other);
NORVIK_API bool operator>=(const MemPtr& self, const MemPtr& other);

}  // namespace norvik::pask
