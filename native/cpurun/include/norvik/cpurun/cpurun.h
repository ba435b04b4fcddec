#pragma once

// The host backend: a runtime backend that computes every operation of a network with the
// host kernels (oneDNN primitives and loops, native/cpurun/src/kernels) on any device
// whose memory the host can address (the host device, the emulated CUDA device). Its node
// type key is "norvik::pask::CpurunNode", registered when the library loads, so
// Backend::Create and Session::Create make it from that key.

#include <cstdint>
#include <string>
#include <vector>

#include "norvik/pask/kernel_backend.h"
#include "norvik/pask/tensor.h"

namespace norvik::pask {

class NORVIK_API CpurunNode : public gorn::NodeBase<CpurunNode, KernelBackendNode> {
 public:
  template <typename F>
  void visitFields(F&&) {}

  // Fixed-point arithmetic without truncation and saturation (off by default).
  bool fake_qf = false;

  int32_t kernelThreads() const override;
  bool kernelFakeQuant() const override { return fake_qf; }
  // Empties oneDNN's primitive cache (process-wide): the primitives that the check when
  // initialised and planning made and no step keeps are freed.
  void planned() override;
};

class NORVIK_API Cpurun : public Backend {
  NORVIK_OBJECT_REF(Cpurun, Backend, CpurunNode)

  void setFakeQf(bool fake_qf);
  bool getFakeQf() const;
  // Threads the host kernels use, process-wide (4 until set); below 1 is refused and
  // leaves the setting unchanged.
  static void setThreadsNum(int32_t num_threads);
  static int32_t getThreadsNum();
};

}  // namespace norvik::pask

namespace norvik::cpurun::utils {

// The image file at `path` (JPEG, PNG, BMP or PNM) as an FP32 host tensor of shape
// (1, 3, height, width), RGB, values 0 to 255, resized bilinearly.
NORVIK_API pask::Tensor Image2Tensor(const std::string& path, int32_t height, int32_t width);
// The image file as a host tensor of `value`'s type: its layout names the C, H and W axes
// (without one: N, C, H, W), C is 1 (grey), 3 (RGB, or BGR with `bgr_order`) or 4 (RGBA),
// the image is resized bilinearly to H x W and converted to the element type (a quantized
// type through its scale and zero point).
NORVIK_API pask::Tensor Image2Tensor(const std::string& path, const gorn::Value& value, bool bgr_order);
// The feature-map file at `path` as a host tensor of `value`'s type: the file holds exactly
// the type's bytes, row-major.
NORVIK_API pask::Tensor Ftmp2Tensor(const std::string& path, const gorn::Value& value);
// `input`, whose type is `input_type`, converted to `output_type` on the host (see the
// fake quantisation of `backend`).
NORVIK_API pask::Tensor Cast(const pask::Tensor& input, const gorn::TensorType& input_type,
                             const gorn::TensorType& output_type, pask::Cpurun& backend);
// Has the decoder library at `library_path` (exactly that file) decode the data file at
// `file_path` into one host tensor per type of `types` (norvik/cpurun/decoder.h).
NORVIK_API std::vector<pask::Tensor> DecodeWithDecoder(const std::string& library_path, const std::string& file_path,
                                                       const std::vector<gorn::TensorType>& types);

}  // namespace norvik::cpurun::utils
