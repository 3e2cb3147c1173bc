// What an Authenticode signature of a PE image covers, as pure bytes: the
// ranges of the file that its digest is taken over, and the digest the
// signature states, read from the signed content. No cryptography here: the
// caller hashes the ranges with the system's and compares.
//
// Same error codes as kel/pe.h:
//   ERROR_SUCCESS             the record is filled
//   ERROR_INVALID_PARAMETER   a null view, record or buffer
//   ERROR_INVALID_DATA        the certificate table overlaps the headers that
//                             are hashed, or the DER does not have the form
//                             below (every length checked against its parent)
#pragma once

#include "kel/pe.h"

// ---- The signed ranges ----------------------------------------------------------

constexpr DWORD PeSignedRangeMax = 3;

struct PeFileRange {
  DWORD Offset;
  DWORD Length;
};

// The file as signed: everything before the certificate table (the whole
// file when there is none) except the CheckSum field and the certificate
// table's directory entry, the three parts that signing itself rewrites.
// Bytes after the table are not covered (the signing tools stop there, and a
// package check names them as a finding of their own). Ranges are in file
// order, none empty; an image with fewer than five directory entries has no
// entry to leave out.
struct PeSignedRanges {
  DWORD Count;
  PeFileRange Ranges[PeSignedRangeMax];
};

// ERROR_INVALID_DATA when the security directory points outside the view or
// at an offset before the end of its own entry (the table would cover bytes
// the digest must hold).
DWORD PeGetSignedRanges(const PeView& view, const PeHeaders& headers, PeSignedRanges* ranges);

// ---- The digest the signature states --------------------------------------------

enum PeDigestAlgorithm {
  PeDigestUnknown = 0,  // an algorithm this reader does not name
  PeDigestSha1,
  PeDigestSha256,
  PeDigestSha384,
  PeDigestSha512,
};

// Bytes of the digest for each algorithm; 0 for PeDigestUnknown.
DWORD PeDigestBytes(PeDigestAlgorithm algorithm);

// The DigestInfo of an SpcIndirectDataContent: its algorithm and where its
// digest lies, as offsets into the content given.
struct PeIndirectDigest {
  PeDigestAlgorithm Algorithm;
  DWORD OidOffset;  // the algorithm's OBJECT IDENTIFIER value (no tag, no length)
  DWORD OidLength;
  DWORD DigestOffset;  // the digest OCTET STRING's value
  DWORD DigestLength;
};

// `content` is the SpcIndirectDataContent as a PKCS#7 reader hands it out:
// either the whole SEQUENCE, or its contents alone (what the signed
// attributes' messageDigest is the hash of); both forms are accepted. Reads
// SEQUENCE { SEQUENCE { OID, ANY } data, SEQUENCE { SEQUENCE { OID, ANY? },
// OCTET STRING } messageDigest } in definite-length DER. An unknown
// algorithm is not an error (Algorithm is PeDigestUnknown); a digest whose
// length differs from the named algorithm's is ERROR_INVALID_DATA.
DWORD PeReadIndirectDigest(const BYTE* content, DWORD size, PeIndirectDigest* digest);

// The bytes of the one DER element at the start of a certificate's data, the
// PKCS#7 SignedData: what follows it is the entry's padding (and in a tagged
// package the trailer). ERROR_INVALID_DATA when no whole element starts there.
DWORD PeSignedDataLength(const BYTE* data, DWORD size, DWORD* length);
