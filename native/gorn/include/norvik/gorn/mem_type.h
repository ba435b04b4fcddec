#pragma once

#include <cstdint>

#include "norvik/gorn/visitor.h"

namespace norvik::gorn {

// ---------------------------------------------------------------------------------------
// Where the elements of a data value live. MemTypeNode is the abstract root; its handle
// class is only ever a view of one of the concrete kinds below.
class NORVIK_API MemTypeNode : public NodeBase<MemTypeNode, Node> {
 public:
  template <typename F>
  void visitFields(F&&) {}
  // Bits that one element of a data type of width `bits` occupies in this memory.
  virtual uint64_t getStorageBits(uint64_t bits) const;
};

// Host memory: no fields.
class NORVIK_API HostMemNode : public NodeBase<HostMemNode, MemTypeNode> {
 public:
  template <typename F>
  void visitFields(F&&) {}
  uint64_t getStorageBits(uint64_t bits) const override;
};

// On-chip memory (OCM) at an address.
class NORVIK_API OnChipMemNode : public NodeBase<OnChipMemNode, MemTypeNode> {
 public:
  OnChipMemNode() = default;
  explicit OnChipMemNode(uint64_t addr) : addr(addr) {}
  template <typename F>
  void visitFields(F&& f) {
    f("addr", addr);
  }
  uint64_t getStorageBits(uint64_t bits) const override;

  uint64_t addr = 0;
};

// External memory (ETM) at an address.
class NORVIK_API ExternalMemNode : public NodeBase<ExternalMemNode, MemTypeNode> {
 public:
  ExternalMemNode() = default;
  explicit ExternalMemNode(uint64_t addr) : addr(addr) {}
  template <typename F>
  void visitFields(F&& f) {
    f("addr", addr);
  }
  uint64_t getStorageBits(uint64_t bits) const override;

  uint64_t addr = 0;
};

// An offset inside a memory chunk.
class NORVIK_API ChunkMemNode : public NodeBase<ChunkMemNode, MemTypeNode> {
 public:
  ChunkMemNode() = default;
  ChunkMemNode(uint64_t chunk_id, uint64_t offset) : chunk_id(chunk_id), offset(offset) {}
  template <typename F>
  void visitFields(F&& f) {
    f("chunk_id", chunk_id);
    f("offset", offset);
  }
  uint64_t getStorageBits(uint64_t bits) const override;

  uint64_t chunk_id = 0;
  uint64_t offset = 0;
};

// ---------------------------------------------------------------------------------------
// Handles. Constructors with arguments and Init() make new nodes; setters change the
// node in place (seen through every handle sharing it) and return the receiver. Every
// operation on an undefined handle raises norvik::Error "<Class>::<member>: undefined handle".
class NORVIK_API MemType : public ObjectRef {
  NORVIK_OBJECT_REF(MemType, ObjectRef, MemTypeNode)
  // Bits one element of a data type of width `bits` occupies in this memory.
  uint64_t getStorageBits(uint64_t bits) const;
};

class NORVIK_API HostMem : public MemType {
  NORVIK_OBJECT_REF(HostMem, MemType, HostMemNode)
  // A new host-memory node.
  static HostMem Init();
  // The host memory node that values of the default memory type share (it has no fields).
  static HostMem Shared();
};

class NORVIK_API OnChipMem : public MemType {
  NORVIK_OBJECT_REF(OnChipMem, MemType, OnChipMemNode)
  explicit OnChipMem(uint64_t addr);
  OnChipMem& setAddr(uint64_t addr);
  uint64_t addr() const;
  // A new node at address 0.
  static OnChipMem Init();
};

class NORVIK_API ExternalMem : public MemType {
  NORVIK_OBJECT_REF(ExternalMem, MemType, ExternalMemNode)
  explicit ExternalMem(uint64_t addr);
  ExternalMem& setAddr(uint64_t addr);
  uint64_t addr() const;
  // A new node at address 0.
  static ExternalMem Init();
};

class NORVIK_API ChunkMem : public MemType {
  NORVIK_OBJECT_REF(ChunkMem, MemType, ChunkMemNode)
  ChunkMem(uint64_t chunk_id, uint64_t offset);
  ChunkMem& setAddr(uint64_t chunk_id, uint64_t offset);
  uint64_t chunkId() const;
  uint64_t offset() const;
  // A new node for chunk 0, offset 0.
  static ChunkMem Init();
};

}  // namespace norvik::gorn
