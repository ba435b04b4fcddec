#include "kernels/core.h"

namespace norvik::cpurun {

void RegisterBinaryKernels() {}

}  // namespace norvik::cpurun
