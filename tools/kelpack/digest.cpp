/*
 * Computes SHA-256 digests piece by piece and draws random bytes, using CNG on Windows and OpenSSL
 * elsewhere, chosen at compile time. The constructor starts a hash and keeps it behind the untyped
 * state_, Add feeds it, Finish writes the 32 bytes and the destructor releases it. Failed library
 * calls surface as Failure exceptions, so callers have no return codes to check.
 */
#include "digest.h"

#include "errors.h"

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#include <openssl/rand.h>
#endif

namespace kelpack {

#if defined(_WIN32)

namespace {
struct CngHash {
  BCRYPT_ALG_HANDLE Algorithm = nullptr;
  BCRYPT_HASH_HANDLE Hash = nullptr;
};
// Negative NTSTATUS values are warnings and errors; zero and positive ones pass.
void CheckStatus(NTSTATUS status, const char* what) {
  if (status < 0) throw Failure("bcrypt.dll", what, ERROR_GEN_FAILURE);
}
}  // namespace

Sha256::Sha256() : state_(new CngHash) {
  CngHash* h = static_cast<CngHash*>(state_);
  NTSTATUS status = BCryptOpenAlgorithmProvider(&h->Algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (status >= 0) status = BCryptCreateHash(h->Algorithm, &h->Hash, nullptr, 0, nullptr, 0, 0);
  // A destructor does not run for an object whose constructor throws, so everything acquired so
  // far is released here.
  if (status < 0) {
    if (h->Algorithm != nullptr) BCryptCloseAlgorithmProvider(h->Algorithm, 0);
    delete h;
    state_ = nullptr;
    CheckStatus(status, "starting a SHA-256 hash");
  }
}

Sha256::~Sha256() {
  CngHash* h = static_cast<CngHash*>(state_);
  if (h == nullptr) return;
  if (h->Hash != nullptr) BCryptDestroyHash(h->Hash);
  BCryptCloseAlgorithmProvider(h->Algorithm, 0);
  delete h;
}

void Sha256::Add(const void* data, size_t size) {
  CngHash* h = static_cast<CngHash*>(state_);
  const UCHAR* bytes = static_cast<const UCHAR*>(data);
  while (size > 0) {
    // BCryptHashData takes a 32-bit length, so large input goes in pieces of at most 1 GiB: 2.5
    // GiB takes three calls. The digest is the same as for one call.
    ULONG part = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
    CheckStatus(BCryptHashData(h->Hash, const_cast<UCHAR*>(bytes), part, 0), "hashing");
    bytes += part;
    size -= part;
  }
}

void Sha256::Finish(uint8_t digest[32]) {
  CngHash* h = static_cast<CngHash*>(state_);
  CheckStatus(BCryptFinishHash(h->Hash, digest, 32, 0), "finishing a SHA-256 hash");
}

void RandomBytes(uint8_t* out, size_t size) {
  CheckStatus(BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG),
              "drawing random bytes");
}

#else

Sha256::Sha256() : state_(EVP_MD_CTX_new()) {
  EVP_MD_CTX* c = static_cast<EVP_MD_CTX*>(state_);
  // The context may be null here, which EVP_MD_CTX_free accepts.
  if (c == nullptr || EVP_DigestInit_ex(c, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(c);
    state_ = nullptr;
    throw Failure("libcrypto", "starting a SHA-256 hash", ERROR_NOT_ENOUGH_MEMORY);
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state_)); }

void Sha256::Add(const void* data, size_t size) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state_), data, size) != 1) {
    throw Failure("libcrypto", "hashing", ERROR_GEN_FAILURE);
  }
}

void Sha256::Finish(uint8_t digest[32]) {
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(state_), digest, &length) != 1 || length != 32) {
    throw Failure("libcrypto", "finishing a SHA-256 hash", ERROR_GEN_FAILURE);
  }
}

void RandomBytes(uint8_t* out, size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) != 1) {
    throw Failure("libcrypto", "drawing random bytes", ERROR_GEN_FAILURE);
  }
}

#endif

}  // namespace kelpack
