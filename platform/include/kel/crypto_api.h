// SHA-256, SHA-1 and random bytes from the system's cryptography, for
// whatever checks a payload or names a package: CNG (bcrypt.dll) on Windows, libcrypto
// on the host. We never carry a hash of our own; a slip in one would pass
// damaged files as whole.
//
// bcrypt.dll is not a KnownDLL, so, as with version.dll (kel/version_api.h),
// it is bound at run time from the system folder by full path: a static
// import would be resolved from the folder the setup was started from.
// The Loader never links this.
#pragma once

#include "kel/platform.h"

#if defined(_WIN32)
#define KEL_CRYPTO_API WINAPI
#else
#define KEL_CRYPTO_API
#endif

constexpr DWORD Sha256DigestBytes = 32;
constexpr DWORD Sha1DigestBytes = 20;

// CNG's calls as bcrypt.h declares them (its ULONG is DWORD), with its handles
// as plain pointers, so that this header needs nothing beyond the platform's.
typedef LONG(KEL_CRYPTO_API* BCryptOpenAlgorithmProviderFn)(void** algorithm, LPCWSTR id,
                                                           LPCWSTR implementation, DWORD flags);
typedef LONG(KEL_CRYPTO_API* BCryptCloseAlgorithmProviderFn)(void* algorithm, DWORD flags);
typedef LONG(KEL_CRYPTO_API* BCryptCreateHashFn)(void* algorithm, void** hash, BYTE* object,
                                                DWORD objectBytes, BYTE* secret, DWORD secretBytes,
                                                DWORD flags);
typedef LONG(KEL_CRYPTO_API* BCryptHashDataFn)(void* hash, BYTE* data, DWORD bytes, DWORD flags);
typedef LONG(KEL_CRYPTO_API* BCryptFinishHashFn)(void* hash, BYTE* digest, DWORD bytes, DWORD flags);
typedef LONG(KEL_CRYPTO_API* BCryptDestroyHashFn)(void* hash);
typedef LONG(KEL_CRYPTO_API* BCryptGenRandomFn)(void* algorithm, BYTE* out, DWORD bytes, DWORD flags);

struct CryptoApi {
  HMODULE Module;          // Windows: bcrypt.dll as CryptoApiOpen loaded it; host: null
  void* Sha256Algorithm;   // Windows: the SHA-256 provider, opened once; host: null
  BCryptOpenAlgorithmProviderFn OpenAlgorithmProvider;
  BCryptCloseAlgorithmProviderFn CloseAlgorithmProvider;
  BCryptCreateHashFn CreateHash;
  BCryptHashDataFn HashData;
  BCryptFinishHashFn FinishHash;
  BCryptDestroyHashFn DestroyHash;
  BCryptGenRandomFn GenRandom;
};

// One running hash. Zero-filled it is "no hash", which Sha256Discard accepts.
struct Sha256Hash {
  const CryptoApi* Api;
  void* Handle;  // Windows: the CNG hash; host: libcrypto's digest context
};

// Fills `api`. Windows: loads <system folder>\bcrypt.dll by full path
// (LOAD_LIBRARY_SEARCH_SYSTEM32), looks its calls up and opens the SHA-256
// provider; fails with the platform's code, or with a provider's failure as
// below, releasing what it took. Host: always succeeds. Null: 87.
DWORD CryptoApiOpen(CryptoApi* api);

// Closes the provider and releases the library; harmless on a closed or
// zeroed record. Every hash begun on it must be finished or discarded first.
void CryptoApiClose(CryptoApi* api);

// Starts a hash. 0; 87 for a null argument or an api that is not open; 8
// when the system has no memory for it; 31 (ERROR_GEN_FAILURE) for any
// other refusal of the provider. On failure *hash is zero-filled.
DWORD Sha256Begin(const CryptoApi* api, Sha256Hash* hash);

// Adds `bytes` bytes (null data only with 0 bytes). 0; 87 for a hash that is
// not running; 31 when the provider refuses.
DWORD Sha256Add(Sha256Hash* hash, const void* data, DWORD bytes);

// Writes the digest of everything added and releases the hash, whichever the
// result: 0; 87 for a hash that is not running or a null digest; 31.
DWORD Sha256Finish(Sha256Hash* hash, BYTE digest[Sha256DigestBytes]);

// Releases a hash without its digest; harmless on a finished or zeroed one.
void Sha256Discard(Sha256Hash* hash);

// The SHA-1 digest of `bytes` bytes, in one call: SHA-1 only names things
// whose names others compute the same way (a name-based UUID), never checks
// data, so it has no running form. 0; 87 for a null argument or an api that
// is not open; 8 for memory; 31 when the provider refuses.
DWORD Sha1Digest(const CryptoApi* api, const void* data, DWORD bytes, BYTE digest[Sha1DigestBytes]);

// Fills `out` from the system's cryptographic random source. 0; 87 for null
// arguments; 31 when the source refuses.
DWORD CryptoRandom(const CryptoApi* api, BYTE* out, DWORD bytes);
