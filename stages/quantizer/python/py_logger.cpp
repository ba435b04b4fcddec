/*
 * Registers two quantizer statistics records and the QuantizerLogger handle that yields them. Each
 * record member gets its property from the field template, which picks at compile time how to
 * convert it: 32-bit floats reach Python as doubles and come back narrowed. A logger is built from
 * a network and options, and its two getters return the sheets stored in its node.
 */
#include <pybind11/stl.h>

#include <vector>

#include "bind.h"
#include "norvik/python/caster.h"

namespace norvik::qt {

namespace {

using logger::FtmpInfo;
using logger::RawInfo;

// A read-write property over a record field. Lists of 32-bit floats and the float scale are
// narrowed from Python floats with narrowFloat; other fields convert as they are. A value
// that does not convert raises TypeError and leaves the field as it was.
template <typename Rec, typename Cls, typename T>
void field(Cls& cls, const char* name, T Rec::*member) {
  if constexpr (std::is_same_v<T, std::vector<float>>) {
    // The new list is built in full before the assignment, so if narrowFloat throws partway the
    // member keeps its old values.
    cls.def_property(
        name, [member](const Rec& self) { return std::vector<double>((self.*member).begin(), (self.*member).end()); },
        [member](Rec& self, const std::vector<double>& values) {
          std::vector<float> out;
          out.reserve(values.size());
          for (double v : values) out.push_back(python::narrowFloat(v));
          self.*member = std::move(out);
        });
  } else if constexpr (std::is_same_v<T, float>) {
    cls.def_property(
        name, [member](const Rec& self) { return static_cast<double>(self.*member); },
        [member](Rec& self, python::Float32 value) { self.*member = value.value; });
  } else {
    // Any other type is returned as a copy and assigned whole.
    cls.def_property(
        name, [member](const Rec& self) { return self.*member; },
        [member](Rec& self, const T& value) { self.*member = value; });
  }
}

}  // namespace

void bind_quantizer_logger(py::module_& m) {
  py::class_<FtmpInfo> ftmp(m, "FtmpInfo", "记录ftmp统计信息的类");
  ftmp.def(py::init<>());
  field(ftmp, "dims", &FtmpInfo::dims);
  field(ftmp, "true_min", &FtmpInfo::true_min);
  field(ftmp, "true_max", &FtmpInfo::true_max);
  field(ftmp, "max", &FtmpInfo::max);
  field(ftmp, "sat", &FtmpInfo::sat);
  field(ftmp, "normratio", &FtmpInfo::normratio);
  field(ftmp, "zero_point", &FtmpInfo::zero_point);
  field(ftmp, "scale", &FtmpInfo::scale);
  field(ftmp, "exp", &FtmpInfo::exp);

  py::class_<RawInfo> raw(m, "RawInfo");
  raw.def(py::init<>());
  field(raw, "dims", &RawInfo::dims);
  field(raw, "max", &RawInfo::max);
  field(raw, "sat", &RawInfo::sat);
  field(raw, "scale", &RawInfo::scale);
  field(raw, "exp", &RawInfo::exp);

  py::class_<QuantizerLogger, gorn::ObjectRef> cls(m, "QuantizerLogger", "表示记录量化信息的类");
  cls.def(py::init([](const gorn::Network& network, const QuantizerOptions& options) {
    // pybind11 takes ownership of the heap object built from the handle that makeQuantizerLogger
    // returns.
    return new QuantizerLogger(makeQuantizerLogger(network, options));
  }));
  // The lambda's deduced return type drops the reference, so Python gets a copy of the sheet, and
  // changing it does not touch the logger.
  cls.def(
      "getFtmpSheet",
      [](const QuantizerLogger& self) { return self.node("QuantizerLogger::getFtmpSheet")->ftmp_sheet; },
      "获取所有层ftmp的量化信息");
  cls.def(
      "getRawSheet", [](const QuantizerLogger& self) { return self.node("QuantizerLogger::getRawSheet")->raw_sheet; },
      "获取所有参数的量化信息");
}

}  // namespace norvik::qt
