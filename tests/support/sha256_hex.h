// The SHA-256 of some bytes in the manifest's spelling, for tests that write
// version-2 manifests by hand. Through the platform's binding, which its own
// tests hold to the published known answers.
#pragma once

#include <string>

#include "kel/crypto_api.h"

namespace keltest {

inline std::string Sha256Hex(const std::string& data) {
  CryptoApi api;
  Sha256Hash hash;
  BYTE digest[Sha256DigestBytes] = {};
  if (CryptoApiOpen(&api) != ERROR_SUCCESS) return "no SHA-256";
  bool ok = Sha256Begin(&api, &hash) == ERROR_SUCCESS &&
            Sha256Add(&hash, data.data(), static_cast<DWORD>(data.size())) == ERROR_SUCCESS &&
            Sha256Finish(&hash, digest) == ERROR_SUCCESS;
  Sha256Discard(&hash);
  CryptoApiClose(&api);
  if (!ok) return "no SHA-256";
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (BYTE b : digest) {
    text += digits[b >> 4];
    text += digits[b & 0xF];
  }
  return text;
}

}  // namespace keltest
