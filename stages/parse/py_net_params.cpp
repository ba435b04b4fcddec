/*
 * Registers the parser's NetParams record as a Python class and defines parse(), which runs the
 * parser on it. The constructor takes all sixteen settings and moves them into a record that it
 * returns by value. Each setting can then be read and written through a property bound with
 * bind_field. parse() copies the record before the parser sees it and turns a non-zero return into
 * an Error, so parsing never changes the Python object.
 */
#include <pybind11/stl.h>

#include "bind.h"
#include "norvik/python/field.h"

namespace norvik::parser {

using python::bind_field;

namespace {

const char* const kInitDoc =
    "\n\t\t\t\t构造函数.\n\n\t\t\t\t:param\tnet_name:\t\t\t\t网络名称\n\t\t\t\t:param\tframework:\t\t\t\t神经网络框架\n"
    "\t\t\t\t:param\tnetwork:\t\t\t\t网络模型文件\n\t\t\t\t:param\tnetwork_exdata:\t\t\t网络模型external data文件\n"
    "\t\t\t\t:param  quantized:\t\t\t\t网络模型是否为量化后模型\n\t\t\t\t:param\tjr_path:\t\t\t\tparse后网络存放路径\n"
    "                :param\tlog_path:\t\t\t\tparse网络log存放路径\n\t\t\t\t:param\tpre_method:\t\t\t\t前处理pre_method\n"
    "\t\t\t\t:param\tpre_scale:\t\t\t\t前处理pre_scale\n\t\t\t\t:param\tpre_mean:\t\t\t\t前处理pre_mean\n"
    "\t\t\t\t:param\tchannel_swap:\t\t\t前处理channel_swap\n\t\t\t\t:param\tinput:\t\t\t\t\t网络输入尺寸\n"
    "\t\t\t\t:param\tinput_layout:\t\t\t网络输入layout\n\t\t\t\t:param\timage_channel_order:\t输入通道顺序\n"
    "\t\t\t\t:param\tframe_version:\t\t\t神经网络框架版本\n"
    "\t\t\t\t:param\tswap_threshold:\t\t\t开启内存交换的参数文件大小阈值\n\t\t\t\t";

using StrMap = std::map<int32_t, std::string>;
using FloatsMap = std::map<int32_t, std::vector<float>>;
using IntsMap = std::map<int32_t, std::vector<int32_t>>;

}  // namespace

void bind_net_params(py::module_& m) {
  py::class_<NetParams> cls(m, "NetParams");
  // No py::arg names or defaults are given, so Python must pass all sixteen values by position in
  // this order. The map arguments come from Python dicts through pybind11/stl.h; a key that is not
  // an int, or a value of the wrong type, fails conversion and raises TypeError.
  cls.def(py::init([](std::string net_name, std::string framework, std::string network, std::string network_exdata,
                      bool quantized, std::string jr_path, std::string log_path, std::string image_channel_order,
                      StrMap pre_method, FloatsMap pre_scale, FloatsMap pre_mean, IntsMap channel_swap, IntsMap input,
                      StrMap input_layout, std::string frame_version, int32_t swap_threshold) {
            // Starts from a default record and fills it one field at a time; strings and maps are
            // moved rather than copied, since the parameters are already by-value copies.
            NetParams p;
            p.net_name = std::move(net_name);
            p.framework = std::move(framework);
            p.network = std::move(network);
            p.network_exdata = std::move(network_exdata);
            p.quantized = quantized;
            p.jr_path = std::move(jr_path);
            p.log_path = std::move(log_path);
            p.image_channel_order = std::move(image_channel_order);
            p.pre_method = std::move(pre_method);
            p.pre_scale = std::move(pre_scale);
            p.pre_mean = std::move(pre_mean);
            p.channel_swap = std::move(channel_swap);
            p.input = std::move(input);
            p.input_layout = std::move(input_layout);
            p.frame_version = std::move(frame_version);
            p.swap_threshold = swap_threshold;
            // Returned by value, the record is moved into the new Python instance.
            return p;
          }),
          kInitDoc);
  bind_field(cls, "net_name", &NetParams::net_name, "网络名称.");
  bind_field(cls, "framework", &NetParams::framework, "神经网络框架.");
  bind_field(cls, "network", &NetParams::network, "网络模型文件.");
  bind_field(cls, "network_exdata", &NetParams::network_exdata, "网络模型external_data文件.");
  bind_field(cls, "quantized", &NetParams::quantized, "网络模型是否为量化后模型.");
  bind_field(cls, "jr_path", &NetParams::jr_path, "parse后网络存放路径.");
  bind_field(cls, "log_path", &NetParams::log_path, "parse网络log存放路.");
  bind_field(cls, "image_channel_order", &NetParams::image_channel_order, "输入通道顺序.");
  bind_field(cls, "pre_method", &NetParams::pre_method, "前处理pre_method.");
  bind_field(cls, "pre_scale", &NetParams::pre_scale, "前处理pre_scale");
  bind_field(cls, "pre_mean", &NetParams::pre_mean, "前处理pre_mean.");
  bind_field(cls, "channel_swap", &NetParams::channel_swap, "前处理channel_swap");
  bind_field(cls, "input", &NetParams::input, "网络输入尺寸.");
  bind_field(cls, "input_layout", &NetParams::input_layout, "网络输入layout.");
  bind_field(cls, "frame_version", &NetParams::frame_version, "神经网络框架版本.");
  bind_field(cls, "swap_threshold", &NetParams::swap_threshold, "开启内存交换的参数文件大小阈值.");
}

void bind_parse(py::module_& m) {
  // The library reports every failure by raising; a non-zero result is a failure too.
  m.def(
      "parse",
      [](const NetParams& params) {
        // The parser works on this copy, so nothing it does to the record reaches the Python
        // object.
        NetParams copy = params;
        int rc = parse(copy);
        // For example, rc 3 raises Error with the text "parse: the parser reported failure (3)".
        if (rc != 0) throw Error("parse: the parser reported failure (" + std::to_string(rc) + ")");
      },
      "执行parse");
}

}  // namespace norvik::parser
