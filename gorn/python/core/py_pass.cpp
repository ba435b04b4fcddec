/*
 * Exposes the pass framework to Python: PassContext with its with-block methods, PassInfo, Pass,
 * and its NetworkPass and SequentialPass subclasses, plus the module function
 * NORVIK_REGISTER_PASS. Registering a Python function files it as a PassFactory in the global
 * PassRegistry and records the returned name in a mutex-guarded list. An atexit hook installed by
 * bind_pass later removes every recorded factory and resets the context scopes while the
 * interpreter still runs. Pass.__call__ recognises its default pass_ctx by address and then uses
 * the context current at call time.
 */
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <mutex>
#include <string>
#include <vector>

#include "bind.h"
#include "norvik/gorn/pass.h"
#include "norvik/python/handle.h"
#include "norvik/python/text.h"
#include "string_list.h"

namespace norvik::gorn {

namespace {

using python::bind_default_init;
using python::bind_handle_basics;
using python::bind_init;


// Names of the factories NORVIK_REGISTER_PASS filed, dropped at interpreter exit so that
// no Python reference is released after the interpreter is gone.
std::mutex python_factories_mutex;
// The list is a function-local static, built on first use. Writers and readers lock
// python_factories_mutex around it, as NORVIK_REGISTER_PASS and releasePythonReferences both do.
std::vector<std::string>& pythonFactories() {
  static std::vector<std::string> names;
  return names;
}

// This is bound as the atexit hook at the end of bind_pass, so it runs while the interpreter can
// still release the Python objects that the factories and contexts hold.
void releasePythonReferences() {
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lock(python_factories_mutex);
    // The names are swapped out under the lock and removed afterwards, so PassRegistry::remove
    // runs without python_factories_mutex held. The shared list is left empty, so a second call
    // removes nothing.
    names.swap(pythonFactories());
  }
  // Only names recorded by NORVIK_REGISTER_PASS are removed; factories registered from native code
  // stay in the registry.
  for (const auto& name : names) PassRegistry::Global().remove(name);
  // Contexts still entered, and the default context, may hold nodes that hold Python
  // callables (a NetworkPass in a configuration).
  PassContext::ResetScopes();
}

// This must run before bindPass, whose default pass_ctx argument casts a PassContext to Python and
// therefore needs this class already registered.
void bindPassContext(py::module_& m) {
  py::class_<PassContext, ObjectRef> cls(m, "PassContext", "表示Pass上下文的类型");
  bind_default_init<PassContext>(cls);
  cls.def(py::init([](uint64_t top_level, const Array<String>& required_passes, const Array<String>& disabled_passes,
                      const Map& config) { return new PassContext(top_level, required_passes, disabled_passes, config); }),
          py::arg("top_level"), py::arg("required_passes") = py::list(), py::arg("disabled_passes") = py::list(),
          py::arg("config") = py::dict(),
          "\n\t\t\t\t构造函数\n\t\t\t\t:param\ttop_level:\t\t\t该上下文支持Pass的最高等级\n\t\t\t\t:param\trequired_passes:\t"
          "该上下文需要的前置Pass，默认为空\n\t\t\t\t:param\tdisabled_passes:\t该上下文禁用的Pass，默认为空\n\t\t\t\t:param\t"
          "config:\t\t\t\t该上下文的配置，默认为空\n\t\t\t\t");
  cls.def_static(
         "Current", []() -> PassContext& { return PassContext::Current(); }, kCopyPolicy, "获取当前作用域下的上下文")
      .def(
          "requirePass",
          [](PassContext& self, const std::string& pass_name) -> PassContext& { return self.requirePass(pass_name); },
          py::arg("pass_name"), kCopyPolicy,
          "\n\t\t\t\t为上下文添加前置Pass\n\t\t\t\t:param\tpass_name:\t添加的前置Pass的名称\n\t\t\t\t")
      .def(
          "removeRequiredPass",
          [](PassContext& self, const std::string& pass_name) -> PassContext& {
            return self.removeRequiredPass(pass_name);
          },
          py::arg("pass_name"), kCopyPolicy,
          "\n\t\t\t\t为上下文移除前置Pass\n\t\t\t\t:param\tpass_name:\t移除的前置Pass的名称\n\t\t\t\t")
      .def(
          "disablePass",
          [](PassContext& self, const std::string& pass_name) -> PassContext& { return self.disablePass(pass_name); },
          py::arg("pass_name"), kCopyPolicy,
          "\n\t\t\t\t为上下文添加禁用Pass\n\t\t\t\t:param\tpass_name:\t禁用的Pass的名称\n\t\t\t\t")
      .def(
          "removeDisabledPass",
          [](PassContext& self, const std::string& pass_name) -> PassContext& {
            return self.removeDisabledPass(pass_name);
          },
          py::arg("pass_name"), kCopyPolicy,
          "\n\t\t\t\t为上下文移除禁用Pass\n\t\t\t\t:param\tpass_name:\t移除禁用的Pass的名称\n\t\t\t\t")
      .def(
          "setConfig",
          [](PassContext& self, const std::string& key, const ObjectRef& value) -> PassContext& {
            return self.setConfig(key, value);
          },
          py::arg("key"), py::arg("value"), kCopyPolicy,
          "\n\t\t\t\t为上下文添加配置\n\t\t\t\t:param\tkey:\t\t配置的键\n\t\t\t\t:param\tvalue:\t\t配置的值\n\t\t\t\t")
      .def(
          "getConfig",
          [](const PassContext& self, const std::string& key, const Optional<ObjectRef>& default_value) {
            // If the config map is undefined, default_value is returned without a key lookup.
            const Map& config = self.node("PassContext::getConfig")->config;
            if (!config.defined()) return default_value;
            // The key is wrapped as String for the Map lookup, and a missing key also yields
            // default_value. For example, on a context built without config, every key returns the
            // given default.
            Optional<ObjectRef> found = config.find(String(key));
            return found.has_value() ? found : default_value;
          },
          py::arg("key"), py::arg("default_value"),
          "\n\t\t\t\t获取上下文的配置\n\t\t\t\t:param\tkey:\t\t\t\t配置的键\n\t\t\t\t:param\tdefault_value:\t"
          "配置不存在时使用的值\n\t\t\t\t:return:\t\t\t\t配置的值\n\t\t\t\t")
      .def(
          "isPassEnabled", [](const PassContext& self, const PassInfo& info) { return self.isPassEnabled(info); },
          py::arg("info"),
          "\n\t\t\t\t检查指定的PassInfo表示的Pass是否可以在该上下文中执行\n\t\t\t\t可以执行的条件如下：\n\t\t\t\t\t1. "
          "Pass没有被禁用\n\t\t\t\t\t2. Pass的优化等级不高于上下文允许的最高等级\n\t\t\t\t:param\tinfo:\t\t指定的PassInfo\n\t\t\t\t")
      .def(
          "__enter__", [](const PassContext& self) { self._enterWithScope(); },
          "实现python with上下文管理器的enter方法")
      .def(
          "__exit__", [](const PassContext& self, const py::object&, const py::object&, const py::object&) {
            // The three exception arguments are ignored, and the lambda returns nothing, so Python
            // gets None. That is a false value, so an exception raised inside the with block still
            // propagates after the scope is left.
            self._exitWithScope();
          },
          "实现python with上下文管理器的exit方法")
      .def_property_readonly(
          "top_level", [](const PassContext& self) { return self.node("PassContext::top_level")->top_level; },
          "该上下文支持Pass的最高等级")
      .def_property_readonly(
          "required_passes",
          [](const PassContext& self) { return stringsToList(self.node("PassContext::required_passes")->required_passes); },
          "该上下文需要的前置Pass")
      .def_property_readonly(
          "disabled_passes",
          [](const PassContext& self) { return stringsToList(self.node("PassContext::disabled_passes")->disabled_passes); },
          "该上下文禁用的Pass")
      .def_property_readonly(
          "config", [](const PassContext& self) { return Map(self.node("PassContext::config")->config); },
          "该上下文的配置");
  bind_handle_basics<PassContext>(cls);
  bind_init<PassContext>(cls);
}

void bindPassInfo(py::module_& m) {
  py::class_<PassInfo, ObjectRef> cls(m, "PassInfo", "表示Pass信息的类");
  bind_default_init<PassInfo>(cls);
  cls.def(py::init([](const std::string& name, uint64_t opt_level, const std::vector<std::string>& required_passes) {
            // required_passes arrives as a list of Python strings and is turned into the native
            // string array by stringsFromTexts, while name is wrapped as String.
            return new PassInfo(String(name), opt_level, stringsFromTexts(required_passes));
          }),
          py::arg("name"), py::arg("opt_level") = 0, py::arg("required_passes") = py::list(),
          "\n\t\t\t\t构造函数\n\t\t\t\t:param\tname:\t\t\t\tPass的名称\n\t\t\t\t:param\topt_level:\t\t\tPass的优化等级，默认为0"
          "\n\t\t\t\t:param\trequired_passes:\tPass需要的前置Pass，默认为空\n\t\t\t\t")
      .def_property_readonly(
          "name", [](const PassInfo& self) { return self.node("PassInfo::name")->name; }, "Pass的名称")
      .def_property_readonly(
          "opt_level", [](const PassInfo& self) { return self.node("PassInfo::opt_level")->opt_level; },
          "Pass的优化等级")
      .def_property_readonly(
          "required_passes",
          [](const PassInfo& self) { return stringsToList(self.node("PassInfo::required_passes")->required_passes); },
          "Pass需要的前置Pass");
  bind_handle_basics<PassInfo>(cls);
  bind_init<PassInfo>(cls);
}

void bindPass(py::module_& m) {
  py::class_<Pass, ObjectRef> cls(m, "Pass", "Pass抽象了对网络的增删查改等访问.");
  bind_default_init<Pass>(cls);
  // The default context is a marker for the context current when the pass is called, so
  // that a pass called inside `with ctx:` runs under ctx. It holds no node, so that it
  // keeps no context alive.
  static const PassContext* call_time_context = nullptr;
  // This default object is created once at bind time. The arg_v default below keeps it alive, so
  // the pointer taken from it stays valid for as long as the bound method exists.
  py::object default_context = py::cast(PassContext());
  PassContext::Current();  // the library's default context exists from the module's load on
  // Only the address of the C++ object inside that Python default is recorded; its contents are
  // never read.
  call_time_context = default_context.cast<const PassContext*>();
  cls.def(
         "__call__",
         [](const Pass& self, const Network& network, const PassContext& pass_ctx) {
           // When pass_ctx is omitted, pybind11 passes that same default object, so the address
           // matches and the current context is taken instead. Any other PassContext, even a
           // freshly default-constructed one such as p(net, PassContext()), is a different object
           // and is used as given.
           if (&pass_ctx != call_time_context) return self(network, pass_ctx);
           // A copy: the pass may enter and leave scopes while it runs.
           const PassContext current = PassContext::Current();
           return self(network, current);
         },
         py::arg("network"), py::arg_v("pass_ctx", default_context, "PassContext.Current()"),
         "\n\t\t\t\t执行Pass\n\t\t\t\t:param\tnetwork:\t\t输入的网络\n\t\t\t\t:param\tpass_ctx:\t\t执行Pass的上下文，"
         "默认为当前作用域下的上下文\n\t\t\t\t:return:\t\t\t\t执行Pass后的网络\n\t\t\t\t")
      .def_static(
          "Create", [](const std::string& name) { return Pass::Create(name, std::filesystem::path(), std::string()); },
          py::arg("name"), "\n\t\t\t\t根据名字创建一个Pass\n\t\t\t\t:param\tname:\t\tPass的名字\n\t\t\t\t")
      .def_static(
          "Create",
          [](const std::string& name, const python::PathText& dll_path) {
            // The DLL path arrives as PathText and becomes a std::filesystem::path. The overload
            // without dll_path passes an empty path, and both overloads pass an empty string as
            // the third argument.
            return Pass::Create(name, std::filesystem::path(dll_path.text), std::string());
          },
          py::arg("name"), py::arg("dll_path"),
          "\n\t\t\t\t根据名字创建一个Pass\n\t\t\t\t:param\tname:\t\tPass的名字\n\t\t\t\t:param\tdll_path:\tPass所在DLL的路径"
          "\n\t\t\t\t")
      .def(
          "setName", [](Pass& self, const String& name) -> Pass& { return self.setName(name); }, py::arg("name"),
          kCopyPolicy, "\n\t\t\t\t设置Pass的名字\n\t\t\t\t:param\tname:\t\tPass的名字\n\t\t\t\t")
      .def(
          "setOptLevel", [](Pass& self, uint64_t opt_level) -> Pass& { return self.setOptLevel(opt_level); },
          py::arg("opt_level"), kCopyPolicy,
          "\n\t\t\t\t设置Pass的优化等级\n\t\t\t\t:param\topt_level:\t\tPass的优化等级\n\t\t\t\t")
      .def(
          "setRequiredPasses",
          [](Pass& self, const Array<String>& required_passes) { return Pass(self.setRequiredPasses(required_passes)); },
          py::arg("required_passes"),
          "\n\t\t\t\t设置Pass的前置Pass.\n\t\t\t\t:param\trequired_passes:\tPass的前置Pass\n\t\t\t\t")
      .def(
          "setPassInfo", [](Pass& self, const PassInfo& pass_info) -> Pass& { return self.setPassInfo(pass_info); },
          py::arg("pass_info"), kCopyPolicy,
          "\n\t\t\t\t设置Pass的信息.\n\t\t\t\t:param\tpass_info:\t\tPass的信息\n\t\t\t\t")
      .def_property_readonly(
          "pass_info", [](const Pass& self) { return self.node("Pass::pass_info")->pass_info; }, "Pass的信息");
  bind_handle_basics<Pass>(cls);
}

void bindNetworkPass(py::module_& m) {
  py::class_<NetworkPass, Pass> cls(
      m, "NetworkPass",
      "\n\t表示网络Pass的类型\n\tNetworkPass会对输入的Network调用执行函数进行处理，然后返回处理后的Network\n\t");
  bind_default_init<NetworkPass>(cls, "默认构造函数.");
  cls.def(py::init([](PassFunc pass_func, const String& name, uint64_t opt_level, const Array<String>& required_passes) {
            // pass_func and a PassInfo built from name, opt_level and required_passes are combined
            // into one NetworkPass; the second constructor takes a ready PassInfo instead.
            return new NetworkPass(std::move(pass_func), PassInfo(name, opt_level, required_passes));
          }),
          py::arg("pass_func"), py::arg("name"), py::arg("opt_level") = 0, py::arg("required_passes") = py::list(),
          "\n\t\t\t\t构造函数\n\t\t\t\t:param\tpass_func:\t\t\tPass的执行函数\n\t\t\t\t:param\tname:\t\t\t\tPass的名称\n\t\t\t\t"
          ":param\topt_level:\t\t\tPass的优化等级，默认为0\n\t\t\t\t:param\trequired_passes:\tPass的前置Pass，默认为空\n\t\t\t\t")
      .def(py::init([](PassFunc pass_func, const PassInfo& pass_info) {
             return new NetworkPass(std::move(pass_func), pass_info);
           }),
           py::arg("pass_func"), py::arg("pass_info"),
           "\n\t\t\t\t构造函数\n\t\t\t\t:param\tpass_func:\t\tPass的执行函数\n\t\t\t\t:param\tpass_info:\t\tPass的信息\n\t\t\t\t")
      .def_property_readonly(
          "pass_func", [](const NetworkPass& self) { return self.node("NetworkPass::pass_func")->pass_func; },
          "Pass的执行函数");
  bind_handle_basics<NetworkPass>(cls);
  bind_init<NetworkPass>(cls);
}

void bindSequentialPass(py::module_& m) {
  py::class_<SequentialPass, Pass> cls(
      m, "SequentialPass",
      "\n\t表示Pass序列的类型\n\tPass序列即一系列Pass组成的一个Pass, 该Pass执行时会依次执行每一个Pass\n\t");
  bind_default_init<SequentialPass>(cls);
  cls.def(py::init([](const Array<Pass>& passes, const String& name, uint64_t opt_level,
                      const Array<String>& required_passes) {
            // The Array<Pass> is handed over as given, together with a PassInfo built from the
            // remaining arguments.
            return new SequentialPass(passes, PassInfo(name, opt_level, required_passes));
          }),
          py::arg("passes"), py::arg("name"), py::arg("opt_level") = 0, py::arg("required_passes") = py::list(),
          "\n\t\t\t\t构造函数.\n\t\t\t\t:param\tpasses:\t\t\t\tPass列表\n\t\t\t\t:param\tname:\t\t\t\tPass的名称\n\t\t\t\t"
          ":param\topt_level:\t\t\tPass的优化等级，默认为0\n\t\t\t\t:param\trequired_passes:\tPass的前置Pass，默认为空\n\t\t\t\t")
      .def(py::init([](const Array<Pass>& passes, const PassInfo& pass_info) {
             return new SequentialPass(passes, pass_info);
           }),
           py::arg("passes"), py::arg("pass_info"),
           "\n\t\t\t\t构造函数\n\t\t\t\t:param\tpasses:\t\tPass列表\n\t\t\t\t:param\tpass_info:\tPass的信息，默认为名为sequential的Pass"
           "\n\t\t\t\t")
      .def_property_readonly(
          "passes", [](const SequentialPass& self) { return self.node("SequentialPass::passes")->passes; },
          "Pass列表");
  bind_handle_basics<SequentialPass>(cls);
  bind_init<SequentialPass>(cls);
}

}  // namespace

// The pass area, in this order: PassContext, PassInfo, Pass, NetworkPass, SequentialPass
// and the module function NORVIK_REGISTER_PASS.
void bind_pass(py::module_& m) {
  // Order matters here. PassContext must be bound before Pass, whose default argument casts a
  // PassContext to Python. Pass must be bound before NetworkPass and SequentialPass, which name it
  // as their Python base.
  bindPassContext(m);
  bindPassInfo(m);
  bindPass(m);
  bindNetworkPass(m);
  bindSequentialPass(m);
  m.def(
      "NORVIK_REGISTER_PASS",
      [](const py::function& func) {
        // The Python function is cast to a PassFactory that wraps it, and Register returns the
        // name under which the factory was filed. The lock is taken only after Register, so the
        // registry call runs without python_factories_mutex held.
        std::string name = PassRegistry::Global().Register(py::cast<PassFactory>(func), false);
        std::lock_guard<std::mutex> lock(python_factories_mutex);
        // The recorded name is what releasePythonReferences later hands to PassRegistry::remove at
        // interpreter exit.
        pythonFactories().push_back(std::move(name));
      },
      "Pass注册辅助函数.");
  // The hook is registered last, once every binding exists. Python runs atexit hooks before it
  // finalizes, which is when the recorded factories and scoped contexts must be released.
  py::module_::import("atexit").attr("register")(py::cpp_function(&releasePythonReferences));
}

}  // namespace norvik::gorn
