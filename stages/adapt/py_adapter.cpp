#include <pybind11/stl.h>

#include "bind.h"
#include "norvik/python/field.h"

namespace norvik::adapter {

using python::bind_field;

void bind_adapter_options(py::module_& m) {
  py::class_<AdapterOptions> cls(m, "AdapterOptions");
  // Without a constructor no options object could ever reach excutePass: the default one
  // has function "optimizer", both flags false and the other strings empty.
  cls.def(py::init<>());
  bind_field(cls, "json", &AdapterOptions::json, "网络名json文件");
  bind_field(cls, "raw", &AdapterOptions::raw, "网络名raw文件.");
  bind_field(cls, "jr_path", &AdapterOptions::jr_path, "jr路径.");
  bind_field(cls, "log_path", &AdapterOptions::log_path, "log路径.");
  bind_field(cls, "function", &AdapterOptions::function, "组件功能（optimizer or adapter，默认为optimizer，可选）.");
  bind_field(cls, "custom_config", &AdapterOptions::custom_config, "用户参数文件，可选.");
  bind_field(cls, "default_config", &AdapterOptions::default_config, "组件内置配置文件，可选.");
  bind_field(cls, "pass_on", &AdapterOptions::pass_on, "内置文件外额外需要打开的pass，可选.");
  bind_field(cls, "pass_off", &AdapterOptions::pass_off, "需要关闭的pass，可选.");
  bind_field(cls, "debug_mode", &AdapterOptions::debug_mode, "调试模式，默认为false，可选.");
  bind_field(cls, "no_integral", &AdapterOptions::no_integral, "忽略内置pass，默认为false，可选.");
}

void bind_excute_pass(py::module_& m) {
  // The adapter works in place on the network it is given (and leaves its result there),
  // so releasing the returned handle loses nothing.
  m.def(
      "excutePass",
      [](gorn::Network& network, std::vector<std::string> passes, const AdapterOptions& options, int32_t level,
         uint64_t flags) { excutePass(network, passes, options, level, flags); },
      "执行pass序列");
}

}  // namespace norvik::adapter
