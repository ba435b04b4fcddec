#include "kernels/core.h"

namespace norvik::cpurun {

void RegisterMatrixKernels() {}

}  // namespace norvik::cpurun
