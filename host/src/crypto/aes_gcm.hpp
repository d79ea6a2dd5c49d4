// The AES-GCM cipher of libcrypto for a key's length.
#pragma once

#include <openssl/evp.h>

#include <cstddef>

namespace drevanto::crypto {

// AES-128/192/256-GCM for a key of 16, 24 or 32 bytes; null for any other length.
inline const EVP_CIPHER* gcm_for(std::size_t key_bytes) {
  switch (key_bytes) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

}  // namespace drevanto::crypto
