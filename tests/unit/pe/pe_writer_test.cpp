#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kel/cmdline.h"
#include "kel/common.h"
#include "kel/find_stub.h"
#include "kel/pe_writer.h"
#include "kel/utf.h"
#include "package_support.h"

namespace {

using pkgtest::Bytes;

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

Bytes OneSectionImage() {
  keltest::Image layout;
  keltest::Section text;
  text.Name = ".text";
  text.VirtualAddress = 0x1000;
  text.VirtualSize = 0x1234;  // larger than its raw data: the next section starts after it
  text.Data = Pattern(0x300, 1);
  layout.Sections.push_back(text);
  return keltest::BuildImage(layout);
}

TEST(PayloadSections, AreAppendedAsPlacedAndReadBack) {
  Bytes loader = OneSectionImage();
  Bytes stub = Pattern(1000, 3), arch = Pattern(5000, 9);
  Bytes package;
  std::string message;
  ASSERT_EQ(PeAppendPayloadSections(loader, stub, arch, &package, &message), ERROR_SUCCESS)
      << message;

  PeView view{package.data(), static_cast<DWORD>(package.size())};
  PeHeaders h;
  ASSERT_EQ(PeReadHeaders(view, &h), ERROR_SUCCESS);
  ASSERT_EQ(h.NumberOfSections, 3);
  PeSection s, a;
  ASSERT_EQ(PeGetSection(view, h, 1, &s), ERROR_SUCCESS);
  ASSERT_EQ(PeGetSection(view, h, 2, &a), ERROR_SUCCESS);
  EXPECT_EQ(CompareBytes(s.Name, ".kelstub", 8), 0);
  EXPECT_EQ(CompareBytes(a.Name, ".kelarch", 8), 0);
  // Each archive at the start of its raw data, zeros to the aligned end.
  EXPECT_EQ(s.PointerToRawData % h.FileAlignment, 0u);
  EXPECT_EQ(s.SizeOfRawData, 1024u);
  EXPECT_EQ(a.SizeOfRawData, 5120u);
  EXPECT_EQ(a.PointerToRawData, s.PointerToRawData + s.SizeOfRawData);
  EXPECT_EQ(package.size(), a.PointerToRawData + a.SizeOfRawData);
  EXPECT_EQ(Bytes(package.begin() + s.PointerToRawData, package.begin() + s.PointerToRawData + 1000), stub);
  EXPECT_EQ(Bytes(package.begin() + a.PointerToRawData, package.begin() + a.PointerToRawData + 5000), arch);
  for (size_t i = s.PointerToRawData + 1000; i < a.PointerToRawData; ++i) ASSERT_EQ(package[i], 0);
  for (size_t i = a.PointerToRawData + 5000; i < package.size(); ++i) ASSERT_EQ(package[i], 0);
  EXPECT_EQ(s.Characteristics, 0x42000040u);
  EXPECT_EQ(a.Characteristics, 0x42000040u);
  EXPECT_EQ(s.VirtualSize, 1000u);
  // .kelarch maps one page; its raw data hold the whole archive.
  EXPECT_EQ(a.VirtualSize, 0x1000u);
  // In memory: after .text's virtual end (0x1000 + 0x1234), section-aligned.
  EXPECT_EQ(s.VirtualAddress, 0x3000u);
  EXPECT_EQ(a.VirtualAddress, 0x4000u);
  EXPECT_EQ(h.SizeOfImage, 0x5000u);
  std::vector<PeLayoutFinding> findings;
  EXPECT_TRUE(PeCheckLayout(package.data(), view.Size, h, &findings))
      << (findings.empty() ? "" : findings[0].Field + ": " + findings[0].Problem);
  EXPECT_EQ(h.CheckSum, PeComputeChecksum(package.data(), view.Size, h.CheckSumOffset));
  EXPECT_NE(h.CheckSum, 0u);
  // The loader's own lookup over the file's bytes finds the same offset.
  DWORD offset = 0;
  ASSERT_EQ(FindStubSectionInView(package.data(), view.Size, &offset), StubLookup::Found);
  EXPECT_EQ(offset, s.PointerToRawData);
}

TEST(PayloadSections, RefuseLoadersTheyCannotExtend) {
  Bytes plain = OneSectionImage();
  keltest::Image wide;
  wide.Pe32Plus = true;
  wide.Sections = {{".text", 0x1000, 0x100, 0, Pattern(0x100, 1), false}};
  keltest::Image packaged;
  packaged.Sections = {{".text", 0x1000, 0x100, 0, Pattern(0x100, 1), false},
                       {".kelstub", 0x2000, 0x100, 0, Pattern(0x100, 2), false}};
  keltest::Image crowded;
  for (int i = 0; i < 15; ++i) {
    crowded.Sections.push_back({".s" + std::to_string(i), 0x1000u * (i + 1), 0x100, 0,
                                Pattern(0x100, 1), false});
  }
  keltest::Image signedImage;
  signedImage.Sections = {{".text", 0x1000, 0x100, 0, Pattern(0x100, 1), false}};
  signedImage.SecurityOffset = 0x600;
  signedImage.SecuritySize = 0x10;
  Bytes occupied = plain;
  occupied[0x1B0] = 0xAA;  // something lives right behind the section table
  Bytes truncated(plain.begin(), plain.end() - 0x100);
  keltest::Image gapped;
  gapped.Sections = {{".text", 0x1000, 0x100, 0, Pattern(0x100, 1), false},
                     {".data", 0x3000, 0x100, 0, Pattern(0x100, 2), false}};
  // Powers of two, but a file alignment no image loader takes: every raw
  // size rounded up to it would grow the package by up to 2 GiB.
  Bytes huge = plain;
  const uint32_t optional = LoadU32(huge.data() + 0x3C) + 24;
  StoreU32(huge.data() + optional + 32, 0x80000000u);
  StoreU32(huge.data() + optional + 36, 0x80000000u);

  struct Case {
    const char* Name;
    Bytes Image;
    DWORD Code;
    const char* Says;
  } cases[] = {
      {"not a PE image", Pattern(4096, 5), ERROR_BAD_EXE_FORMAT, "not a PE"},
      {"PE32+", keltest::BuildImage(wide), ERROR_BAD_EXE_FORMAT, "64-bit"},
      {"already packaged", keltest::BuildImage(packaged), ERROR_ALREADY_EXISTS, ".kelstub"},
      {"no room", keltest::BuildImage(crowded), ERROR_INSUFFICIENT_BUFFER, "no room"},
      {"occupied room", occupied, ERROR_INSUFFICIENT_BUFFER, "no room"},
      {"signed", keltest::BuildImage(signedImage), ERROR_INVALID_DATA, "certificate"},
      {"truncated", truncated, ERROR_BAD_EXE_FORMAT, "truncated"},
      {"a hole in memory", keltest::BuildImage(gapped), ERROR_BAD_EXE_FORMAT,
       "not one Windows maps: .data VirtualAddress"},
      {"huge file alignment", huge, ERROR_INVALID_DATA, "alignment"},
  };
  for (const Case& c : cases) {
    Bytes package = {1, 2, 3};
    std::string message;
    EXPECT_EQ(PeAppendPayloadSections(c.Image, Pattern(100, 1), Pattern(100, 2), &package, &message),
              c.Code)
        << c.Name;
    EXPECT_NE(message.find(c.Says), std::string::npos) << c.Name << ": " << message;
    EXPECT_EQ(package, (Bytes{1, 2, 3})) << c.Name;
    PayloadPlan plan{};
    EXPECT_EQ(PePlanPayload(c.Image.data(), static_cast<DWORD>(c.Image.size()), &plan, nullptr),
              c.Code)
        << c.Name << ": the plan takes what the sections refuse";
  }
}

// kelpack writes the archives straight into the package and learns their
// lengths only as it goes: the plan it follows must put every byte where the
// final headers say it is.
TEST(PayloadSections, TheStreamingPlanPutsTheArchivesWhereTheHeadersSay) {
  Bytes aligned = OneSectionImage();
  Bytes overlay = aligned;  // bytes behind the last section: the payload follows them
  overlay.insert(overlay.end(), {7, 7, 7});
  for (const Bytes& loader : {aligned, overlay}) {
    PayloadPlan plan{};
    std::string message;
    ASSERT_EQ(PePlanPayload(loader.data(), static_cast<DWORD>(loader.size()), &plan, &message),
              ERROR_SUCCESS)
        << message;
    EXPECT_GE(plan.StubOffset, loader.size());
    for (uint64_t stub : {77u, 511u, 512u, 513u, 70000u}) {
      for (uint64_t arch : {77u, 512u, 4097u}) {
        Bytes image = loader;
        PayloadLayout layout{};
        ASSERT_EQ(PeAddPayloadSections(&image, stub, arch, &layout, &message), ERROR_SUCCESS);
        EXPECT_EQ(layout.StubOffset, plan.StubOffset) << stub << "/" << arch;
        EXPECT_EQ(image.size(), plan.StubOffset) << stub << "/" << arch;
        EXPECT_EQ(layout.ArchOffset, PeArchOffset(plan, stub)) << stub << "/" << arch;
      }
    }
  }
  EXPECT_EQ(PeAlignUp(513, 512), 1024u);
  EXPECT_EQ(PeAlignUp(513, 0), 513u) << "a damaged image's zero alignment leaves the value";
}

// The image maps the headers, the engine's archive and one page of the
// payload, whatever the payload's length: the package's limit is the 32-bit
// file offsets and sizes of the section table, not the process's address
// space. Lengths alone lay the headers out, so no payload is written here.
TEST(PayloadSections, TheImageDoesNotGrowWithThePayload) {
  const Bytes loader = OneSectionImage();
  auto sizeOfImage = [](const Bytes& image) {
    PeHeaders h{};
    PeReadHeaders(PeView{image.data(), static_cast<DWORD>(image.size())}, &h);
    return h.SizeOfImage;
  };
  Bytes smallest = loader;
  PayloadLayout layout77{};
  ASSERT_EQ(PeAddPayloadSections(&smallest, 1000, 77, &layout77, nullptr), ERROR_SUCCESS);
  // The largest payload whose raw data end at the last 512-byte unit below
  // 4 GiB, so that the file's size fits a DWORD.
  const uint64_t largest = (0xFFFFFFFFu - layout77.ArchOffset) / 0x200 * 0x200;
  const struct {
    uint64_t Arch;
    DWORD Code;
    DWORD VirtualSize;
  } cases[] = {
      {77, ERROR_SUCCESS, 0x200},  // less than a page: its raw size
      {4096, ERROR_SUCCESS, 0x1000},
      {4097, ERROR_SUCCESS, 0x1000},
      {300u << 20, ERROR_SUCCESS, 0x1000},
      {uint64_t{3584} << 20, ERROR_SUCCESS, 0x1000},  // 3.5 GiB
      {largest, ERROR_SUCCESS, 0x1000},
      {largest + 1, ERROR_FILE_TOO_LARGE, 0},
      {uint64_t{5} << 30, ERROR_FILE_TOO_LARGE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Arch);
    Bytes image = loader;
    PayloadLayout layout{};
    std::string message;
    ASSERT_EQ(PeAddPayloadSections(&image, 1000, c.Arch, &layout, &message), c.Code) << message;
    if (c.Code != ERROR_SUCCESS) {
      EXPECT_NE(message.find("32-bit"), std::string::npos) << message;
      EXPECT_EQ(image, loader);
      continue;
    }
    PeView view{image.data(), static_cast<DWORD>(image.size())};
    PeHeaders h;
    PeSection a;
    ASSERT_EQ(PeReadHeaders(view, &h), ERROR_SUCCESS);
    ASSERT_EQ(PeGetSection(view, h, 2, &a), ERROR_SUCCESS);
    EXPECT_EQ(a.SizeOfRawData, PeAlignUp(c.Arch, h.FileAlignment));
    EXPECT_EQ(a.VirtualSize, c.VirtualSize);
    EXPECT_EQ(h.SizeOfImage, sizeOfImage(smallest));
    EXPECT_EQ(uint64_t{layout.FileSize}, uint64_t{layout.ArchOffset} + a.SizeOfRawData);
  }
}

TEST(PayloadSections, TheRoomBehindTheLastHeaderIsEnoughForTwo) {
  keltest::Image layout;
  for (int i = 0; i < 14; ++i) {
    layout.Sections.push_back({".s" + std::to_string(i), 0x1000u * (i + 1), 0x100, 0,
                             Pattern(0x100, 1), false});
  }
  Bytes loader = keltest::BuildImage(layout), package;
  // 14 headers end at 0x178 + 560 = 0x3A8; two more end at 0x3F8, inside 0x400.
  EXPECT_EQ(PeAppendPayloadSections(loader, Pattern(100, 1), Pattern(100, 2), &package, nullptr),
            ERROR_SUCCESS);
}

TEST(Checksum, FedInPiecesGivesTheWholeFilesSum) {
  Bytes file = Pattern(100001, 42);  // odd length: a last half word
  const DWORD field = 0x1D8;
  DWORD whole = PeComputeChecksum(file.data(), static_cast<DWORD>(file.size()), field);
  for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}, size_t{65537}}) {
    PeChecksum c;
    PeChecksumInit(&c, field);
    for (size_t at = 0; at < file.size(); at += piece) {
      PeChecksumAdd(&c, file.data() + at, std::min(piece, file.size() - at));
    }
    EXPECT_EQ(PeChecksumFinish(&c), whole) << piece;
  }
}

// A plan's checksum: a file whose fields were fed as zeros and counted in
// place afterwards, and runs of zeros fed by count, at either parity.
TEST(Checksum, FieldsCountedInPlaceAndZerosByCountGiveTheWholeFilesSum) {
  const DWORD field = 0x1D8;
  const struct {
    size_t Before;    // bytes of pattern, then
    size_t Zeros;     // zeros, then
    size_t After;     // bytes of pattern
    size_t Patched;   // offset of 4 bytes fed as zeros and counted in place
  } cases[] = {
      {1000, 0, 7, 0x200}, {1000, 1, 7, 0x201}, {1001, 1, 8, 0x203},
      {1001, 2560, 38, 0x3E6}, {1000, 2561, 1, field + 2}, {999, 65537, 0, 998},
  };
  for (const auto& c : cases) {
    Bytes file = Pattern(c.Before, 7);
    file.resize(file.size() + c.Zeros, 0);
    Bytes after = Pattern(c.After, 9);
    file.insert(file.end(), after.begin(), after.end());
    DWORD whole = PeComputeChecksum(file.data(), static_cast<DWORD>(file.size()), field);

    Bytes fed = file;
    for (size_t i = 0; i < 4; ++i) fed[c.Patched + i] = 0;
    PeChecksum sum;
    PeChecksumInit(&sum, field);
    PeChecksumAdd(&sum, fed.data(), c.Before);
    PeChecksumAddZeros(&sum, c.Zeros);
    PeChecksumAdd(&sum, fed.data() + c.Before + c.Zeros, c.After);
    PeChecksumAddAt(&sum, c.Patched, file.data() + c.Patched, 4);
    EXPECT_EQ(PeChecksumFinish(&sum), whole) << c.Before << " " << c.Zeros << " " << c.Patched;
  }
}

// ---- Version strings ---------------------------------------------------------

std::u16string TextOf(const Bytes& image, const std::u16string& key) {
  std::vector<VersionSlot> slots;
  EXPECT_EQ(PeListVersionStrings(image.data(), static_cast<DWORD>(image.size()), &slots, nullptr),
            ERROR_SUCCESS);
  for (const VersionSlot& s : slots) {
    if (s.Key == key) return s.Text;
  }
  return u"<missing>";
}

TEST(VersionSlots, TextsFillTheirSlotsWithNulsToTheEnd) {
  Bytes image = pkgtest::SyntheticLoader();
  std::u16string longest(64, u'x');
  std::string message;
  ASSERT_EQ(PeWriteVersionStrings(&image, {{u"ProductName", u"Demo"}, {u"arguments", longest}},
                                  &message),
            ERROR_SUCCESS)
      << message;
  EXPECT_EQ(TextOf(image, u"ProductName"), u"Demo");
  EXPECT_EQ(TextOf(image, u"Arguments"), longest);
  std::vector<VersionSlot> slots;
  ASSERT_EQ(PeListVersionStrings(image.data(), static_cast<DWORD>(image.size()), &slots, nullptr),
            ERROR_SUCCESS);
  for (const VersionSlot& s : slots) {
    if (s.Key != u"ProductName") continue;
    EXPECT_EQ(s.StoredLength, 65);
    for (DWORD c = 4; c < 65; ++c) EXPECT_EQ(LoadU16(image.data() + s.ValueOffset + 2 * c), 0);
  }
}

TEST(VersionSlots, ATextLongerThanItsSlotIsRefusedNotCut) {
  Bytes image = pkgtest::SyntheticLoader();
  const Bytes before = image;
  std::string message;
  EXPECT_EQ(PeWriteVersionStrings(&image,
                                  {{u"ProductName", u"fine"}, {u"WebSite", std::u16string(65, u'w')}},
                                  &message),
            ERROR_INSUFFICIENT_BUFFER);
  EXPECT_NE(message.find("WebSite"), std::string::npos) << message;
  EXPECT_NE(message.find("64"), std::string::npos) << message;
  EXPECT_EQ(image, before);  // nothing written, not even the fitting text
  EXPECT_EQ(PeWriteVersionStrings(&image, {{u"NoSuchKey", u"x"}}, &message), ERROR_NOT_FOUND);
  EXPECT_NE(message.find("NoSuchKey"), std::string::npos) << message;
  EXPECT_EQ(PeWriteVersionStrings(&image, {{u"PackageCode", std::u16string(39, u'g')}}, &message),
            ERROR_INSUFFICIENT_BUFFER);
  EXPECT_NE(message.find("38"), std::string::npos) << message;
}

// ---- Trailers ------------------------------------------------------------------

Bytes LargeImage(size_t size) {
  Bytes image = OneSectionImage();
  image.resize(size, 0);
  return image;
}

std::u16string ReadBack(const Bytes& file) {
  SearchWindow w = ComputeSearchWindow(static_cast<DWORD>(file.size()), 0);
  WCHAR* text = DecodeTrailerWindow(file.data() + w.OffsetLow, w.Length);
  if (text == nullptr) return u"<none>";
  std::u16string result(reinterpret_cast<const char16_t*>(text));
  HeapRelease(text);
  return result;
}

TEST(Trailer, EachFormIsWrittenAsTheLastBytesAndReadBack) {
  struct Case {
    TrailerForm Form;
    std::string Text;
    std::u16string Expected;
  } cases[] = {
      {TrailerForm::Ansi, "/campaign:42", u"/campaign:42"},
      {TrailerForm::Ansi, "", u""},
      {TrailerForm::Ansi, "ends with <", u"ends with <"},
      {TrailerForm::Ansi, "holds |> inside", u"holds |> inside"},
      {TrailerForm::Utf8, "caf\xC3\xA9", u"caf\u00E9"},
      {TrailerForm::Utf16, "caf\xC3\xA9 \xF0\x9F\x98\x80", u"caf\u00E9 \U0001F600"},
      {TrailerForm::Utf16, "", u""},
  };
  for (const Case& c : cases) {
    Bytes file = LargeImage(70001);  // odd: the 16-bit form begins at an odd offset
    std::vector<BYTE> trailer;
    std::string message;
    ASSERT_EQ(MakeTrailerBytes(c.Form, c.Text, &trailer, &message), ERROR_SUCCESS) << message;
    ASSERT_EQ(PeWriteTrailer(&file, trailer, &message), ERROR_SUCCESS) << message;
    EXPECT_EQ(file.size(), 70001 + trailer.size());
    EXPECT_TRUE(std::equal(trailer.begin(), trailer.end(), file.end() - trailer.size()));
    EXPECT_EQ(ReadBack(file), c.Expected) << c.Text;
    TrailerLocation found = PeLocateTrailer(file.data(), file.size(), file.size());
    EXPECT_EQ(found.Form, c.Form);
    EXPECT_EQ(found.Start, 70001u);
    EXPECT_EQ(PeTrailerTextUtf8(found), Utf16ToUtf8(c.Expected));
  }
}

// What inspect shows is what the Loader hands the engine, whatever bytes
// another tool put there: an 8-bit text read in the ANSI code page (1252 on
// the host and in Wine's default locale), a marked one as UTF-8 with
// malformed bytes replaced, each up to a NUL.
TEST(Trailer, TheTextShownIsTheTextTheLoaderReads) {
  using namespace std::string_literals;
  struct Case {
    std::string Bytes;
    std::u16string Expected;
  } cases[] = {
      {"<|caf\xC3\xA9|>", u"caf\u00C3\u00A9"},
      {"<|\x80 \xFF|>", u"\u20AC \u00FF"},
      {"\xEF\xBB\xBF<|a\xFF" "b|>", u"a\uFFFDb"},
      {"<|ab\0cd|>"s, u"ab"},
      {"\xEF\xBB\xBF<|ab\0cd|>"s, u"ab"},
      {"<\0|\0a\0b\0\0\0c\0|\0>\0"s, u"ab"},
  };
  for (const Case& c : cases) {
    Bytes file = LargeImage(70000);
    std::string message;
    ASSERT_EQ(PeWriteTrailer(&file, Bytes(c.Bytes.begin(), c.Bytes.end()), &message), ERROR_SUCCESS)
        << message;
    EXPECT_EQ(ReadBack(file), c.Expected);
    TrailerLocation found = PeLocateTrailer(file.data(), file.size(), file.size());
    EXPECT_EQ(PeTrailerTextUtf8(found), Utf16ToUtf8(c.Expected));
  }
}

TEST(Trailer, ZerosBringTheTrailerIntoTheWindow) {
  struct Case {
    size_t FileSize;
    size_t TextBytes;
    size_t Expected;  // file size afterwards
  } cases[] = {
      {4096, 10, 65536},              // a short file grows to 64 KiB
      {65530, 10, 65544},             // long enough with the trailer alone
      {65536, 70000, 65536 + 1 + 70004},  // the window must start before the trailer
  };
  for (const Case& c : cases) {
    Bytes file = LargeImage(c.FileSize);
    std::vector<BYTE> trailer;
    ASSERT_EQ(MakeTrailerBytes(TrailerForm::Ansi, std::string(c.TextBytes, 'z'), &trailer, nullptr),
              ERROR_SUCCESS);
    std::string message;
    ASSERT_EQ(PeWriteTrailer(&file, trailer, &message), ERROR_SUCCESS) << message;
    EXPECT_EQ(file.size(), c.Expected) << c.FileSize;
    EXPECT_EQ(ReadBack(file), std::u16string(c.TextBytes, u'z')) << c.FileSize;
    for (size_t i = c.FileSize; i < file.size() - trailer.size(); ++i) ASSERT_EQ(file[i], 0);
  }
}

TEST(Trailer, BytesThatWouldReadAsAMarkAreKeptApartFromAn8BitTrailer) {
  // The file ends with EF BB BF: right before an 8-bit opener the reader would
  // take them for the UTF-8 mark. One zero between keeps the text ANSI.
  Bytes file = LargeImage(70000);
  std::copy_n("\xEF\xBB\xBF", 3, file.end() - 3);
  std::vector<BYTE> trailer;
  ASSERT_EQ(MakeTrailerBytes(TrailerForm::Ansi, "\xC3\xA9", &trailer, nullptr), ERROR_SUCCESS);
  std::string message;
  ASSERT_EQ(PeWriteTrailer(&file, trailer, &message), ERROR_SUCCESS) << message;
  EXPECT_EQ(file.size(), 70001 + trailer.size());
  EXPECT_EQ(file[70000], 0);
  EXPECT_EQ(ReadBack(file), u"\u00C3\u00A9");
  TrailerLocation found = PeLocateTrailer(file.data(), file.size(), file.size());
  EXPECT_EQ(found.Form, TrailerForm::Ansi);
  EXPECT_EQ(found.Start, 70001u);
}

TEST(Trailer, ReplacingRemovesTheOldTrailerFirst) {
  Bytes file = LargeImage(80000);
  std::vector<BYTE> first, second;
  ASSERT_EQ(MakeTrailerBytes(TrailerForm::Utf8, "first text", &first, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(MakeTrailerBytes(TrailerForm::Utf16, "2nd", &second, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(PeWriteTrailer(&file, first, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(PeWriteTrailer(&file, second, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(file.size(), 80000 + second.size());
  EXPECT_EQ(ReadBack(file), u"2nd");
  PeHeaders h;
  ASSERT_EQ(PeReadHeaders(PeView{file.data(), static_cast<DWORD>(file.size())}, &h), ERROR_SUCCESS);
  EXPECT_EQ(h.CheckSum, PeComputeChecksum(file.data(), static_cast<DWORD>(file.size()), h.CheckSumOffset));
}

TEST(Trailer, TextsThatCannotBeFoundAreRefused) {
  std::vector<BYTE> trailer;
  std::string message;
  EXPECT_EQ(MakeTrailerBytes(TrailerForm::Ansi, "a<|b", &trailer, &message), ERROR_INVALID_DATA);
  EXPECT_NE(message.find("<|"), std::string::npos);
  EXPECT_EQ(MakeTrailerBytes(TrailerForm::Utf16, "x<|", &trailer, &message), ERROR_INVALID_DATA);
  EXPECT_EQ(MakeTrailerBytes(TrailerForm::Utf16, "\xC3", &trailer, &message),
            ERROR_NO_UNICODE_TRANSLATION);

  // No file position can put 131,071 bytes inside the window (at most
  // 131,071 bytes long, the first one not searched).
  Bytes file = LargeImage(70000);
  ASSERT_EQ(MakeTrailerBytes(TrailerForm::Ansi, std::string(131067, 't'), &trailer, nullptr),
            ERROR_SUCCESS);
  const Bytes before = file;
  EXPECT_EQ(PeWriteTrailer(&file, trailer, &message), ERROR_FILE_TOO_LARGE);
  EXPECT_NE(message.find("64 KiB"), std::string::npos) << message;
  EXPECT_EQ(file, before);
  // The longest text the window always holds still fits.
  ASSERT_EQ(MakeTrailerBytes(TrailerForm::Ansi, std::string(65531, 'e'), &trailer, nullptr),
            ERROR_SUCCESS);
  Bytes exact = LargeImage(65536 * 2 + 1);
  EXPECT_EQ(PeWriteTrailer(&exact, trailer, &message), ERROR_SUCCESS) << message;
  EXPECT_EQ(ReadBack(exact).size(), 65531u);
}

}  // namespace
