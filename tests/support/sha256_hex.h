// The SHA-256 of some bytes, as a digest and in the manifest's spelling, for
// tests that write version-2 manifests. Through the platform's binding,
// which its own tests hold to the published known answers.
#pragma once

#include <string>

#include "kel/crypto_api.h"
#include "kel/manifest.h"

namespace keltest {

// False, with `digest` zero, when the platform gives no SHA-256.
inline bool Sha256Of(const std::string& data, BYTE digest[Sha256DigestBytes]) {
  ZeroBytes(digest, Sha256DigestBytes);
  CryptoApi api;
  Sha256Hash hash;
  if (CryptoApiOpen(&api) != ERROR_SUCCESS) return false;
  bool ok = Sha256Begin(&api, &hash) == ERROR_SUCCESS &&
            Sha256Add(&hash, data.data(), static_cast<DWORD>(data.size())) == ERROR_SUCCESS &&
            Sha256Finish(&hash, digest) == ERROR_SUCCESS;
  Sha256Discard(&hash);
  CryptoApiClose(&api);
  return ok;
}

inline std::string Sha256Hex(const std::string& data) {
  BYTE digest[Sha256DigestBytes];
  if (!Sha256Of(data, digest)) return "no SHA-256";
  char text[ManifestHashChars + 1];
  FormatManifestHash(digest, text);
  return text;
}

}  // namespace keltest
