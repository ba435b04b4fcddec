/*
 * Exposes the quantizer's configuration to Python as four enums and a QuantizerOptions handle
 * class whose settings are fixed when it is built and can only be read back. The long constructor
 * forwards twenty-nine values to the C++ constructor; the first nine are required and the rest
 * have defaults. The member template makes one read-only property per QuantizerOptionsNode field.
 * Each property reads through self.node, so an undefined handle raises instead of being read, and
 * strings and floats are converted on the way out.
 */
#include <string>

#include "bind.h"
#include "norvik/python/text.h"
#include "norvik/quantize/options.h"

namespace norvik::qt {

namespace {

using namespace options;

// A read-only property giving the member of that name; an undefined handle raises
// gorn.Error "QuantizerOptions::<name>: undefined handle".
template <typename Cls, typename T>
void member(Cls& cls, const char* name, T QuantizerOptionsNode::*field) {
  // Built once at registration and captured by value, so the label outlives this call and each
  // getter hands node a pointer into its own copy.
  const std::string where = std::string("QuantizerOptions::") + name;
  cls.def_property_readonly(name, [where, field](const QuantizerOptions& self) {
    // Each branch's return copies the value out, so no reference into the node leaves the getter.
    const T& value = self.node(where.c_str())->*field;
    // Only the chosen branch is compiled, so each instantiation has a single return type: a Python
    // str, a double or T itself.
    if constexpr (std::is_same_v<T, std::string>) {
      return python::strFromUtf8(value);
    } else if constexpr (std::is_same_v<T, float>) {
      // Widening keeps the stored value exactly: 0.1f reads back as 0.10000000149011612.
      return static_cast<double>(value);
    } else {
      return value;
    }
  });
}

}  // namespace

void bind_quantizer_options(py::module_& m) {
  // export_values also puts each value at module level, so quantizer.ftmp is the same object as
  // quantizer.ForwardMode.ftmp.
  py::enum_<ForwardMode>(m, "ForwardMode")
      .value("ftmp", ForwardMode::ftmp)
      .value("image", ForwardMode::image)
      .export_values();
  py::enum_<Target>(m, "Target").value("selo", Target::selo).value("kavra", Target::kavra).export_values();
  py::enum_<Saturation>(m, "Saturation")
      .value("null", Saturation::null)
      .value("kld", Saturation::kld)
      .value("ems", Saturation::ems)
      .export_values();
  py::enum_<Per>(m, "Per").value("tensor", Per::tensor).value("channel", Per::channel).export_values();

  // QuantizerOptions is registered with gorn::ObjectRef as its Python base class, so that class
  // must already be registered; the module ensures this by importing pask first.
  py::class_<QuantizerOptions, gorn::ObjectRef> cls(m, "QuantizerOptions", "表示量化配置项");
  cls.def(py::init([]() { return new QuantizerOptions(); }));
  cls.def(py::init([](ForwardMode forward_mode, std::string forward_dir, std::string forward_list, Target target,
                      std::string log_path, std::string jr_path, Saturation saturation, Per per,
                      gorn::ScalarType qdtype, std::string mix_precision, std::string ftmp_csv, std::string raw_csv,
                      std::string decode_dll, std::string input_norm, int32_t n, int32_t axis, int32_t batch,
                      int32_t bin_num, python::Float32 smooth_alpha, bool before_relu, bool normalize, bool debug,
                      bool precheck, bool variance_strategy, bool cosimilarity_strategy, bool lstm_strategy,
                      bool asymmetric, std::string no_transinput, std::string no_imgmake) {
            // There are no setters, so changing a setting means building a new QuantizerOptions;
            // smooth_alpha arrives already narrowed to float through python::Float32.
            return new QuantizerOptions(forward_mode, std::move(forward_dir), std::move(forward_list), target,
                                        std::move(log_path), std::move(jr_path), saturation, per, std::move(qdtype),
                                        std::move(mix_precision), std::move(ftmp_csv), std::move(raw_csv),
                                        std::move(decode_dll), std::move(input_norm), n, axis, batch, bin_num,
                                        smooth_alpha.value, before_relu, normalize, debug, precheck,
                                        variance_strategy, cosimilarity_strategy, lstm_strategy, asymmetric,
                                        std::move(no_transinput), std::move(no_imgmake));
          }),
          py::arg("forward_mode"), py::arg("forward_dir"), py::arg("forward_list"), py::arg("target"),
          py::arg("log_path"), py::arg("jr_path"), py::arg("saturation"), py::arg("per"), py::arg("qdtype"),
          py::arg("mix_precision") = "", py::arg("ftmp_csv") = "", py::arg("raw_csv") = "",
          py::arg("decode_dll") = "", py::arg("input_norm") = "", py::arg("n") = 1, py::arg("axis") = 0,
          py::arg("batch") = 1, py::arg("bin_num") = 4096, py::arg("smooth_alpha") = 0,
          py::arg("before_relu") = false, py::arg("normalize") = false, py::arg("debug") = false,
          py::arg("precheck") = false, py::arg("variance_strategy") = false,
          py::arg("cosimilarity_strategy") = false, py::arg("lstm_strategy") = false,
          py::arg("asymmetric") = false, py::arg("no_transinput") = "", py::arg("no_imgmake") = "",
          "QuantizerOptions的构造函数\n\nParameters:\nmix_precision: \n");

  using N = QuantizerOptionsNode;
  // One property per field, named after the member; a field added to QuantizerOptionsNode reaches
  // Python only once it is listed here.
  member(cls, "forward_mode", &N::forward_mode);
  member(cls, "forward_dir", &N::forward_dir);
  member(cls, "forward_list", &N::forward_list);
  member(cls, "target", &N::target);
  member(cls, "log_path", &N::log_path);
  member(cls, "jr_path", &N::jr_path);
  member(cls, "saturation", &N::saturation);
  member(cls, "per", &N::per);
  member(cls, "qdtype", &N::qdtype);
  member(cls, "mix_precision", &N::mix_precision);
  member(cls, "ftmp_csv", &N::ftmp_csv);
  member(cls, "raw_csv", &N::raw_csv);
  member(cls, "decode_dll", &N::decode_dll);
  member(cls, "input_norm", &N::input_norm);
  member(cls, "n", &N::n);
  member(cls, "axis", &N::axis);
  member(cls, "batch", &N::batch);
  member(cls, "bin_num", &N::bin_num);
  member(cls, "smooth_alpha", &N::smooth_alpha);
  member(cls, "before_relu", &N::before_relu);
  member(cls, "no_transinput", &N::no_transinput);
  member(cls, "normalize", &N::normalize);
  member(cls, "no_imgmake", &N::no_imgmake);
  member(cls, "debug", &N::debug);
  member(cls, "precheck", &N::precheck);
  member(cls, "variance_strategy", &N::variance_strategy);
  member(cls, "cosimilarity_strategy", &N::cosimilarity_strategy);
  member(cls, "lstm_strategy", &N::lstm_strategy);
  member(cls, "asymmetric", &N::asymmetric);
}

}  // namespace norvik::qt
