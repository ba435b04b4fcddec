/*
 * Exposes SeloBackend to Python, together with its Segment enumeration and the record classes that
 * describe its values, hard ops, logic and physical segments and forward data. bind_selo_backend
 * registers Segment, then the records, then the backend, so Segment already has a Python type when
 * the fields and setUserSegment that use it are bound. The methods are lambdas that forward to the
 * handle. Record fields go through field and bind_record from to_python.h, named by field's first
 * argument.
 */
#include "bind.h"
#include "norvik/python/to_python.h"
#include "norvik/selobackend/selo_backend.h"

namespace norvik::pask {

namespace {

using python::bind_handle_basics;
using python::bind_members;
using python::bind_record;
using python::field;

constexpr const char* kSpeedModeDoc = "\n\t\t\t\t合并HardOp\n\t\t\t\t";
constexpr const char* kCompressFtmpDoc = "\n\t\t\t\t开启中间层压缩\n\t\t\t\t";
constexpr const char* kLogDoc = "\n\t\t\t\t输出逻辑地址和物理地址log\n\t\t\t\t";
constexpr const char* kGetDeploySizeDoc = "\n\t\t\t\t初始化指定的算子.\n\t\t\t\t:return:\t\t\t部署的字节大小\n\t\t\t\t";
constexpr const char* kPrecheckDoc = "\n\t\t\t\t预检功能\n\t\t\t\t:return:\t\t\t预检的结果\n\t\t\t\t";
constexpr const char* kSetUserSegmentDoc =
    "\n\t\t\t\t用户配置网络数据段存放的memchunk\n\t\t\t\t\n"
    "                :param  memchunk:\t\t用户申请的memchunk\n"
    "                :param  segment_type\t网络数据段的type\n"
    "                :param  offset          memchunk的偏移，数据会放到memchunk的首地址+偏移的位置\n\t\t\t\t";

void bindSegment(py::module_& m) {
  // export_values places WEIGHT, INSTR, INPUT, OUTPUT and FTMP in the selobackend module as well
  // as on Segment.
  py::enum_<Segment>(m, "Segment", "表示网络内存分段的类型")
      .value("WEIGHT", Segment::WEIGHT, "权重层")
      .value("INSTR", Segment::INSTR, "指令层")
      .value("INPUT", Segment::INPUT, "输入层")
      .value("OUTPUT", Segment::OUTPUT, "输出层")
      .value("FTMP", Segment::FTMP, "中间层")
      .export_values();
}

// Each record is bound as its handle type, with fields pointing at members of the matching node
// type, e.g. HardOpInfo with HardOpInfoNode.
void bindRecords(py::module_& m) {
  // Per its doc, user_used tells whether the value lies in a memchunk that the user supplied.
  bind_record<ValueInfo>(m, "ValueInfo", "和norvik::gorn::value对应, 保存SeloBackend的相关信息",
      field("value", &ValueInfoNode::value, "绑定到该后端的value"),
      field("is_ocm", &ValueInfoNode::is_ocm, "绑定到该后端的is_ocm, 判断是否在ocm上"),
      field("is_host", &ValueInfoNode::is_host, "绑定到该后端的is_host, 判断是否在host上"),
      field("real_to", &ValueInfoNode::real_to, "绑定到该后端的real_to, 返回对应真实分配etm地址的valueInfo"),
      field("fake_from", &ValueInfoNode::fake_from,
            "绑定到该后端的fake_from, 返回对应没有指令为了优化存储共用地址的value_info"),
      field("logic_addr", &ValueInfoNode::logic_addr, "绑定到该后端的logic_addr, 返回value在etm上的逻辑地址"),
      field("user_used", &ValueInfoNode::user_used, "绑定到该后端的user_used, 判断是否分配在用户申请的memchunk上"),
      field("phy_addr", &ValueInfoNode::phy_addr, "绑定到该后端的phy_addr, 返回value在etm上的实际物理地址"),
      field("byte_size", &ValueInfoNode::byte_size, "绑定到该后端的byte_size, 返回value在etm上的字节大小"),
      field("segment", &ValueInfoNode::segment, "绑定到该后端的segment, 返回value在etm属于网络的分段类型"));
  // net_hardop reads the member netHardop. Per its doc, instr_data holds the hard op's modified
  // instruction data.
  bind_record<HardOpInfo>(m, "HardOpInfo", "和norvik::gorn::hardop对应, 保存SeloBackend的相关信息",
      field("weights_logic_addr", &HardOpInfoNode::weights_logic_addr,
            "绑定到该后端的weights_logic_addr, 返回hardop权重在etm上的逻辑地址"),
      field("weights_size", &HardOpInfoNode::weights_size,
            "绑定到该后端的weights_size, 返回hardop权重在etm上的字节大小"),
      field("instr_logic_addr", &HardOpInfoNode::instr_logic_addr,
            "绑定到该后端的instr_logic_addr, 返回hardop指令在etm上的逻辑地址"),
      field("instr_logic_size", &HardOpInfoNode::instr_logic_size,
            "绑定到该后端的instr_logic_size, 返回hardop指令在etm上的字节大小"),
      field("user_used", &HardOpInfoNode::user_used, "绑定到该后端的user_used, 判断是否分配在用户申请的memchunk上"),
      field("weight_phy_addr", &HardOpInfoNode::weight_phy_addr,
            "绑定到该后端的weight_phy_addr, 返回hardop权重在etm上的真实物理地址"),
      field("instr_phy_addr", &HardOpInfoNode::instr_phy_addr,
            "绑定到该后端的instr_phy_addr, 返回hardop指令在etm上的真实物理地址"),
      field("net_hardop", &HardOpInfoNode::netHardop,
            "绑定到该后端的net_hardop, 返回hardop对应的norvik::gorn::hardop"),
      field("instr_data", &HardOpInfoNode::instr_data, "绑定到该后端的instr_data, 返回hardop对应的修改后的指令数据"),
      field("merge_from", &HardOpInfoNode::merge_from,
            "绑定到该后端的merge_from, 返回hardop对应的合并前的算子op_id集合"),
      field("sync_idx", &HardOpInfoNode::sync_idx, "绑定到该后端的sync_idx, 返回hardop对应的同步信号"));
  bind_record<LogicSegment>(m, "LogicSegment", "网络内存分段的逻辑地址信息",
      field("info_map", &LogicSegmentNode::info_map, "绑定到该后端的info_map, 返回logic_segment对应的valueInfo map"),
      field("hardop_map", &LogicSegmentNode::hardop_map,
            "绑定到该后端的hardop_map, 返回logic_segment对应的hardopInfo map"),
      field("logic_addr", &LogicSegmentNode::logic_addr, "绑定到该后端的logic_addr, 返回logic_segment对应的逻辑地址"),
      field("byte_size", &LogicSegmentNode::byte_size, "绑定到该后端的byte_size, 返回logic_segment对应的字节大小"),
      field("segment_type", &LogicSegmentNode::segment_type,
            "绑定到该后端的segment_type, 返回logic_segment对应的网络分段属性"));
  // info_map and hardop_map read the members infoMap and hardopMap. memchunk is the segment's etm
  // chunk, and user_used tells whether the user supplied it.
  bind_record<PhySegment>(m, "PhySegment", "网络内存分段的物理地址信息",
      field("segment_type", &PhySegmentNode::segment_type,
            "绑定到该后端的segment_type, 返回phy_segment对应的网络分段属性"),
      field("byte_size", &PhySegmentNode::byte_size, "绑定到该后端的byte_size, 返回phy_segment对应的字节大小"),
      field("phy_addr", &PhySegmentNode::phy_addr, "绑定到该后端的phy_addr, 返回phy_segment真实物理地址"),
      field("memchunk", &PhySegmentNode::memchunk, "绑定到该后端的memchunk, 返回phy_segment对应的etm上的memchunk"),
      field("info_map", &PhySegmentNode::infoMap, "绑定到该后端的info_map, 返回phy_segment对应的valueInfo的map"),
      field("hardop_map", &PhySegmentNode::hardopMap,
            "绑定到该后端的hardop_map, 返回phy_segment对应的hardopInfo的map"),
      field("user_used", &PhySegmentNode::user_used, "绑定到该后端的user_used, 判断memchunk是否是用户申请的memchunk"));
  // idx_map maps each op_id to its sync index, which HardOpInfo.sync_idx also carries.
  bind_record<ForwardInfo>(m, "ForwardInfo", "SeloBackend前向时所需的信息",
      field("value_map", &ForwardInfoNode::value_map,
            "绑定到该后端的value_map, 包含network_view中所有value_info的集合 <v_id, value_info>"),
      field("hardop_map", &ForwardInfoNode::hardop_map,
            "绑定到该后端的hardop_map, 包含network_view中所有hardop_info的集合 <op_id, hardop_info>"),
      field("idx_map", &ForwardInfoNode::idx_map,
            "绑定到该后端的idx_map, 包含net_workview中所有hardop的同步信息集合 <op_id, sync_idx>"));
}

// The Python base is gorn.ObjectRef, so define_selobackend_module imports pask, and through it
// gorn, before this runs.
void bindBackend(py::module_& m) {
  py::class_<SeloBackend, gorn::ObjectRef> c(m, "SeloBackend", "表示后端的类型");
  python::bind_default_init<SeloBackend>(c);
  // The node is built here, with the members the library fills.
  c.def_static("Init", []() { return SeloBackend(new SeloBackendNode()); });
  // speedMode and compressFtmp only switch features on; per their docs, these are merging hard ops
  // and compressing intermediate data. No binding in this module turns them off.
  c.def("speedMode", [](SeloBackend& self) { self.speedMode(); }, kSpeedModeDoc);
  c.def("compressFtmp", [](SeloBackend& self) { self.compressFtmp(); }, kCompressFtmpDoc);
  c.def("log", [](const SeloBackend& self) { self.log(); }, kLogDoc);
  // Per its return doc, getDeploySize gives the deployed size in bytes.
  c.def("getDeploySize", [](const SeloBackend& self) { return self.getDeploySize(); }, kGetDeploySizeDoc);
  c.def("precheck", [](const SeloBackend& self) { return self.precheck(); }, kPrecheckDoc);
  // The Python name setUserSegment forwards to userSetSegment. offset defaults to 0, so the
  // segment data starts at the memchunk's base address; with offset 256 it starts 256 bytes past
  // it, per the doc.
  c.def(
      "setUserSegment",
      [](SeloBackend& self, MemChunk& memchunk, Segment segment_type, uint64_t offset) {
        self.userSetSegment(memchunk, segment_type, offset);
      },
      py::arg("memchunk"), py::arg("segment_type"), py::arg("offset") = 0, kSetUserSegmentDoc);
  // value_info, forward_info and the two segment maps keep their member names; is_compressftmp_
  // and is_applied_ keep the trailing underscore in Python too.
  bind_members<SeloBackend>(c, "SeloBackend",
      field("value_info", &SeloBackendNode::value_info,
            "绑定到该后端的value_info, 包含net_workview中所有ValueInfo <v_id, ValueInfo>"),
      field("forward_info", &SeloBackendNode::forward_info,
            "绑定到该后端的forward_info, 包含net_workview中前向所需要的信息forward_info"),
      field("logic_segment_map", &SeloBackendNode::logic_segment_map,
            "绑定到该后端的logic_segment_map, 包含网络内存的逻辑分段 <segement_type, LogicSegment>"),
      field("phy_segment_map", &SeloBackendNode::phy_segment_map,
            "绑定到该后端的phy_segment_map, 包含网络内存的真实物理地址分段 <segement_type, PhySegment>"),
      field("value_list", &SeloBackendNode::value_list,
            "绑定到该后端的value_list, 包含network_view 真实分配物理地址的value_info"),
      field("is_compressftmp_", &SeloBackendNode::is_compressftmp_,
            "绑定到该后端的is_compressftmp_, 判断是否开启中间层压缩"),
      field("is_applied_", &SeloBackendNode::is_applied_, "绑定到该后端的is_applied_, 判断是否完成部署"),
      field("selobackend_id", &SeloBackendNode::selobackend_id,
            "绑定到该后端的selobackend_id, 返回当前SeloBackend id"));
  bind_handle_basics<SeloBackend>(c);
}

}  // namespace

// Segment first, then records, then the backend, so each type that a later binding uses is already
// registered.
void bind_selo_backend(py::module_& m) {
  bindSegment(m);
  bindRecords(m);
  bindBackend(m);
}

}  // namespace norvik::pask
