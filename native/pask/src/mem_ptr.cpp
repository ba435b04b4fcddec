/*
 * Implements MemPtr, a reference-counted pointer value that carries a host C pointer, a physical
 * address, or both, as tagged by its PtrType, plus an optional HostSpan for the host memory it
 * lies in. Adding or subtracting an offset builds a new node with each coordinate the kind has
 * shifted, and throws rather than wrap past either end of 64 bits. Comparisons and differences use
 * the C pointers when both sides have one, else the addresses, and throw when the two kinds share
 * neither. Accessors throw when asked for a coordinate the kind lacks.
 */
#include "norvik/pask/mem_ptr.h"

#include <fmt/format.h>

#include <limits>

namespace norvik::pask {

// Bytes of the span from p to its end, or 0 when p lies before base or past the end. For base
// 0x1000 and size 0x100, p = 0x1040 gives 0xC0 and p = 0x1100 gives 0.
uint64_t HostSpan::extentFrom(uint64_t p) const {
  auto b = reinterpret_cast<uint64_t>(base);
  if (p < b || p - b > size) return 0;
  return size - (p - b);
}

namespace {

uint64_t bits(const void* p) { return reinterpret_cast<uint64_t>(p); }

// BOTH counts as having each kind, so a BOTH pointer passes both tests.
bool hasCptrKind(PtrType t) { return t != PtrType::ADDR; }
bool hasAddrKind(PtrType t) { return t != PtrType::CPTR; }

const char* kindName(PtrType t) {
  switch (t) {
    case PtrType::CPTR: return "CPTR";
    case PtrType::ADDR: return "ADDR";
    case PtrType::BOTH: return "BOTH";
  }
  return "?";
}

// A copy of `n` with every address moved by `delta` bytes forward (or back).
MemPtr moved(const MemPtrNode* n, uint64_t delta, bool back, const char* where) {
  auto move = [&](uint64_t v) {
    // The bound is checked before the arithmetic so that it cannot wrap. Moving v = max - 3
    // forward by 4 throws, and so does moving v = 2 back by 3.
    if (back ? v < delta : v > std::numeric_limits<uint64_t>::max() - delta)
      throw Error(fmt::format("{}: moving the pointer by {} bytes leaves the address space", where, delta));
    return back ? v - delta : v + delta;
  };
  // A coordinate the kind lacks is copied unchanged. The span is carried over as is, so a moved
  // pointer that leaves its span later reports a host extent of 0.
  uint64_t c = hasCptrKind(n->ptype) ? move(n->cptr) : n->cptr;
  uint64_t a = hasAddrKind(n->ptype) ? move(n->addr) : n->addr;
  return MemPtr(new MemPtrNode(n->ptype, c, a, n->span));
}

// The two coordinates compared or subtracted: C pointers when both have one, else
// physical addresses.
std::pair<uint64_t, uint64_t> commonCoordinates(const MemPtr& a, const MemPtr& b, const char* where) {
  auto* x = a.node(where);
  auto* y = b.node(where);
  // C pointers win when both sides have them. BOTH against ADDR falls to the addresses, and CPTR
  // against ADDR throws.
  if (hasCptrKind(x->ptype) && hasCptrKind(y->ptype)) return {x->cptr, y->cptr};
  if (hasAddrKind(x->ptype) && hasAddrKind(y->ptype)) return {x->addr, y->addr};
  throw Error(fmt::format("{}: a {} pointer and a {} pointer share no kind of address", where, kindName(x->ptype),
                          kindName(y->ptype)));
}

}  // namespace

MemPtr::MemPtr(void* cptr, uint64_t addr) : ObjectRef(new MemPtrNode(PtrType::BOTH, bits(cptr), addr, nullptr)) {}
MemPtr::MemPtr(void* cptr) : ObjectRef(new MemPtrNode(PtrType::CPTR, bits(cptr), 0, nullptr)) {}
MemPtr::MemPtr(uint64_t addr) : ObjectRef(new MemPtrNode(PtrType::ADDR, 0, addr, nullptr)) {}
MemPtr::MemPtr(PtrType ptype, void* cptr, uint64_t addr, HostSpanPtr span)
    : ObjectRef(new MemPtrNode(ptype, bits(cptr), addr, std::move(span))) {}

// The null pointer is of kind CPTR with a C pointer of 0.
MemPtr MemPtr::NullPtr() { return MemPtr(static_cast<void*>(nullptr)); }

bool MemPtr::isNull() const {
  auto* n = node("MemPtr::isNull");
  // Only an ADDR pointer is tested by its address. A BOTH pointer with a zero C pointer counts as
  // null whatever its address.
  return n->ptype == PtrType::ADDR ? n->addr == 0 : n->cptr == 0;
}

char* MemPtr::cptr() const {
  auto* n = node("MemPtr::cptr");
  if (!hasCptrKind(n->ptype)) throw Error("MemPtr::cptr: the pointer is a physical address only (ADDR)");
  return reinterpret_cast<char*>(n->cptr);
}

uint64_t MemPtr::addr() const {
  auto* n = node("MemPtr::addr");
  if (!hasAddrKind(n->ptype)) throw Error("MemPtr::addr: the pointer is a C pointer only (CPTR)");
  return n->addr;
}

PtrType MemPtr::ptype() const { return node("MemPtr::ptype")->ptype; }
bool MemPtr::hasCptr() const { return hasCptrKind(ptype()); }
bool MemPtr::hasAddr() const { return hasAddrKind(ptype()); }
HostSpanPtr MemPtr::span() const { return node("MemPtr::span")->span; }

uint64_t MemPtr::hostExtent() const {
  auto* n = node("MemPtr::hostExtent");
  // 0 when the pointer has no C pointer or no span, which makes it unusable wherever a host extent
  // is required.
  if (!hasCptrKind(n->ptype) || !n->span) return 0;
  return n->span->extentFrom(n->cptr);
}

bool MemPtr::hostWritable() const {
  auto* n = node("MemPtr::hostWritable");
  // A pointer without a span is never writable.
  return n->span && n->span->writable;
}

MemPtr operator+(const MemPtr& self, uint64_t offset) {
  return moved(self.node("MemPtr::operator+"), offset, false, "MemPtr::operator+");
}

// Same as self + offset, so either operand order works.
MemPtr operator+(uint64_t offset, const MemPtr& self) { return self + offset; }

MemPtr operator-(const MemPtr& self, uint64_t offset) {
  return moved(self.node("MemPtr::operator-"), offset, true, "MemPtr::operator-");
}

int64_t operator-(const MemPtr& self, const MemPtr& other) {
  auto [a, b] = commonCoordinates(self, other, "MemPtr::operator-");
  // A positive distance may reach INT64_MAX, and a negative one kMax + 1 so that INT64_MIN fits.
  // For a = 0 and b = 2^63 the result is INT64_MIN.
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (a >= b) {
    if (a - b > kMax) throw Error("MemPtr::operator-: the distance does not fit a signed 64-bit integer");
    return static_cast<int64_t>(a - b);
  }
  if (b - a > kMax + 1) throw Error("MemPtr::operator-: the distance does not fit a signed 64-bit integer");
  // The negation is done in unsigned arithmetic before the cast, so a magnitude of 2^63 does not
  // overflow a signed value.
  return static_cast<int64_t>(0 - (b - a));
}

// Like subtraction, each comparison throws when the two pointers share no kind of address.
bool operator<(const MemPtr& self, const MemPtr& other) {
  auto [a, b] = commonCoordinates(self, other, "MemPtr::operator<");
  return a < b;
}
bool operator<=(const MemPtr& self, const MemPtr& other) {
  auto [a, b] = commonCoordinates(self, other, "MemPtr::operator<=");
  return a <= b;
}
bool operator>(const MemPtr& self, const MemPtr& other) {
  auto [a, b] = commonCoordinates(self, other, "MemPtr::operator>");
  return a > b;
}
bool operator>=(const MemPtr& self, const MemPtr& other) {
  auto [a, b] = commonCoordinates(self, other, "MemPtr::operator>=");
  return a >= b;
}

}  // namespace norvik::pask
