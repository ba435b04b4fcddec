// Image files to tensors: stb_image decodes JPEG, PNG, BMP and PNM from a copy of the file
// in memory (any other format, and any corrupt or truncated file, is refused with stb's
// reason), the image is resized bilinearly and converted to the tensor's element type.

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_ONLY_PNM
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
#define STBI_MAX_DIMENSIONS (1 << 15)
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include <fmt/format.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <memory>

#include "kernels/cast.h"
#include "norvik/cpurun/cpurun.h"
#include "norvik/gorn/layout.h"
#include "norvik/utils/error.h"
#include "norvik/utils/files.h"
#include "utils/tensors.h"

namespace norvik::cpurun::utils {

namespace {

constexpr const char* kWhere = "Image2Tensor";
// The most pixels an image may declare: 2^26 (8192 x 8192), 192 MiB decoded as RGB. The
// declared size is checked before decoding, so a small file cannot claim gigabytes.
constexpr int64_t kMaxPixels = int64_t{1} << 26;

struct Image {
  std::unique_ptr<uint8_t, void (*)(void*)> pixels{nullptr, stbi_image_free};
  int width = 0, height = 0, channels = 0;
};

// The decoder reads the numbers of a binary PNM header into an int without a bound: a
// number longer than any image size it accepts (2^24) is refused before it is decoded.
bool PnmHeaderFits(const std::string& bytes) {
  if (bytes.size() < 2 || bytes[0] != 'P' || (bytes[1] != '5' && bytes[1] != '6')) return true;
  size_t i = 2;
  for (int number = 0; number < 3; ++number) {
    while (i < bytes.size() && (std::isspace(static_cast<unsigned char>(bytes[i])) || bytes[i] == '#')) {
      if (bytes[i] == '#')
        while (i < bytes.size() && bytes[i] != '\n' && bytes[i] != '\r') ++i;
      else
        ++i;
    }
    size_t digits = 0;
    for (; i < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[i])); ++i)
      if (++digits > 8) return false;
  }
  return true;
}

Image Decode(const std::string& path, int channels) {
  std::string bytes = files::ReadWholeFile(path, kWhere);
  if (bytes.size() > static_cast<size_t>(INT_MAX)) throw Error(fmt::format("{}: '{}' is too large", kWhere, path));
  // The size the image declares is checked before anything is decoded or allocated.
  if (!PnmHeaderFits(bytes))
    throw Error(fmt::format("{}: cannot decode '{}': its PNM header declares a size too large", kWhere, path));
  int declared_w = 0, declared_h = 0, declared_c = 0;
  if (stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                            &declared_w, &declared_h, &declared_c)) {
    // A BMP declaring a negative height stores its rows top-down; the decoder reads them so.
    const bool top_down = declared_h < 0 && bytes.compare(0, 2, "BM") == 0;
    const int64_t rows = top_down ? -static_cast<int64_t>(declared_h) : declared_h;
    if (declared_w < 1 || rows < 1)
      throw Error(
          fmt::format("{}: cannot decode '{}': it declares {}x{} pixels", kWhere, path, declared_w, declared_h));
    if (declared_w * rows > kMaxPixels)
      throw Error(fmt::format("{}: cannot decode '{}': it declares {}x{} pixels, more than the {} an image may have",
                              kWhere, path, declared_w, rows, kMaxPixels));
  }
  Image img;
  int found = 0;
  img.pixels.reset(stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                         &img.width, &img.height, &found, channels));
  if (!img.pixels) {
    const char* why = stbi_failure_reason();
    throw Error(fmt::format("{}: cannot decode '{}' (JPEG, PNG, BMP or PNM expected): {}", kWhere, path,
                            why ? why : "unknown error"));
  }
  if (img.width < 1 || img.height < 1)
    throw Error(fmt::format("{}: cannot decode '{}': it holds {}x{} pixels", kWhere, path, img.width, img.height));
  img.channels = channels;
  return img;
}

// Bilinear resampling with half-pixel centres of an interleaved 8-bit image into planar
// float channels (plane c of `out` holds channel order[c]).
void Resize(const Image& img, int64_t oh, int64_t ow, const std::vector<int>& order, float* out) {
  const int64_t ih = img.height, iw = img.width, ch = img.channels;
  std::vector<int64_t> x0(ow), x1(ow);
  std::vector<float> wx(ow);
  for (int64_t x = 0; x < ow; ++x) {
    double s = (x + 0.5) * static_cast<double>(iw) / ow - 0.5;
    s = std::min(std::max(s, 0.0), static_cast<double>(iw - 1));
    x0[x] = static_cast<int64_t>(std::floor(s));
    x1[x] = std::min(x0[x] + 1, iw - 1);
    wx[x] = static_cast<float>(s - x0[x]);
  }
  const uint8_t* p = img.pixels.get();
  for (int64_t y = 0; y < oh; ++y) {
    double s = (y + 0.5) * static_cast<double>(ih) / oh - 0.5;
    s = std::min(std::max(s, 0.0), static_cast<double>(ih - 1));
    const int64_t y0 = static_cast<int64_t>(std::floor(s)), y1 = std::min(y0 + 1, ih - 1);
    const float wy = static_cast<float>(s - y0);
    for (size_t c = 0; c < order.size(); ++c) {
      const int k = order[c];
      float* dst = out + (static_cast<int64_t>(c) * oh + y) * ow;
      for (int64_t x = 0; x < ow; ++x) {
        const float a = p[(y0 * iw + x0[x]) * ch + k], b = p[(y0 * iw + x1[x]) * ch + k];
        const float c0 = p[(y1 * iw + x0[x]) * ch + k], d = p[(y1 * iw + x1[x]) * ch + k];
        const float top = a + (b - a) * wx[x], bot = c0 + (d - c0) * wx[x];
        dst[x] = top + (bot - top) * wy;
      }
    }
  }
}

}  // namespace

pask::Tensor Image2Tensor(const std::string& path, int32_t height, int32_t width) {
  if (height < 1 || width < 1)
    throw Error(fmt::format("{}: height {} and width {} must be at least 1", kWhere, height, width));
  Image img = Decode(path, 3);
  gorn::TensorType type(gorn::FloatType::FP32(), gorn::Array<int64_t>({1, 3, height, width}), gorn::Layout::NCHW());
  pask::Tensor t = HostTensor(type);
  Resize(img, height, width, {0, 1, 2}, reinterpret_cast<float*>(t.hostData(true, kWhere)));
  return t;
}

pask::Tensor Image2Tensor(const std::string& path, const gorn::Value& value, bool bgr_order) {
  TensorDesc d = ValueType(value, kWhere);
  const int rank = d.rank();
  const gorn::Layout& layout = d.type->layout;
  int c_axis, h_axis, w_axis;
  if (layout.defined() && layout.has('C') && layout.has('H') && layout.has('W') &&
      static_cast<int>(layout.numAxis()) == rank) {
    c_axis = static_cast<int>(layout.getIndexOf('C'));
    h_axis = static_cast<int>(layout.getIndexOf('H'));
    w_axis = static_cast<int>(layout.getIndexOf('W'));
  } else if (rank == 4 || rank == 3) {
    c_axis = rank - 3;
    h_axis = rank - 2;
    w_axis = rank - 1;
  } else {
    throw Error(fmt::format("{}: the value's type needs C, H and W axes (its layout names none, and it has {} dimensions)",
                            kWhere, rank));
  }
  for (int k = 0; k < rank; ++k)
    if (k != c_axis && k != h_axis && k != w_axis && d.dims[k] != 1)
      throw Error(fmt::format("{}: dimension {} of the value's type must be 1 (one image)", kWhere, k));
  const int64_t c = d.dims[c_axis], h = d.dims[h_axis], w = d.dims[w_axis];
  if (c != 1 && c != 3 && c != 4) throw Error(fmt::format("{}: {} channels; 1, 3 or 4 expected", kWhere, c));
  if (h < 1 || w < 1) throw Error(fmt::format("{}: the value's height and width must be at least 1", kWhere));
  Image img = Decode(path, static_cast<int>(c));
  std::vector<int> order;
  if (c == 1) order = {0};
  else if (c == 3) order = bgr_order ? std::vector<int>{2, 1, 0} : std::vector<int>{0, 1, 2};
  else order = bgr_order ? std::vector<int>{2, 1, 0, 3} : std::vector<int>{0, 1, 2, 3};
  // Planar FP32 (C, H, W) first, then permuted and converted into the value's type.
  std::vector<float> planes(c * h * w);
  Resize(img, h, w, order, planes.data());
  // Element (c, y, x) of the planes goes to the position of the value's layout.
  std::vector<float> arranged(planes.size());
  auto strides = Strides(d.dims);
  for (int64_t k = 0; k < c; ++k)
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x)
        arranged[k * strides[c_axis] + y * strides[h_axis] + x * strides[w_axis]] = planes[(k * h + y) * w + x];
  TensorDesc from;
  from.type = gorn::TensorType(gorn::FloatType::FP32(), gorn::Array<int64_t>(d.dims), gorn::Layout());
  from = Describe(from.type);
  Converter conv;
  std::string why;
  if (!conv.init(from, d, false, &why)) throw Error(fmt::format("{}: {}", kWhere, why));
  pask::Tensor t = HostTensor(d.type);
  conv.run(arranged.data(), t.hostData(true, kWhere));
  return t;
}

}  // namespace norvik::cpurun::utils
