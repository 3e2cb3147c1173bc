/*
 * Checks the lookup of the .kelstub section on images built in memory, where a test picks section
 * names, raw offsets and the optional header size, and may then spoil single bytes. Both runs the
 * unbounded and the bounded lookup on one image and demands the same answer. Views cut at every
 * length and header fields that point out of range go to the bounded lookup alone, because the
 * other gets no size to stop at. The last test runs the unbounded lookup over a module handle.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pe_builder.h"
#include "kel/find_stub.h"
#if !defined(_WIN32)
#include "kel/fault.h"
#endif

namespace {

using keltest::Bytes;

keltest::Section Named(const std::string& name, uint32_t raw, uint32_t rva) {
  keltest::Section s;
  s.Name = name;
  s.VirtualAddress = rva;
  s.Data = Bytes(16, 0xAB);
  s.PointerToRawData = raw;
  // A raw offset of 0 has to reach the header as it is: the test with two .kelstub sections
  // depends on it.
  s.KeepZeroPointer = true;
  return s;
}

// With optionalSize 0 the tests that compute offsets count on a 224-byte optional header, so the
// section table starts at 0x80 + 24 + 224 = 0x178.
Bytes ImageWith(const std::vector<keltest::Section>& sections, uint16_t optionalSize = 0) {
  keltest::Image spec;
  spec.Sections = sections;
  spec.SizeOfOptionalHeader = optionalSize;
  return keltest::BuildImage(spec);
}

struct Lookup {
  StubLookup Result;
  DWORD Offset;
};

// Both variants must agree on sound images.
Lookup Both(const Bytes& image) {
  // Neither start value is an offset used here, so a lookup that fails but still writes its output
  // is noticed.
  DWORD a = 0xDEAD, b = 0xDEAD;
  StubLookup running = FindStubSection(image.data(), &a);
  StubLookup view = FindStubSectionInView(image.data(), static_cast<DWORD>(image.size()), &b);
  EXPECT_EQ(running, view);
  EXPECT_EQ(a, b);
  return {view, b};
}

TEST(FindStubSection, SixthOfSevenIsFound) {
  std::vector<keltest::Section> s;
  const char* names[] = {".text", ".rdata", ".data", ".rsrc", ".reloc", ".kelstub", ".kelarch"};
  for (int i = 0; i < 7; ++i) s.push_back(Named(names[i], 0x400 + 0x200 * i, 0x1000 * (i + 1)));
  Lookup r = Both(ImageWith(s));
  EXPECT_EQ(r.Result, StubLookup::Found);
  // Index 5 gives 0x400 + 0xA00 = 0xE00, the raw offset and not the section's address 0x6000.
  EXPECT_EQ(r.Offset, 0x400u + 0x200u * 5);
}

TEST(FindStubSection, NamesMustMatchAllEightBytes) {
  struct Case {
    // The full name fills all eight bytes of the header field and leaves no room for a terminator.
    // The cases differ in letter case, in the last byte, or by lacking the leading dot.
    std::string Name;
  } cases[] = {{".KELSTUB"}, {".Kelstub"}, {std::string(".kelstu\0", 8)}, {".kelstu"}, {"kelstub"}};
  for (const Case& c : cases) {
    Lookup r = Both(ImageWith({Named(c.Name, 0x400, 0x1000)}));
    EXPECT_EQ(r.Result, StubLookup::NoStubSection) << c.Name;
    EXPECT_EQ(r.Offset, 0xDEADu) << "offset untouched on failure";
  }
}

TEST(FindStubSection, FirstOfTwoDecidesEvenWithZeroOffset) {
  Lookup r = Both(ImageWith({Named(".kelstub", 0, 0x1000), Named(".kelstub", 0x600, 0x2000)}));
  // The search ends at the first name that matches. Its zero offset means no stub, and the usable
  // 0x600 behind it is not tried.
  EXPECT_EQ(r.Result, StubLookup::NoStubSection);
  r = Both(ImageWith({Named(".kelstub", 0x600, 0x1000), Named(".kelstub", 0x800, 0x2000)}));
  EXPECT_EQ(r.Result, StubLookup::Found);
  EXPECT_EQ(r.Offset, 0x600u);
}

TEST(FindStubSection, SignaturesAreNotToldApart) {
  Bytes image = ImageWith({Named(".kelstub", 0x400, 0x1000)});
  Bytes noMz = image;
  noMz[1] = 'X';
  Bytes noPe = image;
  // 0x81 is the second byte of the PE signature, which starts at 0x80.
  noPe[0x81] = 'X';
  EXPECT_EQ(Both(noMz).Result, StubLookup::BadImageSignature);
  EXPECT_EQ(Both(noPe).Result, StubLookup::BadImageSignature);
  // A null image is refused before the offset is written, so a null output pointer does no harm
  // here.
  EXPECT_EQ(FindStubSection(nullptr, nullptr), StubLookup::BadImageSignature);
}

TEST(FindStubSection, NoSectionsWithoutTouchingTheTable) {
  Bytes image = ImageWith({});
  // Cut the view right after the (empty) table's start: nothing beyond is read.
  image.resize(0x80 + 24 + 224);
  EXPECT_EQ(Both(image).Result, StubLookup::NoStubSection);
}

TEST(FindStubSection, TableFollowsTheStatedOptionalHeaderSize) {
  // The table moves with the size: 96 puts it at 0xF8, 0x300 at 0x398. A lookup with a fixed 224
  // would miss it for the other three sizes.
  for (uint16_t size : {uint16_t(96), uint16_t(224), uint16_t(240), uint16_t(0x300)}) {
    Lookup r = Both(ImageWith({Named(".text", 0x1000, 0x1000), Named(".kelstub", 0x1200, 0x2000)}, size));
    EXPECT_EQ(r.Result, StubLookup::Found) << size;
    EXPECT_EQ(r.Offset, 0x1200u) << size;
  }
}

// Every prefix of an image: the bounded lookup reads nothing outside it (the
// copy is exactly as long as the view, so ASan sees any overread).
TEST(FindStubSectionInView, TruncatedViewsNeverReadOutside) {
  Bytes image = ImageWith({Named(".text", 0x400, 0x1000), Named(".kelstub", 0x600, 0x2000)});
  size_t tableEnd = 0x80 + 24 + 224 + 2 * 40;
  for (size_t n = 0; n <= tableEnd; ++n) {
    Bytes cut(image.begin(), image.begin() + static_cast<long>(n));
    DWORD offset = 0;
    // An empty vector may return any pointer from data(), so length 0 is passed as null
    // explicitly.
    StubLookup r = FindStubSectionInView(cut.empty() ? nullptr : cut.data(), static_cast<DWORD>(n), &offset);
    // End of the second header's name, 424. The raw offset field lies 12 bytes further on and
    // takes 4, so .kelstub is found from a length of 440, before its header is complete at 456.
    size_t nameEnd = 0x80 + 24 + 224 + 40 + 8;
    // The signature occupies 0x80 to 0x83, so a shorter view cannot show it.
    if (n < 0x84) {
      EXPECT_EQ(r, StubLookup::BadImageSignature) << n;
    } else if (n < nameEnd + 12 + 4) {
      EXPECT_EQ(r, StubLookup::NoStubSection) << n;
    } else {
      EXPECT_EQ(r, StubLookup::Found) << n;
      EXPECT_EQ(offset, 0x600u);
    }
  }
}

TEST(FindStubSectionInView, HostileHeaderFieldsStayInside) {
  Bytes image = ImageWith({Named(".kelstub", 0x400, 0x1000)});
  Bytes farPe = image;
  // Added in 32 bits, 0xFFFFFFF0 + 24 wraps round to 8, which would pass a careless bounds check.
  keltest::Put32(farPe, 0x3C, 0xFFFFFFF0u);
  EXPECT_EQ(FindStubSectionInView(farPe.data(), static_cast<DWORD>(farPe.size()), nullptr),
            StubLookup::BadImageSignature);
  Bytes manySections = image;
  // 0xFFFF headers of 40 bytes would take 2,621,400 bytes, so the walk has to stop at the end of
  // the view and not at the count.
  keltest::Put16(manySections, 0x86, 0xFFFF);
  keltest::Put32(manySections, 0x80 + 24 + 224, 0);  // the one real header no longer matches
  EXPECT_EQ(FindStubSectionInView(manySections.data(), static_cast<DWORD>(manySections.size()), nullptr),
            StubLookup::NoStubSection);
  Bytes bigOptional = image;
  // Moves the table to 0x98 + 0xFFFF = 0x10097, past the end of the view. The signatures still
  // hold, so the answer is a missing section and not a bad image.
  keltest::Put16(bigOptional, 0x80 + 20, 0xFFFF);
  EXPECT_EQ(FindStubSectionInView(bigOptional.data(), static_cast<DWORD>(bigOptional.size()), nullptr),
            StubLookup::NoStubSection);
}

// Over the image as the image loader mapped it, which is how the launch
// sequence calls it.
TEST(FindStubSection, RunningImage) {
#if defined(_WIN32)
  // A test program has valid signatures and no .kelstub.
  DWORD offset = 0;
  EXPECT_EQ(FindStubSection(reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr)), &offset),
            StubLookup::NoStubSection);
#else
  std::string path = std::string(KEL_TEST_DATA) + "/pe/images/stub.exe";
  std::u16string wide(path.begin(), path.end());
  // Has to come before GetModuleHandleW, which then stands for this image on the host.
  KelSetModuleImage(wide.c_str());
  DWORD offset = 0;
  EXPECT_EQ(FindStubSection(reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr)), &offset),
            StubLookup::Found);
  // The result is the offset in the file even though the headers are read from a mapped image.
  EXPECT_EQ(offset, 0x600u);
  KelFaultReset();
#endif
}

}  // namespace
