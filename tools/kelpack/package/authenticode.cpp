// The package's side of the signature check: which entry, which bytes, which
// digest; the cryptography is authenticode_openssl.cpp's or
// authenticode_windows.cpp's.
#include "package/authenticode.h"

#include "support/file_io.h"
#include "support/format.h"

#include "kel/common.h"
#include "kel/manifest.h"

namespace kelpack {

namespace {

const char* AlgorithmName(PeDigestAlgorithm algorithm) {
  switch (algorithm) {
    case PeDigestSha1: return "SHA-1";
    case PeDigestSha256: return "SHA-256";
    case PeDigestSha384: return "SHA-384";
    case PeDigestSha512: return "SHA-512";
    default: return "";
  }
}

// Works on a copy of the report, so whatever the caller had filled in by then (offset, names,
// digests) is still shown beside the problem.
SignatureReport Invalid(SignatureReport report, std::string problem) {
  report.State = SignatureState::Invalid;
  report.Problem = std::move(problem);
  return report;
}

// The first PKCS#7 entry of the table, trimmed to its DER element. Windows
// reads only the first entry too; a second one would be signed by nobody.
bool FindSignedData(const std::vector<BYTE>& file, const PeCertificateTable& table,
                    PeFileRange* der, std::string* problem) {
  PeView view{file.data(), static_cast<DWORD>(file.size())};
  PeCertificate entry;
  DWORD code = PeReadCertificate(view, table, table.Offset, &entry);
  if (code != ERROR_SUCCESS) {
    *problem = "the certificate table's first entry does not fit in it";
    return false;
  }
  // Both fields must match before the data is read as DER; the message carries the values found,
  // so an unusual entry can be identified.
  if (entry.Revision != PeWinCertRevision2 ||
      entry.CertificateType != PeWinCertTypePkcsSignedData) {
    *problem = "the certificate table's first entry is not a PKCS#7 signature (revision " +
               std::to_string(entry.Revision) + ", type " + std::to_string(entry.CertificateType) +
               ")";
    return false;
  }
  // An entry's data may end in alignment padding, so the length comes from the DER header and not
  // from the entry.
  DWORD length = 0;
  if (PeSignedDataLength(file.data() + entry.DataOffset, entry.DataLength, &length) !=
      ERROR_SUCCESS) {
    *problem = "the PKCS#7 signature is not one whole DER element";
    return false;
  }
  *der = {entry.DataOffset, length};
  return true;
}

}  // namespace

const char* SignatureStateName(SignatureState state) {
  switch (state) {
    case SignatureState::Unsigned: return "unsigned";
    case SignatureState::Intact: return "intact";
    case SignatureState::Altered: return "altered";
    case SignatureState::Invalid: return "invalid";
  }
  // Reached only by a value outside the enumeration. Without a default label the compiler can warn
  // when a new state lacks its case.
  return "invalid";
}

// Goes from the outside in: table, entry, signature, stated digest, image digest. Each step relies
// on the one before, and the first that fails decides the state, so the report holds just what was
// established up to there.
SignatureReport CheckSignature(const std::vector<BYTE>& file, const PeHeaders& headers) {
  SignatureReport report;
  PeView view{file.data(), static_cast<DWORD>(file.size())};
  PeCertificateTable table;
  DWORD code = PeGetCertificateTable(view, headers, &table);
  // No table is not an error: the fresh report already says Unsigned.
  if (code == ERROR_NOT_FOUND) return report;
  // For the security directory this field is a file offset, not an address in the loaded image as
  // in the other directories. It is stored before the code is examined, so a table that points
  // outside the file is still reported with its offset.
  report.Offset = headers.DataDirectories[PeDirSecurity].VirtualAddress;
  if (code != ERROR_SUCCESS) {
    return Invalid(report, "the security directory points outside the file");
  }
  PeFileRange der;
  std::string problem;
  if (!FindSignedData(file, table, &der, &problem)) return Invalid(report, problem);

  SignedDataCheck check = CheckSignedData(file.data() + der.Offset, der.Length);
  if (!check.Holds) return Invalid(report, "the signature does not hold: " + check.Problem);
  // Named only once they are known to have signed: a broken signature names
  // nobody.
  report.Subject = check.Subject;
  report.Issuer = check.Issuer;
  PeIndirectDigest stated;
  // The content is parsed only after the signature over it held, so the digest read here is the
  // one the signer signed.
  if (PeReadIndirectDigest(check.Content.data(), static_cast<DWORD>(check.Content.size()),
                           &stated) != ERROR_SUCCESS) {
    return Invalid(report, "the signed content is not an image digest (SpcIndirectDataContent)");
  }
  // Points into check.Content, which must stay unchanged until the comparison below.
  const BYTE* digest = check.Content.data() + stated.DigestOffset;
  // Recorded before the algorithm is looked at, so a signature with an unknown algorithm still
  // shows the digest it states.
  report.SignedDigest = HexBytes(digest, stated.DigestLength);
  // Has to return here: DigestRanges throws for an algorithm it cannot map, and a package's
  // content should give an Invalid report, not a Failure.
  if (stated.Algorithm == PeDigestUnknown) {
    return Invalid(report,
                   "the signature names a digest algorithm kelpack does not know (OID bytes " +
                       HexBytes(check.Content.data() + stated.OidOffset, stated.OidLength) + ")");
  }
  report.Algorithm = AlgorithmName(stated.Algorithm);
  PeSignedRanges ranges;
  if (PeGetSignedRanges(view, headers, &ranges) != ERROR_SUCCESS) {
    return Invalid(report, "the certificate table overlaps the headers it must leave signed");
  }
  std::vector<BYTE> image = DigestRanges(stated.Algorithm, file.data(), ranges);
  report.ImageDigest = HexBytes(image.data(), image.size());
  // The lengths are compared first, so CompareBytes does not read past the computed digest when
  // the signature states a longer one.
  if (image.size() == stated.DigestLength &&
      CompareBytes(image.data(), digest, stated.DigestLength) == 0) {
    report.State = SignatureState::Intact;
    return report;
  }
  report.State = SignatureState::Altered;
  report.Problem = "the image's " + report.Algorithm + " digest is " + report.ImageDigest +
                   ", the signature of " + report.Subject + " states " + report.SignedDigest +
                   ": the package was changed after it was signed";
  return report;
}

std::string UnhashedManifestWarning(const SignatureReport& signature,
                                    const std::vector<BYTE>& manifest) {
  // Altered and Invalid packages get the warning too; only an unsigned one, an empty manifest or a
  // version other than 1 gives none. The emptiness test comes before ManifestVersion, which is
  // then handed at least one byte.
  if (signature.State == SignatureState::Unsigned || manifest.empty() ||
      ManifestVersion(manifest.data(), static_cast<DWORD>(manifest.size())) != 1) {
    return "";
  }
  return "signed, but the manifest is version 1: it names no file's hash, so the engine "
         "installs the payload without checking it and only the signature covers it; build "
         "the package again with this kelpack";
}

// An Altered signature goes on to the chain check, because its signer is still known. An empty
// answer therefore speaks for the certificate only; whether the image matches is in
// signature.State.
std::string CheckSignerChain(const std::string& path, const SignatureReport& signature,
                             const std::string& caFile) {
  if (signature.State == SignatureState::Unsigned) return "the package is not signed";
  if (signature.State == SignatureState::Invalid) return "the signature does not hold";
  // The report keeps no DER bytes, so the file is read and parsed again, and every step is checked
  // anew because the file may have changed since the report was made.
  std::vector<BYTE> file = ReadWholeFile(path);
  PeView view{file.data(), static_cast<DWORD>(file.size())};
  PeHeaders headers;
  PeCertificateTable table;
  PeFileRange der;
  std::string problem;
  // The order matters: the view holds a 32-bit size, so a file of 0x100000010 bytes would look
  // 0x10 long and must be refused before the headers are read. Each later call then fills what the
  // next one needs.
  if (file.size() > 0xFFFFFFFFu || PeReadHeaders(view, &headers) != ERROR_SUCCESS ||
      PeGetCertificateTable(view, headers, &table) != ERROR_SUCCESS ||
      !FindSignedData(file, table, &der, &problem)) {
    return "the signature does not hold";
  }
  return CheckChain(file.data() + der.Offset, der.Length, caFile);
}

std::string SignatureLine(const SignatureReport& s) {
  switch (s.State) {
    case SignatureState::Unsigned: return "none: the package is not signed";
    case SignatureState::Intact:
      return "intact (" + s.Algorithm + "), signed by " + s.Subject + ", issued by " + s.Issuer;
    case SignatureState::Altered:
    // Both leave the switch for the shared return below, since CheckSignature gives each of them a
    // Problem.
    case SignatureState::Invalid: break;
  }
  return std::string(SignatureStateName(s.State)) + ": " + s.Problem;
}

nlohmann::ordered_json SignatureJson(const SignatureReport& s) {
  // An empty string becomes null, so every member is present whatever the state. The return type
  // is spelled out because the two returns differ in type.
  auto text = [](const std::string& value) -> nlohmann::ordered_json {
    if (value.empty()) return nullptr;
    return value;
  };
  // The ordered form writes members in the order they are assigned here.
  nlohmann::ordered_json j;
  j["state"] = SignatureStateName(s.State);
  j["algorithm"] = text(s.Algorithm);
  j["signedDigest"] = text(s.SignedDigest);
  j["imageDigest"] = text(s.ImageDigest);
  j["subject"] = text(s.Subject);
  j["issuer"] = text(s.Issuer);
  j["problem"] = text(s.Problem);
  return j;
}

}  // namespace kelpack
