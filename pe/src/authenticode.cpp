#include "kel/pe_authenticode.h"

#include "kel/common.h"

namespace {

constexpr BYTE DerSequence = 0x30;
constexpr BYTE DerOid = 0x06;
constexpr BYTE DerOctetString = 0x04;

// One DER element: its tag and where its value lies in the buffer.
struct DerElement {
  BYTE Tag;
  DWORD ValueOffset;
  DWORD ValueLength;
  DWORD End;  // first byte after the element
};

// The element at `offset`, which must end by `limit`. Multi-byte tags and
// indefinite lengths are not DER of the structures read here.
DWORD DerRead(const BYTE* data, DWORD offset, DWORD limit, DerElement* element) {
  if (offset >= limit || limit - offset < 2) return ERROR_INVALID_DATA;
  BYTE tag = data[offset];
  if ((tag & 0x1F) == 0x1F) return ERROR_INVALID_DATA;
  DWORD at = offset + 1;
  DWORD length = data[at++];
  if (length & 0x80) {
    DWORD count = length & 0x7F;
    if (count == 0 || count > 4 || limit - at < count) return ERROR_INVALID_DATA;
    length = 0;
    for (DWORD i = 0; i < count; ++i) length = (length << 8) | data[at++];
  }
  if (length > limit - at) return ERROR_INVALID_DATA;
  element->Tag = tag;
  element->ValueOffset = at;
  element->ValueLength = length;
  element->End = at + length;
  return ERROR_SUCCESS;
}

DWORD DerExpect(const BYTE* data, DWORD offset, DWORD limit, BYTE tag, DerElement* element) {
  DWORD result = DerRead(data, offset, limit, element);
  if (result == ERROR_SUCCESS && element->Tag != tag) result = ERROR_INVALID_DATA;
  return result;
}

struct KnownDigest {
  PeDigestAlgorithm Algorithm;
  DWORD Bytes;
  BYTE OidLength;
  BYTE Oid[9];
};

// The OBJECT IDENTIFIER values of the digests a signing tool writes: SHA-1
// (1.3.14.3.2.26) and the SHA-2 family (2.16.840.1.101.3.4.2.1, .2, .3).
constexpr KnownDigest KnownDigests[] = {
    {PeDigestSha1, 20, 5, {0x2B, 0x0E, 0x03, 0x02, 0x1A}},
    {PeDigestSha256, 32, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}},
    {PeDigestSha384, 48, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}},
    {PeDigestSha512, 64, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}},
};

}  // namespace

DWORD PeGetSignedRanges(const PeView& view, const PeHeaders& headers, PeSignedRanges* ranges) {
  if (view.Data == nullptr || ranges == nullptr) return ERROR_INVALID_PARAMETER;
  ZeroBytes(ranges, sizeof(*ranges));
  // The fields left out, in file order; PeReadHeaders placed both inside the
  // optional header, so both lie inside the view.
  DWORD skips[2][2] = {{headers.CheckSumOffset, 4}, {0, 0}};
  DWORD skipCount = 1;
  DWORD end = view.Size;
  if (headers.DataDirectoryCount > PeDirSecurity) {
    const PeDataDirectory& dir = headers.DataDirectories[PeDirSecurity];
    skips[1][0] = dir.EntryOffset;
    skips[1][1] = 8;
    skipCount = 2;
    PeCertificateTable table;
    DWORD result = PeGetCertificateTable(view, headers, &table);
    if (result == ERROR_SUCCESS) {
      if (table.Offset < dir.EntryOffset + 8) return ERROR_INVALID_DATA;
      end = table.Offset;
    } else if (result != ERROR_NOT_FOUND) {
      return result;
    }
  }
  DWORD at = 0;
  for (DWORD i = 0; i < skipCount; ++i) {
    if (skips[i][0] > at) ranges->Ranges[ranges->Count++] = {at, skips[i][0] - at};
    at = skips[i][0] + skips[i][1];
  }
  if (end > at) ranges->Ranges[ranges->Count++] = {at, end - at};
  return ERROR_SUCCESS;
}

DWORD PeDigestBytes(PeDigestAlgorithm algorithm) {
  for (const KnownDigest& known : KnownDigests) {
    if (known.Algorithm == algorithm) return known.Bytes;
  }
  return 0;
}

DWORD PeReadIndirectDigest(const BYTE* content, DWORD size, PeIndirectDigest* digest) {
  if (content == nullptr || digest == nullptr) return ERROR_INVALID_PARAMETER;
  ZeroBytes(digest, sizeof(*digest));
  // The whole SEQUENCE is one element spanning the buffer; its contents alone
  // are two elements, the first of which cannot span it.
  DWORD begin = 0, limit = size;
  DerElement outer;
  if (DerRead(content, 0, size, &outer) == ERROR_SUCCESS && outer.Tag == DerSequence &&
      outer.End == size) {
    DerElement first;
    if (DerRead(content, outer.ValueOffset, size, &first) == ERROR_SUCCESS && first.End < size) {
      begin = outer.ValueOffset;
    }
  }
  DerElement data, info, algorithm, oid, value;
  DWORD result = DerExpect(content, begin, limit, DerSequence, &data);
  if (result == ERROR_SUCCESS) result = DerExpect(content, data.End, limit, DerSequence, &info);
  if (result == ERROR_SUCCESS && info.End != limit) result = ERROR_INVALID_DATA;
  if (result == ERROR_SUCCESS) {
    result = DerExpect(content, info.ValueOffset, info.End, DerSequence, &algorithm);
  }
  if (result == ERROR_SUCCESS) {
    result = DerExpect(content, algorithm.ValueOffset, algorithm.End, DerOid, &oid);
  }
  if (result == ERROR_SUCCESS) {
    result = DerExpect(content, algorithm.End, info.End, DerOctetString, &value);
  }
  if (result == ERROR_SUCCESS && value.End != info.End) result = ERROR_INVALID_DATA;
  if (result != ERROR_SUCCESS) return result;

  PeIndirectDigest d = {PeDigestUnknown, oid.ValueOffset, oid.ValueLength, value.ValueOffset,
                        value.ValueLength};
  for (const KnownDigest& known : KnownDigests) {
    if (oid.ValueLength == known.OidLength &&
        CompareBytes(content + oid.ValueOffset, known.Oid, known.OidLength) == 0) {
      // A digest of another length cannot be this algorithm's.
      if (value.ValueLength != known.Bytes) return ERROR_INVALID_DATA;
      d.Algorithm = known.Algorithm;
    }
  }
  *digest = d;
  return ERROR_SUCCESS;
}

DWORD PeSignedDataLength(const BYTE* data, DWORD size, DWORD* length) {
  if (data == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
  *length = 0;
  DerElement element;
  DWORD result = DerExpect(data, 0, size, DerSequence, &element);
  if (result == ERROR_SUCCESS) *length = element.End;
  return result;
}
