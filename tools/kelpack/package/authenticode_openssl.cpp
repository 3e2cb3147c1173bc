// The signature check on the host: libcrypto's PKCS#7 reader and verifier.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

#include "package/authenticode.h"
#include "support/errors.h"

namespace kelpack {

namespace {

// SPC_INDIRECT_DATA_OBJID: the content type of an Authenticode signature.
constexpr char IndirectDataOid[] = "1.3.6.1.4.1.311.2.1.4";

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreContextFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct MdContextFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// libcrypto's queue of errors as one line, and the queue emptied.
std::string TakeErrors() {
  std::string text;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text.empty() ? "no reason given" : text;
}

// A name in the order its encoding holds it, "C=DE, O=Example, CN=Signer":
// the order Windows prints it in as well.
std::string NameText(X509_NAME* name) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) return "";
  unsigned long flags =
      (XN_FLAG_ONELINE & ~XN_FLAG_SPC_EQ & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT;
  X509_NAME_print_ex(out.get(), name, 0, flags);
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

Pkcs7Ptr ReadSignedData(const BYTE* der, size_t size, std::string* problem) {
  const unsigned char* p = der;
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(size)));
  if (!p7) {
    *problem = "the PKCS#7 signature does not parse (" + TakeErrors() + ")";
    return nullptr;
  }
  if (!PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr || p7->d.sign->contents == nullptr) {
    *problem = "the PKCS#7 signature is not SignedData";
    return nullptr;
  }
  return p7;
}

}  // namespace

SignedDataCheck CheckSignedData(const BYTE* der, size_t size) {
  SignedDataCheck check;
  Pkcs7Ptr p7 = ReadSignedData(der, size, &check.Problem);
  if (!p7) return check;
  PKCS7* content = p7->d.sign->contents;
  char type[80] = "";
  OBJ_obj2txt(type, sizeof type, content->type, 1);
  if (std::string(type) != IndirectDataOid || content->d.other == nullptr ||
      content->d.other->type != V_ASN1_SEQUENCE || content->d.other->value.sequence == nullptr) {
    check.Problem = std::string("the signed content is of type ") + type +
                    ", not an image digest (SpcIndirectDataContent)";
    return check;
  }
  if (sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(p7.get())) != 1) {
    check.Problem = "the signature has not exactly one signer";
    return check;
  }
  // The messageDigest attribute is the hash of the SEQUENCE's contents, not
  // of its tag and length: that is the form a signing tool hashes.
  const ASN1_STRING* sequence = content->d.other->value.sequence;
  const unsigned char* inner = sequence->data;
  long innerLength = 0;
  int tag = 0, xclass = 0;
  int flags = ASN1_get_object(&inner, &innerLength, &tag, &xclass, sequence->length);
  if ((flags & 0x80) != 0 || tag != V_ASN1_SEQUENCE ||
      inner + innerLength != sequence->data + sequence->length) {
    check.Problem = "the signed content is not one DER SEQUENCE";
    return check;
  }
  BioPtr data(BIO_new_mem_buf(inner, static_cast<int>(innerLength)));
  ERR_clear_error();
  // No chain here: whether the signer is trusted is CheckChain's question;
  // this one is whether the signer's key signed these bytes.
  if (!data || PKCS7_verify(p7.get(), nullptr, nullptr, data.get(), nullptr, PKCS7_NOVERIFY) != 1) {
    check.Problem = TakeErrors();
    return check;
  }
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
  if (signers == nullptr || sk_X509_num(signers) != 1) {
    sk_X509_free(signers);
    check.Problem = "the signer's certificate is not in the signature";
    return check;
  }
  X509* signer = sk_X509_value(signers, 0);
  check.Subject = NameText(X509_get_subject_name(signer));
  check.Issuer = NameText(X509_get_issuer_name(signer));
  sk_X509_free(signers);
  check.Content.assign(inner, inner + innerLength);
  check.Holds = true;
  return check;
}

std::vector<BYTE> DigestRanges(PeDigestAlgorithm algorithm, const BYTE* file,
                               const PeSignedRanges& ranges) {
  const EVP_MD* md = algorithm == PeDigestSha1     ? EVP_sha1()
                     : algorithm == PeDigestSha256 ? EVP_sha256()
                     : algorithm == PeDigestSha384 ? EVP_sha384()
                     : algorithm == PeDigestSha512 ? EVP_sha512()
                                                   : nullptr;
  if (md == nullptr) throw Failure("", "no such digest algorithm", ERROR_INVALID_PARAMETER);
  std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
  bool ok = context && EVP_DigestInit_ex(context.get(), md, nullptr) == 1;
  for (DWORD i = 0; ok && i < ranges.Count; ++i) {
    ok = EVP_DigestUpdate(context.get(), file + ranges.Ranges[i].Offset, ranges.Ranges[i].Length) ==
         1;
  }
  std::vector<BYTE> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1;
  if (!ok) throw Failure("", "the system's digest failed: " + TakeErrors(), ERROR_GEN_FAILURE);
  digest.resize(length);
  return digest;
}

std::string CheckChain(const BYTE* der, size_t size, const std::string& caFile) {
  std::string problem;
  Pkcs7Ptr p7 = ReadSignedData(der, size, &problem);
  if (!p7) return problem;
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  ERR_clear_error();
  if (!store || X509_STORE_load_file(store.get(), caFile.c_str()) != 1) {
    throw Failure(caFile, "no certificates read from it (" + TakeErrors() + ")",
                  ERROR_INVALID_DATA);
  }
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
  if (signers == nullptr || sk_X509_num(signers) != 1) {
    sk_X509_free(signers);
    return "the signer's certificate is not in the signature";
  }
  X509* signer = sk_X509_value(signers, 0);
  sk_X509_free(signers);
  std::unique_ptr<X509_STORE_CTX, StoreContextFree> context(X509_STORE_CTX_new());
  // The message's other certificates may be the intermediates; only the file
  // given is trusted. Any purpose: a code-signing certificate is not an
  // S/MIME one, which is what libcrypto's PKCS#7 defaults would ask for.
  if (!context || X509_STORE_CTX_init(context.get(), store.get(), signer, p7->d.sign->cert) != 1) {
    return "the chain cannot be checked (" + TakeErrors() + ")";
  }
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_ANY);
  if (X509_verify_cert(context.get()) == 1) return "";
  return X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
}

}  // namespace kelpack
