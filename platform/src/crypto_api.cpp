// The binding of SHA-256, SHA-1 and random bytes; see kel/crypto_api.h.
#include "kel/crypto_api.h"

#include "system_library.h"

#if defined(_WIN32)

namespace {

constexpr LONG StatusNoMemory = static_cast<LONG>(0xC0000017);
constexpr DWORD UseSystemPreferredRng = 0x00000002;  // BCRYPT_USE_SYSTEM_PREFERRED_RNG

// CNG answers in NTSTATUS; the product speaks Windows error codes.
DWORD StatusCode(LONG status) {
  // An NTSTATUS error has its top bit set and is negative as a LONG; zero and the informational
  // codes count as success.
  if (status >= 0) return ERROR_SUCCESS;
  return status == StatusNoMemory ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE;
}

}  // namespace

// On success the record owns the library and the SHA-256 provider until CryptoApiClose; on failure
// it comes back empty, with nothing to release. Earlier contents are overwritten without being
// released, so an open record has to be closed first.
DWORD CryptoApiOpen(CryptoApi* api) {
  if (api == nullptr) return ERROR_INVALID_PARAMETER;
  *api = CryptoApi{};
  static const WCHAR kName[] = L"\\bcrypt.dll";
  DWORD result = LoadSystemLibrary(kName, &api->Module);
  if (result == ERROR_SUCCESS) {
    HMODULE m = api->Module;
    api->OpenAlgorithmProvider =
        BindProc<BCryptOpenAlgorithmProviderFn>(m, "BCryptOpenAlgorithmProvider");
    api->CloseAlgorithmProvider =
        BindProc<BCryptCloseAlgorithmProviderFn>(m, "BCryptCloseAlgorithmProvider");
    api->CreateHash = BindProc<BCryptCreateHashFn>(m, "BCryptCreateHash");
    api->HashData = BindProc<BCryptHashDataFn>(m, "BCryptHashData");
    api->FinishHash = BindProc<BCryptFinishHashFn>(m, "BCryptFinishHash");
    api->DestroyHash = BindProc<BCryptDestroyHashFn>(m, "BCryptDestroyHash");
    api->GenRandom = BindProc<BCryptGenRandomFn>(m, "BCryptGenRandom");
    // One missing function fails the whole open, so the code that runs on an opened record need
    // not test each pointer.
    if (api->OpenAlgorithmProvider == nullptr || api->CloseAlgorithmProvider == nullptr ||
        api->CreateHash == nullptr || api->HashData == nullptr || api->FinishHash == nullptr ||
        api->DestroyHash == nullptr || api->GenRandom == nullptr) {
      result = FailedCallCode(ERROR_PROC_NOT_FOUND);
    }
  }
  // One provider for every hash: opening it is the costly step of CNG.
  if (result == ERROR_SUCCESS) {
    result = StatusCode(api->OpenAlgorithmProvider(&api->Sha256Algorithm, L"SHA256", nullptr, 0));
    // CryptoApiClose takes a non-null value as a provider to close, so a failed open must not
    // leave anything here.
    if (result != ERROR_SUCCESS) api->Sha256Algorithm = nullptr;
  }
  if (result != ERROR_SUCCESS) CryptoApiClose(api);
  return result;
}

void CryptoApiClose(CryptoApi* api) {
  if (api == nullptr) return;
  // The provider goes first, because the function that closes it lives in the library freed next.
  // A non-null provider also implies that the function pointers were bound. Clearing the record at
  // the end makes a second close do nothing.
  if (api->Sha256Algorithm != nullptr) api->CloseAlgorithmProvider(api->Sha256Algorithm, 0);
  if (api->Module != nullptr) FreeLibrary(api->Module);
  *api = CryptoApi{};
}

// The hash stores the api pointer, so the record must stay open and at the same address until
// Sha256Finish or Sha256Discard. The hash is cleared before api is checked, which means a failed
// begin leaves one that Sha256Add and Sha256Finish refuse. A hash still running must be discarded
// before it is begun again.
DWORD Sha256Begin(const CryptoApi* api, Sha256Hash* hash) {
  if (hash == nullptr) return ERROR_INVALID_PARAMETER;
  *hash = Sha256Hash{};
  if (api == nullptr || api->Sha256Algorithm == nullptr) return ERROR_INVALID_PARAMETER;
  // CNG keeps the hash object itself when given no buffer (Windows 7 on).
  void* handle = nullptr;
  DWORD result = StatusCode(api->CreateHash(api->Sha256Algorithm, &handle, nullptr, 0, nullptr, 0, 0));
  if (result == ERROR_SUCCESS) {
    hash->Api = api;
    hash->Handle = handle;
  }
  return result;
}

// Pieces may be added in any number of calls; the digest depends on the joined bytes and not on
// where they were split. A failure here does not release the hash, so the caller still has to
// finish or discard it.
DWORD Sha256Add(Sha256Hash* hash, const void* data, DWORD bytes) {
  if (hash == nullptr || hash->Handle == nullptr || (data == nullptr && bytes != 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  // Tested after the handle, so even an empty piece is an error on a hash that was never begun.
  if (bytes == 0) return ERROR_SUCCESS;
  // CNG reads the buffer only; its declaration lacks the const.
  return StatusCode(hash->Api->HashData(hash->Handle, static_cast<BYTE*>(const_cast<void*>(data)),
                                        bytes, 0));
}

// Ends the hash whether or not a digest comes out: a null digest or a failed call still releases
// it. A second call finds a null Handle and returns ERROR_INVALID_PARAMETER.
DWORD Sha256Finish(Sha256Hash* hash, BYTE digest[Sha256DigestBytes]) {
  if (hash == nullptr || hash->Handle == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD result = digest == nullptr
                     ? ERROR_INVALID_PARAMETER
                     : StatusCode(hash->Api->FinishHash(hash->Handle, digest, Sha256DigestBytes, 0));
  Sha256Discard(hash);
  return result;
}

void Sha256Discard(Sha256Hash* hash) {
  if (hash == nullptr) return;
  // Sha256Begin sets Api and Handle together, so a non-null Handle is enough to show that Api can
  // be used. Clearing the record afterwards makes a repeated discard harmless.
  if (hash->Handle != nullptr) hash->Api->DestroyHash(hash->Handle);
  *hash = Sha256Hash{};
}

DWORD Sha1Digest(const CryptoApi* api, const void* data, DWORD bytes, BYTE digest[Sha1DigestBytes]) {
  if (api == nullptr || api->OpenAlgorithmProvider == nullptr || digest == nullptr ||
      (data == nullptr && bytes != 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  // Its own provider, opened for the one digest: a build names one product.
  void* algorithm = nullptr;
  DWORD result = StatusCode(api->OpenAlgorithmProvider(&algorithm, L"SHA1", nullptr, 0));
  // Each step runs only if the ones before it succeeded, and a handle whose creation failed is set
  // to null, so the cleanup at the end releases just what was made.
  if (result != ERROR_SUCCESS) algorithm = nullptr;
  void* hash = nullptr;
  if (result == ERROR_SUCCESS) {
    result = StatusCode(api->CreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    if (result != ERROR_SUCCESS) hash = nullptr;
  }
  // With no bytes the update is skipped and the digest is that of the empty message.
  if (result == ERROR_SUCCESS && bytes != 0) {
    result = StatusCode(api->HashData(hash, static_cast<BYTE*>(const_cast<void*>(data)), bytes, 0));
  }
  if (result == ERROR_SUCCESS) result = StatusCode(api->FinishHash(hash, digest, Sha1DigestBytes, 0));
  // The hash is destroyed before the provider it was created from is closed.
  if (hash != nullptr) api->DestroyHash(hash);
  if (algorithm != nullptr) api->CloseAlgorithmProvider(algorithm, 0);
  return result;
}

DWORD CryptoRandom(const CryptoApi* api, BYTE* out, DWORD bytes) {
  if (api == nullptr || api->GenRandom == nullptr || (out == nullptr && bytes != 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  // CNG refuses an empty request without a buffer; nothing asked is nothing to fail.
  if (bytes == 0) return ERROR_SUCCESS;
  // The flag asks for the system's preferred generator, and CNG then requires the algorithm handle
  // to be null. No provider has to be opened for this.
  return StatusCode(api->GenRandom(nullptr, out, bytes, UseSystemPreferredRng));
}

#else

#include <openssl/evp.h>
#include <openssl/rand.h>

// The host has no CNG; libcrypto does the same job, and the record stays
// empty (the function pointers are Windows' only).
DWORD CryptoApiOpen(CryptoApi* api) {
  // Nothing is loaded or bound here, so a null pointer is the one way this can fail.
  if (api == nullptr) return ERROR_INVALID_PARAMETER;
  *api = CryptoApi{};
  return ERROR_SUCCESS;
}

void CryptoApiClose(CryptoApi* api) {
  if (api != nullptr) *api = CryptoApi{};
}

DWORD Sha256Begin(const CryptoApi* api, Sha256Hash* hash) {
  if (hash == nullptr) return ERROR_INVALID_PARAMETER;
  *hash = Sha256Hash{};
  if (api == nullptr) return ERROR_INVALID_PARAMETER;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
    // The context is not yet stored in the hash, so Sha256Discard could not free it later.
    EVP_MD_CTX_free(context);
    return ERROR_GEN_FAILURE;
  }
  hash->Api = api;
  hash->Handle = context;
  return ERROR_SUCCESS;
}

DWORD Sha256Add(Sha256Hash* hash, const void* data, DWORD bytes) {
  if (hash == nullptr || hash->Handle == nullptr || (data == nullptr && bytes != 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  if (bytes == 0) return ERROR_SUCCESS;
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(hash->Handle), data, bytes) == 1
             ? ERROR_SUCCESS
             : ERROR_GEN_FAILURE;
}

DWORD Sha256Finish(Sha256Hash* hash, BYTE digest[Sha256DigestBytes]) {
  if (hash == nullptr || hash->Handle == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD result = ERROR_INVALID_PARAMETER;
  if (digest != nullptr) {
    unsigned int length = 0;
    // Success needs both the return value 1 and a length equal to the digest size; any other
    // length is reported as a failure.
    result = EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(hash->Handle), digest, &length) == 1 &&
                     length == Sha256DigestBytes
                 ? ERROR_SUCCESS
                 : ERROR_GEN_FAILURE;
  }
  // Runs for a null digest too, so the context is freed on the error path and the hash cannot be
  // used again.
  Sha256Discard(hash);
  return result;
}

void Sha256Discard(Sha256Hash* hash) {
  if (hash == nullptr) return;
  // EVP_MD_CTX_free accepts null, so a hash that was never begun needs no test of its own.
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(hash->Handle));
  *hash = Sha256Hash{};
}

DWORD Sha1Digest(const CryptoApi* api, const void* data, DWORD bytes, BYTE digest[Sha1DigestBytes]) {
  if (api == nullptr || digest == nullptr || (data == nullptr && bytes != 0)) return ERROR_INVALID_PARAMETER;
  unsigned int length = 0;
  // data may be null when bytes is 0, so a valid pointer is passed in its place; with a length of
  // 0 nothing is read through it.
  return EVP_Digest(bytes == 0 ? "" : data, bytes, digest, &length, EVP_sha1(), nullptr) == 1 &&
                 length == Sha1DigestBytes
             ? ERROR_SUCCESS
             : ERROR_GEN_FAILURE;
}

DWORD CryptoRandom(const CryptoApi* api, BYTE* out, DWORD bytes) {
  if (api == nullptr || (out == nullptr && bytes != 0)) return ERROR_INVALID_PARAMETER;
  if (bytes == 0) return ERROR_SUCCESS;
  // RAND_bytes reports success only with 1; both 0 and -1 are failures, so the result must not be
  // tested as a plain true or false.
  return RAND_bytes(out, static_cast<int>(bytes)) == 1 ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

#endif
