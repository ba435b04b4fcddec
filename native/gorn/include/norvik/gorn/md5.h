#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "norvik/utils/export.h"

struct evp_md_ctx_st;

namespace norvik::gorn {

// MD5 message digest (RFC 1321), fed incrementally, computed by OpenSSL's libcrypto. Used
// to fingerprint parameter data, not for security.
class NORVIK_API MD5 {
 public:
  MD5();
  ~MD5();
  MD5(const MD5&) = delete;
  MD5& operator=(const MD5&) = delete;
  void update(const void* data, std::size_t size);
  void update(std::string_view text) { update(text.data(), text.size()); }
  // The digest as 32 lower-case hex digits; the object is finished afterwards and must
  // not be updated again.
  std::string hexDigest();

  // The hex digest of one block of bytes.
  static std::string Hex(const void* data, std::size_t size);
  static std::string Hex(std::string_view text) { return Hex(text.data(), text.size()); }

 private:
  evp_md_ctx_st* ctx_;
  std::string digest_;  // empty until finished
};

}  // namespace norvik::gorn
