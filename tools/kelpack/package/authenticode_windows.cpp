// The signature check on Windows: crypt32 verifies the SignedData (the
// messageDigest attribute against the content, the signer's signature over
// the attributes) and builds the signer's chain for --ca, CNG hashes the
// image through the platform's binding.
#include "package/authenticode.h"
#include "support/digest.h"
#include "support/errors.h"
#include "support/file_io.h"
#include "support/format.h"
#include "kel/common.h"
#include "support/text.h"

// After <windows.h> (through the platform's header), which it needs.
#include <wincrypt.h>

namespace kelpack {

namespace {

constexpr DWORD Encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// crypt32.dll is not a KnownDLL: a static import would be resolved from the
// folder kelpack.exe stands in first, so it is bound at run time from the
// system folder, as the platform binds bcrypt.dll.
struct Crypt32Calls {
  decltype(&::CryptGetMessageSignerCount) CryptGetMessageSignerCount;
  decltype(&::CryptVerifyMessageSignature) CryptVerifyMessageSignature;
  decltype(&::CertNameToStrW) CertNameToStrW;
  decltype(&::CertFreeCertificateContext) CertFreeCertificateContext;
  decltype(&::CryptMsgOpenToDecode) CryptMsgOpenToDecode;
  decltype(&::CryptMsgUpdate) CryptMsgUpdate;
  decltype(&::CryptMsgGetParam) CryptMsgGetParam;
  decltype(&::CryptMsgClose) CryptMsgClose;
  decltype(&::CertOpenStore) CertOpenStore;
  decltype(&::CertCloseStore) CertCloseStore;
  decltype(&::CertAddEncodedCertificateToStore) CertAddEncodedCertificateToStore;
  decltype(&::CertAddStoreToCollection) CertAddStoreToCollection;
  decltype(&::CertGetSubjectCertificateFromStore) CertGetSubjectCertificateFromStore;
  decltype(&::CertFindCertificateInStore) CertFindCertificateInStore;
  decltype(&::CertGetCertificateChain) CertGetCertificateChain;
  decltype(&::CertFreeCertificateChain) CertFreeCertificateChain;
  decltype(&::CryptStringToBinaryA) CryptStringToBinaryA;
};

template <typename Call>
void Bind(HMODULE module, const char* name, Call* call, bool* complete) {
  *call = reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  if (*call == nullptr) *complete = false;
}

struct BoundCrypt32 {
  Crypt32Calls Calls{};
  DWORD Code = ERROR_SUCCESS;
  BoundCrypt32() {
    WCHAR path[MAX_PATH + 16];
    UINT n = GetSystemDirectoryW(path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
      Code = n == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
      return;
    }
    const WCHAR name[] = L"\\crypt32.dll";
    for (size_t i = 0; i < sizeof name / sizeof name[0]; ++i) path[n + i] = name[i];
    HMODULE module = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Systems that predate the flag refuse it; the full path alone holds there.
    if (module == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
      module = LoadLibraryExW(path, nullptr, 0);
    }
    if (module == nullptr) {
      Code = GetLastError();
      return;
    }
    bool complete = true;
    Bind(module, "CryptGetMessageSignerCount", &Calls.CryptGetMessageSignerCount, &complete);
    Bind(module, "CryptVerifyMessageSignature", &Calls.CryptVerifyMessageSignature, &complete);
    Bind(module, "CertNameToStrW", &Calls.CertNameToStrW, &complete);
    Bind(module, "CertFreeCertificateContext", &Calls.CertFreeCertificateContext, &complete);
    Bind(module, "CryptMsgOpenToDecode", &Calls.CryptMsgOpenToDecode, &complete);
    Bind(module, "CryptMsgUpdate", &Calls.CryptMsgUpdate, &complete);
    Bind(module, "CryptMsgGetParam", &Calls.CryptMsgGetParam, &complete);
    Bind(module, "CryptMsgClose", &Calls.CryptMsgClose, &complete);
    Bind(module, "CertOpenStore", &Calls.CertOpenStore, &complete);
    Bind(module, "CertCloseStore", &Calls.CertCloseStore, &complete);
    Bind(module, "CertAddEncodedCertificateToStore", &Calls.CertAddEncodedCertificateToStore,
         &complete);
    Bind(module, "CertAddStoreToCollection", &Calls.CertAddStoreToCollection, &complete);
    Bind(module, "CertGetSubjectCertificateFromStore", &Calls.CertGetSubjectCertificateFromStore,
         &complete);
    Bind(module, "CertFindCertificateInStore", &Calls.CertFindCertificateInStore, &complete);
    Bind(module, "CertGetCertificateChain", &Calls.CertGetCertificateChain, &complete);
    Bind(module, "CertFreeCertificateChain", &Calls.CertFreeCertificateChain, &complete);
    Bind(module, "CryptStringToBinaryA", &Calls.CryptStringToBinaryA, &complete);
    if (!complete) Code = ERROR_PROC_NOT_FOUND;
  }
};

// The process's binding, made on first use; throws Failure when the system
// has no crypt32.dll with these calls. Kept loaded until the process ends.
const Crypt32Calls& Crypt32() {
  static BoundCrypt32 bound;
  Check(bound.Code, "crypt32.dll", "binding the system's signature check");
  return bound.Calls;
}

std::string LastErrorText(const char* call) {
  DWORD code = GetLastError();
  // crypt32 answers in HRESULTs, which read as hex.
  return std::string(call) +
         " failed: " + (code > 0xFFFF ? "error " + Hex(code) : DescribeCode(code));
}

PeDigestAlgorithm AlgorithmOf(const char* oid) {
  std::string text = oid == nullptr ? "" : oid;
  if (text == "1.3.14.3.2.26") return PeDigestSha1;
  if (text == "2.16.840.1.101.3.4.2.1") return PeDigestSha256;
  if (text == "2.16.840.1.101.3.4.2.2") return PeDigestSha384;
  if (text == "2.16.840.1.101.3.4.2.3") return PeDigestSha512;
  return PeDigestUnknown;
}

struct MessageClose {
  HCRYPTMSG Message;
  ~MessageClose() {
    if (Message != nullptr) Crypt32().CryptMsgClose(Message);
  }
};

// The signer's messageDigest attribute against the hash of the content's
// bytes (the SEQUENCE's contents, as signing tools hash them). Windows'
// CryptVerifyMessageSignature compares them itself, Wine's does not; a
// digest in the content rewritten by anyone would otherwise pass there.
std::string CheckMessageDigest(const BYTE* der, DWORD bytes, const std::vector<BYTE>& content) {
  MessageClose message{Crypt32().CryptMsgOpenToDecode(Encoding, 0, 0, 0, nullptr, nullptr)};
  if (message.Message == nullptr) return LastErrorText("CryptMsgOpenToDecode");
  if (!Crypt32().CryptMsgUpdate(message.Message, der, bytes, TRUE))
    return LastErrorText("CryptMsgUpdate");
  DWORD size = 0;
  if (!Crypt32().CryptMsgGetParam(message.Message, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size)) {
    return LastErrorText("CryptMsgGetParam");
  }
  std::vector<BYTE> buffer(size);
  if (!Crypt32().CryptMsgGetParam(message.Message, CMSG_SIGNER_INFO_PARAM, 0, buffer.data(),
                                  &size)) {
    return LastErrorText("CryptMsgGetParam");
  }
  const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
  PeDigestAlgorithm algorithm = AlgorithmOf(signer->HashAlgorithm.pszObjId);
  if (algorithm == PeDigestUnknown) return "the signer's digest algorithm is not one kelpack knows";
  const CRYPT_ATTR_BLOB* stated = nullptr;
  for (DWORD i = 0; i < signer->AuthAttrs.cAttr; ++i) {
    const CRYPT_ATTRIBUTE& a = signer->AuthAttrs.rgAttr[i];
    if (a.pszObjId != nullptr && std::string(a.pszObjId) == szOID_PKCS_9_MESSAGE_DIGEST &&
        a.cValue == 1) {
      stated = &a.rgValue[0];
    }
  }
  // An OCTET STRING of a digest's size: a short-form length.
  DWORD length = PeDigestBytes(algorithm);
  if (stated == nullptr || stated->cbData != length + 2 || stated->pbData[0] != 0x04 ||
      stated->pbData[1] != length) {
    return "the signed attributes hold no messageDigest of the signer's algorithm";
  }
  DWORD whole = 0, skip = 0;
  if (PeSignedDataLength(content.data(), static_cast<DWORD>(content.size()), &whole) ==
          ERROR_SUCCESS &&
      whole == content.size()) {
    // The header's size: tag, then the length's own bytes.
    skip = 2 + (content[1] & 0x80 ? content[1] & 0x7F : 0);
  }
  PeSignedRanges range{1, {{skip, static_cast<DWORD>(content.size()) - skip}}};
  std::vector<BYTE> hash = DigestRanges(algorithm, content.data(), range);
  if (hash.size() != length || CompareBytes(hash.data(), stated->pbData + 2, length) != 0) {
    return "the messageDigest of the signed attributes is not the hash of the signed content";
  }
  return "";
}

// The encoding's order, "C=DE, O=Example, CN=Signer", as the host prints it.
std::string NameText(CERT_NAME_BLOB* name) {
  DWORD chars = Crypt32().CertNameToStrW(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, nullptr, 0);
  if (chars <= 1) return "";
  WideString text(chars, 0);
  Crypt32().CertNameToStrW(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, text.data(), chars);
  text.resize(chars - 1);
  return Narrow(text);
}

const WCHAR* ProviderName(PeDigestAlgorithm algorithm) {
  switch (algorithm) {
    case PeDigestSha1: return L"SHA1";
    case PeDigestSha256: return L"SHA256";
    case PeDigestSha384: return L"SHA384";
    case PeDigestSha512: return L"SHA512";
    default: return nullptr;
  }
}

}  // namespace

SignedDataCheck CheckSignedData(const BYTE* der, size_t size) {
  SignedDataCheck check;
  DWORD bytes = static_cast<DWORD>(size);
  LONG signers = Crypt32().CryptGetMessageSignerCount(Encoding, der, bytes);
  if (signers != 1) {
    check.Problem = signers < 0 ? LastErrorText("CryptGetMessageSignerCount")
                                : "the signature has not exactly one signer";
    return check;
  }
  CRYPT_VERIFY_MESSAGE_PARA para{};
  para.cbSize = sizeof para;
  para.dwMsgAndCertEncodingType = Encoding;
  // The signer's certificate comes from the message itself: no store is
  // asked, so nothing about trust is decided here.
  DWORD decoded = 0;
  if (!Crypt32().CryptVerifyMessageSignature(&para, 0, der, bytes, nullptr, &decoded, nullptr)) {
    check.Problem = LastErrorText("CryptVerifyMessageSignature");
    return check;
  }
  check.Content.resize(decoded);
  PCCERT_CONTEXT signer = nullptr;
  if (!Crypt32().CryptVerifyMessageSignature(&para, 0, der, bytes, check.Content.data(), &decoded,
                                             &signer)) {
    check.Problem = LastErrorText("CryptVerifyMessageSignature");
    check.Content.clear();
    return check;
  }
  check.Content.resize(decoded);
  std::string mismatch = CheckMessageDigest(der, bytes, check.Content);
  if (!mismatch.empty()) {
    if (signer != nullptr) Crypt32().CertFreeCertificateContext(signer);
    check.Problem = mismatch;
    check.Content.clear();
    return check;
  }
  if (signer != nullptr) {
    check.Subject = NameText(&signer->pCertInfo->Subject);
    check.Issuer = NameText(&signer->pCertInfo->Issuer);
    Crypt32().CertFreeCertificateContext(signer);
  }
  check.Holds = true;
  return check;
}

std::vector<BYTE> DigestRanges(PeDigestAlgorithm algorithm, const BYTE* file,
                               const PeSignedRanges& ranges) {
  const WCHAR* name = ProviderName(algorithm);
  DWORD length = PeDigestBytes(algorithm);
  if (name == nullptr)
    throw Failure("bcrypt.dll", "no such digest algorithm", ERROR_INVALID_PARAMETER);
  const CryptoApi& api = SystemCrypto();
  void* provider = nullptr;
  void* hash = nullptr;
  std::vector<BYTE> digest(length);
  LONG status = api.OpenAlgorithmProvider(&provider, name, nullptr, 0);
  if (status >= 0) status = api.CreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0);
  for (DWORD i = 0; status >= 0 && i < ranges.Count; ++i) {
    status = api.HashData(hash, const_cast<BYTE*>(file + ranges.Ranges[i].Offset),
                          ranges.Ranges[i].Length, 0);
  }
  if (status >= 0) status = api.FinishHash(hash, digest.data(), length, 0);
  if (hash != nullptr) api.DestroyHash(hash);
  if (provider != nullptr) api.CloseAlgorithmProvider(provider, 0);
  if (status < 0) throw Failure("bcrypt.dll", "the system's digest failed", ERROR_GEN_FAILURE);
  return digest;
}

namespace {

struct StoreClose {
  HCERTSTORE Store;
  ~StoreClose() {
    if (Store != nullptr) Crypt32().CertCloseStore(Store, 0);
  }
};

struct CertificateFree {
  PCCERT_CONTEXT Certificate;
  ~CertificateFree() {
    if (Certificate != nullptr) Crypt32().CertFreeCertificateContext(Certificate);
  }
};

struct ChainFree {
  PCCERT_CHAIN_CONTEXT Chain;
  ~ChainFree() {
    if (Chain != nullptr) Crypt32().CertFreeCertificateChain(Chain);
  }
};

// Every "-----BEGIN CERTIFICATE-----" block of the PEM file `path`, in a
// store of its own; throws Failure naming the file when one does not decode
// or there is none, as libcrypto refuses such a file on the host.
HCERTSTORE ReadPemCertificates(const std::string& path) {
  std::vector<BYTE> bytes = ReadWholeFile(path);
  std::string text(bytes.begin(), bytes.end());
  StoreClose store{Crypt32().CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr)};
  if (store.Store == nullptr) {
    throw Failure(path, LastErrorText("CertOpenStore"), ERROR_GEN_FAILURE);
  }
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  unsigned count = 0;
  for (size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at)) {
    size_t stop = text.find(end, at);
    if (stop == std::string::npos) break;
    stop += end.size();
    const char* block = text.data() + at;
    DWORD chars = static_cast<DWORD>(stop - at), size = 0;
    std::vector<BYTE> der;
    bool added = Crypt32().CryptStringToBinaryA(block, chars, CRYPT_STRING_BASE64HEADER, nullptr,
                                                &size, nullptr, nullptr);
    if (added) {
      der.resize(size);
      added = Crypt32().CryptStringToBinaryA(block, chars, CRYPT_STRING_BASE64HEADER, der.data(),
                                             &size, nullptr, nullptr) &&
              Crypt32().CertAddEncodedCertificateToStore(store.Store, X509_ASN_ENCODING,
                                                         der.data(), size, CERT_STORE_ADD_ALWAYS,
                                                         nullptr);
    }
    if (!added) {
      throw Failure(path, "certificate " + std::to_string(count + 1) + " does not decode",
                    ERROR_INVALID_DATA);
    }
    ++count;
    at = stop;
  }
  if (count == 0) throw Failure(path, "no certificates read from it", ERROR_INVALID_DATA);
  HCERTSTORE taken = store.Store;
  store.Store = nullptr;
  return taken;
}

// What a chain's status says, as the host's verifier words it.
std::string ChainProblem(DWORD status) {
  static const struct {
    DWORD Bit;
    const char* Text;
  } reasons[] = {
      {CERT_TRUST_IS_NOT_TIME_VALID, "certificate has expired or is not yet valid"},
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, "certificate signature failure"},
      {CERT_TRUST_IS_REVOKED, "certificate revoked"},
      {CERT_TRUST_IS_PARTIAL_CHAIN, "unable to get local issuer certificate"},
      {CERT_TRUST_IS_CYCLIC, "the chain is cyclic"},
      {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, "invalid CA certificate"},
      {CERT_TRUST_INVALID_EXTENSION, "unsupported certificate extension"},
      {CERT_TRUST_INVALID_NAME_CONSTRAINTS, "name constraints violation"},
  };
  for (const auto& r : reasons) {
    if ((status & r.Bit) != 0) return r.Text;
  }
  return "the chain does not hold (status " + Hex(status) + ")";
}

}  // namespace

std::string CheckChain(const BYTE* der, size_t size, const std::string& caFile) {
  StoreClose trusted{ReadPemCertificates(caFile)};
  DWORD bytes = static_cast<DWORD>(size);
  CRYPT_DATA_BLOB blob{bytes, const_cast<BYTE*>(der)};
  StoreClose carried{Crypt32().CertOpenStore(CERT_STORE_PROV_PKCS7, Encoding, 0, 0, &blob)};
  if (carried.Store == nullptr) return LastErrorText("CertOpenStore");
  // The signer by the issuer and serial number its SignerInfo names.
  MessageClose message{Crypt32().CryptMsgOpenToDecode(Encoding, 0, 0, 0, nullptr, nullptr)};
  if (message.Message == nullptr) return LastErrorText("CryptMsgOpenToDecode");
  if (!Crypt32().CryptMsgUpdate(message.Message, der, bytes, TRUE)) {
    return LastErrorText("CryptMsgUpdate");
  }
  DWORD infoSize = 0;
  if (!Crypt32().CryptMsgGetParam(message.Message, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr,
                                  &infoSize)) {
    return LastErrorText("CryptMsgGetParam");
  }
  std::vector<BYTE> info(infoSize);
  if (!Crypt32().CryptMsgGetParam(message.Message, CMSG_SIGNER_CERT_INFO_PARAM, 0, info.data(),
                                  &infoSize)) {
    return LastErrorText("CryptMsgGetParam");
  }
  CertificateFree signer{Crypt32().CertGetSubjectCertificateFromStore(
      carried.Store, Encoding, reinterpret_cast<CERT_INFO*>(info.data()))};
  if (signer.Certificate == nullptr) return "the signer's certificate is not in the signature";

  // The chain may run through the message's other certificates and those of
  // the file; only the file's are trusted, whatever the system's roots say.
  StoreClose extra{Crypt32().CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr)};
  if (extra.Store == nullptr ||
      !Crypt32().CertAddStoreToCollection(extra.Store, carried.Store, 0, 0) ||
      !Crypt32().CertAddStoreToCollection(extra.Store, trusted.Store, 0, 0)) {
    return "the chain cannot be checked (" + LastErrorText("CertAddStoreToCollection") + ")";
  }
  // No usage asked: any purpose, as on the host. No revocation check: that
  // needs the network.
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  ChainFree chain{nullptr};
  if (!Crypt32().CertGetCertificateChain(nullptr, signer.Certificate, nullptr, extra.Store, &para,
                                         0, nullptr, &chain.Chain) ||
      chain.Chain == nullptr || chain.Chain->cChain == 0) {
    return "the chain cannot be checked (" + LastErrorText("CertGetCertificateChain") + ")";
  }
  const CERT_SIMPLE_CHAIN* simple = chain.Chain->rgpChain[0];
  PCCERT_CONTEXT top = simple->rgpElement[simple->cElement - 1]->pCertContext;
  // The system's root store does not count; the file's certificate at the
  // top is what makes the chain trusted here.
  DWORD status = simple->TrustStatus.dwErrorStatus &
                 ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT |
                                     CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                     CERT_TRUST_IS_OFFLINE_REVOCATION);
  if (status != 0) return ChainProblem(status);
  CertificateFree anchor{Crypt32().CertFindCertificateInStore(
      trusted.Store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, top, nullptr)};
  if (anchor.Certificate == nullptr) {
    return "the chain ends at " + NameText(&top->pCertInfo->Subject) +
           ", which is none of its certificates";
  }
  return "";
}

}  // namespace kelpack
