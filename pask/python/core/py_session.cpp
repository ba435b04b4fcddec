/*
 * Binds Session to Python. Static factories build a session from a network view with backends and
 * devices, or from a snapshot file, and the instance methods forward to the C++ Session. Python
 * backend classes pass through resolveAll into Backend values, so Create and CreateWithSnapshot
 * take classes while CreateByOrder and CreateWithBackends take Backend objects. Read-only
 * properties and totalTime read the session node through readable, and totalTime divides the
 * node's total_time by 1,000,000, so 2,500,000 is reported as 2.5. The functional and stl headers
 * let Python callables become SessionCallback and lists convert to std::vector.
 */
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include "bind.h"
#include "norvik/pask/session.h"

namespace norvik::pask {

using python::bind_default_init;
using python::bind_handle_basics;

namespace {

// These are the docstrings of the bound overloads; the leading newline and runs of tabs shape how
// Python's help prints them.
constexpr const char* kCreateDoc =
    "\n\t\t\t\t创建一个会话，按优先级绑定到指定的后端类型.\n\t\t\t\t:param backend_types:\t绑定的后端类型列表\n\t\t\t\t:param "
    "network:\t\t网络视图\n\t\t\t\t:param devices:\t\t设备列表，与后端类型一一对应(第i个设备属于第i个后端类型)\n\t\t\t\t:return:\t\t"
    "\t\t创建的会话\n\t\t\t\t";
constexpr const char* kCreateByOrderDoc =
    "\n\t\t\t\t创建一个会话，按优先级绑定到指定的后端.\n\t\t\t\t:param network:\t\t网络视图\n\t\t\t\t:param backends:\t\t后端列表"
    "\n\t\t\t\t:param devices:\t\t设备列表，与后端一一对应\n\t\t\t\t:return:\t\t\t\t创建的会话\n\t\t\t\t";
constexpr const char* kCreateWithBackendsDoc =
    "\n\t\t\t\t创建一个会话，使用绑定好网络和设备的后端.\n\t\t\t\t:param network:\t\t网络视图\n\t\t\t\t:param backends:\t\t后端"
    "列表\n\t\t\t\t:return:\t\t\t\t创建的会话\n\t\t\t\t";
// Both sub overloads follow this range rule: the start index is included and the end index is
// excluded.
constexpr const char* kSubDoc =
    "\n\t\t\t\t从该session创建一个新的session, 共享相同的backends, 但是network_view不同.\n\t\t\t\t:param start_index:\t开始的下标"
    "(包含)\n\t\t\t\t:param end_index:\t\t结束的下标(不包含)\n\t\t\t\t:return:\t\t\t\t新的会话\n\t\t\t\t";
constexpr const char* kSubFromDoc =
    "\n\t\t\t\t从该session创建一个新的session, 共享相同的backends, 但是network_view不同.\n\t\t\t\t:param start_index:\t开始的下标"
    "(包含)\n\t\t\t\t:return:\t\t\t\t新的会话\n\t\t\t\t";
constexpr const char* kStepToDoc =
    "\n\t\t\t\t前向到指定的算子.\n\t\t\t\t:param op_id:\t\t指定算子的id\n\t\t\t\t:param inputs:\t\t来自外部的输入\n\t\t\t\t:return:\t"
    "\t\t该算子的结果\n\t\t\t\t";
constexpr const char* kForwardDoc =
    "\n\t\t\t\t前向会话中绑定的整个网络视图.\n\t\t\t\t:param inputs:\t\t输入\n\t\t\t\t:return:\t\t\t网络视图的结果\n\t\t\t\t";
constexpr const char* kForwardIntoDoc =
    "\n\t\t\t\t前向会话中绑定的整个网络视图.\n\t\t\t\t:param inputs:\t\t输入\n\t\t\t\t:param outputs:\t\t存放结果的输出\n\t\t\t\t";
constexpr const char* kPreDoc =
    "\n\t\t\t\t为会话添加回调函数，该回调函数在会话前向之前执行\n\t\t\t\t:param func:\t\t回调函数\n\t\t\t\t";
constexpr const char* kPostDoc =
    "\n\t\t\t\t为会话添加回调函数，该回调函数在会话前向之后执行\n\t\t\t\t:param func:\t\t回调函数\n\t\t\t\t";
// The three-letter format text is passed unchanged to Session::setDumpOutputs, and the binding
// itself does not validate it.
constexpr const char* kDumpOutputsDoc =
    "\n\t\t\t\t设置每层前向结束后是否保存输出结果至指定路径下，默认关闭\n\t\t\t\t:param flag:\t\t是否保存\n\t\t\t\t:param path:\t\t保存"
    "的路径\n\t\t\t\t:param format:\t\t保存格式，三个字母：第一个表示排布(H硬件, S软件)，第二个表示数值(F浮点, Q定点)，第三个表示序列化方式(B二进制, "
    "T文本)；H排布的数据可以保存为S，Q数值可以保存为F，反之不行\n\t\t\t\t";
constexpr const char* kDumpSnapshotDoc =
    "\n\t\t\t\t对当前session进行序列化得到二进制文件\n\t\t\t\t:param filePath:\t文件路径\n\t\t\t\t";
constexpr const char* kCreateWithSnapshotDoc =
    "\n\t\t\t\t根据二进制文件反序列化得到session\n\t\t\t\t:param filePath:\t文件路径\n\t\t\t\t:param backends:\t\t后端类型列表\n\t\t"
    "\t\t:param devices:\t\t设备列表，与后端类型一一对应\n\t\t\t\t:return:\t\t\t反序列化得到的会话\n\t\t\t\t";

// Keeps the order of the classes, so the i-th resolved backend still pairs with the i-th device;
// an empty list gives an empty vector.
std::vector<Backend> resolveAll(const std::vector<py::type>& classes) {
  std::vector<Backend> backends;
  for (const auto& cls : classes) backends.push_back(resolveBackendClass(cls));
  return backends;
}

// Passes where to node as the label of the Python member that asked for the node.
SessionNode* readable(const Session& s, const char* where) { return s.node(where); }

}  // namespace

// Called from define_pask_module after bind_device and bind_tensor. The overloads of sub and
// forward are told apart by their argument count.
void bind_session(py::module_& m) {
  py::class_<Session, gorn::ObjectRef> cls(m, "Session", "表示会话的类型");
  bind_default_init<Session>(cls);
  cls.def_static(
         "Create",
         [](const std::vector<py::type>& backend_types, const gorn::NetworkView& network,
            const std::vector<Device>& devices) {
           // Create([A, B], net, [d0, d1]) runs CreateByOrder(net, [resolve(A), resolve(B)], [d0,
           // d1]), so the list order sets backend priority.
           return Session::CreateByOrder(network, resolveAll(backend_types), devices);
         },
         py::arg("backend_types"), py::arg("network"), py::arg("devices"), kCreateDoc)
      .def_static(
          "CreateByOrder",
          [](const gorn::NetworkView& network, const std::vector<Backend>& backends, const std::vector<Device>& devices) {
            // The backends arrive as Backend objects already; list order gives their priority, and
            // devices[i] belongs to backends[i].
            return Session::CreateByOrder(network, backends, devices);
          },
          py::arg("network"), py::arg("backends"), py::arg("devices"), kCreateByOrderDoc)
      .def_static(
          "CreateWithBackends",
          [](const gorn::NetworkView& network, const std::vector<Backend>& backends) {
            // There is no device list here: each backend is expected to be bound to its network
            // and devices already.
            return Session::CreateWithBackends(network, backends);
          },
          py::arg("network"), py::arg("backends"), kCreateWithBackendsDoc)
      .def(
          "sub", [](const Session& self, int64_t start_index, int64_t end_index) { return self.sub(start_index, end_index); },
          py::arg("start_index"), py::arg("end_index"), kSubDoc)
      .def("sub", [](const Session& self, int64_t start_index) { return self.sub(start_index); },
           py::arg("start_index"), kSubFromDoc)
      .def("apply", [](Session& self) { self.apply(); }, "应用Session的一些选项")
      .def("enableTimeProfile", [](Session& self, bool enable) { self.enableTimeProfile(enable); },
           py::arg("enable"), "使能时间分析")
      .def(
          "stepTo",
          [](Session& self, int64_t op_id, const std::vector<Tensor>& inputs) { return self.stepTo(op_id, inputs); },
          py::arg("op_id"), py::arg("inputs") = py::list(), kStepToDoc)
      .def("forward", [](Session& self, const std::vector<Tensor>& inputs) { return self.forward(inputs); },
           py::arg("inputs"), kForwardDoc)
      .def(
          "forward",
          [](Session& self, const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs) {
            // This overload writes into the caller's outputs and returns None, while the
            // one-argument forward returns the results.
            self.forward(inputs, outputs);
          },
          py::arg("inputs"), py::arg("outputs"), kForwardIntoDoc)
      .def("backendBindings", [](const Session& self) { return self.backendBindings(); },
           "获取会话中所有算子的后端绑定关系.")
      .def("timeProfileResults", [](const Session& self) { return self.timeProfileResults(); }, "获取时间分析的结果.")
      .def(
          "totalTime",
          [](const Session& self) { return static_cast<double>(readable(self, "Session::totalTime")->total_time) / 1000000.0; },
          "获取会话总时间（单位：ms）")
      .def("setPreCallBack", [](Session& self, SessionCallback func) { self.setPreCallBack(std::move(func)); },
           py::arg("func"), kPreDoc)
      .def("setPostCallBack", [](Session& self, SessionCallback func) { self.setPostCallBack(std::move(func)); },
           py::arg("func"), kPostDoc)
      .def("getForwards", [](const Session& self) { return self.getForwards(); }, "获取会话的前向算子列表")
      .def("setLogIO", [](Session& self, bool flag) { self.setLogIO(flag); }, py::arg("flag"),
           "设置每层前向结束后是否打印IO信息，默认关闭")
      .def("setLogTime", [](Session& self, bool flag) { self.setLogTime(flag); }, py::arg("flag"),
           "设置每层前向结束后是否打印耗时信息，默认关闭")
      .def(
          "setDumpOutputs",
          [](Session& self, bool flag, const std::string& path, const std::string& format) {
            self.setDumpOutputs(flag, path, format);
          },
          py::arg("flag"), py::arg("path"), py::arg("format"), kDumpOutputsDoc)
      .def("dumpSnapshot", [](const Session& self, const std::string& filePath) { self.dumpSnapshot(filePath); },
           py::arg("filePath"), kDumpSnapshotDoc)
      .def_static(
          "CreateWithSnapshot",
          [](const std::string& filePath, const std::vector<py::type>& backends, const std::vector<Device>& devices) {
            // The backends here are Python classes, resolved the same way as in Create rather than
            // taken as Backend objects, and the devices pair with them by index.
            return Session::CreateWithSnapshot(filePath, resolveAll(backends), devices);
          },
          py::arg("filePath"), py::arg("backends"), py::arg("devices"), kCreateWithSnapshotDoc)
      .def_property_readonly(
          "backends", [](const Session& self) { return arrayToVector(readable(self, "Session::backends")->backends); },
          "绑定到该session的后端")
      .def_property_readonly(
          "network_view", [](const Session& self) { return readable(self, "Session::network_view")->network_view; },
          "会话中的网络视图");
  // Adds the common handle members from the shared helper, then the helper's init bindings.
  bind_handle_basics<Session>(cls);
  python::bind_init<Session>(cls);
}

}  // namespace norvik::pask
