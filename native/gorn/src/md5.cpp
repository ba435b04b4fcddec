/*
 * Computes MD5 digests with OpenSSL's EVP interface. The constructor starts a digest, update feeds
 * bytes into it, and hexDigest finishes it once and caches the 32 lowercase hex characters. Once
 * it has finished, later calls return the cached text and update raises. Hex runs all three steps
 * for one buffer.
 */
#include "norvik/gorn/md5.h"

#include <openssl/evp.h>

#include "norvik/utils/error.h"

namespace norvik::gorn {

MD5::MD5() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) != 1) {
    // A thrown constructor runs no destructor, so the context is freed here. Freeing a null
    // context does nothing.
    EVP_MD_CTX_free(ctx_);
    throw InternalError("MD5: libcrypto cannot start an MD5 digest");
  }
}

MD5::~MD5() { EVP_MD_CTX_free(ctx_); }

void MD5::update(const void* data, std::size_t size) {
  if (!digest_.empty()) throw InternalError("MD5::update: digest already finished");
  if (size && EVP_DigestUpdate(ctx_, data, size) != 1) throw InternalError("MD5::update: libcrypto failed");
}

std::string MD5::hexDigest() {
  if (digest_.empty()) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_, d, &n) != 1 || n != 16) throw InternalError("MD5::hexDigest: libcrypto failed");
    static const char* kHex = "0123456789abcdef";
    digest_.resize(32);
    for (int i = 0; i < 16; ++i) {
      // High nibble first: a byte 0xa5 gives 'a' then '5'.
      digest_[2 * i] = kHex[d[i] >> 4];
      digest_[2 * i + 1] = kHex[d[i] & 15];
    }
  }
  return digest_;
}

std::string MD5::Hex(const void* data, std::size_t size) {
  MD5 md5;
  md5.update(data, size);
  return md5.hexDigest();
}

}  // namespace norvik::gorn
