/*
 * Tensor is a handle to a TensorNode, which holds a type, a memory chunk, an offset into that
 * chunk, a check function and a ready flag. Constructors and setters fill the node, and accessors
 * reach it through node(), passing the method's name. Byte ranges for copyFrom, read and write are
 * checked by dataOffset against byteSize before the chunk is touched. dump parses a three-letter
 * format, reads the whole tensor to host memory, and writes either its raw bytes or one value per
 * line.
 */
#include "norvik/pask/tensor.h"

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "norvik/gorn/quantized_type.h"
#include "norvik/pask/kernel.h"
#include "norvik/utils/check.h"

namespace norvik::pask {

TensorNode::~TensorNode() {
  // Releases the check function first, then the chunk, then the type.
  check_func = nullptr;
  chunk.release();
  dtype.release();
}

Tensor::Tensor(gorn::TensorType dtype, MemChunk chunk, uint64_t offset, CheckFunc check_func) {
  auto* n = new TensorNode();
  *this = Tensor(n);
  n->dtype = std::move(dtype);
  n->chunk = std::move(chunk);
  n->offset = offset;
  n->check_func = std::move(check_func);
}

// Gives a tensor with a type but no data, until mallocOn or setData gives it memory.
Tensor::Tensor(gorn::TensorType dtype, CheckFunc check_func) : Tensor(std::move(dtype), MemChunk(), 0, std::move(check_func)) {}

Tensor::Tensor(const gorn::Value& value) {
  // A value whose dtype is not defined yields an undefined type, which is refused.
  gorn::TensorType type = value.node("Tensor::Tensor")->dtype.defined() ? value.tensorType() : gorn::TensorType();
  if (!type.defined()) throw Error("Tensor::Tensor: the value has no tensor type");
  *this = Tensor(std::move(type), CheckFunc());
}

Tensor::Tensor(const gorn::Params& params) : Tensor(static_cast<const gorn::Value&>(params)) {
  gorn::DataBlock block = params.dataBlock();
  // An empty block leaves the tensor with its type but no data.
  if (block.empty()) return;
  uint64_t n = byteSize("Tensor::Tensor");
  // The block may be larger than the type needs, and then only the first n bytes are copied. A
  // smaller block is refused.
  if (block.size < n)
    throw Error(fmt::format("Tensor::Tensor: the parameter block holds {} bytes, its type {}", block.size, n));
  mallocOn(HostDevice::MemRegion());
  // The memcpy is skipped for a zero-byte type.
  if (n > 0) std::memcpy(hostData(true, "Tensor::Tensor"), block.data(), n);
}

Tensor Tensor::Init() { return Tensor(new TensorNode()); }

Tensor& Tensor::setDType(gorn::TensorType dtype) {
  node("Tensor::setDType")->dtype = std::move(dtype);
  return *this;
}

Tensor& Tensor::setData(MemChunk chunk, uint64_t offset) {
  auto* n = node("Tensor::setData");
  n->chunk = std::move(chunk);
  n->offset = offset;
  return *this;
}

Tensor& Tensor::setCheckFunc(CheckFunc check_func) {
  node("Tensor::setCheckFunc")->check_func = std::move(check_func);
  return *this;
}

Tensor& Tensor::setReady(bool ready) {
  node("Tensor::setReady")->ready = ready;
  return *this;
}

Tensor& Tensor::mallocOn(const MemRegion& region) {
  auto* n = node("Tensor::mallocOn");
  uint64_t bytes = byteSize("Tensor::mallocOn");
  // Replaces any chunk the tensor had with a fresh one of byteSize bytes, starting at offset 0.
  n->chunk = region.malloc(bytes, true, 64);
  n->offset = 0;
  return *this;
}

uint64_t Tensor::byteSize(const char* where) const {
  auto* n = node(where);
  if (!n->dtype.defined()) throw Error(fmt::format("{}: the tensor has no data type", where));
  // A Bool element has no bits of its own (BoolType::bits() is 0); a tensor stores each
  // one in a byte (0 or 1), as numpy does.
  const gorn::ScalarType& e = n->dtype.get()->element_dtype;
  // For example, a Bool tensor of shape [2,3] takes 6 bytes.
  if (e.defined() && e.isBool()) return n->dtype.numElements();
  return n->dtype.bytes();
}

bool Tensor::isExclusive() const {
  const TensorNode* n = get();
  // Exclusive only when each level has a single owner: the tensor node, its chunk, the chunk's
  // begin pointer and that pointer's span. The chunk must also not be freed and must have no
  // views. An empty handle or a missing level gives false.
  if (n == nullptr || n->refCount() != 1) return false;
  const MemChunkNode* c = n->chunk.get();
  if (c == nullptr || c->refCount() != 1 || c->freed || c->views.load() != 0) return false;
  const MemPtrNode* p = c->begin.get();
  return p != nullptr && p->refCount() == 1 && p->span != nullptr && p->span.use_count() == 1;
}

void Tensor::checkHasData() const {
  NORVIK_CHECK_CODE(11012, this->hasData(), "The tensor has no chunk allocated!");
}

namespace {

// The chunk offset of [at, at + n) of the tensor's data, checked against its bytes.
uint64_t dataOffset(const Tensor& t, uint64_t at, uint64_t n, const char* where) {
  uint64_t bytes = t.byteSize(where);
  if (!t.hasData()) throw Error(fmt::format("{}: the tensor has no data", where));
  // Checks at against bytes first so that bytes - at cannot underflow. For example, with bytes 16,
  // at 12 and n 8, the 4 bytes left are fewer than 8, so the range is refused.
  if (at > bytes || n > bytes - at)
    throw Error(fmt::format("{}: {} bytes at offset {} lie outside the tensor's {} bytes", where, n, at, bytes));
  uint64_t base = t.get()->offset;
  // Catches a wrap-around when the tensor's own offset is added.
  if (base + at < base) throw Error(fmt::format("{}: the offset overflows", where));
  return base + at;
}

}  // namespace

// Covers the tensor's full byteSize.
char* Tensor::hostData(bool for_write, const char* where) const { return hostData(byteSize(where), for_write, where); }

char* Tensor::hostData(uint64_t bytes, bool for_write, const char* where) const {
  auto* n = node(where);
  if (!n->chunk.defined()) throw Error(fmt::format("{}: the tensor has no data", where));
  return n->chunk.hostData(n->offset, bytes, for_write, where);
}

void Tensor::copyFrom(uint64_t dest_offset, const Tensor& src, uint64_t src_offset, uint64_t byte_size) {
  const char* where = "Tensor::copyFrom";
  src.node(where);
  // Both ranges are checked against their own tensors before anything is copied. An undefined src
  // fails at src.node first.
  uint64_t to = dataOffset(*this, dest_offset, byte_size, where);
  uint64_t from = dataOffset(src, src_offset, byte_size, where);
  chunk().copyFrom(to, src.chunk(), from, byte_size);
}

void Tensor::read(char* dest, uint64_t src_offset, uint64_t byte_size) const {
  chunk().read(dest, dataOffset(*this, src_offset, byte_size, "Tensor::read"), byte_size);
}

void Tensor::write(uint64_t dest_offset, const char* src, uint64_t byte_size) {
  chunk().write(dataOffset(*this, dest_offset, byte_size, "Tensor::write"), src, byte_size);
}

MemPtr Tensor::data() const {
  auto* n = node("Tensor::data");
  // A tensor without a chunk gives a null pointer instead of an error, unlike hostData and
  // memRegion.
  if (!n->chunk.defined()) return MemPtr::NullPtr();
  return n->chunk.begin() + n->offset;
}

const MemChunk& Tensor::chunk() const { return node("Tensor::chunk")->chunk; }
uint64_t Tensor::offset() const { return node("Tensor::offset")->offset; }
const gorn::TensorType& Tensor::dtype() const { return node("Tensor::dtype")->dtype; }
bool Tensor::isReady() const { return node("Tensor::isReady")->ready; }
bool Tensor::hasData() const { return node("Tensor::hasData")->chunk.defined(); }

Tensor Tensor::to(const MemRegion& region) const {
  const char* where = "Tensor::to";
  auto* n = node(where);
  region.node(where);
  // A tensor already on the region is returned as the same handle, sharing its memory, with no
  // copy made.
  if (isOn(region)) return *this;
  uint64_t bytes = byteSize(where);
  // The copy keeps the type but not the check function.
  Tensor copy(n->dtype, CheckFunc());
  copy.mallocOn(region);
  if (bytes > 0) copy.copyFrom(0, *this, 0, bytes);
  return copy;
}

bool Tensor::isOn(const MemRegion& region) const {
  auto* n = node("Tensor::isOn");
  return n->chunk.defined() && n->chunk.isOn(region);
}

MemRegion Tensor::memRegion() const {
  auto* n = node("Tensor::memRegion");
  if (!n->chunk.defined()) throw Error("Tensor::memRegion: the tensor has no data");
  return n->chunk.region();
}

// ---------------------------------------------------------------------------------------
// Dump.

DumpFormat ParseDumpFormat(const std::string& format, const char* where) {
  // An empty format means SFB. The first letter must be S or H, the second F or Q, the third B or
  // T. H is always refused after that.
  std::string f = format.empty() ? "SFB" : format;
  bool known = f.size() == 3 && (f[0] == 'S' || f[0] == 'H') && (f[1] == 'F' || f[1] == 'Q') &&
               (f[2] == 'B' || f[2] == 'T');
  if (!known)
    throw Error(fmt::format("{}: unknown format '{}'; expected three letters: S or H, F or Q, B or T", where, format));
  if (f[0] == 'H')
    throw Error(fmt::format("{}: format '{}' asks for the hardware arrangement, which no tensor here carries", where,
                            format));
  // T asks for text and Q asks for storage values. For example, SQT writes a quantized tensor's
  // storage values, one per line.
  return DumpFormat{f[2] == 'T', f[1] == 'Q'};
}

namespace {

template <typename T>
void writeValues(std::ostream& os, const char* data, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    T v;
    // Each element is copied out with memcpy, so data needs no alignment for T.
    std::memcpy(&v, data + i * sizeof(T), sizeof(T));
    if constexpr (sizeof(T) == 1)
      os << static_cast<int>(v) << '\n';
    else
      os << fmt::format("{}", v) << '\n';
  }
}

// One value per line of n elements of type t; false when t has no text form here.
bool writeText(std::ostream& os, const gorn::ScalarType& t, const char* data, uint64_t n) {
  // Each comma expression writes the values, then returns true. Element types not listed here,
  // such as Bool, return false.
  if (t.isFP32()) return writeValues<float>(os, data, n), true;
  if (t.isFP64()) return writeValues<double>(os, data, n), true;
  if (t.isSInt8()) return writeValues<int8_t>(os, data, n), true;
  if (t.isUInt8()) return writeValues<uint8_t>(os, data, n), true;
  if (t.isSInt16()) return writeValues<int16_t>(os, data, n), true;
  if (t.isUInt16()) return writeValues<uint16_t>(os, data, n), true;
  if (t.isSInt32()) return writeValues<int32_t>(os, data, n), true;
  if (t.isUInt32()) return writeValues<uint32_t>(os, data, n), true;
  if (t.isSInt64()) return writeValues<int64_t>(os, data, n), true;
  if (t.isUInt64()) return writeValues<uint64_t>(os, data, n), true;
  return false;
}

}  // namespace

void Tensor::dump(std::ostream& os, const std::string& format) const {
  const char* where = "Tensor::dump";
  DumpFormat f = ParseDumpFormat(format, where);
  uint64_t bytes = byteSize(where);
  gorn::ScalarType element = dtype().get()->element_dtype;
  bool quantized = element.isInstance<gorn::BaseQuantizedType>();
  // The Q letter must agree with whether the element type is quantized, in both directions.
  if (f.storage && !quantized)
    throw Error(fmt::format("{}: format '{}' writes the storage values of a quantized type; the element type is {}",
                            where, format, ElementTypeName(element)));
  if (!f.storage && quantized)
    throw Error(fmt::format("{}: format '{}' needs the dequantised values of the quantized element type, which are "
                            "not computed here; use SQB or SQT",
                            where, format));
  // The whole tensor is read into host memory first. read throws when the tensor has no data or
  // the range is out of bounds.
  std::vector<char> block(bytes);
  if (bytes > 0) read(block.data(), 0, bytes);
  if (!f.text) {
    os.write(block.data(), static_cast<std::streamsize>(bytes));
  } else {
    // Quantized elements are printed through their storage type.
    gorn::ScalarType t = quantized ? element.getStorageType() : element;
    uint64_t n = dtype().numElements();
    uint64_t size = t.defined() ? t.bytes() : 0;
    // A zero element size, or a byte count that is not n times the element size, is refused before
    // any text is written.
    if (size == 0 || n * size != bytes || !writeText(os, t, block.data(), n))
      throw Error(fmt::format("{}: element type {} has no text form", where, ElementTypeName(t)));
  }
  // Checks the stream's state after writing, which covers both branches.
  if (!os) throw Error(fmt::format("{}: writing to the stream failed", where));
}

}  // namespace norvik::pask
