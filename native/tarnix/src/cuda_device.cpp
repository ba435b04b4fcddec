/*
 * Gives the process one emulated CUDA device that lives in host memory; its node reports a fixed
 * description in status and version output. Default() builds the device once and adds its "cuda"
 * region, and MemRegion() wraps that region.
 */
#include "norvik/tarnix/cuda_device.h"

namespace norvik::pask {

namespace {
constexpr const char* kDescription = "cuda (emulated in host memory, no GPU)";
}

gorn::Object* CudaDeviceNode::cloneNode(int64_t) const { detail::refuseClone(*this); }

void CudaDeviceNode::writeStatus(std::ostream& os, int) const { os << "  " << kDescription << "\n"; }

void CudaDeviceNode::addVersion(std::unordered_map<std::string, std::string>& out) const {
  out["device"] = kDescription;
}

CudaDevice& CudaDevice::Default() {
  static CudaDevice* device = [] {
    auto* d = new CudaDevice(new CudaDeviceNode());
    d->get()->url = "cuda://emulated0";
    d->addMemRegion("cuda", PtrType::CPTR, 0, 0);
    return d;
  }();
  return *device;
}

CudaMemRegion& CudaDevice::MemRegion() {
  // Calling Default() first guarantees the "cuda" region exists before it is looked up.
  static auto* region = new CudaMemRegion(Default().getMemRegion("cuda").get());
  return *region;
}

namespace {
// The device exists from the moment the library is loaded, like the host device.
const bool g_cuda_device_ready = (CudaDevice::MemRegion(), true);
}  // namespace

}  // namespace norvik::pask
