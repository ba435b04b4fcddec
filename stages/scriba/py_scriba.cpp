/*
 * Registers the code generator's ScribaOptions record as a Python class and defines scriba(),
 * which runs the generator. The constructor takes all seventeen settings, and each setting has a
 * read-write property. The two std::filesystem::path members go through pathField so Python sees
 * plain strings; the rest go through bind_field. scriba() runs the generator on a copy and turns a
 * non-zero result into an Error.
 */
#include <pybind11/stl.h>

#include "bind.h"
#include "norvik/python/field.h"
#include "norvik/utils/error.h"

namespace norvik::scb {

using python::bind_field;

namespace {

const char* const kInitDoc =
    "\n\t\t\t\t构造函数.\n\n\t\t\t\t:param\tjson:\t\t\t\t    Adapted阶段的Json文件\n"
    "\t\t\t\t:param\traw:\t\t\t\t    Adapted阶段的Raw文件\n\t\t\t\t:param\tjr_path:\t\t\t\t生成的json和raw存放的路径\n"
    "                :param\tlog_path:\t\t\t\t生成的log存放的路径\n"
    "\t\t\t\t:param\tddr_base:\t\t\t\t表示预留的地址空间，默认预留64x64 bytes\n"
    "\t\t\t\t:param\tpath:\t\t\t\t    路径，通常与network配合使用，表示网络路径\n"
    "\t\t\t\t:param\tnetwork:\t\t\t    网络名称，通常与path配合使用，表示网络路径，json+raw、path+network的组合仅可存在一组\n"
    "\t\t\t\t:param\trows:\t\t\t\t    表示AI CORE采用的PE阵列数量（行），默认4\n"
    "\t\t\t\t:param\tcols:\t\t\t\t    表示AI CORE采用的PE阵列数量（列），默认4\n"
    "\t\t\t\t:param\tcores:\t\t\t\t    表示AI CORE核的个数，默认1（SL、KM），可配4（PR）（可选）\n"
    "\t\t\t\t:param\txlmopt:\t\t\t        表示对ifm的优化，默认3，最高级优化\n"
    "\t\t\t\t:param\tklmopt:\t\t\t\t\t表示对kernenl的优化，默认3，最高级优化\n"
    "\t\t\t\t:param\ticropt:\t\t\t        表示对指令的优化，默认1，打开优化\n"
    "\t\t\t\t:param\tocmopt:\t\t\t        表示选择ocm的优化方案，默认-1;-1表示遍历方案1和2选得分较高的方案\n"
    "\t\t\t\t:param\tdevice_info:\t\t\t表示fpga硬算子所需的硬件信息，通常为一组寄存器信息，默认空\n"
    "\t\t\t\t:param\tno_mergeops:\t\t\t表示选择是否打开合并硬算子功能，默认打开；不配置该参数表示打开，配置该参数表示关闭\n"
    "\t\t\t\t:param\tetmopt:\t\t\t        表示选择etm的优化方案，默认为-1；-2表示只做回收浪费的内存;-1表示两种内存优化都做\n"
    "\t\t\t\t";

// The two path fields read and take text (UTF-8 on this platform).
void pathField(py::class_<ScribaOptions>& cls, const char* name, std::filesystem::path ScribaOptions::*member,
               const char* doc) {
  // Neither direction normalises, so a path set from "out/../jr" reads back as "out/../jr".
  cls.def_property(
      name, [member](const ScribaOptions& self) { return (self.*member).string(); },
      [member](ScribaOptions& self, const std::string& value) { self.*member = std::filesystem::path(value); }, doc);
}

}  // namespace

// py::class_ gets no base or holder, so instances use pybind11's default std::unique_ptr holder.
void bind_scriba_options(py::module_& m) {
  py::class_<ScribaOptions> cls(m, "NetParams");
  // No py::arg names or defaults are attached, so Python passes all seventeen values by position
  // in this order.
  cls.def(py::init([](const std::string& json, const std::string& raw, const std::string& jr_path,
                      const std::string& log_path, int32_t ddr_base, const std::string& path,
                      const std::string& network, int32_t rows, int32_t cols, int32_t cores, int32_t xlmopt,
                      int32_t klmopt, int32_t icropt, int32_t ocmopt, const std::string& device_info, bool no_mergeops,
                      int32_t etmopt) {
            // Only jr_path and log_path are turned into std::filesystem::path here; the other
            // strings go to the constructor as given.
            ScribaOptions tmp(json, raw, std::filesystem::path(jr_path), std::filesystem::path(log_path), ddr_base,
                              path, network, rows, cols, cores, xlmopt, klmopt, icropt, ocmopt, device_info, no_mergeops,
                              etmopt);
            // The heap object is move-built from tmp, and pybind11 takes ownership of the returned
            // pointer.
            return new ScribaOptions(std::move(tmp));
          }),
          kInitDoc);
  bind_field(cls, "json", &ScribaOptions::json, "Adapted阶段的Json文件.");
  bind_field(cls, "raw", &ScribaOptions::raw, "Adapted阶段的Raw文件.");
  // These two use pathField because their members are std::filesystem::path, not std::string.
  pathField(cls, "jr_path", &ScribaOptions::jr_path, "生成的json和raw存放的路径.");
  pathField(cls, "log_path", &ScribaOptions::log_path, "生成的log存放的路径.");
  bind_field(cls, "ddr_base", &ScribaOptions::ddr_base, "表示预留的地址空间，默认预留64x64 bytes.");
  bind_field(cls, "path", &ScribaOptions::path, "路径，通常与network配合使用，表示网络路径.");
  bind_field(cls, "network", &ScribaOptions::network,
             "网络名称，通常与path配合使用，表示网络路径，json+raw、path+network的组合仅可存在一组.");
  bind_field(cls, "rows", &ScribaOptions::rows, "表示AI CORE采用的PE阵列数量（行），默认4.");
  bind_field(cls, "cols", &ScribaOptions::cols, "表示AI CORE采用的PE阵列数量（列），默认4.");
  bind_field(cls, "cores", &ScribaOptions::cores, " 表示AI CORE核的个数，默认1（SL、KM），可配4（PR）（可选）.");
  bind_field(cls, "xlmopt", &ScribaOptions::xlmopt, "表示对ifm的优化，默认3，最高级优化");
  bind_field(cls, "klmopt", &ScribaOptions::klmopt, "表示对kernenl的优化，默认3，最高级优化.");
  bind_field(cls, "icropt", &ScribaOptions::icropt, "表示对指令的优化，默认1，打开优化.");
  bind_field(cls, "ocmopt", &ScribaOptions::ocmopt, "表示选择ocm的优化方案，默认-1;-1表示遍历方案1和2选得分较高的方案.");
  bind_field(cls, "device_info", &ScribaOptions::device_info, "表示fpga硬算子所需的硬件信息，通常为一组寄存器信息，默认空.");
  bind_field(cls, "no_mergeops", &ScribaOptions::no_mergeops,
             "表示选择是否打开合并硬算子功能，默认打开；不配置该参数表示打开，配置该参数表示关闭.");
  bind_field(cls, "etmopt", &ScribaOptions::etmopt, "表示选择etm的优化方案，默认为-1；-2表示只做回收浪费的内存;-1表示两种内存优化都做.");
}

// Returns None on success; failure comes only as a raised exception.
void bind_scriba(py::module_& m) {
  // The generator works on a copy; a non-zero result is a failure too.
  m.def(
      "scriba",
      [](const ScribaOptions& options) {
        // The generator is given this copy, so whatever it changes never reaches the Python
        // object.
        ScribaOptions copy(options);
        int32_t rc = scriba(copy);
        // For example, rc -1 raises Error with the text "scriba: the code generator reported
        // failure (-1)".
        if (rc != 0) throw Error("scriba: the code generator reported failure (" + std::to_string(rc) + ")");
      },
      "执行scriba");
}

}  // namespace norvik::scb
