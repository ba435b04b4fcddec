/*
 * Exposes KM510Backend to Python, together with its two enumerations and the record classes that
 * describe its values, hard ops, logic and physical segments, memory chunks and forward data.
 * bind_km510_backend registers the enumerations, then the records, then the backend, so
 * SegmentType and OcmOpt already have Python types when the records and methods that use them are
 * bound. Every method is a lambda that forwards to the handle. Every record field goes through
 * field and bind_record from to_python.h, under the Python name given as field's first argument.
 */
#include "bind.h"
#include "norvik/km510backend/km510_backend.h"
#include "norvik/python/to_python.h"

namespace norvik::pask::km510 {

namespace {

using python::bind_handle_basics;
using python::bind_members;
using python::bind_record;
using python::field;

constexpr const char* kLogDoc = "\n\t\t\t\t生成KM510Backend对应的log，log保存在 ${工作目录}/.norvik/logs/ 路径下\n\t\t\t\t";
constexpr const char* kPrecheckDoc =
    "\n\t\t\t\t对KM510Backend进行预检，会检查内存中的指令以及权重数据是否正确上传至etm指定地址\n\t\t\t\t:return:\t\t\t预检结果\n\t\t\t\t";
constexpr const char* kUserReuseSegmentDoc =
    "\n\t\t\t\t用户配置网络权重/指令/中间层数据段的memchunk，用于复用数据或内存空间，减少多网络部署对etm的使用量\n\t\t\t\t\n"
    "                :param  memchunk:\t\t用户自行申请的 memchunk\n"
    "                :param  segment_type:\t物理数据段phySegment的类型\n"
    "                :note\t在apply前调用\n\t\t\t\t";
constexpr const char* kUserConnectNetworkDoc =
    "\n\t\t\t\t用户配置网络输入/输出数据段的memchunk，用于连接多网络在etm上的输入和输出\n\t\t\t\t\n"
    "                :param  memchunk:\t\t用户自行申请的 memchunk\n"
    "                :param  v_id:\t\t\t网络中指定的value id\n"
    "                :note\t在apply前调用\n\t\t\t\t";
constexpr const char* kDisableMergeHardOpDoc = "\n\t\t\t\t关闭算子连贯执行模式\n                :note\t在apply前调用\n\t\t\t\t";
constexpr const char* kDisableEtmOptimizeDoc = "\n\t\t\t\t关闭etm内存回收\n                :note\t在apply前调用\n\t\t\t\t";
constexpr const char* kOcmOptimizeDoc =
    "\n\t\t\t\t选择ocm优化方案，关闭ocm优化选择None\n \n                :param  option:\t\tocm优化方案\n"
    "                :note\t在apply前调用\n\t\t\t\t";

// export_values also places each enumerator in the module itself, e.g. WEIGHT next to
// SegmentType.WEIGHT. The two enumerations share no enumerator name, so neither overwrites the
// other there.
void bindEnums(py::module_& m) {
  py::enum_<SegmentType>(m, "SegmentType", "网络分段属性的枚举类")
      .value("WEIGHT", SegmentType::WEIGHT, "权重分段")
      .value("INSTR", SegmentType::INSTR, "指令分段")
      .value("FTMP", SegmentType::FTMP, "中间层分段")
      .value("INPUT", SegmentType::INPUT, "输入分段")
      .value("OUTPUT", SegmentType::OUTPUT, "输出分段")
      .export_values();
  // Per its docs, BEST_SCORE picks the best-scoring of the three options, and after apply the
  // backend's ocmopt member shows which option was chosen.
  py::enum_<OcmOpt>(m, "OcmOpt", "OCM优化方案")
      .value("NONE", OcmOpt::NONE, "无")
      .value("OPTION1", OcmOpt::OPTION1, "方案一,全局评分法")
      .value("OPTION2", OcmOpt::OPTION2, "方案二,局部最优动态规划法")
      .value("OPTION3", OcmOpt::OPTION3, "方案三,顺序按评分踢出法")
      .value("BEST_SCORE", OcmOpt::BEST_SCORE, "选取三个方案中评分最优的一个")
      .export_values();
}

// Each record is bound as the handle type, while its fields point at members of the matching node
// type, e.g. ValueInfo with ValueInfoNode.
void bindRecords(py::module_& m) {
  // real, real_to and fake_from describe address sharing. Per the docs, a value with real false
  // reuses the etm/ocm address of its fake_from value, and real_to lists the values that share a
  // real value's address.
  bind_record<ValueInfo>(m, "ValueInfo", "和norvik::gorn::value对应, 包含KM510Backend中一些补充信息",
      field("value", &ValueInfoNode::value, "获得对应的norvik::gorn::value指针"),
      field("real", &ValueInfoNode::real,
            "若为true，表示对应的value在etm/ocm上真实分配了地址；若为false表示，其地址与fake_from的value地址共用"),
      field("is_ocm", &ValueInfoNode::is_ocm, "若为true，表示对应的value数据存放在ocm上"),
      field("is_host", &ValueInfoNode::is_host, "若为true，表示对应的value数据存放在host端"),
      field("real_to", &ValueInfoNode::real_to, "real若为true, 可能包含与其共用etm为false的value"),
      field("fake_from", &ValueInfoNode::fake_from, "real若为false，必定存在预期共用etm地址且为true的value"),
      field("logic_addr", &ValueInfoNode::logic_addr, "value在etm/ocm分配的逻辑字节地址"),
      field("phy_addr", &ValueInfoNode::phy_addr, "value在etm/ocm分配的真实物理字节地址"),
      field("byte_size", &ValueInfoNode::byte_size, "value占据的字节大小"),
      field("segment", &ValueInfoNode::segment, "value对应的分段类型"));
  // The Python attribute net_hardop reads the node member netHardop; only field's first argument
  // sets the attribute name.
  bind_record<HardOpInfo>(m, "HardOpInfo", "和norvik::gorn::hardop对应, 包含KM510Backend中一些补充信息",
      field("weights_logic_addr", &HardOpInfoNode::weights_logic_addr, "对应HardOp的权重在etm上分配的逻辑字节地址"),
      field("weights_size", &HardOpInfoNode::weights_size, "对应HardOp的权重在etm上的字节大小"),
      field("instr_logic_addr", &HardOpInfoNode::instr_logic_addr, "对应HardOp的指令在etm上分配的逻辑字节地址"),
      field("instr_size", &HardOpInfoNode::instr_size, "对应HardOp的指令在etm上分配的逻辑字节大小"),
      field("weight_phy_addr", &HardOpInfoNode::weight_phy_addr, "对应HardOp的权重在etm上的真实物理字节地址"),
      field("instr_phy_addr", &HardOpInfoNode::instr_phy_addr, "对应HardOp的指令在etm上的真实物理字节地址"),
      field("net_hardop", &HardOpInfoNode::netHardop, "对应norvik::gorn::HardOp类的指针"),
      field("sync_idx", &HardOpInfoNode::sync_idx, "对应HardOp的同步信息: <network_view_idx，layer_count>"),
      field("merge_from", &HardOpInfoNode::merge_from, "如果在算子连贯执行模式下，表示合并前的hardop op_id集合"));
  bind_record<LogicSegment>(m, "LogicSegment",
      "在KM510Backend初始化时生成，表示对应network_view的各分段的逻辑地址相关数据",
      field("info_map", &LogicSegmentNode::info_map, "逻辑分段包含的valueInfo信息: <v_id, valueInfo>"),
      field("hardop_map", &LogicSegmentNode::hardop_map, "逻辑分段包含的hardOp信息: <op_id, hardopInfo>"),
      field("logic_addr", &LogicSegmentNode::logic_addr, "逻辑分段在etm的逻辑字节地址"),
      field("byte_size", &LogicSegmentNode::byte_size, "逻辑分段在etm的字节大小"),
      field("segment_type", &LogicSegmentNode::segment_type, "逻辑分段的分段类型"));
  bind_record<MemChunkInfo>(m, "MemChunkInfo", "物理内存类，表示物理分段中分配的内存相关数据",
      field("memChunk", &MemChunkInfoNode::memChunk, "在etm/ocm上申请的memchunk"),
      field("user_used", &MemChunkInfoNode::user_used, "若为true，表示对应的memchunk是用户申请的"),
      field("staged_chunk", &MemChunkInfoNode::staged_chunk,
            "用于输入/输出内存复用时无法直接复用同一块memchunk的情况"));
  // info_map and hardop_map expose the members infoMap and hardopMap. Per the docs, multi_chunk
  // holds the per-value chunks of input and output segments, and single_chunk holds the one chunk
  // of each other segment.
  bind_record<PhySegment>(m, "PhySegment",
      "在KM510Backend在apply部署后生成，表示对应network_view的各分段的真实物理地址相关数据",
      field("segment_type", &PhySegmentNode::segment_type, "物理分段的分段类型"),
      field("byte_size", &PhySegmentNode::byte_size, "物理分段在etm上的字节大小"),
      field("phy_addr", &PhySegmentNode::phy_addr, "物理分段在etm上的真实物理字节地址"),
      field("info_map", &PhySegmentNode::infoMap, "物理分段包含的valueInfo信息: <v_id, valueInfo>"),
      field("hardop_map", &PhySegmentNode::hardopMap, "物理分段包含的hardOp信息: <op_id, hardopInfo>"),
      field("multi_chunk", &PhySegmentNode::multi_chunk,
            "输入、输出分段根据value在etm上申请的多段memchunk: <v_id, MemChunkInfo>"),
      field("single_chunk", &PhySegmentNode::single_chunk, "权重、指令、中间层段在etm/ocm上申请的一段memchunk"));
  // idx_map holds, for each op_id, the sync index and layer count that HardOpInfo.sync_idx also
  // carries.
  bind_record<ForwardInfo>(m, "ForwardInfo", "KM510Backend前向所需要的信息",
      field("value_map", &ForwardInfoNode::value_map, "network_view包含的所有valueInfo的集合: <v_id, ValueInfo>"),
      field("hardop_map", &ForwardInfoNode::hardop_map, "network_view包含的所有hardopInfo的集合: <op_id, HardOpInfo>"),
      field("idx_map", &ForwardInfoNode::idx_map,
            "network_view中所有op的同步信息集合: <op_id, <sync_idx,layer_count>>"),
      field("memchunk_map", &ForwardInfoNode::memchunk_map, "network_view中所有value对应的物理内存集合"));
}

// The Python base is gorn.ObjectRef, which must be registered first; define_km510backend_module
// imports pask, and through it gorn, before this runs.
void bindBackend(py::module_& m) {
  py::class_<KM510Backend, gorn::ObjectRef> c(m, "KM510Backend", "表示执行在KM510芯片的后端");
  python::bind_default_init<KM510Backend>(c);
  // Init is a static factory that forwards to KM510Backend::Init, separate from the default
  // constructor bound above.
  c.def_static("Init", []() { return KM510Backend::Init(); });
  c.def("log", [](const KM510Backend& self) { self.log(); }, kLogDoc);
  // precheck runs on a const handle and returns its result to Python. Per its doc, it checks that
  // the instructions and weights reached their etm addresses.
  c.def("precheck", [](const KM510Backend& self) { return self.precheck(); }, kPrecheckDoc);
  // The memchunk is taken by non-const reference, so it must be a MemChunk object from Python;
  // segment_type must be a SegmentType enumerator.
  c.def(
      "userReuseSegment",
      [](KM510Backend& self, MemChunk& memchunk, SegmentType segment_type) {
        self.userReuseSegment(memchunk, segment_type);
      },
      py::arg("memchunk"), py::arg("segment_type"), kUserReuseSegmentDoc);
  // v_id names the network value whose input or output the memchunk connects; it is converted to
  // int64.
  c.def(
      "userConnectNetwork",
      [](KM510Backend& self, MemChunk& memchunk, int64_t v_id) { self.userConnectNetwork(memchunk, v_id); },
      py::arg("memchunk"), py::arg("v_id"), kUserConnectNetworkDoc);
  // disableMergeHardOp and disableEtmOptimize only switch modes off, and no binding in this module
  // turns them back on. Per their docs, they must run before apply.
  c.def("disableMergeHardOp", [](KM510Backend& self) { self.disableMergeHardOp(); }, kDisableMergeHardOpDoc);
  c.def("disableEtmOptimize", [](KM510Backend& self) { self.disableEtmOptimize(); }, kDisableEtmOptimizeDoc);
  c.def("ocmOptimize", [](KM510Backend& self, OcmOpt option) { self.ocmOptimize(option); }, py::arg("option"),
        kOcmOptimizeDoc);
  // Exposes the node's state under Python names: forward_info, logic_segment_map, phy_segment_map
  // and value_info read camelCase members, while the flags and the id keep their C++ names.
  bind_members<KM510Backend>(c, "KM510Backend",
      field("forward_info", &KM510BackendNode::forwardInfo, "包含km510backend的所有前向所需要信息"),
      field("logic_segment_map", &KM510BackendNode::logicSegmentMap,
            "包含km510backend的所有逻辑分段信息: <segment_type, logicSegment>"),
      field("phy_segment_map", &KM510BackendNode::phySegmentMap,
            "包含km510backend的所有物理分段信息: <segment_type, phySegment>"),
      field("value_info", &KM510BackendNode::valueInfo, "包含network_view所有valueInfo的信息: <v_id, ValueInfo>"),
      field("km510backend_id", &KM510BackendNode::km510backend_id, "当前km510backend的id"),
      field("is_applied", &KM510BackendNode::is_applied, "若为true, km510backend已完成部署"),
      field("is_mergeHardop", &KM510BackendNode::is_mergeHardop, "若为true，km510backend开启算子连贯执行模式"),
      field("is_etmOptimize", &KM510BackendNode::is_etmOptimize, "若为true, km510backend开启中间层内存回收"),
      field("ocmopt", &KM510BackendNode::ocmopt,
            "使用的ocm优化方案，如果是使用BEST_SCORE，apply后更新为最后选择的方案"));
  bind_handle_basics<KM510Backend>(c);
}

}  // namespace

// Enumerations first, then records, then the backend, so every type that a later binding uses is
// already registered.
void bind_km510_backend(py::module_& m) {
  bindEnums(m);
  bindRecords(m);
  bindBackend(m);
}

}  // namespace norvik::pask::km510
