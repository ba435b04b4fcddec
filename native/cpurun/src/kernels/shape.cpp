#include "kernels/core.h"

namespace norvik::cpurun {

void RegisterShapeKernels() {}

}  // namespace norvik::cpurun
