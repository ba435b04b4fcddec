/*
 * Exposes the simulated KM510 device to Python as KM510Device, a subclass of the bound gorn
 * ObjectRef class. Each method is a lambda that forwards its arguments unchanged to the C++ member
 * of the same name, so argument checks and device state stay in KM510Device itself, and py::arg
 * gives Python the same keyword names. Register access picks a unit by column id, row id and
 * register offset. The timer and profiler areas are passed in as MemChunk objects.
 */
#include "bind.h"
#include "norvik/simdevices/km510_device.h"

namespace norvik::pask {

void bind_km510_device(py::module_& m) {
  // The ObjectRef base must already be registered; define_pask_module imports gorn before it calls
  // this binding.
  py::class_<KM510Device, gorn::ObjectRef> cls(m, "KM510Device");
  cls.def(py::init([]() { return new KM510Device(); }))
      .def("getRowsCols", [](KM510Device& self) { return self.getRowsCols(); }, "获取设备使能的MPE的行数和列数")
      .def(
          "readReg",
          [](const KM510Device& self, uint32_t cid, uint32_t rid, uint32_t offset) {
            // The parameters are uint32_t, so pybind refuses negative or too-wide Python ints
            // before the call is made.
            return self.readReg(cid, rid, offset);
          },
          py::arg("cid"), py::arg("rid"), py::arg("offset"), "读指定行列位置的寄存器")
      .def(
          "writeReg",
          [](const KM510Device& self, uint32_t cid, uint32_t rid, uint32_t offset, uint32_t data) {
            self.writeReg(cid, rid, offset, data);
          },
          py::arg("cid"), py::arg("rid"), py::arg("offset"), py::arg("data"), "写指定行列位置的寄存器")
      .def("vexoCalc", [](KM510Device& self, uint64_t addr, uint64_t size) { self.vexoCalc(addr, size); },
           py::arg("addr"), py::arg("size"), "启动Vexo计算")
      .def("layerCount", [](const KM510Device& self) { return self.layerCount(); }, "获取当前的执行计数")
      .def("wTileCount", [](const KM510Device& self, int32_t cid) { return self.wTileCount(cid); }, py::arg("cid"),
           "获取当前的写Tile计数")
      .def("rTileCount", [](const KM510Device& self, int32_t cid) { return self.rTileCount(cid); }, py::arg("cid"),
           "获取当前的读Tile计数")
      .def("calcTime", [](const KM510Device& self) { return self.calcTime(); }, "获取执行时间")
      .def("configTimer", [](KM510Device& self, const MemChunk& chunk) { self.configTimer(chunk); },
           py::arg("chunk"), "配置计时器的空间")
      .def("configProfiler", [](KM510Device& self, const MemChunk& chunk) { self.configProfiler(chunk); },
           py::arg("chunk"), "配置Profiler的空间")
      .def("setMasterCID", [](KM510Device& self, int32_t master_cid) { self.setMasterCID(master_cid); },
           py::arg("master_cid"), "设置master_cid")
      .def("setVexoClkFreq", [](KM510Device& self, uint64_t freq_hz) { self.setVexoClkFreq(freq_hz); },
           py::arg("freq_hz"), "设置Vexo的时钟频率(Hz)")
      .def("setDDRClkFreq", [](KM510Device& self, uint64_t freq_hz) { self.setDDRClkFreq(freq_hz); },
           py::arg("freq_hz"), "设置DDR的时钟频率(Hz)")
      // The timing results go to Python's sys.stdout.
      .def(
          "showLayerTime",
          [](const KM510Device& self, int32_t from_idx, int32_t op_cnt) { self.showLayerTime(from_idx, op_cnt); },
          py::arg("from_idx"), py::arg("op_cnt"), "输出显示计时结果");
  // Adds the common handle members through the same helper that the other handle classes use.
  python::bind_handle_basics<KM510Device>(cls);
}

}  // namespace norvik::pask
