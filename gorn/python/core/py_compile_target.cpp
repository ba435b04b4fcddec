/*
 * Registers the compile-target classes with Python: the CompileTarget base first, then four
 * targets with no extra members through bindPlainTarget, then two chip families through
 * bindChipTarget, each of which adds a chip enumeration before its target class. Every derived
 * class names CompileTarget as its pybind11 base, so that base has to be registered before either
 * helper runs.
 */
#include "bind.h"
#include "norvik/gorn/compile_target.h"
#include "norvik/python/handle.h"

namespace norvik::gorn {

namespace {

// A target class with the common members and Init.
template <typename T>
void bindPlainTarget(py::module_& m, const char* name, const char* doc) {
  py::class_<T, CompileTarget> cls(m, name, doc);
  python::bind_handle_basics<T>(cls);
  python::bind_init<T>(cls);
}

// A chip family: the chip enumeration, then the target class with the chip.
template <typename T, typename Core>
void bindChipTarget(py::module_& m, const char* name, const char* doc, const char* enum_name,
                    const char* chips_doc, std::initializer_list<std::pair<const char*, Core>> chips) {
  py::enum_<Core> chips_enum(m, enum_name, chips_doc);
  // The chip name is also used as the enum member's docstring.
  for (const auto& [chip, value] : chips) chips_enum.value(chip, value, chip);
  // Copies each chip into the module scope as well, so KM510 can be reached as a module attribute
  // besides KavraTarget_Chips.KM510.
  chips_enum.export_values();

  py::class_<T, CompileTarget> cls(m, name, doc);
  python::bind_default_init<T>(cls);
  // Lets Python choose the chip at construction, e.g. KavraTarget(KavraTarget_Chips.KM520) or
  // KavraTarget(core=KM520).
  cls.def(py::init([](Core core) { return new T(core); }), py::arg("core"), "构造函数");
  cls.def_property_readonly("Core", [](const T& self) { return self.core(); }, chips_doc);
  python::bind_handle_basics<T>(cls);
  python::bind_init<T>(cls);
}

}  // namespace

void bind_compile_targets(py::module_& m) {
  py::class_<CompileTarget, ObjectRef> target(m, "CompileTarget", "表示算子的编译目标的类型");
  python::bind_handle_basics<CompileTarget>(target);

  bindPlainTarget<HostTarget>(m, "HostTarget", "表示Host编译目标的类型");
  bindPlainTarget<FPGATarget>(m, "FPGATarget", "表示FPGA编译目标的类型");
  bindPlainTarget<CustomTarget>(m, "CustomTarget", "表示Custom编译目标的类型");
  bindPlainTarget<SeloTarget>(m, "SeloTarget", "表示Selo编译目标的类型");
  bindChipTarget<KavraTarget, KavraTargetNode::Core>(
      m, "KavraTarget", "表示Kavra编译目标的类型", "KavraTarget_Chips", "表示细分的的Kavra后端芯片",
      {{"KM510", KavraTargetNode::KM510}, {"KM520", KavraTargetNode::KM520}, {"KM51L", KavraTargetNode::KM51L}});
  bindChipTarget<SolmetTarget, SolmetTargetNode::Core>(
      m, "SolmetTarget", "表示Solmet编译目标的类型", "SolmetTarget_Chips", "表示细分的的Solmet后端芯片",
      {{"PR620", SolmetTargetNode::PR620}, {"PR61L", SolmetTargetNode::PR61L}});
}

}  // namespace norvik::gorn
