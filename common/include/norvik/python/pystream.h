#pragma once

// Python file objects as native byte streams.
//
// A Python object with `read` (input) or `write` (output), and optionally `seek` and
// `tell`, stands in for a std::istream or std::ostream for the length of one bound call.
// Input is read in chunks of 1024 bytes and served from the bytes object that `read`
// returned; output is collected in a 1024-byte area and handed to `write` when the area
// is full and when the stream is flushed.
//
// A bound function takes `pystream::istream&` or `pystream::ostream&`; the casters at the
// end of this file build the stream from the Python argument. After the native call the
// binding calls `finish()`, so that a failure of the final flush (or of giving unread
// input back) reaches the caller as the Python exception that caused it.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstring>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>

namespace pystream {

namespace py = pybind11;

namespace detail {

// The attribute `name` of obj, or None when obj has none. Only the AttributeError of a
// missing attribute is cleared; any other error raised by the lookup propagates.
inline py::object optionalAttr(const py::handle& obj, const char* name) {
  PyObject* attr = PyObject_GetAttrString(obj.ptr(), name);
  if (attr != nullptr) return py::reinterpret_steal<py::object>(attr);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

}  // namespace detail

class streambuf : public std::basic_streambuf<char> {
 private:
  using base_t = std::basic_streambuf<char>;

 public:
  using char_type = base_t::char_type;
  using int_type = base_t::int_type;
  using pos_type = base_t::pos_type;
  using off_type = base_t::off_type;
  using traits_type = base_t::traits_type;

  static constexpr std::size_t kDefaultBufferSize = 1024;

  explicit streambuf(const py::object& python_file_obj)
      : read_method(detail::optionalAttr(python_file_obj, "read")),
        write_method(detail::optionalAttr(python_file_obj, "write")),
        seek_method(detail::optionalAttr(python_file_obj, "seek")),
        tell_method(detail::optionalAttr(python_file_obj, "tell")),
        chunk_size(kDefaultBufferSize),
        read_chunk(py::bytes("")) {
    // Probe `tell`: an object that cannot report its position (a pipe, a socket, an
    // unsupported operation) is used strictly sequentially. Only that OSError family is
    // expected here; anything else (KeyboardInterrupt, a bug in the object) propagates.
    if (!tell_method.is_none()) {
      try {
        tell_method();
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        tell_method = py::none();
        seek_method = py::none();
      }
    }
    if (!write_method.is_none()) {
      write_area.reset(new char[chunk_size + 1]);
      write_area[chunk_size] = '\0';
      setp(write_area.get(), write_area.get() + chunk_size);
      farthest_pptr = pptr();
    } else {
      setp(nullptr, nullptr);
    }
    if (!tell_method.is_none()) {
      off_type py_pos = py::cast<off_type>(tell_method());
      read_end_offset = py_pos;
      write_end_offset = py_pos + static_cast<off_type>(chunk_size);
    }
  }

  streambuf(const streambuf&) = delete;
  streambuf& operator=(const streambuf&) = delete;
  ~streambuf() override = default;

  // True when the object can be repositioned (it has a working seek and tell).
  bool seekable() const { return !seek_method.is_none(); }
  // Bytes of the last chunk read from the object and not yet consumed.
  std::streamsize unreadBytes() const { return gptr() != nullptr ? egptr() - gptr() : 0; }

  std::streamsize showmanyc() override {
    int_type status = underflow();
    if (traits_type::eq_int_type(status, traits_type::eof())) return -1;
    return egptr() - gptr();
  }

  int_type underflow() override { return readChunk(chunk_size); }

  int_type overflow(int_type c = traits_type::eof()) override {
    if (write_method.is_none()) throw std::invalid_argument("That Python file object has no 'write' attribute");
    farthest_pptr = std::max(farthest_pptr, pptr());
    off_type n_written = static_cast<off_type>(farthest_pptr - pbase());
    write_method(py::bytes(pbase(), static_cast<std::size_t>(n_written)));
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      char cs = traits_type::to_char_type(c);
      write_method(py::bytes(&cs, 1));
      n_written++;
    }
    if (n_written) {
      write_end_offset += n_written;
      setp(pbase(), epptr());
      farthest_pptr = pptr();
    }
    return traits_type::eq_int_type(c, traits_type::eof()) ? traits_type::not_eof(c) : c;
  }

  int sync() override {
    int result = 0;
    farthest_pptr = std::max(farthest_pptr, pptr());
    if (farthest_pptr != nullptr && farthest_pptr > pbase()) {
      off_type delta = pptr() - farthest_pptr;
      int_type status = overflow();
      if (traits_type::eq_int_type(status, traits_type::eof())) result = -1;
      if (!seek_method.is_none()) {
        seek_method(delta, 1);
        write_end_offset += delta;
      }
    } else if (gptr() != nullptr && gptr() < egptr()) {
      if (!seek_method.is_none()) {
        off_type unread = egptr() - gptr();
        seek_method(-unread, 1);
        read_end_offset -= unread;
        setg(nullptr, nullptr, nullptr);
      }
    }
    return result;
  }

  pos_type seekoff(off_type off, std::ios_base::seekdir way,
                   std::ios_base::openmode which = std::ios_base::in | std::ios_base::out) override {
    if (seek_method.is_none()) throw std::invalid_argument("That Python file object has no 'seek' attribute");
    const bool in = (which & std::ios_base::in) != 0;
    const bool out = (which & std::ios_base::out) != 0;
    // A request for both sides at once is not served: the two sides keep separate positions.
    if (in == out) return failure();

    if (in && gptr() == nullptr) {
      if (traits_type::eq_int_type(underflow(), traits_type::eof())) return failure();
    }

    int whence;
    if (way == std::ios_base::beg) {
      whence = 0;
    } else if (way == std::ios_base::cur) {
      whence = 1;
    } else if (way == std::ios_base::end) {
      whence = 2;
    } else {
      return failure();
    }

    if (auto result = repositionInBuffer(off, way, in)) return *result;

    if (way == std::ios_base::cur) {
      if (in) {
        off -= egptr() - gptr();
      } else {
        farthest_pptr = std::max(farthest_pptr, pptr());
        off += pptr() - farthest_pptr;
      }
    }
    if (out) overflow();
    if (tell_method.is_none()) throw std::invalid_argument("That Python file object has no 'tell' attribute");
    seek_method(off, whence);
    off_type result = py::cast<off_type>(tell_method());
    if (in) {
      read_end_offset = result;
      setg(nullptr, nullptr, nullptr);
      underflow();
    } else {
      write_end_offset = result + static_cast<off_type>(chunk_size);
    }
    return result;
  }

  pos_type seekpos(pos_type sp, std::ios_base::openmode which = std::ios_base::in | std::ios_base::out) override {
    return seekoff(off_type(sp), std::ios_base::beg, which);
  }

 protected:
  // Without seek, unread bytes could never be given back to the object; so reads ask
  // Python for no more than the caller still needs.
  std::streamsize xsgetn(char_type* s, std::streamsize n) override {
    if (!seek_method.is_none()) return base_t::xsgetn(s, n);
    std::streamsize done = 0;
    while (done < n) {
      std::streamsize avail = gptr() != nullptr ? egptr() - gptr() : 0;
      if (avail > 0) {
        std::streamsize take = std::min(avail, n - done);
        std::memcpy(s + done, gptr(), static_cast<std::size_t>(take));
        gbump(static_cast<int>(take));
        done += take;
        continue;
      }
      std::size_t want = static_cast<std::size_t>(std::min<std::streamsize>(
          n - done, static_cast<std::streamsize>(chunk_size)));
      if (traits_type::eq_int_type(readChunk(want), traits_type::eof())) break;
    }
    return done;
  }

 private:
  static pos_type failure() { return pos_type(off_type(-1)); }

  int_type readChunk(std::size_t size) {
    if (read_method.is_none()) throw std::invalid_argument("That Python file object has no 'read' attribute");
    py::object answer = read_method(size);
    if (!PyBytes_Check(answer.ptr())) {
      throw py::type_error(std::string("Object of type '") + Py_TYPE(answer.ptr())->tp_name +
                           "' is not an instance of 'bytes'");
    }
    read_chunk = std::move(answer);
    char* data = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(read_chunk.ptr(), &data, &length) == -1) {
      PyErr_Clear();
      setg(nullptr, nullptr, nullptr);
      throw std::invalid_argument("The method 'read' of the Python file object did not return a string.");
    }
    read_end_offset += length;
    setg(data, data, data + length);
    if (length == 0) return traits_type::eof();
    return traits_type::to_int_type(data[0]);
  }

  // Serves a repositioning inside the current chunk or write area without calling Python.
  std::optional<off_type> repositionInBuffer(off_type off, std::ios_base::seekdir way, bool in) {
    char* begin;
    char* current;
    char* end;
    off_type upper;  // exclusive bound of the window, relative to begin
    off_type end_offset;
    if (in) {
      begin = eback();
      current = gptr();
      end = egptr();
      upper = end - begin;
      end_offset = read_end_offset;
    } else {
      farthest_pptr = std::max(farthest_pptr, pptr());
      begin = pbase();
      current = pptr();
      end = epptr();
      if (begin == nullptr) return std::nullopt;
      upper = (farthest_pptr - begin) + 1;
      end_offset = write_end_offset;
    }
    if (begin == nullptr) return std::nullopt;
    const off_type area = end - begin;
    off_type target;  // relative to begin
    if (way == std::ios_base::cur) {
      target = (current - begin) + off;
    } else if (way == std::ios_base::beg) {
      target = area + (off - end_offset);
    } else {
      return std::nullopt;
    }
    if (target < 0 || target >= upper) return std::nullopt;
    if (in) {
      setg(begin, begin + target, end);
    } else {
      setp(begin, end);
      pbump(static_cast<int>(target));
    }
    return target - area + end_offset;
  }

  py::object read_method;
  py::object write_method;
  py::object seek_method;
  py::object tell_method;
  std::size_t chunk_size;
  py::object read_chunk;
  std::unique_ptr<char[]> write_area;
  off_type read_end_offset = 0;
  off_type write_end_offset = static_cast<off_type>(kDefaultBufferSize);
  char* farthest_pptr = nullptr;

 public:
  // Input stream over a buffer it does not own; synchronises at release while good.
  class istream : public std::istream {
   public:
    explicit istream(streambuf& buf) : std::istream(&buf) { exceptions(std::ios_base::badbit); }
    ~istream() override {
      if (good()) {
        try {
          sync();
        } catch (...) {
        }
      }
    }
  };

  // Output stream over a buffer it does not own; flushes at release while good.
  class ostream : public std::ostream {
   public:
    explicit ostream(streambuf& buf) : std::ostream(&buf) { exceptions(std::ios_base::badbit); }
    ~ostream() override {
      if (good()) {
        try {
          flush();
        } catch (...) {
        }
      }
    }
  };
};

// Holds the buffer so that it is built before, and destroyed after, the stream using it.
struct streambuf_capsule {
  explicit streambuf_capsule(const py::object& file) : python_streambuf(file) {}
  streambuf python_streambuf;
};

// An input stream reading from a Python object. Call finish() after the native reader
// returned: it gives unread bytes back to a seekable object and raises what that raised.
// A release without finish() (the reader failed) synchronises quietly, as the failure
// being reported matters more.
class istream : private streambuf_capsule, public streambuf::istream {
 public:
  explicit istream(const py::object& file) : streambuf_capsule(file), streambuf::istream(python_streambuf) {}

  ~istream() override {
    if (!finished_ && good()) {
      try {
        sync();
      } catch (...) {
      }
    }
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    if (!good()) return;
    sync();
    std::streamsize left = python_streambuf.unreadBytes();
    if (left > 0 && !python_streambuf.seekable()) {
      std::string msg = std::to_string(left) +
                        " bytes read from the Python file object beyond the data used could not be given back, "
                        "because the object cannot seek";
      if (PyErr_WarnEx(PyExc_RuntimeWarning, msg.c_str(), 1) != 0) throw py::error_already_set();
    }
  }

 private:
  bool finished_ = false;
};

// An output stream writing to a Python object. Call finish() after the native writer
// returned: it hands the pending bytes to `write` and raises what that raised.
class ostream : private streambuf_capsule, public streambuf::ostream {
 public:
  explicit ostream(const py::object& file) : streambuf_capsule(file), streambuf::ostream(python_streambuf) {}

  ~ostream() override {
    if (!finished_ && good()) {
      try {
        flush();
      } catch (...) {
      }
    }
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    if (good()) flush();
  }

 private:
  bool finished_ = false;
};

}  // namespace pystream

namespace pybind11::detail {

// The conversions for stream parameters: an object with a usable `read` becomes a
// pystream::istream, one with a usable `write` a pystream::ostream; anything else makes
// the overload fail. The convert flag is not consulted.
template <typename Stream>
struct pystream_caster {
  object obj;
  std::unique_ptr<Stream> value;

  static constexpr auto name = const_name("io.BytesIO");

  bool loadWith(handle src, const char* method) {
    object attr = ::pystream::detail::optionalAttr(src, method);
    if (attr.is_none()) return false;
    obj = reinterpret_borrow<object>(src);
    value.reset(new Stream(obj));
    return true;
  }

  operator Stream&() { return *value; }
  template <typename T>
  using cast_op_type = Stream&;
};

template <>
struct type_caster<::pystream::istream> : pystream_caster<::pystream::istream> {
  bool load(handle src, bool) { return loadWith(src, "read"); }
};

template <>
struct type_caster<::pystream::ostream> : pystream_caster<::pystream::ostream> {
  bool load(handle src, bool) { return loadWith(src, "write"); }
};

}  // namespace pybind11::detail
