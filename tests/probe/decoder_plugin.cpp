// Test-only library for the host backend's tensor helpers: a decoder for
// DecodeWithDecoder, and an image writer (stb_image_write) that the tests call through
// ctypes to make image files.
//
// The decoder fills the requested tensors, in order, with the bytes of the data file; a
// file of another size than all tensors together fails with a message.

#include <cstdio>
#include <cstring>
#include <string>

#include "norvik/cpurun/decoder.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

extern "C" {

__attribute__((visibility("default"))) int norvik_decode(const char* file_path, uint64_t count,
                                                         const norvik_decode_tensor* tensors, char* error,
                                                         uint64_t error_size) {
  FILE* f = std::fopen(file_path, "rb");
  if (f == nullptr) {
    std::snprintf(error, error_size, "cannot open %s", file_path);
    return 1;
  }
  uint64_t need = 0;
  for (uint64_t i = 0; i < count; ++i) need += tensors[i].bytes;
  std::string bytes;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  std::fclose(f);
  if (bytes.size() != need) {
    std::snprintf(error, error_size, "the file holds %zu bytes, the tensors need %llu", bytes.size(),
                  static_cast<unsigned long long>(need));
    return 2;
  }
  uint64_t at = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (tensors[i].bytes) std::memcpy(tensors[i].data, bytes.data() + at, tensors[i].bytes);
    at += tensors[i].bytes;
  }
  return 0;
}

// Writes an 8-bit image of `comp` interleaved channels as "png", "bmp" or "jpg".
__attribute__((visibility("default"))) int norvik_test_write_image(const char* path, const char* format, int w, int h,
                                                                   int comp, const unsigned char* data) {
  const std::string f = format;
  if (f == "png") return stbi_write_png(path, w, h, comp, data, w * comp);
  if (f == "bmp") return stbi_write_bmp(path, w, h, comp, data);
  if (f == "jpg") return stbi_write_jpg(path, w, h, comp, data, 95);
  return 0;
}
}
