// The bytes a signature covers and the digest it states, over small images
// and hand-made DER. That these ranges are the signing tools' own is shown
// by the kelpack flow test, where kelpack and osslsigncode judge the same
// signed packages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kel/pe_authenticode.h"
#include "pe_builder.h"

namespace {

using keltest::Bytes;

PeView ViewOf(const Bytes& b) {
  return {b.data(), static_cast<DWORD>(b.size())};
}

keltest::Section Text() {
  keltest::Section s;
  s.Name = ".text";
  s.VirtualAddress = 0x1000;
  s.Data = Bytes(0x30, 0x5A);
  return s;
}

bool Covered(const PeSignedRanges& r, DWORD offset) {
  for (DWORD i = 0; i < r.Count; ++i) {
    if (offset >= r.Ranges[i].Offset && offset - r.Ranges[i].Offset < r.Ranges[i].Length)
      return true;
  }
  return false;
}

// Every byte is covered exactly when it is neither the CheckSum field, nor
// the certificate table's directory entry, nor at or after the table.
TEST(SignedRanges, EveryByteButTheThreeSigningRewrites) {
  struct Case {
    const char* What;
    bool Pe32Plus;
    uint32_t Directories;
    bool Table;
  } cases[] = {{"PE32, unsigned", false, 16, false},
               {"PE32, signed", false, 16, true},
               {"PE32+, signed", true, 16, true},
               {"PE32+, unsigned", true, 16, false},
               {"four directories: no entry to leave out", false, 4, false}};
  for (const Case& c : cases) {
    keltest::Image spec;
    spec.Pe32Plus = c.Pe32Plus;
    spec.NumberOfRvaAndSizes = c.Directories;
    spec.Sections = {Text()};
    Bytes image = keltest::BuildImage(spec);
    uint32_t table = static_cast<uint32_t>(image.size());
    PeHeaders h;
    ASSERT_EQ(PeReadHeaders(ViewOf(image), &h), ERROR_SUCCESS) << c.What;
    if (c.Table) {
      keltest::Append32(image, 16);
      keltest::Append16(image, PeWinCertRevision2);
      keltest::Append16(image, PeWinCertTypePkcsSignedData);
      keltest::Append32(image, 0x11223344);
      keltest::Append32(image, 0x55667788);
      keltest::Put32(image, h.DataDirectories[PeDirSecurity].EntryOffset, table);
      keltest::Put32(image, h.DataDirectories[PeDirSecurity].EntryOffset + 4, 16);
      ASSERT_EQ(PeReadHeaders(ViewOf(image), &h), ERROR_SUCCESS) << c.What;
    }
    PeSignedRanges r;
    ASSERT_EQ(PeGetSignedRanges(ViewOf(image), h, &r), ERROR_SUCCESS) << c.What;
    DWORD entry = h.DataDirectories[PeDirSecurity].EntryOffset;
    bool hasEntry = c.Directories > PeDirSecurity;
    for (DWORD i = 0; i < image.size(); ++i) {
      bool skipped = (i >= h.CheckSumOffset && i < h.CheckSumOffset + 4) ||
                     (hasEntry && i >= entry && i < entry + 8) || (c.Table && i >= table);
      ASSERT_EQ(Covered(r, i), !skipped) << c.What << ": byte " << i;
    }
    for (DWORD i = 1; i < r.Count; ++i) {
      EXPECT_GT(r.Ranges[i].Offset, r.Ranges[i - 1].Offset + r.Ranges[i - 1].Length - 1) << c.What;
    }
  }
}

TEST(SignedRanges, ATableOverTheHeadersOrOutsideTheFileIsRefused) {
  keltest::Image spec;
  spec.Sections = {Text()};
  Bytes image = keltest::BuildImage(spec);
  PeHeaders h;
  ASSERT_EQ(PeReadHeaders(ViewOf(image), &h), ERROR_SUCCESS);
  DWORD entry = h.DataDirectories[PeDirSecurity].EntryOffset;
  struct Case {
    const char* What;
    uint32_t Offset, Size;
  } cases[] = {{"the table starts at the CheckSum", h.CheckSumOffset, 16},
               {"the table starts inside its own entry", entry + 4, 16},
               {"past the end of the file", static_cast<uint32_t>(image.size()) - 8, 16}};
  for (const Case& c : cases) {
    Bytes bad = image;
    keltest::Put32(bad, entry, c.Offset);
    keltest::Put32(bad, entry + 4, c.Size);
    ASSERT_EQ(PeReadHeaders(ViewOf(bad), &h), ERROR_SUCCESS) << c.What;
    PeSignedRanges r;
    EXPECT_EQ(PeGetSignedRanges(ViewOf(bad), h, &r), ERROR_INVALID_DATA) << c.What;
  }
}

// ---- The digest an SpcIndirectDataContent states ---------------------------------

Bytes Tlv(uint8_t tag, const Bytes& value) {
  Bytes out{tag};
  size_t n = value.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes Sha1Oid = {0x2B, 0x0E, 0x03, 0x02, 0x1A};
const Bytes Sha256Oid = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};

// The contents of the SEQUENCE: SpcAttributeTypeAndOptionalValue (with a
// long value, so that lengths take more than one byte), then DigestInfo.
Bytes IndirectContents(const Bytes& oid, const Bytes& digest) {
  Bytes data =
      Tlv(0x30, Cat({Tlv(0x06, {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x0F}),
                     Tlv(0x30, Bytes(200, 0x03))}));
  Bytes info = Tlv(0x30, Cat({Tlv(0x30, Cat({Tlv(0x06, oid), Tlv(0x05, {})})), Tlv(0x04, digest)}));
  return Cat({data, info});
}

TEST(IndirectDigest, ReadsTheAlgorithmAndDigestInBothForms) {
  Bytes digest256(32), digest1(20);
  for (size_t i = 0; i < digest256.size(); ++i) digest256[i] = static_cast<uint8_t>(i + 1);
  for (size_t i = 0; i < digest1.size(); ++i) digest1[i] = static_cast<uint8_t>(0xF0 - i);
  struct Case {
    const char* What;
    Bytes Oid, Digest;
    PeDigestAlgorithm Algorithm;
  } cases[] = {{"SHA-256", Sha256Oid, digest256, PeDigestSha256},
               {"SHA-1", Sha1Oid, digest1, PeDigestSha1},
               {"an unknown algorithm", {0x2A, 0x03}, digest1, PeDigestUnknown}};
  for (const Case& c : cases) {
    Bytes inner = IndirectContents(c.Oid, c.Digest);
    for (const Bytes& form : {inner, Tlv(0x30, inner)}) {
      PeIndirectDigest d;
      ASSERT_EQ(PeReadIndirectDigest(form.data(), static_cast<DWORD>(form.size()), &d),
                ERROR_SUCCESS)
          << c.What;
      EXPECT_EQ(d.Algorithm, c.Algorithm) << c.What;
      EXPECT_EQ(
          Bytes(form.begin() + d.DigestOffset, form.begin() + d.DigestOffset + d.DigestLength),
          c.Digest)
          << c.What;
      EXPECT_EQ(Bytes(form.begin() + d.OidOffset, form.begin() + d.OidOffset + d.OidLength), c.Oid)
          << c.What;
    }
  }
}

TEST(IndirectDigest, MalformedContentIsRefusedWithoutOverread) {
  Bytes good = IndirectContents(Sha256Oid, Bytes(32, 0xAB));
  struct Case {
    const char* What;
    Bytes Content;
  } cases[] = {
      {"a SHA-256 OID with a 20-byte digest", IndirectContents(Sha256Oid, Bytes(20, 0xAB))},
      {"a SHA-1 OID with a 32-byte digest", IndirectContents(Sha1Oid, Bytes(32, 0xAB))},
      {"bytes after the DigestInfo", Cat({good, Bytes{0x05, 0x00}})},
      {"no DigestInfo", Tlv(0x30, Bytes(4, 0x01))},
      {"an indefinite length", Cat({Bytes{0x30, 0x80}, Bytes(good.begin() + 2, good.end())})},
      {"the digest not an OCTET STRING",
       Cat({Tlv(0x30, Bytes(3, 1)),
            Tlv(0x30, Cat({Tlv(0x30, Tlv(0x06, Sha256Oid)), Tlv(0x03, Bytes(32, 0xAB))}))})},
  };
  for (const Case& c : cases) {
    PeIndirectDigest d;
    EXPECT_EQ(PeReadIndirectDigest(c.Content.data(), static_cast<DWORD>(c.Content.size()), &d),
              ERROR_INVALID_DATA)
        << c.What;
  }
  // Every cut of a good content, copied so that a read past it is a read past
  // the allocation (the sanitizers see it).
  for (size_t n = 1; n < good.size(); ++n) {
    std::vector<BYTE> cut(good.begin(), good.begin() + n);
    PeIndirectDigest d;
    EXPECT_EQ(PeReadIndirectDigest(cut.data(), static_cast<DWORD>(n), &d), ERROR_INVALID_DATA) << n;
  }
}

TEST(IndirectDigest, SignedDataLengthEndsAtTheElement) {
  Bytes element = Tlv(0x30, Bytes(300, 0x07));
  Bytes padded = Cat({element, Bytes{0, 0, 0, 0, '/', 'x'}});
  DWORD length = 0;
  ASSERT_EQ(PeSignedDataLength(padded.data(), static_cast<DWORD>(padded.size()), &length),
            ERROR_SUCCESS);
  EXPECT_EQ(length, element.size());
  EXPECT_EQ(PeSignedDataLength(element.data(), static_cast<DWORD>(element.size() - 1), &length),
            ERROR_INVALID_DATA);
  Bytes notSequence = Tlv(0x04, Bytes(3, 0));
  EXPECT_EQ(PeSignedDataLength(notSequence.data(), static_cast<DWORD>(notSequence.size()), &length),
            ERROR_INVALID_DATA);
}

}  // namespace
