// kelpack inspect and verify: whether a package's Authenticode signature
// still covers the bytes it is made of. The certificate table stands outside
// what is signed, so a package re-built around someone else's signature
// keeps a well-formed table; only the digest over the image, compared with
// the one the signature holds, and the signature over that digest, tell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kel/pe_authenticode.h"

namespace kelpack {

enum class SignatureState {
  Unsigned,  // no certificate table
  Intact,    // the signature holds and its digest is the image's
  Altered,   // the signature holds, but the image is not what was signed
  Invalid,   // a table that holds no signature that verifies
};

// "unsigned", "intact", "altered", "invalid": the words of the JSON form.
const char* SignatureStateName(SignatureState state);

struct SignatureReport {
  SignatureState State = SignatureState::Unsigned;
  uint64_t Offset = 0;       // the certificate table's file offset when signed
  std::string Algorithm;     // "SHA-256"; empty when the signature names none we know
  std::string SignedDigest;  // lowercase hex, as the signature states it
  std::string ImageDigest;   // lowercase hex, as computed over the image
  std::string Subject;       // the signer certificate's names, once the signature holds
  std::string Issuer;
  std::string Problem;  // Altered, Invalid: what differs or what does not hold
};

// Checks the signature of the PE image `file` (whose headers PeReadHeaders
// read). Never throws for a malformed table or signature: those are Invalid
// with their Problem. Throws Failure only when the system's cryptography
// cannot be used at all.
SignatureReport CheckSignature(const std::vector<BYTE>& file, const PeHeaders& headers);

// The warning for a signed package whose manifest (`manifest`, the .kelarch's
// first entry) is version 1, which names no file's hash: the engine then
// installs what it decodes without a check of its own, so the signature,
// checked by whoever starts the package, is the only thing that covers the
// payload. Empty when there is nothing to warn of.
std::string UnhashedManifestWarning(const SignatureReport& signature,
                                    const std::vector<BYTE>& manifest);

// With `caFile` (PEM certificates): whether the signer's certificate of the
// package at `path` (as `signature` reported it) chains to one of them, at
// the present time, for any purpose, whatever the system trusts besides.
// Empty when it does, else why not. Throws Failure when a file cannot be
// read or `caFile` holds no certificate.
std::string CheckSignerChain(const std::string& path, const SignatureReport& signature,
                             const std::string& caFile);

// One line for a person: "intact (SHA-256), signed by CN=..., issued by
// CN=...", "none: the package is not signed", or the state and its problem.
std::string SignatureLine(const SignatureReport& signature);

// inspect --json's "signature" member (tools/kelpack/schema/inspect.schema.json).
nlohmann::ordered_json SignatureJson(const SignatureReport& signature);

// ---- The system's half (libcrypto on the host, crypt32 and CNG on Windows) ----

struct SignedDataCheck {
  bool Holds = false;         // the messageDigest attribute is the content's hash
                              // and the signer's signature over the attributes verifies
  std::vector<BYTE> Content;  // the signed content (SpcIndirectDataContent), when it holds
  std::string Subject;
  std::string Issuer;
  std::string Problem;  // when it does not hold
};

// Reads the PKCS#7 SignedData `der` (one DER element) and checks its one
// signer, with the certificates the message carries and no trust store.
SignedDataCheck CheckSignedData(const BYTE* der, size_t size);

// The digest of the ranges of `file` with `algorithm`; throws Failure when
// the system refuses.
std::vector<BYTE> DigestRanges(PeDigestAlgorithm algorithm, const BYTE* file,
                               const PeSignedRanges& ranges);

// CheckSignerChain's system half, over the same DER.
std::string CheckChain(const BYTE* der, size_t size, const std::string& caFile);

}  // namespace kelpack
