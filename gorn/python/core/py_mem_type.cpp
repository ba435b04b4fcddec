/*
 * Registers the Python classes of the storage-type hierarchy: MemType, which derives from the
 * already bound ObjectRef, and its four subclasses HostMem, OnChipMem, ExternalMem and ChunkMem.
 * Every class gets bind_default_init and bind_handle_basics, and each subclass also gets
 * bind_init. OnChipMem and ExternalMem add a constructor from one unsigned 64-bit address, a
 * setAddr that hands the object back, and a read-only addr. ChunkMem does the same with a
 * (chunk_id, offset) pair and exposes both as read-only properties.
 */
#include "bind.h"
#include "norvik/gorn/mem_type.h"
#include "norvik/python/handle.h"

namespace norvik::gorn {

namespace {

// Docstrings for the address constructors and setAddr methods below. Their newline-and-tab layout
// matches the other docstrings of the module.
constexpr const char* kOcmInitDoc = "\n\t\t\t\t构造函数，从地址构造\n\t\t\t\t:param addr:\tOCM上的地址\n\t\t\t\t";
constexpr const char* kOcmSetAddrDoc = "\n\t\t\t\t设置地址\n\t\t\t\t:param addr:\tOCM上的地址\n\t\t\t\t";
constexpr const char* kEtmInitDoc = "\n\t\t\t\t构造函数，从地址构造\n\t\t\t\t:param addr:\tETM上的地址\n\t\t\t\t";
constexpr const char* kEtmSetAddrDoc = "\n\t\t\t\t设置地址\n\t\t\t\t:param addr:\tETM上的地址\n\t\t\t\t";
constexpr const char* kChunkInitDoc =
    "\n\t\t\t\t构造函数，从地址构造\n\t\t\t\t:param chunk_id:\tChunk ID\n\t\t\t\t:param offset:\t\tChunk上的偏移\n\t\t\t\t";
constexpr const char* kChunkSetAddrDoc =
    "\n\t\t\t\t设置地址\n\t\t\t\t:param chunk_id:\tChunk ID\n\t\t\t\t:param offset:\t\tChunk上的偏移\n\t\t\t\t";

}  // namespace

void bind_mem_type(py::module_& m) {
  using python::bind_default_init;
  using python::bind_handle_basics;
  using python::bind_init;

  // MemType is registered before its subclasses because each py::class_ below names it as base,
  // and pybind11 must already know the base type.
  py::class_<MemType, ObjectRef> mem_type(m, "MemType", "表示存储类型的类型");
  bind_default_init<MemType>(mem_type);
  bind_handle_basics<MemType>(mem_type);

  py::class_<HostMem, MemType> host(m, "HostMem", "表示Host存储类型");
  bind_default_init<HostMem>(host);
  bind_handle_basics<HostMem>(host);
  bind_init<HostMem>(host);

  py::class_<OnChipMem, MemType> ocm(m, "OnChipMem", "表示OCM存储类型");
  bind_default_init<OnChipMem>(ocm);
  // setAddr returns the C++ object by lvalue reference. Under pybind11's default policy that
  // reference is copied into a new Python object rather than handing back self.
  ocm.def(py::init([](uint64_t addr) { return new OnChipMem(addr); }), py::arg("addr"), kOcmInitDoc)
      .def(
          "setAddr", [](OnChipMem& self, uint64_t addr) -> OnChipMem& { return self.setAddr(addr); },
          py::arg("addr"), kOcmSetAddrDoc)
      .def_property_readonly(
          "addr", [](const OnChipMem& self) { return self.addr(); }, "OCM上的地址");
  bind_handle_basics<OnChipMem>(ocm);
  bind_init<OnChipMem>(ocm);

  py::class_<ExternalMem, MemType> etm(m, "ExternalMem");
  bind_default_init<ExternalMem>(etm);
  etm.def(py::init([](uint64_t addr) { return new ExternalMem(addr); }), py::arg("addr"), kEtmInitDoc)
      .def(
          "setAddr", [](ExternalMem& self, uint64_t addr) -> ExternalMem& { return self.setAddr(addr); },
          py::arg("addr"), kEtmSetAddrDoc)
      .def_property_readonly(
          "addr", [](const ExternalMem& self) { return self.addr(); }, "ETM上的地址");
  bind_handle_basics<ExternalMem>(etm);
  bind_init<ExternalMem>(etm);

  py::class_<ChunkMem, MemType> chunk(m, "ChunkMem");
  bind_default_init<ChunkMem>(chunk);
  // Both chunk_id and offset are unsigned 64-bit, so a negative Python int fails to convert and
  // the call finds no matching overload.
  chunk
      .def(py::init([](uint64_t chunk_id, uint64_t offset) { return new ChunkMem(chunk_id, offset); }),
           py::arg("chunk_id"), py::arg("offset"), kChunkInitDoc)
      .def(
          "setAddr",
          [](ChunkMem& self, uint64_t chunk_id, uint64_t offset) -> ChunkMem& {
            return self.setAddr(chunk_id, offset);
          },
          py::arg("chunk_id"), py::arg("offset"), kChunkSetAddrDoc)
      .def_property_readonly(
          "chunk_id", [](const ChunkMem& self) { return self.chunkId(); }, "Chunk ID")
      .def_property_readonly(
          "offset", [](const ChunkMem& self) { return self.offset(); }, "Chunk上的偏移");
  bind_handle_basics<ChunkMem>(chunk);
  bind_init<ChunkMem>(chunk);
}

}  // namespace norvik::gorn
