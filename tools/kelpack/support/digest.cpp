/*
 * Offers streaming SHA-256, one-shot SHA-1 and random bytes by passing the work to one shared
 * crypto binding, with nonzero codes thrown through Check. A Sha256 object takes its data in Add
 * calls and then one Finish, and its destructor discards the hash state. Lengths go down as 32-bit
 * values, so Add and RandomBytes split long buffers.
 */
#include "support/digest.h"

#include "support/errors.h"

namespace kelpack {

namespace {

#if defined(_WIN32)
const char CryptoName[] = "bcrypt.dll";
#else
const char CryptoName[] = "libcrypto";
#endif

struct OpenedCrypto {
  CryptoApi Api{};
  DWORD Code = ERROR_SUCCESS;
  OpenedCrypto() { Code = CryptoApiOpen(&Api); }
  ~OpenedCrypto() { CryptoApiClose(&Api); }
};

}  // namespace

const CryptoApi& SystemCrypto() {
  static OpenedCrypto crypto;
  // The constructor stores the code instead of throwing, so the open is tried once and later calls
  // throw the same failure.
  Check(crypto.Code, CryptoName, "binding the system's SHA-256");
  return crypto.Api;
}

Sha256::Sha256() : hash_{} {
  Check(Sha256Begin(&SystemCrypto(), &hash_), CryptoName, "starting a SHA-256 hash");
}

Sha256::~Sha256() { Sha256Discard(&hash_); }

void Sha256::Add(const void* data, size_t size) {
  const BYTE* bytes = static_cast<const BYTE*>(data);
  while (size > 0) {
    // 2.5 GiB goes in as 1, 1 and 0.5 GiB.
    DWORD part = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    Check(Sha256Add(&hash_, bytes, part), CryptoName, "hashing");
    bytes += part;
    size -= part;
  }
}

void Sha256::Finish(uint8_t digest[32]) {
  Check(Sha256Finish(&hash_, digest), CryptoName, "finishing a SHA-256 hash");
}

void Sha1(const void* data, size_t size, uint8_t digest[20]) {
  // Tested before the narrowing cast, which would turn 4 GiB + 5 bytes into 5.
  if (size > 0xFFFFFFFFu) throw Failure(CryptoName, "a SHA-1 input longer than 4 GiB", ERROR_INVALID_PARAMETER);
  Check(Sha1Digest(&SystemCrypto(), data, static_cast<DWORD>(size), digest), CryptoName, "a SHA-1 digest");
}

void RandomBytes(uint8_t* out, size_t size) {
  const CryptoApi& api = SystemCrypto();
  while (size > 0) {
    DWORD part = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    Check(CryptoRandom(&api, out, part), CryptoName, "drawing random bytes");
    out += part;
    size -= part;
  }
}

}  // namespace kelpack
