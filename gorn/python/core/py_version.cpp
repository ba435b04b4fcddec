/*
 * Registers the build and version query functions at module level, passing each C++ function
 * pointer directly with no wrapper lambda and no named arguments.
 */
#include "bind.h"
#include "norvik/gorn/version.h"

namespace norvik::gorn {

void bind_version(py::module_& m) {
  m.def("MainVersion", &MainVersion, "获取版本号");
  m.def("FullVersion", &FullVersion, "获取全版本号");
  m.def("MajorVersionNum", &MajorVersionNum, "获取主版本号");
  m.def("MinorVersionNum", &MinorVersionNum, "获取次版本号");
  m.def("PatchVersionNum", &PatchVersionNum, "获取补丁版本号");
  m.def("CommitSinceTag", &CommitSinceTag, "获取自上个Tag提交了所少次");
  m.def("CommitID", &CommitID, "获取CommitID");
  m.def("IsModified", &IsModified, "检查是否有修改");
  m.def("BuildTime", &BuildTime, "获取编译时间");
}

}  // namespace norvik::gorn
