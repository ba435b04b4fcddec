#include "kernels/core.h"

namespace norvik::cpurun {

void RegisterConvKernels() {}

}  // namespace norvik::cpurun
