#pragma once

// The CUDA device, emulated in host memory: one process-wide device whose memory region
// "cuda" hands out host allocations behind the runtime's device interface. No GPU library
// is linked; the host kernels compute on its memory directly. Its URL and version say so.

#include <ostream>
#include <string>
#include <unordered_map>

#include "norvik/pask/device.h"

namespace norvik::pask {

class NORVIK_API CudaDeviceNode : public gorn::NodeBase<CudaDeviceNode, DeviceNode> {
 public:
  template <typename F>
  void visitFields(F&&) {}
  // A device is one of a kind: cloning is refused, as for every device.
  gorn::Object* cloneNode(int64_t depth) const override;
  void writeStatus(std::ostream& os, int level) const override;
  void addVersion(std::unordered_map<std::string, std::string>& out) const override;
};

// The emulated device's memory region.
class NORVIK_API CudaMemRegion : public MemRegion {
  NORVIK_OBJECT_REF(CudaMemRegion, MemRegion, MemRegionNode)
};

class NORVIK_API CudaDevice : public Device {
  NORVIK_OBJECT_REF(CudaDevice, Device, CudaDeviceNode)
  // The process-wide device (URL "cuda://emulated0"); it exists while the library is
  // loaded and is never closed by it.
  static CudaDevice& Default();
  // Its memory region "cuda".
  static CudaMemRegion& MemRegion();
};

}  // namespace norvik::pask
