/*
 * Registers Cpurun as a Python subclass of pask.Backend, so Backend must already be registered;
 * define_cpurun_module makes sure of that by importing pask before this runs. The fake-QF flag is
 * read and set on each instance. The thread count is reached through static methods, so it is not
 * tied to any one Cpurun object.
 */
#include "bind.h"
#include "norvik/cpurun/cpurun.h"

namespace norvik::cpurun {

using pask::Cpurun;

void bind_cpurun(py::module_& m) {
  py::class_<Cpurun, pask::Backend> cls(m, "Cpurun", "表示Host类型的后端");
  python::bind_default_init<Cpurun>(cls);
  cls.def("setFakeQf", &Cpurun::setFakeQf, py::arg("fakeQF"),
          "\n\t\t\t\t修改fakeQF状态，默认状态为false。激活时定点前向过程中不进行截位和饱和操作，主要用于Adapted和Generated阶段的结果对比."
          "\n\n\t\t\t\t:param fakeQF:\t\t\tbool变量，fakeQF设为ture或false")
      .def("getFakeQf", &Cpurun::getFakeQf, "获取fakeQF信息.\n\n\t\t\t\t:return bool:\t\t当前fakeQF状态")
      .def_static("setThreadsNum", &Cpurun::setThreadsNum, py::arg("num_threads"),
                  "\n\t\t\t\t设置CPU前向推理时算子库自动启用的线程数, 默认值为4，在某些情况下占用过多资源会导致问题，需要手动降低线程数."
                  "\n\n\t\t\t\t:param num_threads:     int变量，期望用于CPU推理加速的线程数")
      .def_static("getThreadsNum", &Cpurun::getThreadsNum,
                  "查询CPU前向推理时算子库自动启用的线程数.\n\n\t\t\t\t:return int:\t\tCPU前向推理时将启用的线程数");
  python::bind_handle_basics<Cpurun>(cls);
  python::bind_init<Cpurun>(cls);
}

}  // namespace norvik::cpurun
