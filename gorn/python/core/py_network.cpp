/*
 * Exposes the network API to Python. NetworkBase carries the lookups and view builders shared by
 * Network and NetworkView. Network adds constructors, editing, tags, persistence through paths or
 * Python streams, pattern search and rewrite, use queries and connect. NetworkRewriter offers
 * Continue and Break, and NetworkView adds its own conversions. bind_network registers each base
 * before its subclasses and finally adds an implicit Network-to-NetworkView conversion. A
 * specialised type_caster keeps unconstructed NetworkRewriter objects out of every call, and
 * pybind11/functional.h turns Python callables into the std::function parameters such as the judge
 * of view and the predicate of removeOp.
 */
#include <pybind11/functional.h>

#include "bind.h"
#include "match_group.h"
#include "norvik/gorn/network.h"
#include "norvik/python/direct_call.h"
#include "norvik/python/handle.h"
#include "norvik/python/pystream.h"
#include "uses_info.h"

namespace pybind11::detail {

// A NetworkRewriter object that was never constructed (NetworkRewriter.__new__) is
// refused like any argument of the wrong class, instead of being given storage that holds
// no rewriter. Rewriters handed to Python are registered instances.
template <>
class type_caster<norvik::gorn::NetworkRewriter> : public type_caster_base<norvik::gorn::NetworkRewriter> {
 public:
  // load_impl is instantiated with this caster rather than the base, so for each matching instance
  // it calls the load_value defined below.
  bool load(handle src, bool convert) { return this->template load_impl<type_caster>(src, convert); }
  // An instance whose C++ object was never constructed leaves value null. The later reference cast
  // then fails, pybind11 treats that overload as not matching, and the call ends in a TypeError
  // when no other overload fits.
  void load_value(value_and_holder&& v_h) { this->value = v_h.instance_registered() ? v_h.value_ptr() : nullptr; }
};

}  // namespace pybind11::detail

namespace norvik::gorn {

namespace {

using python::bind_default_init;
using python::bind_handle_basics;
using python::bind_init;

// Network.addOp, served directly for its plain call form (appending operations one by one
// is the hot call of building a network).
Network& addOp(Network& self, const Operation& op) { return self.addOp(op); }

// A library path from the narrow text Python gave (str as UTF-8, bytes as they are).
std::filesystem::path toPath(const std::string& text) { return std::filesystem::path(text); }

// A view of the whole network, for the implicit conversion of a Network argument to
// NetworkView (NetworkView(network) itself is the down-cast and gives an undefined view).
PyObject* networkToView(PyObject* obj, PyTypeObject*) {
  // Function-local flag that is set while a conversion runs. A re-entrant call returns nullptr at
  // once, so building the view can never trigger this conversion recursively.
  static bool active = false;  // no nested conversions
  if (active) return nullptr;
  // Scope guard that clears the flag on every exit, including early returns and exceptions, so one
  // failed conversion does not block later ones.
  struct Guard {
    bool& flag;
    explicit Guard(bool& f) : flag(f) { flag = true; }
    ~Guard() { flag = false; }
  } guard(active);
  py::detail::make_caster<Network> caster;
  // Loads without conversion, so only an object that already is a Network qualifies. Anything else
  // returns nullptr, which pybind11 reads as no conversion before moving on.
  if (!caster.load(obj, false)) return nullptr;
  // A failure while building or wrapping the view becomes nullptr rather than an exception, so
  // such a Network simply does not match a NetworkView parameter.
  try {
    const Network& net = py::detail::cast_op<const Network&>(caster);
    // release hands the new reference to pybind11. pybind11 loads the NetworkView argument from it
    // and keeps that object alive until the call finishes.
    return py::cast(NetworkView::Of(net)).release().ptr();
  } catch (...) {
    return nullptr;  // no conversion: the argument simply does not match
  }
}

// Binds the members shared by Network and NetworkView. It has to run before bindNetwork and
// bindNetworkView, whose class_ declarations name NetworkBase as their base.
void bindNetworkBase(py::module_& m) {
  // ObjectRef, the Python base here, is registered earlier in the module by bind_object_ref.
  py::class_<NetworkBase, ObjectRef> cls(m, "NetworkBase", "表示网络的基类.");
  // getOpsById, getValuesById, getProducersByOpId and getConsumersByOpId take const Network& as
  // self, so they accept only Network instances. The five view overloads are tried in registration
  // order: a list of Operation, a list of ids, two indices, one index, then a Python callable. The
  // ops property copies the node's vector into a fresh Array.
  cls.def(
         "__getitem__", [](const NetworkBase& self, int64_t index) { return self[index]; }, "获取网络的第index个算子.")
      .def(
          "inputs", [](const NetworkBase& self) { return self.inputs(); },
          "\n\t\t\t\t获取网络中的输入\n\t\t\t\t:return: 网络中输入算子的输出Value列表，即网络的输入\n\t\t\t\t")
      .def(
          "outputs", [](const NetworkBase& self) { return self.outputs(); },
          "\n\t\t\t\t获取网络中的输出\n\t\t\t\t:return: 网络中输出算子的输入Value列表，即网络的输出\n\t\t\t\t")
      .def(
          "getOpById", [](const NetworkBase& self, int64_t op_id) { return self.getOpById(op_id); }, py::arg("op_id"),
          "\n\t\t\t\t根据指定ID获取网络中的Op\n\t\t\t\t:param\top_id:\t\t指定的ID\n\t\t\t\t:raise:\t\t\t\t如果op_id指定的Op不存在则抛出异常\n\t\t\t\t")
      .def(
          "getOpsById", [](const Network& self, const Array<int64_t>& op_ids) { return self.getOpsById(op_ids); },
          py::arg("op_ids"),
          "\n\t\t\t\t根据指定ID列表获取网络中的Op列表\n\t\t\t\t:param\top_ids:\t\t指定的ID列表\n\t\t\t\t:raise:\t\t\t\t如果op_id指定的Op不存在则抛出异常\n\t\t\t\t")
      .def(
          "getValueById", [](const NetworkBase& self, int64_t v_id) { return self.getValueById(v_id); },
          py::arg("v_id"),
          "\n\t\t\t\t根据指定ID获取网络中的Value\n\t\t\t\t:param\tv_id:\t\t指定的ID\n\t\t\t\t:raise:\t\t\t\t如果v_id指定的Value不存在则抛出异常\n\t\t\t\t")
      .def(
          "getValuesById", [](const Network& self, const Array<int64_t>& ids) { return self.getValuesById(ids); },
          py::arg("value_ids"),
          "\n\t\t\t\t根据指定ID列表获取网络中的Value列表\n\t\t\t\t:param\tvalue_ids:\t\t指定的ID列表\n\t\t\t\t:raise:\t\t\t\t\t如果v_id指定的Value不存在则抛出异常\n\t\t\t\t")
      .def(
          "containsValueById", [](const NetworkBase& self, int64_t v_id) { return self.containsValueById(v_id); },
          py::arg("v_id"),
          "\n\t\t\t\t检查网络中是否存在指定ID的Value\n\t\t\t\t:param\tv_id:\t\t指定的ID\n\t\t\t\t:return:\t\t\t如果存在则返回true，否则返回false\n\t\t\t\t")
      .def(
          "getUsesOpByValueId", [](const NetworkBase& self, int64_t v_id) { return self.getUsesOpByValueId(v_id); },
          py::arg("v_id"),
          "\n\t\t\t\t获取网络中使用某Value(即以该Value做输入)的Op列表\n\t\t\t\t:param\tv_id:\t\t指定的ID\n\t\t\t\t")
      .def(
          "getUsesNumByValueId", [](const NetworkBase& self, int64_t v_id) { return self.getUsesNumByValueId(v_id); },
          py::arg("v_id"),
          "\n\t\t\t\t获取网络中使用某Value(即以该Value做输入)的Op数量\n\t\t\t\t:param\tv_id:\t\t指定的ID\n\t\t\t\t")
      .def(
          "getOpIndexById", [](const NetworkBase& self, int64_t op_id) { return self.getOpIndexById(op_id); },
          py::arg("op_id"), "\n\t\t\t\t获取指定Op在网络中的index\n\t\t\t\t:param\top_id:\t\t指定Op的ID\n\t\t\t\t")
      .def(
          "getPreOpById", [](const NetworkBase& self, int64_t op_id) { return self.getPreOpById(op_id); },
          py::arg("op_id"), "获取网络Op列表中(即执行序)某个Op的前一个Op")
      .def(
          "getNextOpById", [](const NetworkBase& self, int64_t op_id) { return self.getNextOpById(op_id); },
          py::arg("op_id"), "获取网络Op列表中(即执行序)某个Op的后一个Op")
      .def(
          "getProducersByOpId",
          [](const Network& self, int64_t op_id, bool sorted) { return self.getProducersByOpId(op_id, sorted); },
          py::arg("op_id"), py::arg("sorted"), "获取网络中指定Op的生产者(生产者的输出是该Op的输入)")
      .def(
          "getConsumersByOpId",
          [](const Network& self, int64_t op_id, bool sorted) { return self.getConsumersByOpId(op_id, sorted); },
          py::arg("op_id"), py::arg("sorted"), "获取网络中指定Op的消费者(消费者的输入是该Op的输出)")
      .def(
          "view", [](const NetworkBase& self, const Array<Operation>& ops) { return self.view(ops); }, py::arg("ops"),
          "\n\t\t\t\t从该网络创建一个NetworkView\n\t\t\t\t:param\tops:\t\tNetworkView包含的算子\n\t\t\t\t")
      .def(
          "view",
          [](const NetworkBase& self, const Array<int64_t>& op_ids) { return self.view(arrayToVector(op_ids)); },
          py::arg("op_ids"),
          "\n\t\t\t\t从该网络创建一个NetworkView\n\t\t\t\t:param\top_ids:\t\tNetworkView包含的算子的ID列表\n\t\t\t\t")
      .def(
          "viewExcept",
          [](const NetworkBase& self, const Array<int64_t>& op_ids) { return self.viewExcept(arrayToVector(op_ids)); },
          py::arg("op_ids"),
          "\n\t\t\t\t从该网络视图创建一个NetworkView\n\t\t\t\t:param\top_ids:\t\tNetworkView不包含的算子的ID列表\n\t\t\t\t")
      .def(
          "view", [](const NetworkBase& self, int64_t start, int64_t end) { return self.view(start, end); },
          py::arg("start_index"), py::arg("end_index"),
          "\n\t\t\t\t从该网络创建一个NetworkView\n\t\t\t\t:param\tstart_index:\tNetworkView包含的算子在原网络中的开始索引(包含)，支持负数索引\n\t\t\t\t:param\tend_index:\t\tNetworkView包含的算子在原网络中的结束索引(不包含)\n\t\t\t\t")
      .def(
          "viewByOpId", [](const NetworkBase& self, int64_t start, int64_t end) { return self.viewByOpId(start, end); },
          py::arg("start_op_id"), py::arg("end_op_id"),
          "\n\t\t\t\t从该网络视图创建一个NetworkView\n\t\t\t\t:param\tstart_op_id:\tNetworkView包含的开始算子ID(包含)\n\t\t\t\t:param\tend_op_id:\t\tNetworkView包含的结束算子ID(包含)\n\t\t\t\t")
      .def(
          "view", [](const NetworkBase& self, int64_t start) { return self.view(start); }, py::arg("start_index"),
          "\n\t\t\t\t从该网络创建一个NetworkView\n\t\t\t\t:param\tstart_index:\tNetworkView包含的算子在原网络中的开始索引(包含)\n\t\t\t\t")
      .def(
          "view",
          [](const NetworkBase& self, const std::function<bool(const Operation&)>& judge) { return self.view(judge); },
          py::arg("judge"),
          "\n\t\t\t\t从该网络创建一个NetworkView\n\t\t\t\t:param\tjudge:\t\t\t判断算子是否放入NetworkView的函数\n\t\t\t\t")
      .def(
          "setAITarget",
          [](NetworkBase& self, const CompileTarget& ai_target) -> NetworkBase& { return self.setAITarget(ai_target); },
          py::arg("ai_target"), kCopyPolicy,
          "\n\t\t\t\t设置网络准备部署到的Vexo后端\n\t\t\t\t:param\tai_target:\t\t\t准备部署到的Vexo后端\n\t\t\t\t")
      .def_property_readonly(
          "ops", [](const NetworkBase& self) { return Array<Operation>(self.node("NetworkBase::ops")->ops.vec()); },
          "Op列表")
      .def_property_readonly(
          "ai_target", [](const NetworkBase& self) { return self.node("NetworkBase::ai_target")->ai_target; },
          "准备部署到的Vexo后端");
  bind_handle_basics<NetworkBase>(cls);
  bind_init<NetworkBase>(cls);
}

// The three constructors drop llm_mode and then swap_mode. pybind11 tries them in order, so
// Network(name, kind, version, True) fails the first for lack of llm_mode and is taken by the
// second. Each ai_target default is built once from SeloTarget::Init() at registration, which is
// why compile targets are bound earlier in the module.
void bindNetwork(py::module_& m) {
  py::class_<Network, NetworkBase> cls(m, "Network", "表示网络的类");
  bind_default_init<Network>(cls);
  cls.def(py::init([](const std::string& name, Framework framework_kind, const std::string& framework_version,
                      bool swap_mode, bool llm_mode, const CompileTarget& ai_target) {
            return new Network(name, framework_kind, framework_version, swap_mode, llm_mode, ai_target);
          }),
          py::arg("name"), py::arg("framework_kind"), py::arg("framework_version"), py::arg("swap_mode"),
          py::arg("llm_mode"), py::arg("ai_target") = SeloTarget::Init(),
          "\n\t\t\t\t构造函数\n\t\t\t\t:param name:\t\t\t\t网络名称\n\t\t\t\t:param framework_kind:\t\t前端框架\n\t\t\t\t:param framework_version:\t框架版本\n\t\t\t\t:param swap_mode:\t\t\t内存交换模式\n\t\t\t\t:param llm_mode:\t\t\t大模型标记\n\t\t\t\t:param ai_target:\t\t\t准备部署到的Vexo后端\n\t\t\t\t")
      .def(py::init([](const std::string& name, Framework framework_kind, const std::string& framework_version,
                       bool swap_mode, const CompileTarget& ai_target) {
             return new Network(name, framework_kind, framework_version, swap_mode, ai_target);
           }),
           py::arg("name"), py::arg("framework_kind"), py::arg("framework_version"), py::arg("swap_mode"),
           py::arg("ai_target") = SeloTarget::Init(),
           "\n\t\t\t\t构造函数(默认为小模型）\n\t\t\t\t:param name:\t\t\t\t网络名称\n\t\t\t\t:param framework_kind:\t\t前端框架\n\t\t\t\t:param framework_version:\t框架版本\n\t\t\t\t:param swap_mode:\t\t\t内存交换模式\n\t\t\t\t:param ai_target:\t\t\t准备部署到的Vexo后端\n\t\t\t\t")
      .def(py::init([](const std::string& name, Framework framework_kind, const std::string& framework_version,
                       const CompileTarget& ai_target) {
             return new Network(name, framework_kind, framework_version, ai_target);
           }),
           py::arg("name"), py::arg("framework_kind"), py::arg("framework_version"),
           py::arg("ai_target") = SeloTarget::Init(),
           "\n\t\t\t\t构造函数(默认为小模型，且不开启内存交换模式）\n\t\t\t\t:param name:\t\t\t\t网络名称\n\t\t\t\t:param framework_kind:\t\t前端框架\n\t\t\t\t:param framework_version:\t框架版本\n\t\t\t\t:param ai_target:\t\t\t准备部署到的Vexo后端\n\t\t\t\t");

  // ---- editing ----
  cls.def(
         "setName", [](Network& self, const std::string& name) -> Network& { return self.setName(name); },
         py::arg("name"), kCopyPolicy, "\n\t\t\t\t设置网络的名称\n\t\t\t\t:param name:\t\t网络的名称\n\t\t\t\t")
      .def(
          "setLLMMode", [](Network& self, bool llm_mode) -> Network& { return self.setLLMMode(llm_mode); },
          py::arg("llm_mode"), kCopyPolicy,
          "\n\t\t\t\t设置网络的大模型标记\n\t\t\t\t:param llm_mode:\t大模型标记\n\t\t\t\t:return: 自身\n\t\t\t\t")
      .def(
          "setTag",
          [](Network& self, const std::string& key, const ObjectRef& value) -> Network& {
            return self.setTag(key, value);
          },
          py::arg("key"), py::arg("value"), kCopyPolicy,
          "\n\t\t\t\t设置网络的标签\n\t\t\t\t:param key:\t\t\t标签的键\n\t\t\t\t:param value:\t\t标签的值\n\t\t\t\t")
      .def(
          "getTag", [](const Network& self, const std::string& key) { return self.getTag(key); }, py::arg("key"),
          "\n\t\t\t\t获取网络的标签\n\t\t\t\t:param key:\t\t\t标签的键\n\t\t\t\t:return: 标签的值（可选项）\n\t\t\t\t")
      .def(
          "removeTag", [](Network& self, const std::string& key) { return self.removeTag(key); }, py::arg("key"),
          "\n\t\t\t\t删除网络的标签\n\t\t\t\t:param key:\t\t\t标签的键\n\t\t\t\t:return: 如果标签存在则返回true，否则返回false\n\t\t\t\t");

  // Shared raise section appended to the three insertion docstrings below, listing the cases in
  // which inserting an operation throws.
  const char* insert_raises =
      ":raise: 如果遇到以下情况，则抛出异常:\n\t\t\t\t\t*\t将Input插入非空网络\n\t\t\t\t\t*\t在空网络中插入非Input算子\n\t\t\t\t\t*\tOp为空\n\t\t\t\t\t*\tOp已经加入过别的网络\n\t\t\t\t\t*\tOp在该网络中已经存在\n\t\t\t\t\t*\tOp指定的op_id在网络中已被分配\n\t\t\t\t\t*\tOp不是Input算子，但是却没有输入\n\t\t\t\t\t*   Op的输出指定的v_id在网络中已被分配\n\t\t\t\t";
  // Static, so the concatenated strings outlive this function; only their c_str() pointers are
  // handed to def.
  static const std::string insert_doc =
      std::string("\n\t\t\t\t向网络中插入算子\n\t\t\t\t:param op_index:\t插入位置\n\t\t\t\t:param op:\t\t\t被插入Op\n\t\t\t\t") +
      insert_raises;
  static const std::string insert_by_id_doc =
      std::string("\n\t\t\t\t向网络中插入算子\n\t\t\t\t:param op_id:\t\t插入位置的Op ID\n\t\t\t\t:param op:\t\t\t被插入Op\n\t\t\t\t") +
      insert_raises;
  static const std::string add_doc =
      std::string("\n\t\t\t\t向网络中添加算子\n\t\t\t\t:param op:\t\t\t被添加的算子\n\t\t\t\t") + insert_raises;

  // Each mutating method below returns the network it changed as a C++ reference, passed to Python
  // under kCopyPolicy.
  cls.def(
         "insertOp",
         [](Network& self, int64_t op_index, const Operation& op) -> Network& { return self.insertOp(op_index, op); },
         py::arg("op_index"), py::arg("op"), kCopyPolicy, insert_doc.c_str())
      .def(
          "insertOpById",
          [](Network& self, int64_t op_id, const Operation& op) -> Network& { return self.insertOpById(op_id, op); },
          py::arg("op_id"), py::arg("op"), kCopyPolicy, insert_by_id_doc.c_str())
      .def("addOp", &addOp, py::arg("op"), kCopyPolicy, add_doc.c_str())
      .def(
          "removeOpById", [](Network& self, int64_t op_id) -> Network& { return self.removeOpById(op_id); },
          py::arg("op_id"), kCopyPolicy,
          "\n\t\t\t\t移除网络中的算子\n\t\t\t\t:param op_id:\t\t被移除算子的ID\n\t\t\t\t:raise: 如果指定的Op在网络中不存在则抛出异常\n\t\t\t\t")
      .def(
          "removeOp",
          [](Network& self, const std::function<bool(const Operation&)>& f) {
            // Unlike the other editors, removeOp returns a Network built from self by value under
            // the default policy, not a reference under kCopyPolicy.
            self.removeOpsIf(f);
            return Network(self);
          },
          py::arg("f"),
          "\n\t\t\t\t移除网络中的算子\n\t\t\t\t:param\tf:\t\t移除算子的条件函数，所有f返回true的算子都会被移除\n\t\t\t\t")
      .def(
          "replaceOpById",
          [](Network& self, int64_t op_id, const Operation& op) -> Network& { return self.replaceOpById(op_id, op); },
          py::arg("op_id"), py::arg("op"), kCopyPolicy,
          "\n\t\t\t\t替换网络中的算子\n\t\t\t\t:param\top_id:\t\t被替换的算子ID\n\t\t\t\t:param\top:\t\t\t替换后的算子\n\t\t\t\t")
      .def(
          "replaceOpByIdKeepUses",
          [](Network& self, int64_t op_id, const Operation& op) -> Network& {
            return self.replaceOpByIdKeepUses(op_id, op);
          },
          py::arg("op_id"), py::arg("op"), kCopyPolicy,
          "\n\t\t\t\t替换网络中的算子，保持原来的连接关系\n\t\t\t\t:param\top_id:\t\t被替换的算子ID\n\t\t\t\t:param\top:\t\t\t替换后的算子\n\t\t\t\t:raise: 如果指定的Op在网络中不存在则抛出异常\n\t\t\t\t")
      .def(
          "replaceOp",
          [](Network& self, const Operation& src, const Operation& dest) -> Network& {
            return self.replaceOp(src, dest);
          },
          py::arg("src"), py::arg("dest"), kCopyPolicy,
          "\n\t\t\t\t替换网络中的算子\n\t\t\t\t:param\tsrc:\t\t被替换的算子\n\t\t\t\t:param\tdest:\t\t替换后的算子\n\t\t\t\t")
      .def(
          "replaceOpKeepUses",
          [](Network& self, const Operation& src, const Operation& dest) -> Network& {
            return self.replaceOpKeepUses(src, dest);
          },
          py::arg("src"), py::arg("dest"), kCopyPolicy,
          "\n\t\t\t\t替换网络中的算子，保持原来的连接关系\n\t\t\t\t:param\tsrc:\t\t被替换的算子\n\t\t\t\t:param\tdest:\t\t替换后的算子\n\t\t\t\t:raise: 如果指定的Op在网络中不存在则抛出异常\n\t\t\t\t");

  // Takes the free addOp function as a template argument, the same function bound as addOp above,
  // together with the Python name it was bound under.
  python::serveDirectly<&addOp>(cls, "addOp");

  // ---- persistence ----
  cls.def(
         "dumpJson",
         [](const Network& self, pystream::ostream& stream, bool calc_md5) {
           // finish() runs only after dumpJson returns. If the dump throws, finish is skipped and
           // the exception reaches Python.
           self.dumpJson(stream, calc_md5);
           stream.finish();
         },
         py::arg("stream"), py::arg("calc_md5") = true,
         "\n\t\t\t\t将网络序列化为Json，并输出到指定的流\n\t\t\t\t:param\tstream:\t\t指定的输出流\n\t\t\t\t:param\tcalc_md5:\t序列化时是否计算参数的MD5\n\t\t\t\t")
      .def(
          "dumpJsonToFile",
          [](const Network& self, const std::string& file_path, bool calc_md5, bool validate) {
            // calc_md5 and validate both default to True, so a plain dumpJsonToFile(path) hashes
            // the parameters and validates the network, as its docstring states.
            self.dumpJsonToFile(toPath(file_path), calc_md5, validate);
          },
          py::arg("file_path"), py::arg("calc_md5") = true, py::arg("validate") = true,
          "\n\t\t\t\t将网络序列化为Json，并输出到指定的文件\n\t\t\t\t:param\tfile_path:\t\t指定的文件路径\n\t\t\t\t:param\tcalc_md5:\t\t序列化时是否计算参数的MD5\n\t\t\t\t:param\tvalidate:\t\t序列化时是否检查网络必须符合规范\n\t\t\t\t")
      .def(
          "dumpFlatToFile",
          [](const Network& self, const std::string& file_path, bool calc_md5, bool validate) {
            self.dumpFlatToFile(toPath(file_path), calc_md5, validate);
          },
          py::arg("file_path"), py::arg("calc_md5") = true, py::arg("validate") = true,
          "\n\t\t\t\t将网络序列化为FlatBuffers，并输出到指定的文件\n\t\t\t\t:param\tfile_path:\t\t指定的文件路径\n\t\t\t\t:param\tcalc_md5:\t\t序列化时是否计算参数的MD5\n\t\t\t\t:param\tvalidate:\t\t序列化时是否检查网络必须符合规范\n\t\t\t\t")
      .def_static(
          "CreateFromJsonFile",
          [](const std::string& file_path) { return Network::CreateFromJsonFile(toPath(file_path)); },
          py::arg("file_path"), "从Json文件创建一个网络")
      .def_static(
          "CreateFromFlatFile",
          [](const std::string& file_path) { return Network::CreateFromFlatFile(toPath(file_path)); },
          py::arg("file_path"), "从Flat文件创建一个网络")
      .def(
          "dumpParams",
          [](const Network& self, pystream::ostream& stream) {
            // Same order as dumpJson: the stream is finished only once dumpParams has completed.
            self.dumpParams(stream);
            stream.finish();
          },
          py::arg("stream"), "\n\t\t\t\t输出网络参数到指定的流\n\t\t\t\t:param\tstream:\t\t指定的输出流\n\t\t\t\t")
      .def(
          "dumpParamsToFile",
          [](const Network& self, const std::string& file_path) { self.dumpParamsToFile(toPath(file_path)); },
          py::arg("file_path"), "\n\t\t\t\t输出网络参数到指定的文件\n\t\t\t\t:param\tfile_path:\t\t指定的文件路径\n\t\t\t\t")
      .def(
          "dumpSwapParamsToDir",
          [](const Network& self, const std::string& dest_path, bool move) {
            // move defaults to False. The docstring warns that moving the cache files leaves the
            // network inaccessible.
            self.dumpSwapParamsToDir(toPath(dest_path), move);
          },
          py::arg("dest_path"), py::arg("move") = false,
          "\n\t\t\t\t输出内存交换的网络参数到指定的目录\n\t\t\t\t:param\tdest_path:\t\t指定的目录路径\n\t\t\t\t:param\tmove:\t\t\t是否移动参数缓存文件（移动会导致网络不可访问）\n\t\t\t\t")
      .def(
          "dumpJsonAndParams",
          [](const Network& self, const std::string& json_path, const std::string& raw_path, bool move, bool calc_md5,
             bool validate) {
            // Both paths go through toPath before the call. The C++ method receives them as (json,
            // raw) in the same order as the Python arguments.
            std::filesystem::path raw = toPath(raw_path);
            std::filesystem::path json = toPath(json_path);
            self.dumpJsonAndParams(json, raw, move, calc_md5, validate);
          },
          py::arg("json_path"), py::arg("raw_path"), py::arg("move") = false, py::arg("calc_md5") = true,
          py::arg("validate") = true,
          "\n\t\t\t\t将网络序列化为Json，并输出网络参数到指定的路径\n\t\t\t\t:param  json_path: \t\t指定的Json文件路径\n\t\t\t\t:param\traw_path:\t\t指定的参数文件或目录路径\n\t\t\t\t:param\tmove:\t\t\tswap_mode下是否移动参数缓存文件（移动会导致网络不可访问）\n\t\t\t\t:param\tcalc_md5:\t\t序列化时是否计算参数的MD5\n\t\t\t\t:param\tvalidate:\t\t序列化时是否检查网络必须符合规范\n\t\t\t\t")
      .def(
          "loadParams",
          [](Network& self, pystream::istream& stream, bool calc_md5) {
            // The stream is finished only after loading succeeds. With calc_md5 set, the docstring
            // says a parameter MD5 that does not match the network raises instead.
            self.loadParams(stream, calc_md5);
            stream.finish();
          },
          py::arg("stream"), py::arg("calc_md5") = true,
          "\n\t\t\t\t从输入流中加载网络的参数\n\t\t\t\t:param\tstream:\t\t指定的输入流\n\t\t\t\t:param\tcalc_md5:\t反序列化时是否计算参数的MD5\n\t\t\t\t:raise:\t\t\t\t如果参数的MD5和网络不匹配则抛出异常\n\t\t\t\t")
      .def(
          "loadParamsFromFile",
          [](Network& self, const std::string& file_path, bool calc_md5) {
            // Path-based loading converts with toPath and calls straight through; there is no
            // stream to finish.
            self.loadParamsFromFile(toPath(file_path), calc_md5);
          },
          py::arg("file_path"), py::arg("calc_md5") = true,
          "\n\t\t\t\t从文件中加载网络的参数\n\t\t\t\t:param\tfile_path:\t\t指定的文件路径\n\t\t\t\t:param\tcalc_md5:\t\t反序列化时是否计算参数的MD5\n\t\t\t\t:raise:\t\t\t\t\t如果参数的MD5和网络不匹配则抛出异常\n\t\t\t\t")
      .def(
          "lazyLoadParamsFromFile",
          [](Network& self, const std::string& file_path, bool calc_md5) {
            // Same signature and defaults as loadParamsFromFile; only the C++ method called
            // differs.
            self.lazyLoadParamsFromFile(toPath(file_path), calc_md5);
          },
          py::arg("file_path"), py::arg("calc_md5") = true,
          "\n\t\t\t\t从文件中惰性加载网络的参数\n\t\t\t\t:param\tfile_path:\t\t指定的文件路径\n\t\t\t\t:param\tcalc_md5:\t\t反序列化时是否计算参数的MD5\n\t\t\t\t:raise:\t\t\t\t\t如果参数的MD5和网络不匹配的抛出异常\n\t\t\t\t")
      .def(
          "lazyLoadParamsFromDir",
          [](Network& self, const std::string& dir_path) { self.lazyLoadParamsFromDir(toPath(dir_path)); },
          py::arg("dir_path"), "\n\t\t\t\t从目录中惰性加载网络的参数\n\t\t\t\t:param\tdir_path:\t\t指定的目录路径\n\t\t\t\t")
      .def(
          "autoLoadParams",
          [](Network& self, const std::string& path, bool calc_md5) { self.autoLoadParams(toPath(path), calc_md5); },
          py::arg("path"), py::arg("calc_md5") = true,
          "\n\t\t\t\t加载网络的参数（自动选择加载方式）\n\t\t\t\t:param\tpath:\t\t指定的路径\n\t\t\t\t:param\tcalc_md5:\t反序列化时是否计算参数的MD5\n\t\t\t\t:raise:\t\t\t\t如果参数的MD5和网络不匹配的抛出异常\n\t\t\t\t");

  // ---- search and rewrite ----
  cls.def(
         "search",
         [](const Network& self, const Pattern& pattern) { return MatchGroupList{self.search(pattern)}; },
         py::arg("pattern"),
         "\n\t\t\t\t搜索网络中符合模式的结构\n\t\t\t\t:param\tpattern:\t指定的模式\n\t\t\t\t:return:\t\t\tlist[dict[OpPattern, "
         "Operation]]表示的搜索结果\n\t\t\t\t\t\t\t\t\t其中每个dict[OpPattern, Operation]表示一组匹配结果, 即MatchGroup\n\t\t\t\t")
      .def(
          "searchOnce", [](const Network& self, const Pattern& pattern) { return self.searchOnce(pattern); },
          py::arg("pattern"),
          "\n\t\t\t\t搜索网络中符合模式的结构一次\n\t\t\t\t:param\tpattern:\t指定的模式\n\t\t\t\t:return:\t\t\tdict[OpPattern, "
          "Operation]表示的一组搜索结果\n\t\t\t\t")
      .def(
          "rewrite",
          [](Network& self, const Pattern& pattern, Network::RewriteCallback callback, uint64_t times) {
            // times defaults to 10000, the maximum number of searches per the docstring. The
            // callback is moved into rewrite rather than copied.
            self.rewrite(pattern, std::move(callback), times);
          },
          py::arg("pattern"), py::arg("callback"), py::arg("times") = 10000,
          "\n\t\t\t\t根据指定的模式和回调重写网络\n\t\t\t\t:param\tpattern:\t指定的模式\n\t\t\t\t:param\tcallback:\t回调函数，实现了改变网络的逻辑"
          "\n\t\t\t\t:param\ttimes:\t\t搜索的最大次数\n\t\t\t\t")
      .def(
          "replaceGroup",
          [](Network& self, const MatchGroup& src, const Operation& dest) -> Network& {
            return self.replaceGroup(src, dest);
          },
          py::arg("src"), py::arg("dest"), kCopyPolicy,
          "\n\t\t\t\t将MatchGroup表达的子图替换为某个算子\n\t\t\t\t:param\tsrc:\t\tMatchGroup表达的子图\n\t\t\t\t:param\tdest:\t\t"
          "替换后的算子\n\t\t\t\t");

  cls.def(
      "getUsesInfo", [](const Network& self, const Value& v) { return castUsesInfoToList(self.getUsesInfo(v)); },
      py::arg("v"), "\n\t\t\t\t获取某个Value的使用信息\n\t\t\t\t:param\tv:\t\t目标Value\n\t\t\t\t");

  // Like getUsesInfo, but the MatchGroup lets the C++ side leave out uses by operations of that
  // match. Both results pass through castUsesInfoToList.
  cls.def(
      "getUsesInfoExceptMatch",
      [](const Network& self, const Value& v, const MatchGroup& match) {
        return castUsesInfoToList(self.getUsesInfoExceptMatch(v, match));
      },
      py::arg("v"), py::arg("match"),
      "\n\t\t\t\t获取某个Value的使用信息，排除匹配结果中的算子\n\t\t\t\t:param\tv:\t\t目标Value\n\t\t\t\t");

  // Three connect overloads, tried in order: an explicit input index, then an Operation target,
  // then a UsesInfoArg whose uses member is forwarded. A two-argument call whose target is not an
  // Operation falls through to the third.
  cls.def(
         "connect",
         [](Network& self, const Value& from, const Operation& to, uint64_t index) -> Network& {
           return self.connect(from, to, index);
         },
         py::arg("from"), py::arg("to"), py::arg("index"), kCopyPolicy,
         "\n\t\t\t\t将(算子输出)Value连接到算子to的第index个输入\n\t\t\t\t:param\tfrom:\t\t源Value\n\t\t\t\t:param\tto:\t\t\t目标算子\n\t\t\t\t:param\tindex:\t\t算子的第index个输入\n\t\t\t\t")
      .def(
          "connect",
          [](Network& self, const Value& from, const Operation& to) -> Network& { return self.connect(from, to); },
          py::arg("from"), py::arg("to"), kCopyPolicy,
          "\n\t\t\t\t将(算子输出)Value连接到算子to最后一个输入\n\t\t\t\t:param\tfrom:\t\t源Value\n\t\t\t\t:param\tto:\t\t\t目标算子\n\t\t\t\t")
      .def(
          "connect",
          [](Network& self, const Value& from, const UsesInfoArg& to) -> Network& {
            return self.connect(from, to.uses);
          },
          py::arg("from"), py::arg("to"), kCopyPolicy,
          "\n\t\t\t\t将(算子输出)Value连接到ValueUsesInfo表示的目标\n\t\t\t\t:param\tfrom:\t\t源Value\n\t\t\t\t:param\tto:\t\t\t目标\n\t\t\t\t");

  // Registered before NetworkRewriter: the rewriter of the network itself, which keeps the
  // network object alive.
  cls.def(
      "rewriter", [](const Network& self) -> NetworkRewriter& { return self.rewriter(); },
      py::return_value_policy::reference_internal, "获取网络的NetworkRewriter");

  // ---- properties ----
  auto field = [](const Network& self, const char* where) { return self.node(where); };
  // field is a capture-free lambda copied into every getter. Each getter passes its own qualified
  // name to node() and returns one field of that node; tags is wrapped in a new Map.
  cls.def_property_readonly(
         "name", [field](const Network& self) { return field(self, "Network::name")->name; }, "网络名称")
      .def_property_readonly(
          "framework_kind", [field](const Network& self) { return field(self, "Network::framework_kind")->framework_kind; },
          "前端框架")
      .def_property_readonly(
          "framework_version",
          [field](const Network& self) { return field(self, "Network::framework_version")->framework_version; },
          "框架版本")
      .def_property_readonly(
          "norvik_gorn_version",
          [field](const Network& self) { return field(self, "Network::norvik_gorn_version")->norvik_gorn_version; },
          "GORN版本")
      .def_property_readonly(
          "norvik_version",
          [field](const Network& self) { return field(self, "Network::norvik_version")->norvik_version; },
          "Norvik版本")
      .def_property_readonly(
          "swap_mode", [field](const Network& self) { return field(self, "Network::swap_mode")->swap_mode; },
          "内存交换模式")
      .def_property_readonly(
          "llm_mode", [field](const Network& self) { return field(self, "Network::llm_mode")->llm_mode; },
          "大模型标记")
      .def_property_readonly(
          "params_bytes", [field](const Network& self) { return field(self, "Network::params_bytes")->params_bytes; },
          "参数大小")
      .def_property_readonly(
          "params_md5", [field](const Network& self) { return field(self, "Network::params_md5")->params_md5; },
          "参数的MD5")
      .def_property_readonly(
          "tags", [field](const Network& self) { return Map(field(self, "Network::tags")->tags); }, "其它标记");

  bind_handle_basics<Network>(cls);
  bind_init<Network>(cls);
}

// Binds NetworkView; bindNetworkBase must already have registered its base.
void bindNetworkView(py::module_& m) {
  py::class_<NetworkView, NetworkBase> cls(m, "NetworkView");
  bind_default_init<NetworkView>(cls);
  cls.def(
         "network", [](const NetworkView& self) { return self.network(); }, "获取该网络视图对应的Network.")
      .def(
          "toNetwork", [](const NetworkView& self) { return self.toNetwork(); },
          "将当前网络视图转为一个独立的网络，如果缺失输入输出会自动补全.")
      .def(
          "setOutputsOrderByValueIds",
          [](NetworkView& self, const Array<int64_t>& v_ids) -> NetworkView& {
            // The id list is converted to a std::vector for the C++ call, and the view is returned
            // under kCopyPolicy.
            return self.setOutputsOrderByValueIds(arrayToVector(v_ids));
          },
          kCopyPolicy, "修改NetworkView的输出Value的顺序.");
  bind_handle_basics<NetworkView>(cls);
  bind_init<NetworkView>(cls);
}

}  // namespace

// Module entry for the network classes. Framework and ValueUsesInfo come first, each base before
// its subclasses, and the implicit conversion last, once NetworkView's type info exists.
void bind_network(py::module_& m) {
  // export_values also places each Framework member in the module scope, so gorn.ONNX and
  // gorn.Framework.ONNX name the same value.
  py::enum_<Framework>(m, "Framework", "表示前端框架的枚举")
      .value("PYTORCH", Framework::PYTORCH, "Pytorch框架")
      .value("CAFFE", Framework::CAFFE, "Caffe框架")
      .value("TENSORFLOW", Framework::TENSORFLOW, "Tensorflow框架")
      .value("DARKNET", Framework::DARKNET, "Darknet框架")
      .value("ONNX", Framework::ONNX, "ONNX框架")
      .export_values();

  // Registered with neither constructor nor methods, so pybind11 refuses to create a ValueUsesInfo
  // from Python.
  py::class_<ValueUsesInfo>(m, "ValueUsesInfo",
                            "\n\t\t\tlist[tuple(Operation, uint64_t)]表示的使用信息,\n\t\t\t每个tuple(Operation, "
                            "uint64_t)表示使用的Op, 以及在该Op输入中的index\n\t\t");

  bindNetworkBase(m);
  // Network is bound before NetworkRewriter even though rewriter() returns one, because pybind11
  // looks up a return type only when the method is called.
  bindNetwork(m);
  // No constructor or handle bindings are added here. Python reaches rewriters through
  // Network.rewriter, whose reference_internal policy ties the rewriter's lifetime to the network
  // object.
  py::class_<NetworkRewriter>(m, "NetworkRewriter",
                              "\n\t\t\t\t网络的重写器，提供continue和break方法控制重写过程\n\t\t\t\t默认的重写过程会重复从头匹配网络，而continue"
                              "可以使其从上一个匹配位置继续，break会直接中断重写过程\n\t\t\t")
      .def(
          "Continue", [](NetworkRewriter& self) { self.Continue(); }, "从上次匹配的位置继续匹配和重写")
      .def(
          "Break", [](NetworkRewriter& self) { self.Break(); }, "中断重写过程");
  // get_type_info finds NetworkView only after this registration, which is why the conversion is
  // added afterwards. It then runs in pybind11's converting pass whenever a NetworkView parameter
  // receives something that is not already a NetworkView.
  bindNetworkView(m);

  // A Network given where a NetworkView is expected stands for a view of all of it.
  py::detail::get_type_info(typeid(NetworkView))->implicit_conversions.push_back(&networkToView);
}

}  // namespace norvik::gorn
