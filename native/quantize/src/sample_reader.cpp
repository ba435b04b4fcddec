/*
 * Reads the calibration files of one network input into a host tensor of the input's type. The
 * constructor derives the type of one sample: the whole input, or with a batch above 1 the input
 * with its first dimension set to 1. load returns that many bytes per file, decoding images into
 * the sample value or taking feature-map files as they are. read places file b at byte b times the
 * sample size.
 */
#include "sample_reader.h"

#include <fmt/format.h>

#include <memory>

#include "norvik/cpurun/cpurun.h"
#include "norvik/gorn/mem_type.h"
#include "norvik/gorn/tensor_type.h"
#include "norvik/pask/device.h"
#include "norvik/utils/files.h"

namespace norvik::qt {

namespace fs = std::filesystem;

SampleReader::SampleReader(const InputSpec& input, bool images, size_t batch, const std::string& pass)
    : index_(input.index), images_(images), pass_(pass) {
  type_ = input.value.tensorType();
  if (!type_.defined() || !type_->element_dtype.defined())
    throw Error(fmt::format("{}: input {} has no tensor type to read samples into", pass, index_));
  gorn::TensorType sample = type_;
  if (batch > 1) {
    const auto shape = type_->shape.vec();
    // The first dimension must equal the batch. A [4,3,224,224] input with batch 4 gives samples
    // of [1,3,224,224], while batch 8 is refused.
    if (shape.empty() || shape.front() != static_cast<int64_t>(batch))
      throw Error(fmt::format("{}: batch {} does not match the first dimension of input {} ({})", pass, batch, index_,
                              shape.empty() ? std::string("none") : std::to_string(shape.front())));
    sample = gorn::downcastRef<gorn::TensorType>(type_.clone(1));
    auto one = shape;
    one.front() = 1;
    sample.setShape(gorn::Array<int64_t>(one));
  }
  sample_ = gorn::Value(std::string(input.value->name), sample, gorn::HostMem::Init());
  sample_bytes_ = sample.bytes();
}

std::vector<char> SampleReader::load(const fs::path& file) const {
  if (images_) {
    // Decoded, resized and converted to the sample's type (RGB order) by the host backend.
    pask::Tensor image;
    try {
      image = cpurun::utils::Image2Tensor(file.string(), sample_, false);
    } catch (const Error& e) {
      throw Error(fmt::format("{}: input {}: {}", pass_, index_, e.what()));
    }
    // Only the first sample_bytes_ bytes of the converted image are copied out.
    std::vector<char> bytes(sample_bytes_);
    image.read(bytes.data(), 0, sample_bytes_);
    return bytes;
  }
  std::unique_ptr<files::InputFile> in;
  try {
    in = std::make_unique<files::InputFile>(file, pass_.c_str());
  } catch (const Error& e) {
    throw Error(fmt::format("{}: the feature-map file \"{}\" cannot be opened: {}", pass_, file.string(), e.what()));
  }
  // The size must match exactly. A file one byte short or long is refused rather than padded or
  // cut.
  if (in->size() != sample_bytes_)
    throw Error(fmt::format("{}: the feature-map file \"{}\" holds {} bytes; a sample of input {} has {}", pass_,
                            file.string(), in->size(), index_, sample_bytes_));
  std::vector<char> bytes(sample_bytes_);
  in->read(0, bytes.data(), sample_bytes_);
  return bytes;
}

pask::Tensor SampleReader::read(const std::vector<fs::path>& files) const {
  pask::Tensor tensor(type_, pask::CheckFunc());
  tensor.mallocOn(pask::HostDevice::MemRegion());
  for (size_t b = 0; b < files.size(); ++b) {
    const std::vector<char> bytes = load(files[b]);
    tensor.write(b * sample_bytes_, bytes.data(), bytes.size());
  }
  return tensor;
}

}  // namespace norvik::qt
