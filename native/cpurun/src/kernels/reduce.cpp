#include "kernels/core.h"

namespace norvik::cpurun {

void RegisterReduceKernels() {}

}  // namespace norvik::cpurun
