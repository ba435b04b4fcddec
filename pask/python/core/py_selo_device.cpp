/*
 * Exposes the simulated Selo device to Python as SeloDevice, derived from the bound gorn ObjectRef
 * class. It offers the same register, Vexo and counter calls as the KM510 binding, plus controls
 * for data type, clock frequency, the enabled MPE array and MMU mode. Every method is a forwarding
 * lambda, so state and argument checks belong to SeloDevice, and keyword names match the C++
 * parameters.
 */
#include "bind.h"
#include "norvik/simdevices/selo_device.h"

namespace norvik::pask {

void bind_selo_device(py::module_& m) {
  // Requires gorn's ObjectRef to be registered first, which define_pask_module ensures by
  // importing gorn before any binding.
  py::class_<SeloDevice, gorn::ObjectRef> cls(m, "SeloDevice");
  cls.def(py::init([]() { return new SeloDevice(); }))
      .def("getRowsCols", [](SeloDevice& self) { return self.getRowsCols(); }, "获取设备使能的MPE的行数和列数")
      .def(
          "readReg",
          [](const SeloDevice& self, uint32_t cid, uint32_t rid, uint32_t offset) {
            // The argument order is column id, row id, offset, and the keyword names match it.
            return self.readReg(cid, rid, offset);
          },
          py::arg("cid"), py::arg("rid"), py::arg("offset"), "读指定行列位置的寄存器")
      .def(
          "writeReg",
          [](const SeloDevice& self, uint32_t cid, uint32_t rid, uint32_t offset, uint32_t data) {
            self.writeReg(cid, rid, offset, data);
          },
          py::arg("cid"), py::arg("rid"), py::arg("offset"), py::arg("data"), "写指定行列位置的寄存器")
      .def("setDType", [](const SeloDevice& self, int32_t dtype) { self.setDType(dtype); }, py::arg("dtype"),
           "设置NPU计算的数据类型，是8位还是16位")
      .def("vexoCalc", [](const SeloDevice& self, uint64_t addr, uint64_t size) { self.vexoCalc(addr, size); },
           py::arg("addr"), py::arg("size"), "启动Vexo计算")
      .def("setClkFreq", [](SeloDevice& self, float clk_freq) { self.setClkFreq(clk_freq); }, py::arg("clk_freq"),
           "设置运行频率")
      .def("clkFreq", [](const SeloDevice& self) { return self.clkFreq(); }, "获取运行频率")
      .def("layerCount", [](const SeloDevice& self) { return self.layerCount(); }, "获取当前的执行计数")
      .def("calcTime", [](const SeloDevice& self) { return self.calcTime(); }, "获取执行时间")
      .def("setEnabledMPE", [](SeloDevice& self, uint32_t rows, uint64_t cols) { self.setEnabledMPE(rows, cols); },
           py::arg("rows"), py::arg("cols"), "设置使能的MPE阵列")
      // SegTable has no Python class: no Python value converts to it.
      .def("updateBuffer", [](SeloDevice& self, const SegTable& seg_table) { self.updateBuffer(seg_table); },
           py::arg("seg_table"), "更新mmu段表")
      .def("mmuModeSwitch", [](SeloDevice& self, bool is_on) { self.mmuModeSwitch(is_on); }, py::arg("is_on"),
           "配置mmu模式")
      .def("modeInfo", [](SeloDevice& self) { return self.modeInfo(); }, "获取当前mmu模式状态");
  // Adds the common handle members through the shared helper, as for the other handle classes.
  python::bind_handle_basics<SeloDevice>(cls);
}

}  // namespace norvik::pask
