/*
 * Gives each memory kind its storage size for an element's bits and its address fields.
 * MemType::getStorageBits passes the call on to the node's own override. Every kind rounds the
 * bits up to whole bytes except on-chip memory, which keeps them as given. OnChipMem and
 * ExternalMem hold one address, while ChunkMem holds a chunk id and an offset. Each setter returns
 * the reference so that calls can be chained.
 */
#include "norvik/gorn/mem_type.h"

namespace norvik::gorn {

NORVIK_REGISTER_NODE(HostMemNode);
NORVIK_REGISTER_NODE(OnChipMemNode);
NORVIK_REGISTER_NODE(ExternalMemNode);
NORVIK_REGISTER_NODE(ChunkMemNode);

namespace {
// Elements are stored in whole bytes.
uint64_t byteAligned(uint64_t bits) { return bits % 8 == 0 ? bits : bits + (8 - bits % 8); }
}  // namespace

// Rounds up to the next multiple of 8. For 13 bits, 13 % 8 = 5, so 13 + 3 = 16. A value of 16
// stays 16, and 0 stays 0.
uint64_t MemTypeNode::getStorageBits(uint64_t bits) const { return byteAligned(bits); }
uint64_t HostMemNode::getStorageBits(uint64_t bits) const { return byteAligned(bits); }
// The accelerator's on-chip memory packs sub-byte elements.
uint64_t OnChipMemNode::getStorageBits(uint64_t bits) const { return bits; }
uint64_t ExternalMemNode::getStorageBits(uint64_t bits) const { return byteAligned(bits); }
uint64_t ChunkMemNode::getStorageBits(uint64_t bits) const { return byteAligned(bits); }

uint64_t MemType::getStorageBits(uint64_t bits) const {
  return node("MemType::getStorageBits")->getStorageBits(bits);
}

HostMem HostMem::Init() { return makeRef<HostMem, HostMemNode>(); }
HostMem HostMem::Shared() { return ObjectRef::Uncounted<HostMem>(PermanentNode<HostMemNode>()); }
// Calls Shared during static initialisation, so the shared host node exists before any other code
// asks for it.
static const bool norvik_shared_host_mem = HostMem::Shared().defined();

OnChipMem::OnChipMem(uint64_t addr) : MemType(new OnChipMemNode(addr)) {}
OnChipMem& OnChipMem::setAddr(uint64_t addr) {
  node("OnChipMem::setAddr")->addr = addr;
  return *this;
}
uint64_t OnChipMem::addr() const { return node("OnChipMem::addr")->addr; }
OnChipMem OnChipMem::Init() { return makeRef<OnChipMem, OnChipMemNode>(); }

ExternalMem::ExternalMem(uint64_t addr) : MemType(new ExternalMemNode(addr)) {}
ExternalMem& ExternalMem::setAddr(uint64_t addr) {
  node("ExternalMem::setAddr")->addr = addr;
  return *this;
}
uint64_t ExternalMem::addr() const { return node("ExternalMem::addr")->addr; }
ExternalMem ExternalMem::Init() { return makeRef<ExternalMem, ExternalMemNode>(); }

ChunkMem::ChunkMem(uint64_t chunk_id, uint64_t offset) : MemType(new ChunkMemNode(chunk_id, offset)) {}
// Sets both fields on the same node, so every reference that shares the node sees the new
// location.
ChunkMem& ChunkMem::setAddr(uint64_t chunk_id, uint64_t offset) {
  auto* n = node("ChunkMem::setAddr");
  n->chunk_id = chunk_id;
  n->offset = offset;
  return *this;
}
uint64_t ChunkMem::chunkId() const { return node("ChunkMem::chunk_id")->chunk_id; }
uint64_t ChunkMem::offset() const { return node("ChunkMem::offset")->offset; }
ChunkMem ChunkMem::Init() { return makeRef<ChunkMem, ChunkMemNode>(); }

}  // namespace norvik::gorn
