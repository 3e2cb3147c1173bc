// SHA-256 and random bytes from the system's cryptography, through the
// platform's one binding of it (kel/crypto_api.h: libcrypto on Linux, CNG's
// bcrypt.dll from the system folder on Windows). A derived PackageCode must
// not collide by accident or by design, a random one must not be guessable,
// and a manifest hash must be the one every reader computes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/crypto_api.h"

namespace kelpack {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Add(const void* data, size_t size);
  // The digest of everything added; the object is spent afterwards.
  void Finish(uint8_t digest[32]);

 private:
  Sha256Hash hash_;
};

// The process's binding, opened on first use; throws Failure when the system
// offers none.
const CryptoApi& SystemCrypto();

// The SHA-1 digest of `size` bytes (at most 4 GiB - 1): only for a
// name-based UUID, whose definition fixes the hash. Throws Failure.
void Sha1(const void* data, size_t size, uint8_t digest[20]);

// Fills `out` from the system's cryptographic random source; throws Failure
// when it cannot.
void RandomBytes(uint8_t* out, size_t size);

}  // namespace kelpack
