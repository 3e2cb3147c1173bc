// SHA-256 and random bytes from the system's cryptography: libcrypto on
// Linux, CNG (bcrypt.dll) on Windows. A derived PackageCode must not collide
// by accident or by design, and a random one must not be guessable.
#pragma once

#include <cstddef>
#include <cstdint>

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
  void* state_;
};

// Fills `out` from the system's cryptographic random source; throws Failure
// when it cannot.
void RandomBytes(uint8_t* out, size_t size);

}  // namespace kelpack
