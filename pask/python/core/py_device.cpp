/*
 * Registers the memory and device handles with the Python module. Each is a pybind11 class based
 * on gorn::ObjectRef, and its methods forward to the C++ handle. Host memory enters through Python
 * buffers: the MemPtr constructors wrap a buffer in a span that keeps its export alive, and
 * MemChunk read and write pass buffers checked by flatBytes. Several names carry overloads (the
 * constructors, malloc, readReg, writeReg, __sub__). pybind11 tries these in the order they are
 * defined and picks the first whose argument types match. A device opened by URL gives the memory
 * and register regions from which chunks are allocated and registers are reached.
 */
#include <fmt/format.h>
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include "bind.h"
#include "buffer_view.h"
#include "norvik/pask/device.h"

namespace norvik::pask {

using python::bind_default_init;
using python::bind_handle_basics;
using python::bind_init;

namespace {

// ---- docstrings ------------------------------------------------------------------------
constexpr const char* kPtrInitBothDoc =
    "\n\t\t\t\t构造函数，构造一个PtrType::BOTH类型的MemPtr.\n\t\t\t\t:param cptr:\tC指针的值\n\t\t\t\t:param addr:\t物理地址的值\n\t\t\t\t";
// Docstrings are passed to pybind11 verbatim; the tab and newline runs are part of the text
// Python's help shows.
constexpr const char* kPtrInitCptrDoc =
    "\n\t\t\t\t构造函数，构造一个PtrType::CPTR类型的MemPtr.\n\t\t\t\t:param cptr:\tC指针的值\n\t\t\t\t";
constexpr const char* kPtrInitAddrDoc =
    "\n\t\t\t\t构造函数，构造一个PtrType::ADDR类型的MemPtr.\n\t\t\t\t:param addr:\t物理地址的值\n\t\t\t\t";
constexpr const char* kNullPtrDoc = "\n\t\t\t\t创建一个空指针.\n\t\t\t\t:return:\t空指针\n\t\t\t\t";
constexpr const char* kIsNullDoc = "\n\t\t\t\t检查该MemPtr是否是空指针.\n\t\t\t\t:return:\t是否是空指针\n\t\t\t\t";
constexpr const char* kCptrDoc =
    "\n\t\t\t\t获取该MemPtr的C指针, 如果MemPtr为PtrType::ADDR类型时，抛出异常.\n\t\t\t\t:return:\tC指针\n\t\t\t\t";
constexpr const char* kAddrDoc =
    "\n\t\t\t\t\"获取该MemPtr的物理地址, 如果MemPtr为PtrType::CPTR类型时，抛出异常\"\n\t\t\t\t:return:\t物理地址\n\t\t\t\t";

// Describes getMemChunk, which looks up a chunk already allocated by its start pointer and size
// instead of allocating one.
constexpr const char* kGetMemChunkDoc =
    "\n\t\t\t\t\"获取指定的已分配内存\"\n\t\t\t\t:param ptr:\t\t\t内存的起始位置\n\t\t\t\t:param byte_size:\t内存的大小\n\t\t\t\t:"
    "return:\t\t\t如果存在指定起始位置和大小的内存，返回对应的MemChunk，否则返回nullopt\n\t\t\t\t";

constexpr const char* kRegionDoc =
    "\n\t表示内存区域的类\n\t内存区域表示一块受管理的内存空间，比如NPU的PLDDR或者PS上的UDMABuf区域\n\t";
// The two malloc docstrings match the two MemRegion.malloc overloads below: one by size alone, and
// one at a given start pointer with an optional deleter.
constexpr const char* kMallocDoc =
    "\n\t\t\t\t申请分配指定大小的内存.\n\t\t\t\t:param byte_size:\t申请分配的内存大小\n\t\t\t\t:param auto_free:\t是否自动释放分配的"
    "内存\n\t\t\t\t:param alignment:\t分配内存地址的字节对齐\n\t\t\t\t";
constexpr const char* kMallocAtDoc =
    "\n\t\t\t\t申请分配指定位置开始的内存.\n\t\t\t\t:param byte_size:\t申请分配的内存大小\n\t\t\t\t:param deleter:\t\t释放内存的函数，"
    "如果指定了deleter，会调用deleter释放内存\n\t\t\t\t:param auto_free:\t是否自动释放分配的内存\n\t\t\t\t";

// Offsets and sizes in the read and write docstrings count bytes from the start of the chunk.
constexpr const char* kChunkReadDoc =
    "\n\t\t\t\t读取指定偏移的数据.\n\t\t\t\t:param dest:\t\t读取的数据存放的位置\n\t\t\t\t:param src_offset:\t开始读取的偏移\n\t\t"
    "\t\t:param byte_size:\t读取的字节数\n\t\t\t\t";
constexpr const char* kChunkWriteDoc =
    "\n\t\t\t\t将数据写到指定偏移位置.\n\t\t\t\t:param dest_offset:\t开始写入的偏移\n\t\t\t\t:param src:\t\t\t源数据\n\t\t\t\t:"
    "param byte_size:\t写入的字节数\n\t\t\t\t";
constexpr const char* kCopyFromDoc =
    "\n\t\t\t\t从其它MemChunk复制数据.\n\t\t\t\t:param dest_offset:\t写入本MemChunk的偏移\n\t\t\t\t:param src_chunk:\t源MemChunk\n\t"
    "\t\t\t:param src_offset:\t源MemChunk上的偏移\n\t\t\t\t:param byte_size:\t复制的字节数\n\t\t\t\t";

// The relative flag in these register docstrings selects whether addr is taken relative to the
// region.
constexpr const char* kRegReadDoc =
    "\n\t\t\t\t读取指定地址的数据.\n\t\t\t\t:param addr:\t\t读取的地址\n\t\t\t\t:param relative:\t是否是相对地址\n\t\t\t\t:"
    "return:\t\t\t读取的寄存器值\n\t\t\t\t";
constexpr const char* kRegWriteDoc =
    "\n\t\t\t\t将数据写入指定地址.\n\t\t\t\t:param addr:\t\t写入的地址\n\t\t\t\t:param data:\t\t写入的数据\n\t\t\t\t:param "
    "relative:\t是否是相对地址\n\t\t\t\t";

// Docstrings for the Device methods, one per bound overload, so the region-named forms of malloc,
// readReg and writeReg each get their own text.
constexpr const char* kOpenDoc = "\n\t\t\t\t打开设备.\n\t\t\t\t:param url:\t设备的URL\n\t\t\t\t:return:\t打开的设备\n\t\t\t\t";
constexpr const char* kCloseDoc = "\n\t\t\t\t关闭设备.\n\t\t\t\t:param device:\t要关闭的设备\n\t\t\t\t";
constexpr const char* kSetDefaultMemDoc =
    "\n\t\t\t\t将指定的MemRegion设置为默认MemRegion.\n\t\t\t\t:param region_name:\t要设置为默认的MemRegion的名字\n\t\t\t\t";
constexpr const char* kGetMemRegionDoc =
    "\n\t\t\t\t根据名字获取设备的MemRegion.\n\t\t\t\t:param name:\tMemRegion的名字\n\t\t\t\t:return:\t对应的MemRegion\n\t\t\t\t";
constexpr const char* kDeviceMallocDoc =
    "\n\t\t\t\t在默认的MemRegion上申请分配内存.\n\t\t\t\t:param byte_size:\t申请分配的字节数\n\t\t\t\t:return:\t\t\t分配得到的"
    "MemChunk\n\t\t\t\t";
constexpr const char* kDeviceMallocOnDoc =
    "\n\t\t\t\t在指定的MemRegion上申请分配内存.\n\t\t\t\t:param mem_region:\tMemRegion的名字\n\t\t\t\t:param byte_size:\t申请分配的"
    "字节数\n\t\t\t\t:return:\t\t\t分配得到的MemChunk\n\t\t\t\t";
constexpr const char* kSetDefaultRegDoc =
    "\n\t\t\t\t将指定的RegRegion设置为默认RegRegion.\n\t\t\t\t:param region_name:\t要设置为默认的RegRegion的名字\n\t\t\t\t";
constexpr const char* kGetRegRegionDoc =
    "\n\t\t\t\t根据名字获取设备的RegRegion.\n\t\t\t\t:param name:\tRegRegion的名字\n\t\t\t\t:return:\t对应的RegRegion\n\t\t\t\t";
constexpr const char* kReadRegDoc =
    "\n\t\t\t\t在默认的RegRegion上读取寄存器.\n\t\t\t\t:param addr:\t\t寄存器的地址\n\t\t\t\t:param relative:\t是否是相对地址\n\t\t"
    "\t\t:return:\t\t\t读取的寄存器值\n\t\t\t\t";
constexpr const char* kReadRegOnDoc =
    "\n\t\t\t\t在指定的的RegRegion上读取寄存器.\n\t\t\t\t:param region_name:\tRegRegion的名字\n\t\t\t\t:param addr:\t\t\t寄存器的"
    "地址\n\t\t\t\t:param relative:\t\t是否是相对地址\n\t\t\t\t:return:\t\t\t\t读取的寄存器值\n\t\t\t\t";
constexpr const char* kWriteRegDoc =
    "\n\t\t\t\t将数据写入默认的RegRegion上的寄存器.\n\t\t\t\t:param addr:\t\t寄存器的地址\n\t\t\t\t:param data:\t\t写入的数据\n\t"
    "\t\t\t:param relative:\t是否是相对地址\n\t\t\t\t";
constexpr const char* kWriteRegOnDoc =
    "\n\t\t\t\t将数据写入指定的RegRegion上的寄存器.\n\t\t\t\t:param region_name:\tRegRegion的名字\n\t\t\t\t:param addr:\t\t\t寄存"
    "器的地址\n\t\t\t\t:param data:\t\t\t写入的数据\n\t\t\t\t:param relative:\t\t是否是相对地址\n\t\t\t\t";
constexpr const char* kResetDoc =
    "\n\t\t\t\t复位设备.\n\t\t\t\t:param level:\t复位的级别\n\t\t\t\tNote:\n\t\t\t\t\t不同的设备具有不同的定义和实现，详见具体设备的使用说"
    "明\n\t\t\t\t";
constexpr const char* kCheckDoc =
    "\n\t\t\t\t检查设备.\n\t\t\t\t:param level:\t检查的级别\n\t\t\t\t:return:\t检查是否通过\n\t\t\t\tNote:\n\t\t\t\t\t不同的设备具有不"
    "同的定义和实现，详见具体设备的使用说明\n\t\t\t\t";
constexpr const char* kShowStatusDoc =
    "\n\t\t\t\t显示设备状态.\n\t\t\t\t:param level:\t状态的级别\n\t\t\t\tNote:\n\t\t\t\t\t不同的设备具有不同的定义和实现，详见具体设"
    "备的使用说明\n\t\t\t\t";
// Per its docstring, wait_time is in milliseconds.
constexpr const char* kSetWaitTimeDoc =
    "\n\t\t\t\t设置同步tensor的最长等待时间\n\t\t\t\t:param wait_time:\t等待的时间(毫秒)\n\t\t\t\t";

// The deleter that malloc(begin, ...) gets when none is given: it does nothing.
const Deleter kNoDeleter = +[](const MemPtr&) {};

// The span is passed as the pointer's last argument, and that is what keeps the buffer export
// alive for as long as the MemPtr lives. Its base is the buffer's start address. The caller's
// PtrType decides which of the C pointer and addr count; the CPTR constructor passes 0 for addr.
MemPtr ptrFromBuffer(const py::buffer& b, PtrType ptype, uint64_t addr) {
  HostSpanPtr span = spanOfBuffer(b);
  return MemPtr(ptype, span->base, addr, span);
}

}  // namespace

// Registered first of the areas listed in bind.h, so the tensor, backend and session bindings that
// follow can name these classes in their signatures.
void bind_device(py::module_& m) {
  // ---- PtrType -------------------------------------------------------------------------
  py::enum_<PtrType>(m, "PtrType", "表示指针类型的枚举")
      .value("CPTR", PtrType::CPTR, "C指针")
      .value("ADDR", PtrType::ADDR, "物理地址")
      .value("BOTH", PtrType::BOTH, "既包含C指针，又包含物理地址")
      .export_values();

  // ---- MemPtr --------------------------------------------------------------------------
  py::class_<MemPtr, gorn::ObjectRef> ptr(m, "MemPtr", "表示内存指针的引用类型");
  bind_default_init<MemPtr>(ptr);
  // A pointer made from a buffer holds the buffer's export for as long as it, or a chunk
  // over it, lives.
  ptr.def(py::init([](const py::buffer& cptr, uint64_t addr) {
            // A factory that returns a new raw pointer hands ownership of the MemPtr to the Python
            // object. Dispatch follows the argument types: MemPtr(buf, 0x1000) takes this BOTH
            // form, MemPtr(bytearray(8)) the CPTR form, and MemPtr(0x1000) the ADDR form, since an
            // int exposes no buffer.
            return new MemPtr(ptrFromBuffer(cptr, PtrType::BOTH, addr));
          }),
          py::arg("cptr"), py::arg("addr"), kPtrInitBothDoc)
      .def(py::init([](const py::buffer& cptr) { return new MemPtr(ptrFromBuffer(cptr, PtrType::CPTR, 0)); }),
           py::arg("cptr"), kPtrInitCptrDoc)
      .def(py::init([](uint64_t addr) { return new MemPtr(addr); }), py::arg("addr"), kPtrInitAddrDoc)
      .def_static("NullPtr", []() { return MemPtr::NullPtr(); }, kNullPtrDoc)
      .def("isNull", [](const MemPtr& self) { return self.isNull(); }, kIsNullDoc)
      // The address as hex text: the memory it points to is never read.
      .def(
          "cptr",
          [](const MemPtr& self) -> py::object {
            // Null gives None; otherwise {:#x} adds the 0x prefix, so a pointer at 4096 is
            // returned as the text "0x1000".
            char* p = self.cptr();
            if (p == nullptr) return py::none();
            return py::str(fmt::format("{:#x}", reinterpret_cast<uintptr_t>(p)));
          },
          kCptrDoc)
      .def("addr", [](const MemPtr& self) { return self.addr(); }, kAddrDoc)
      .def("ptype", [](const MemPtr& self) { return self.ptype(); }, "获取该MemPtr的类型")
      .def("__add__", [](const MemPtr& self, uint64_t other) { return self + other; }, py::is_operator())
      .def("__radd__", [](const MemPtr& self, uint64_t other) { return other + self; }, py::is_operator())
      .def("__sub__", [](const MemPtr& self, uint64_t other) { return self - other; }, py::is_operator())
      .def("__sub__", [](const MemPtr& self, const MemPtr& other) { return self - other; }, py::is_operator())
      .def("__lt__", [](const MemPtr& self, const MemPtr& other) { return self < other; }, py::is_operator())
      .def("__le__", [](const MemPtr& self, const MemPtr& other) { return self <= other; }, py::is_operator())
      .def("__gt__", [](const MemPtr& self, const MemPtr& other) { return self > other; }, py::is_operator())
      .def("__ge__", [](const MemPtr& self, const MemPtr& other) { return self >= other; }, py::is_operator());
  bind_handle_basics<MemPtr>(ptr);
  bind_init<MemPtr>(ptr);

  // ---- MemManager ----------------------------------------------------------------------
  py::class_<MemManager, gorn::ObjectRef> manager(m, "MemManager", "表示内存管理器的引用类型");
  // getAllMemChunk and getMemChunk return C++ values that pybind11/stl.h, included above, can turn
  // into Python lists and optional values.
  manager
      .def("getAllMemChunk", [](const MemManager& self) { return self.getAllMemChunk(); },
           "\"获得当前已分配的所有MemChunk\"")
      .def(
          "getMemChunk",
          [](const MemManager& self, const MemPtr& ptr, uint64_t byte_size) { return self.getMemChunk(ptr, byte_size); },
          py::arg("ptr"), py::arg("byte_size"), kGetMemChunkDoc)
      // A new dict in ascending key order; each value a new ObjectRef sharing the node.
      .def(
          "getMemRegionInfo",
          [](const MemManager& self) {
            // py::cast wraps each value as its registered Python type. If a value cannot be cast,
            // the exception leaves the lambda and the partly filled dict is never returned.
            py::dict out;
            for (const auto& [key, value] : self.getMemRegionInfo()) out[py::str(key)] = py::cast(value);
            return out;
          },
          "\"获得设备信息，不同设备保存的信息不同，详见具体设备的内存管理器使用说明\"");
  bind_handle_basics<MemManager>(manager);

  // ---- MemRegion -----------------------------------------------------------------------
  py::class_<MemRegion, gorn::ObjectRef> region(m, "MemRegion", kRegionDoc);
  bind_default_init<MemRegion>(region);
  region
      .def(
          "malloc",
          [](const MemRegion& self, uint64_t byte_size, bool auto_free, uint64_t alignment) {
            // With the defaults, region.malloc(64) allocates 64 bytes with auto_free on and an
            // alignment of 1 byte.
            return self.malloc(byte_size, auto_free, alignment);
          },
          py::arg("byte_size"), py::arg("auto_free") = true, py::arg("alignment") = 1, kMallocDoc)
      .def(
          "malloc",
          [](const MemRegion& self, MemPtr begin, uint64_t byte_size, Deleter deleter, bool auto_free) {
            // begin is taken by value and moved on. region.malloc(ptr, 64) skips the size-only
            // overload, because a MemPtr is not an integer, and lands here. With no deleter given,
            // kNoDeleter is passed, so releasing the chunk calls a function that does nothing.
            return self.malloc(std::move(begin), byte_size, std::move(deleter), auto_free);
          },
          py::arg("begin"), py::arg("byte_size"), py::arg("deleter") = kNoDeleter, py::arg("auto_free") = true,
          kMallocAtDoc)
      .def("device", [](const MemRegion& self) { return self.device(); }, "获取所在的Device")
      .def("memManager", [](const MemRegion& self) { return self.memManager(); }, "获取所属的MemManager");
  bind_handle_basics<MemRegion>(region);

  // ---- MemChunk ------------------------------------------------------------------------
  py::class_<MemChunk, gorn::ObjectRef> chunk(m, "MemChunk", "表示一块连续的内存块");
  bind_default_init<MemChunk>(chunk);
  // read asks for a writable export of dest, so a bytes object is refused there while a bytearray
  // or writable numpy array works. write takes src read-only, so bytes work. Instantiating
  // writeFromBuffer with const MemChunk makes self a const reference, which requires
  // MemChunk::write to be a const member.
  chunk
      .def("read", readIntoBuffer<MemChunk>("MemChunk.read"),
           py::arg("dest"), py::arg("src_offset"), py::arg("byte_size"), kChunkReadDoc)
      .def("write", writeFromBuffer<const MemChunk>("MemChunk.write"),
           py::arg("dest_offset"), py::arg("src"), py::arg("byte_size"), kChunkWriteDoc)
      .def(
          "copyFrom",
          [](const MemChunk& self, uint64_t dest_offset, const MemChunk& src_chunk, uint64_t src_offset,
             uint64_t byte_size) { self.copyFrom(dest_offset, src_chunk, src_offset, byte_size); },
          py::arg("dest_offset"), py::arg("src_chunk"), py::arg("src_offset"), py::arg("byte_size"), kCopyFromDoc)
      .def("free", [](MemChunk& self) { self.free(); }, "释放该MemChunk所占用的内存")
      .def("isOn", [](const MemChunk& self, const MemRegion& r) { return self.isOn(r); },
           "检查该MemChunk是否位于某个MemRegion上")
      .def_property_readonly("begin", [](const MemChunk& self) { return self.begin(); }, "内存块开始的位置")
      .def_property_readonly("byte_size", [](const MemChunk& self) { return self.byteSize(); }, "内存块的字节大小")
      .def_property_readonly("region", [](const MemChunk& self) { return self.region(); }, "内存块所在的内存区域");
  bind_handle_basics<MemChunk>(chunk);
  bind_init<MemChunk>(chunk);

  // ---- RegRegion -----------------------------------------------------------------------
  py::class_<RegRegion, gorn::ObjectRef> reg(m, "RegRegion", "表示寄存器区域的类");
  bind_default_init<RegRegion>(reg);
  // relative defaults to false, so reg.read(0x10) is the same call as reg.read(0x10,
  // relative=False).
  reg.def(
         "read", [](const RegRegion& self, uint64_t addr, bool relative) { return self.read(addr, relative); },
         py::arg("addr"), py::arg("relative") = false, kRegReadDoc)
      .def(
          "write",
          [](const RegRegion& self, uint64_t addr, uint64_t data, bool relative) { self.write(addr, data, relative); },
          py::arg("addr"), py::arg("data"), py::arg("relative") = false, kRegWriteDoc)
      .def("device", [](const RegRegion& self) { return self.device(); }, "获取该RegRegion所在的Device");
  bind_handle_basics<RegRegion>(reg);

  // ---- Device --------------------------------------------------------------------------
  py::class_<Device, gorn::ObjectRef> device(m, "Device", "表示设备的类型");
  bind_default_init<Device>(device);
  // Open and Close are static, so they are called on the class: Device.Open(url) returns the
  // opened device, and Device.Close(dev) takes it back.
  device.def_static("Open", [](const std::string& url) { return Device::Open(url); }, py::arg("url"), kOpenDoc)
      .def_static("Close", [](Device& d) { Device::Close(d); }, py::arg("device"), kCloseDoc)
      .def("defaultMemRegion", [](const Device& self) -> const MemRegion& { return self.defaultMemRegion(); },
           "获取设备默认的MemRegion")
      .def(
          "setDefaultMemRegion",
          [](Device& self, const std::string& region_name) -> Device& { return self.setDefaultMemRegion(region_name); },
          py::arg("region_name"), kSetDefaultMemDoc)
      .def(
          "getMemRegion",
          [](const Device& self, const std::string& name) -> const MemRegion& { return self.getMemRegion(name); },
          py::arg("name"), kGetMemRegionDoc)
      .def("malloc", [](const Device& self, uint64_t byte_size) { return self.malloc(byte_size); },
           py::arg("byte_size"), kDeviceMallocDoc)
      .def(
          "malloc",
          [](const Device& self, const std::string& mem_region, uint64_t byte_size) {
            // dev.malloc(256) uses the default memory region; dev.malloc(name, 256) matches only
            // this overload, because its first argument is text.
            return self.malloc(mem_region, byte_size);
          },
          py::arg("mem_region"), py::arg("byte_size"), kDeviceMallocOnDoc)
      .def("defaultRegRegion", [](const Device& self) -> const RegRegion& { return self.defaultRegRegion(); },
           "获取设备默认的RegRegion")
      .def(
          "setDefaultRegRegion",
          [](Device& self, const std::string& region_name) -> Device& { return self.setDefaultRegRegion(region_name); },
          py::arg("region_name"), kSetDefaultRegDoc)
      .def(
          "getRegRegion",
          [](const Device& self, const std::string& name) -> const RegRegion& { return self.getRegRegion(name); },
          py::arg("name"), kGetRegRegionDoc)
      .def(
          "readReg", [](const Device& self, uint64_t addr, bool relative) { return self.readReg(addr, relative); },
          py::arg("byte_size"), py::arg("relative") = false, kReadRegDoc)
      .def(
          "readReg",
          [](const Device& self, const std::string& region_name, uint64_t addr, bool relative) {
            // A leading string picks this overload: dev.readReg(name, 0x20) reads from the named
            // register region, while dev.readReg(0x20) uses the default one.
            return self.readReg(region_name, addr, relative);
          },
          py::arg("region_name"), py::arg("byte_size"), py::arg("relative") = false, kReadRegOnDoc)
      .def(
          "writeReg",
          [](const Device& self, uint64_t addr, uint64_t data, bool relative) { self.writeReg(addr, data, relative); },
          py::arg("addr"), py::arg("data"), py::arg("relative") = false, kWriteRegDoc)
      .def(
          "writeReg",
          [](const Device& self, const std::string& region_name, uint64_t addr, uint64_t data, bool relative) {
            // Same split as readReg: a leading region name selects this form, while an integer
            // first argument goes to the default-region form above.
            self.writeReg(region_name, addr, data, relative);
          },
          py::arg("region_name"), py::arg("addr"), py::arg("data"), py::arg("relative") = false, kWriteRegOnDoc)
      .def("reset", [](Device& self, int level) { self.reset(level); }, py::arg("level"), kResetDoc)
      .def("check", [](const Device& self, int level) { return self.check(level); }, py::arg("level"), kCheckDoc)
      // The status goes to Python's sys.stdout.
      .def("showStatus", [](const Device& self, int level) { self.showStatus(level); }, py::arg("level"),
           kShowStatusDoc)
      .def("version", [](const Device& self) { return self.version(); }, "获取设备的版本")
      .def("setWaitTime", [](Device& self, uint64_t wait_time) { self.setWaitTime(wait_time); },
           py::arg("wait_time"), kSetWaitTimeDoc);
  bind_handle_basics<Device>(device);
}

}  // namespace norvik::pask
