#include "bind.h"
#include "norvik/pask/device.h"

namespace norvik::pask {

void bind_host_device(py::module_& m) {
  // Neither class gets the handle template: type_key and clone come from the base.
  py::class_<HostMemRegion, MemRegion> region(m, "HostMemRegion");
  region.def(py::init([]() { return new HostMemRegion(); }));

  py::class_<HostDevice, Device> device(m, "HostDevice");
  device.def(py::init([]() { return new HostDevice(); }))
      .def_static("Default", []() -> HostDevice& { return HostDevice::Default(); }, "获取全局默认的HostDevice对象")
      .def_static(
          "MemRegion", []() -> HostMemRegion& { return HostDevice::MemRegion(); },
          "获取全局默认的HostDevice的内存区域对象");
}

}  // namespace norvik::pask
