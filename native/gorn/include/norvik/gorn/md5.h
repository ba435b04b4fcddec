#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "norvik/utils/export.h"

namespace norvik::gorn {

// MD5 message digest (RFC 1321), fed incrementally. Used to fingerprint parameter data,
// not for security.
class NORVIK_API MD5 {
 public:
  MD5();
  void update(const void* data, std::size_t size);
  void update(std::string_view text) { update(text.data(), text.size()); }
  // The digest as 32 lower-case hex digits; the object is finished afterwards and must
  // not be updated again.
  std::string hexDigest();

  // The hex digest of one block of bytes.
  static std::string Hex(const void* data, std::size_t size);
  static std::string Hex(std::string_view text) { return Hex(text.data(), text.size()); }

 private:
  void transform(const uint8_t block[64]);

  uint32_t state_[4];
  uint64_t length_ = 0;  // bytes fed so far
  uint8_t buffer_[64];
  std::size_t buffered_ = 0;
  bool finished_ = false;
  uint8_t digest_[16];
};

}  // namespace norvik::gorn
