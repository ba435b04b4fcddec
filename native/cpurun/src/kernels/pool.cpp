#include "kernels/core.h"

namespace norvik::cpurun {

void RegisterPoolKernels() {}

}  // namespace norvik::cpurun
