#include "kernels/core.h"

namespace norvik::cpurun {

void RegisterCastKernels() {}

}  // namespace norvik::cpurun
