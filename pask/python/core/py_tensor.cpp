/*
 * Binds Tensor to Python with the buffer protocol and adds the converters its methods need.
 * Building from a Python buffer reads the buffer format into an element type, makes a TensorType
 * from the buffer shape, allocates on the host memory region, checks size and C order, then copies
 * the bytes. Export goes the other way through TensorExport::describe, which wraps the host data
 * in a dense view typed by the stored element. Millis turns a timedelta or float seconds into
 * milliseconds for waitForReady, which polls the tensor's check function and releases the GIL
 * between polls. fill calls a Python function once per element and writes all the values in one
 * write.
 */
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "bind.h"
#include "buffer_view.h"
#include "norvik/gorn/quantized_type.h"
#include "norvik/pask/tensor.h"
#include "norvik/python/buffer.h"
#include "norvik/python/pystream.h"
#include "norvik/utils/check.h"

namespace norvik::pask {

// A time span in whole milliseconds from a datetime.timedelta or a float of seconds
// (truncated toward zero, saturated at the 64-bit range); an int does not match.
struct Millis {
  int64_t ms = 0;
};

// A Python fill function (or None), called once per element index.
struct FillFunc {
  // Holds None or any callable. None only fails once fill needs a value, so a tensor with zero
  // elements accepts it.
  py::object fn;
};
// Both fill overloads pass the same object to fill, so the cast that is applied follows the
// tensor's stored element type rather than which overload matched.
struct FillFuncInt : FillFunc {};

}  // namespace norvik::pask

namespace pybind11::detail {

template <>
struct type_caster<norvik::pask::Millis> {
  PYBIND11_TYPE_CASTER(norvik::pask::Millis, const_name("datetime.timedelta | float"));

  // Clamps rather than overflowing the cast: 1e300 seconds, or +inf, becomes INT64_MAX
  // milliseconds, and -inf becomes INT64_MIN.
  static int64_t saturate(long double v) {
    if (v >= static_cast<long double>(INT64_MAX)) return INT64_MAX;
    if (v <= static_cast<long double>(INT64_MIN)) return INT64_MIN;
    return static_cast<int64_t>(v);
  }

  bool load(handle src, bool) {
    // Floats, including float subclasses, are tried first. A Python int, bool included, is neither
    // a float nor a timedelta, so it is refused.
    if (PyFloat_Check(src.ptr())) {
      double seconds = PyFloat_AsDouble(src.ptr());
      // NaN is refused so that pybind reports a type mismatch instead of casting NaN to an
      // integer, which has no defined result.
      if (std::isnan(seconds)) return false;
      // Truncates toward zero: 1.2345 s gives 1234 ms, and -0.0015 s gives -1 ms.
      value.ms = saturate(std::trunc(static_cast<long double>(seconds) * 1000.0L));
      return true;
    }
    object delta_type = module_::import("datetime").attr("timedelta");
    if (!isinstance(src, delta_type)) return false;
    // timedelta keeps days signed while seconds and microseconds stay non-negative, so this sum
    // restores the signed total. For example, timedelta(microseconds=-1500) has days=-1,
    // seconds=86399 and microseconds=998500, which gives -1500 us and then -1 ms after truncation.
    long double us = (src.attr("days").cast<long double>() * 86400.0L + src.attr("seconds").cast<long double>()) *
                         1000000.0L +
                     src.attr("microseconds").cast<long double>();
    value.ms = saturate(std::trunc(us / 1000.0L));
    return true;
  }

  static handle cast(const norvik::pask::Millis& src, return_value_policy, handle) {
    return module_::import("datetime").attr("timedelta")(arg("milliseconds") = src.ms).release();
  }
};

// Only loads values: pybind passes the held value by reference through cast_op_type, and Name
// supplies the signature text. Neither arity nor return type is checked here; a wrong function
// only shows up when fill calls it.
template <typename F, typename Name>
struct fill_func_caster {
  static constexpr auto name = Name::value;
  template <typename T>
  using cast_op_type = F&;
  operator F&() { return value; }
  F value;
  bool load(handle src, bool) {
    // A non-callable fails the load, so pybind moves on to the next overload or raises TypeError.
    if (!src.is_none() && !PyCallable_Check(src.ptr())) return false;
    // Borrowing adds a reference, which the FillFunc owns for as long as it lives.
    value.fn = reinterpret_borrow<object>(src);
    return true;
  }
};

struct FloatFillName {
  static constexpr auto value = const_name("Callable[[int], float]");
};
struct IntFillName {
  static constexpr auto value = const_name("Callable[[int], int]");
};
template <>
struct type_caster<norvik::pask::FillFunc> : fill_func_caster<norvik::pask::FillFunc, FloatFillName> {};
template <>
struct type_caster<norvik::pask::FillFuncInt> : fill_func_caster<norvik::pask::FillFuncInt, IntFillName> {};

}  // namespace pybind11::detail

namespace norvik::pask {

using python::bind_default_init;
using python::bind_handle_basics;

namespace {

// These are the docstrings for the constructors and methods bound below, shaped with a leading
// newline and tabs for Python's help.
constexpr const char* kInitDoc =
    "\n\t\t\t\t构造函数.\n\t\t\t\t:param dtype:\t\t数据类型\n\t\t\t\t:param chunk:\t\t数据所在的内存块\n\t\t\t\t:param "
    "offset:\t\t数据在内存块中的偏移\n\t\t\t\t:param check_func:\t状态检查函数\n\t\t\t\t";
constexpr const char* kInitNoDataDoc =
    "\n\t\t\t\t构造函数，构造一个没有数据的Tensor.\n\t\t\t\t:param dtype:\t\t数据类型\n\t\t\t\t";
constexpr const char* kInitNoDataCheckDoc =
    "\n\t\t\t\t构造函数，构造一个没有数据的Tensor.\n\t\t\t\t:param dtype:\t\t数据类型\n\t\t\t\t:param check_func:\t状态检查函数\n\t\t\t\t";
constexpr const char* kInitValueDoc = "\n\t\t\t\t构造函数，从gorn.Value构造.\n\t\t\t\t:param value:\t\tgorn.Value\n\t\t\t\t";
constexpr const char* kInitBufferDoc =
    "\n\t\t\t\t构造函数, 构造一个HostMemRegion上的Tensor, 从buffer推断数据类型并复制数据.\n\t\t\t\t:param b:\t\t\tbuffer\n\t\t\t\t:"
    "param layout:\t\t数据的布局\n\t\t\t\t";
constexpr const char* kInitBufferAsDoc =
    "\n\t\t\t\t构造函数, 使用指定的数据类型, 构造一个HostMemRegion上的Tensor, 复制指定buffer的数据.\n\t\t\t\t:param b:\t\t\tbuffer\n\t"
    "\t\t\t:param dtype:\t\t数据类型\n\t\t\t\t";
constexpr const char* kCopyDataDoc = "\n\t\t\t\t复制别的数据作为参数数据.\n\t\t\t\t:param b:\t\t\t数据\n\t\t\t\t";
constexpr const char* kSetDTypeDoc = "\n\t\t\t\t设置张量的数据类型.\n\t\t\t\t:param dtype:\t\t数据类型\n\t\t\t\t";
constexpr const char* kSetDataDoc =
    "\n\t\t\t\t设置张量数据所在的内存块.\n\t\t\t\t:param chunk:\t\t数据所在的内存块\n\t\t\t\t:param offset:\t\t数据在内存块中的"
    "偏移\n\t\t\t\t";
constexpr const char* kSetCheckFuncDoc =
    "\n\t\t\t\t设置张量的数据检查函数.\n\t\t\t\t:param check_func:\t状态检查函数\n\t\t\t\t";
constexpr const char* kSetReadyDoc = "\n\t\t\t\t设置张量的的状态.\n\t\t\t\t:param ready:\t\t是否ready\n\t\t\t\t";
constexpr const char* kMallocOnDoc =
    "\n\t\t\t\t在指定的MemRegion上分配Tensor所需要的内存.\n\t\t\t\t:param mregion:\t\t内存区域\n\t\t\t\t";
constexpr const char* kCopyFromDoc =
    "\n\t\t\t\t从指定的Tensor复制数据.\n\t\t\t\t:param dest_offset:\t目标偏移\n\t\t\t\t:param src_tensor:\t源Tensor\n\t\t\t\t:"
    "param src_offset:\t源偏移\n\t\t\t\t:param byte_size:\t复制的字节数\n\t\t\t\t";
constexpr const char* kReadDoc =
    "\n\t\t\t\t读取指定偏移的数据.\n\t\t\t\t:param dest:\t\t读取的数据存放的位置\n\t\t\t\t:param src_offset:\t开始读取的偏移\n\t\t"
    "\t\t:param byte_size:\t读取的字节数\n\t\t\t\t";
constexpr const char* kWriteDoc =
    "\n\t\t\t\t将数据写到指定偏移位置.\n\t\t\t\t:param dest_offset:\t开始写入的偏移\n\t\t\t\t:param src:\t\t\t源数据\n\t\t\t\t:"
    "param byte_size:\t写入的字节数\n\t\t\t\t";
constexpr const char* kToDoc =
    "\n\t\t\t\t将Tensor复制到指定的MemRegion的上.\n\t\t\t\t:param mregion:\t\t内存区域\n\t\t\t\t:return:\t\t\t新的Tensor\n\t\t\t\t";
constexpr const char* kIsOnDoc =
    "\n\t\t\t\t检查该Tensor是否在指定的MemRegion上\n\t\t\t\t:param mregion:\t\t内存区域\n\t\t\t\t:return:\t\t\t是否在该内存区域上\n\t"
    "\t\t\t";
constexpr const char* kDumpDoc =
    "\n\t\t\t\t将Tensor的数据按指定格式导出到指定的输出流中.\n\t\t\t\t:param os:\t\t\t输出流\n\t\t\t\t:param format:\t\t导出格式，"
    "三个字母：第一个表示排布(H硬件, S软件)，第二个表示数值(F浮点, Q定点)，第三个表示序列化方式(B二进制, T文本)；H排布的数据可以导出为S，Q数值"
    "可以导出为F，反之不行\n\t\t\t\t";
constexpr const char* kWaitDoc =
    "\n\t\t\t\t等待Tensor的状态ready.\n\t\t\t\t:param timeout:\t\t等待的超时时间，超时返回False\n\t\t\t\t:param sleep:\t\t两次查询"
    "之间的间隔，默认为0\n\t\t\t\t:return:\t\t\t在超时时间内检查到ready返回True\n\t\t\t\t";
constexpr const char* kFillDoc = "\n\t\t\t\t填充数据\n\t\t\t\t:param f:\t\t\t根据元素下标计算元素值的函数\n\t\t\t\t";

// Fails through the check helper with a pask check code and a message without a condition.
[[noreturn]] void failCode(int code, const std::string& text) {
  ::norvik::detail::LogExcept guard(__FILE__, __LINE__, code);
  guard.stream() << text;
  // Throws, so callers such as elementTypeOfFormat need no return statement after it.
  guard.raise();
}

// These are the only exact format strings accepted from a buffer. Any other string, including a
// byte-order prefixed one such as '<f' or the bool code '?', is refused with 11003 before
// elementTypeOf is reached.
const char* const kFormats[] = {"b", "B", "h", "H", "i", "I", "l", "q", "L", "Q", "f", "d"};

gorn::ScalarType elementTypeOfFormat(const std::string& format) {
  for (const char* f : kFormats)
    if (format == f) return python::elementTypeOf(format);
  failCode(11003, fmt::format("Unknown scalar format {}.", format));
}

// The buffer format of an element type (after the storage-type replacement); integer and
// float types without one are refused with code 11003.
std::string formatOfElement(const gorn::ScalarType& e) {
  // Bools export as '?', and describe sets their item size to 1 to match.
  if (e.isBool()) return "?";  // one byte per element (Tensor::byteSize)
  if (e.isInstance<gorn::IntegerType>()) {
    // Only the eight standard integer widths have a buffer format; a 4-bit integer, for example,
    // fails with bits = 4 in the message.
    bool known = e.isSInt8() || e.isUInt8() || e.isSInt16() || e.isUInt16() || e.isSInt32() || e.isUInt32() ||
                 e.isSInt64() || e.isUInt64();
    if (!known) failCode(11003, fmt::format("Unsupported IntegerType, signed = {}, bits = {}.", e.isSigned(), e.bits()));
  } else if (e.isInstance<gorn::FloatType>() && !e.isFP32() && !e.isFP64()) {
    // Floats other than FP32 and FP64 are refused, and their semantics go into the message.
    auto s = gorn::downcastRef<gorn::FloatType>(e).semantics();
    failCode(11003, fmt::format("Unsupported FloatType, emax = {}, emin = {}, precision = {}, bits = {}.", s.emax,
                                s.emin, s.precision, s.bits));
  }
  return python::formatOf(e);
}

// Quantized types are replaced by their storage type, so buffers see the raw stored integers; an
// undefined element type raises Error.
gorn::ScalarType storedElement(const gorn::TensorType& dtype) {
  gorn::ScalarType e = dtype.get()->element_dtype;
  if (e.isInstance<gorn::BaseQuantizedType>()) e = e.getStorageType();
  if (!e.defined()) throw Error("Tensor: the tensor type has no element type");
  return e;
}

// Checks shared by the copies from a buffer: enough bytes, then C order.
void checkSource(const py::buffer_info& info, uint64_t data_bytes) {
  // Only the first data_bytes of the buffer are used: a 32-byte buffer passes for a 24-byte
  // tensor, while a 16-byte one fails with 11010.
  uint64_t buffer_bytes = python::viewBytes(info);
  NORVIK_CHECK_CODE(11010, buffer_bytes >= data_bytes, "Params need {} bytes, but buffer has only {}.", data_bytes,
                    buffer_bytes);
  // Strided or Fortran-order views are refused, since the copy reads one flat run of bytes.
  if (!python::denseRowMajor(info)) failCode(11010, "The innermost dimension is not stored continuously in memory.");
}

// Builds the tensor with an empty check function and allocates it on the host region. It then
// checks the buffer against the tensor's byte size before copying.
Tensor hostTensorFrom(const py::buffer_info& info, const gorn::TensorType& dtype) {
  Tensor t(dtype, CheckFunc());
  t.mallocOn(HostDevice::MemRegion());
  uint64_t bytes = t.byteSize("Tensor");
  checkSource(info, bytes);
  // The copy is skipped for zero bytes, since memcpy needs valid pointers even for an empty copy
  // and an empty buffer's ptr may be null.
  if (bytes > 0) std::memcpy(t.hostData(true, "Tensor"), info.ptr, bytes);
  return t;
}

// A C-order float32 array of shape (2, 3), for example, gives format 'f', shape [2, 3] and 24
// bytes. The layout defaults to Layout::Default(0), and no merged axes are set.
Tensor tensorFromBuffer(const py::buffer& b, const gorn::Layout& layout) {
  py::buffer_info info = b.request();
  gorn::ScalarType element = elementTypeOfFormat(info.format);
  gorn::TensorType dtype(element, gorn::Array<int64_t>(std::vector<int64_t>(info.shape.begin(), info.shape.end())),
                         layout, gorn::Array<gorn::MergedAxisDistr>());
  return hostTensorFrom(info, dtype);
}

// The buffer export of a tensor: a writable view of its data in host memory.
struct TensorExport {
  using Handle = Tensor;
  static constexpr const char* kName = "Tensor";
  // Runs its checks in order: the node, the byte size, that data exists, that the chunk is not of
  // ADDR type, and that the element type has a format. Only after all of them is the host pointer
  // taken.
  static std::unique_ptr<python::BufferView> describe(const Tensor& self) {
    self.node("Tensor buffer");
    uint64_t bytes = self.byteSize("Tensor buffer");
    self.checkHasData();
    NORVIK_CHECK_CODE(11010, self.data().ptype() != PtrType::ADDR,
                      "The Tensor's memchunk is of ADDR type, can't be converted to buffer!");
    gorn::ScalarType element = storedElement(self.dtype());
    std::string format = formatOfElement(element);
    char* data = self.hostData(false, "Tensor buffer");
    const auto& shape = self.dtype().get()->shape.vec();
    // The item size is 1 for bool and the element width otherwise, so float32 of shape [2, 3]
    // gives item size 4 over 24 bytes. The chunk's holdForView result goes into the view together
    // with the pointer.
    auto view = python::denseView("Tensor buffer", self.chunk().holdForView(), data, bytes,
                                  static_cast<Py_ssize_t>(element.isBool() ? 1 : element.bytes()), format,
                                  std::vector<int64_t>(shape.begin(), shape.end()));
    // The view is read-only when the memory is not host-writable, and the buffer protocol then
    // refuses Python writes through it.
    view->readonly = !self.data().hostWritable();
    return view;
  }
};

// Calls f for every element index and writes the values, converted to T, at the
// tensor's own offset in one write.
template <typename T>
void fillAs(Tensor& self, const py::object& f, uint64_t n) {
  // All values are collected before the write, so a Python exception midway leaves the tensor data
  // untouched.
  std::vector<T> block(n);
  for (uint64_t i = 0; i < n; ++i) {
    // None is checked per element, so it only throws std::bad_function_call when n > 0.
    if (f.is_none()) throw std::bad_function_call();
    // The index goes in as a Python int, and a result that does not cast to T raises pybind's cast
    // error.
    block[i] = f(py::int_(i)).cast<T>();
  }
  if (n > 0) self.write(0, reinterpret_cast<const char*>(block.data()), n * sizeof(T));
}

Tensor fill(Tensor& self, const py::object& f) {
  self.checkHasData();
  uint64_t bytes = self.byteSize("Tensor::fill");
  gorn::ScalarType element = self.dtype().get()->element_dtype;
  // An undefined element type counts as 0 bits and fails the check below.
  uint64_t sbits = element.defined() ? element.bits() : 0;
  uint64_t tbits = 32;
  // Only 32-bit element types pass; an int8 tensor, for example, fails with 32 vs. 8.
  NORVIK_CHECK_CODE(11010, tbits == sbits, "sizeof(T) not match element_dtype, {} vs. {}", tbits, sbits);
  uint64_t n = self.dtype().numElements();
  // The byte size must be 4 per element, so shape [2, 3] needs 24 bytes.
  NORVIK_CHECK_CODE(11010, bytes == n * 4, "Tensor::fill: the type holds {} bytes for {} elements of 4 bytes", bytes,
                    n);
  // The cast is chosen from the stored element: FP32 writes float, SInt32 writes int32_t and
  // UInt32 writes uint32_t, and any other type raises Error.
  gorn::ScalarType stored = storedElement(self.dtype());
  if (stored.isFP32())
    fillAs<float>(self, f, n);
  else if (stored.isSInt32())
    fillAs<int32_t>(self, f, n);
  else if (stored.isUInt32())
    fillAs<uint32_t>(self, f, n);
  else
    throw Error(fmt::format("Tensor::fill: element type {} cannot be filled", stored.typeKey()));
  // Returns the same handle so that calls can be chained.
  return self;
}

bool waitForReady(Tensor& self, Millis timeout, Millis sleep) {
  using Clock = std::chrono::steady_clock;
  self.checkHasData();
  // A tensor that is already ready returns True without needing a check function.
  if (self.isReady()) return true;
  Device device = self.memRegion().device();
  int64_t limit = timeout.ms;
  // A non-negative timeout below the device's waitTime is raised to it: a timeout of 10 ms with
  // waitTime 50 waits up to 50 ms.
  uint64_t wait = device.waitTime();
  if (static_cast<uint64_t>(limit) < wait) limit = wait > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(wait);
  auto start = Clock::now();
  // Real milliseconds; a span beyond what the clock counts never runs out.
  constexpr int64_t kMaxMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count() / 2;
  bool forever = limit > kMaxMs;
  // Forever and negative limits use start itself. Forever never consults the deadline, and a
  // negative limit expires after the first failed check.
  Clock::time_point deadline = start + std::chrono::milliseconds(limit < 0 ? 0 : (forever ? 0 : limit));
  const CheckFunc& check = self.get()->check_func;
  // Reached only when the tensor is not ready; without a check function, nothing here could make
  // it ready.
  if (!check) throw Error("Tensor::waitForReady: the tensor is not ready and has no check function");
  auto pause = std::chrono::milliseconds(sleep.ms > 0 ? sleep.ms : 0);
  while (true) {
    // Success sets the ready flag, so later calls return on the fast path.
    if (check(device)) {
      self.setReady(true);
      return true;
    }
    auto now = Clock::now();
    // The deadline is compared after a failed check, so even a zero timeout polls once.
    if (!forever && now > deadline) return false;
    {
      // Other Python threads run during the pause, also a zero one.
      py::gil_scoped_release release;
      if (pause.count() > 0) {
        // The sleep stops at most 1 ms past the deadline: with 3 ms left and a 10 ms pause, it
        // wakes after 4 ms for one last check.
        auto until = forever ? now + pause : std::min(now + pause, deadline + std::chrono::milliseconds(1));
        std::this_thread::sleep_until(until);
      } else {
        std::this_thread::yield();
      }
    }
    // Pending signals such as Ctrl+C end the wait with the matching Python exception, for example
    // KeyboardInterrupt.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

}  // namespace

void bind_tensor(py::module_& m) {
  // py::buffer_protocol() is required for the buffer export installed at the end.
  py::class_<Tensor, gorn::ObjectRef> cls(m, "Tensor", "表示张量的类型", py::buffer_protocol());
  bind_default_init<Tensor>(cls);
  cls.def(py::init([](gorn::TensorType dtype, MemChunk chunk, uint64_t offset, CheckFunc check_func) {
            return new Tensor(std::move(dtype), std::move(chunk), offset, std::move(check_func));
          }),
          py::arg("dtype"), py::arg("chunk"), py::arg("offset") = 0, py::arg("check_func") = py::none(), kInitDoc)
      .def(py::init([](gorn::TensorType dtype) { return new Tensor(std::move(dtype), CheckFunc()); }), py::arg("dtype"),
           kInitNoDataDoc)
      .def(py::init([](gorn::TensorType dtype, CheckFunc check_func) {
             return new Tensor(std::move(dtype), std::move(check_func));
           }),
           py::arg("dtype"), py::arg("check_func"), kInitNoDataCheckDoc)
      .def(py::init([](const gorn::Value& value) {
             // Params values go through the Params constructor, and any other Value uses the
             // generic one.
             if (value.isParams()) return new Tensor(gorn::downcastRef<gorn::Params>(value));
             return new Tensor(value);
           }),
           py::arg("value"), kInitValueDoc)
      .def(py::init([](const py::buffer& b, const gorn::Layout& layout) { return new Tensor(tensorFromBuffer(b, layout)); }),
           py::arg("b"), py::arg("layout") = gorn::Layout::Default(0), kInitBufferDoc)
      .def(py::init([](const py::buffer& b, const gorn::TensorType& dtype) {
             dtype.node("Tensor");
             // The buffer format is not compared with dtype; only the byte count and C order are
             // checked. Eight float64 values therefore fill an int32 [16] tensor byte for byte.
             return new Tensor(hostTensorFrom(b.request(), dtype));
           }),
           py::arg("b"), py::arg("dtype"), kInitBufferAsDoc);

  cls.def(
         "copyData",
         [](Tensor& self, const py::buffer& b) {
           py::buffer_info info = b.request();
           uint64_t data_bytes = self.byteSize("Tensor::copyData");
           // Uses the same size and order checks as construction, ignores the buffer format, and
           // writes exactly data_bytes at offset 0.
           checkSource(info, data_bytes);
           self.write(0, static_cast<const char*>(info.ptr), data_bytes);
         },
         py::arg("b"), kCopyDataDoc)
      .def("setDType", [](Tensor& self, gorn::TensorType dtype) { return Tensor(self.setDType(std::move(dtype))); },
           py::arg("dtype"), kSetDTypeDoc)
      .def(
          "setData",
          [](Tensor& self, MemChunk chunk, uint64_t offset) { return Tensor(self.setData(std::move(chunk), offset)); },
          py::arg("chunk"), py::arg("offset") = 0, kSetDataDoc)
      .def(
          "setCheckFunc",
          [](Tensor& self, CheckFunc check_func) { return Tensor(self.setCheckFunc(std::move(check_func))); },
          py::arg("check_func"), kSetCheckFuncDoc)
      .def("setReady", [](Tensor& self, bool ready) { return Tensor(self.setReady(ready)); }, py::arg("ready"),
           kSetReadyDoc)
      .def("mallocOn", [](Tensor& self, const MemRegion& region) { return Tensor(self.mallocOn(region)); },
           py::arg("mregion"), kMallocOnDoc)
      .def(
          "copyFrom",
          [](Tensor& self, uint64_t dest_offset, const Tensor& src_tensor, uint64_t src_offset, uint64_t byte_size) {
            self.copyFrom(dest_offset, src_tensor, src_offset, byte_size);
          },
          py::arg("dest_offset"), py::arg("src_tensor"), py::arg("src_offset"), py::arg("byte_size"), kCopyFromDoc)
      .def("data", [](const Tensor& self) { return self.data(); }, "获取该Tensor数据的起始位置指针")
      .def("chunk", [](const Tensor& self) { return MemChunk(self.chunk()); }, "获取该Tensor数据所在的内存块")
      .def("offset", [](const Tensor& self) { return self.offset(); }, "获取该Tensor数据在内存块中的偏移")
      .def("dtype", [](const Tensor& self) { return gorn::TensorType(self.dtype()); }, "获取该Tensor的数据类型")
      .def("isReady", [](const Tensor& self) { return self.isReady(); }, "检查该Tensor是否ready")
      .def("hasData", [](const Tensor& self) { return self.hasData(); }, "检查该Tensor是否具有数据")
      .def("read", readIntoBuffer<Tensor>("Tensor.read"),
           py::arg("dest"), py::arg("src_offset"), py::arg("byte_size"), kReadDoc)
      .def("write", writeFromBuffer<Tensor>("Tensor.write"), kWriteDoc)
      .def("to", [](const Tensor& self, const MemRegion& mregion) { return self.to(mregion); }, py::arg("mregion"),
           kToDoc)
      .def("isOn", [](const Tensor& self, const MemRegion& mregion) { return self.isOn(mregion); },
           py::arg("mregion"), kIsOnDoc)
      .def("memRegion", [](const Tensor& self) { return self.memRegion(); }, "获取该Tensor所在的MemRegion")
      .def(
          "dump",
          [](const Tensor& self, pystream::ostream& os, const std::string& format) {
            // finish only runs if dump returns without throwing.
            self.dump(os, format);
            os.finish();
          },
          py::arg("os"), py::arg("format") = "", kDumpDoc)
      .def("waitForReady", &waitForReady, py::arg("timeout"),
           py::arg("sleep") = py::module_::import("datetime").attr("timedelta")(0), kWaitDoc)
      .def("fill", [](Tensor& self, const FillFunc& f) { return fill(self, f.fn); }, py::arg("f"), kFillDoc)
      .def("fill", [](Tensor& self, const FillFuncInt& f) { return fill(self, f.fn); }, py::arg("f"), kFillDoc);
  // After the methods come the shared handle members, then the helper's init bindings, then the
  // buffer export through TensorExport.
  bind_handle_basics<Tensor>(cls);
  python::bind_init<Tensor>(cls);
  python::installBufferExport<TensorExport>(cls);
}

}  // namespace norvik::pask
