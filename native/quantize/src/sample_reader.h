#pragma once

// Reads the calibration samples of one network input into host tensors.

#include <filesystem>
#include <string>
#include <vector>

#include "norvik/pask/tensor.h"
#include "pass_steps.h"

namespace norvik::qt {

class SampleReader {
 public:
  // Samples of `input` are images (converted to the input's type) or feature-map files
  // (exactly the bytes of one sample); `batch` samples make one tensor, so with a batch
  // above 1 the input's first dimension must be the batch and a sample is one slice of it.
  SampleReader(const InputSpec& input, bool images, size_t batch, const std::string& pass);

  // One tensor in host memory from `batch` files; a file of the wrong size or format is
  // refused, naming it.
  pask::Tensor read(const std::vector<std::filesystem::path>& files) const;

 private:
  std::vector<char> load(const std::filesystem::path& file) const;

  gorn::TensorType type_;    // the whole input
  gorn::Value sample_;       // one sample of it
  uint64_t sample_bytes_ = 0;
  size_t index_ = 0;
  bool images_ = false;
  std::string pass_;
};

}  // namespace norvik::qt
