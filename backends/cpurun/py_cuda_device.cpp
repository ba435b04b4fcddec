#include "bind.h"
#include "norvik/tarnix/cuda_device.h"

namespace norvik::cpurun {

void bind_cuda_device(py::module_& m) {
  // Each class's own __init__ hides its base's constructors; type_key and clone come from
  // the base classes.
  py::class_<pask::CudaMemRegion, pask::MemRegion> region(m, "CudaMemRegion");
  region.def(py::init([]() { return new pask::CudaMemRegion(); }));

  py::class_<pask::CudaDevice, pask::Device> device(m, "CudaDevice");
  device.def(py::init([]() { return new pask::CudaDevice(); }))
      .def_static("Default", []() -> pask::CudaDevice& { return pask::CudaDevice::Default(); },
                  "获取全局默认的CudaDevice对象")
      .def_static("MemRegion", []() -> pask::CudaMemRegion& { return pask::CudaDevice::MemRegion(); },
                  "获取全局默认的CudaDevice的内存区域对象");
}

}  // namespace norvik::cpurun
