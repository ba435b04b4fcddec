#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "norvik/gorn/data.h"
#include "norvik/gorn/tensor_type.h"
#include "norvik/pask/device.h"

namespace norvik::pask {

// Tells whether the data a device produces for a tensor is ready.
using CheckFunc = std::function<bool(const Device&)>;

// A typed view of memory: a tensor type, the chunk holding the data and the data's
// offset in it, a ready flag and a check function. A tensor has data when it has a
// chunk; the data then occupies dtype.bytes() bytes from `offset`.
class NORVIK_API TensorNode : public gorn::NodeBase<TensorNode, gorn::Node> {
 public:
  TensorNode() = default;
  TensorNode(const TensorNode&) = default;
  // Releases the check function first, then the chunk, then the type.
  ~TensorNode() override;
  template <typename F>
  void visitFields(F&& f) {
    f("dtype", dtype);
    f("chunk", chunk);
  }

  gorn::TensorType dtype;
  MemChunk chunk;
  uint64_t offset = 0;
  bool ready = true;
  CheckFunc check_func;
};

class NORVIK_API Tensor : public gorn::ObjectRef {
  NORVIK_OBJECT_REF(Tensor, gorn::ObjectRef, TensorNode)
  Tensor(gorn::TensorType dtype, MemChunk chunk, uint64_t offset, CheckFunc check_func);
  // Without data.
  Tensor(gorn::TensorType dtype, CheckFunc check_func);
  // The value's type, without data.
  explicit Tensor(const gorn::Value& value);
  // The parameter block's type and a copy of its bytes in host memory (without data when
  // the block has none).
  explicit Tensor(const gorn::Params& params);
  static Tensor Init();

  Tensor& setDType(gorn::TensorType dtype);
  Tensor& setData(MemChunk chunk, uint64_t offset);
  Tensor& setCheckFunc(CheckFunc check_func);
  Tensor& setReady(bool ready);
  // New memory for the data on the region, replacing any chunk the tensor had.
  Tensor& mallocOn(const MemRegion& region);

  // Byte copies within the data: offsets and sizes are checked against dtype.bytes().
  void copyFrom(uint64_t dest_offset, const Tensor& src, uint64_t src_offset, uint64_t byte_size);
  void read(char* dest, uint64_t src_offset, uint64_t byte_size) const;
  void write(uint64_t dest_offset, const char* src, uint64_t byte_size);

  // The start of the data (the null pointer without data).
  MemPtr data() const;
  const MemChunk& chunk() const;
  uint64_t offset() const;
  const gorn::TensorType& dtype() const;
  bool isReady() const;
  bool hasData() const;
  // A copy on the region; a tensor already there is returned itself.
  Tensor to(const MemRegion& region) const;
  bool isOn(const MemRegion& region) const;
  MemRegion memRegion() const;

  // Writes the data in a format of three letters: arrangement S (software; H, hardware,
  // is refused: no tensor here carries one), values F (the elements) or Q (the storage
  // values of a quantized type), serialisation B (raw bytes) or T (one value per line).
  // "" is SFB.
  void dump(std::ostream& os, const std::string& format) const;

  // The data's bytes: dtype.bytes(); a tensor without a type is refused.
  uint64_t byteSize(const char* where) const;
  // The host address of the whole data, checked against the chunk (writable when asked).
  char* hostData(bool for_write, const char* where) const;
  // The same, for a caller that already knows byteSize().
  char* hostData(uint64_t bytes, bool for_write, const char* where) const;
  // Fails code 11012 "The tensor has no chunk allocated!" without data.
  void checkHasData() const;
  // True when this handle is the only holder of the tensor, of its chunk and of the
  // chunk's host memory (no other handle, buffer view or pointer), so that its bytes can
  // be overwritten without anyone seeing it.
  bool isExclusive() const;
};

// Checks a dump format and tells whether it is text (T) and stores values (Q).
struct DumpFormat {
  bool text = false;
  bool storage = false;
};
NORVIK_API DumpFormat ParseDumpFormat(const std::string& format, const char* where);

}  // namespace norvik::pask
