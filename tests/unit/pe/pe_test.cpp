#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host_files.h"
#include "kel/common.h"
#include "kel/fault.h"
#include "kel/pe.h"
#include "pe_builder.h"

namespace {

using keltest::Bytes;

// The view borrows the bytes, so the vector must outlive it and must not be resized while the view
// is in use.
PeView ViewOf(const Bytes& b) { return {b.data(), static_cast<DWORD>(b.size())}; }

// Sets only the name, address and contents; the place in the file is left to BuildImage. The
// filler is not zero, so section data can be told from padding.
keltest::Section Sec(const std::string& name, uint32_t rva, size_t bytes) {
  keltest::Section s;
  s.Name = name;
  s.VirtualAddress = rva;
  s.Data = Bytes(bytes, 0x5A);
  return s;
}

// ---- Headers and sections ----------------------------------------------------

TEST(PeHeaders, Pe32AndPe32PlusAreToldApart) {
  // The two formats differ in the size of the optional header, so each offset below is checked for
  // both.
  for (bool plus : {false, true}) {
    keltest::Image spec;
    spec.Pe32Plus = plus;
    spec.ResourceRva = 0x2000;
    spec.ResourceSize = 0x20;
    spec.Sections = {Sec(".text", 0x1000, 0x10), Sec(".rsrc", 0x2000, 0x20)};
    Bytes image = keltest::BuildImage(spec);
    PeHeaders h;
    ASSERT_EQ(PeReadHeaders(ViewOf(image), &h), ERROR_SUCCESS);
    EXPECT_EQ(h.IsPe32Plus, plus);
    EXPECT_EQ(h.Magic, plus ? PeMagic64 : PeMagic32);
    // The builder puts the PE signature at 0x80. Tests further down patch fields at 0x80 plus a
    // fixed distance and depend on this.
    EXPECT_EQ(h.PeOffset, 0x80u);
    EXPECT_EQ(h.NumberOfSections, 2u);
    EXPECT_EQ(h.FileAlignment, 0x200u);
    EXPECT_EQ(h.SectionAlignment, 0x1000u);
    // 24 is the 4-byte signature plus the 20-byte file header; the checksum lies 64 bytes into the
    // optional header in both formats.
    EXPECT_EQ(h.CheckSumOffset, 0x80u + 24 + 64);
    EXPECT_EQ(h.DataDirectoryCount, 16u);
    EXPECT_EQ(h.DataDirectories[PeDirResource].VirtualAddress, 0x2000u);
    // Directory entries are 8 bytes each and the resource entry has index 2, hence 16.
    EXPECT_EQ(h.DataDirectories[PeDirResource].EntryOffset, h.DataDirectoryOffset + 16);
    EXPECT_EQ(h.SectionTableOffset, h.OptionalHeaderOffset + h.SizeOfOptionalHeader);
    PeSection s;
    ASSERT_EQ(PeFindSection(ViewOf(image), h, ".rsrc", &s), ERROR_SUCCESS);
    EXPECT_EQ(s.Index, 1u);
    // The raw data of .text starts at 0x400, and its 0x10 bytes take up one file alignment unit of
    // 0x200, so .rsrc follows at 0x600.
    EXPECT_EQ(s.PointerToRawData, 0x600u);
    DWORD offset = 0;
    // 0x2004 lies 4 bytes into .rsrc, so the file offset is 0x600 + 4.
    EXPECT_EQ(PeRvaToOffset(ViewOf(image), h, 0x2004, 4, &offset), ERROR_SUCCESS);
    EXPECT_EQ(offset, 0x604u);
  }
}

// Cuts the image at each length short of the end of the section table, so every header field is
// missing at some point.
TEST(PeHeaders, EveryTruncationIsRefusedWithoutOverread) {
  keltest::Image spec;
  spec.Sections = {Sec(".text", 0x1000, 0x10), Sec(".data", 0x2000, 0x10)};
  Bytes image = keltest::BuildImage(spec);
  PeHeaders h;
  ASSERT_EQ(PeReadHeaders(ViewOf(image), &h), ERROR_SUCCESS);
  for (DWORD n = 0; n < h.SectionTableEnd; ++n) {
    // A separate copy of n bytes, not a shorter view of the whole image: the bytes after the cut
    // are not in the buffer, so a memory checker can notice a read past it.
    Bytes cut(image.begin(), image.begin() + n);
    // An empty vector may give a null pointer, and null is answered with ERROR_INVALID_PARAMETER.
    // A valid pointer with size 0 keeps the case n = 0 a question of format.
    PeView v = {cut.empty() ? reinterpret_cast<const BYTE*>("") : cut.data(), n};
    EXPECT_EQ(PeReadHeaders(v, &h), ERROR_BAD_EXE_FORMAT) << n;
  }
}

TEST(PeHeaders, MalformedFieldsGiveErrorCodes) {
  keltest::Image spec;
  spec.Sections = {Sec(".text", 0x1000, 0x10)};
  Bytes good = keltest::BuildImage(spec);
  struct Case {
    const char* What;
    // Offsets from the start of the file. 0x3C holds the position of the PE signature, 0x80 + 20
    // the size of the optional header, 0x86 the section count and 0x80 + 24 the magic. The fixed
    // part of a PE32 optional header is 96 bytes, so 90 is too short.
    size_t At;
    uint32_t Value;
    int Width;
  } cases[] = {
      {"e_lfanew past the end", 0x3C, 0xFFFFFFF0u, 4},
      {"unknown magic", 0x80 + 24, 0x0107, 2},
      {"optional header shorter than its fixed part", 0x80 + 20, 90, 2},
      {"optional header past the end", 0x80 + 20, 0xFFFF, 2},
      {"section count past the end", 0x86, 0xFFFF, 2},
  };
  for (const Case& c : cases) {
    // Each case starts from the good image, so exactly one field is wrong at a time.
    Bytes image = good;
    if (c.Width == 2) keltest::Put16(image, c.At, c.Value);
    if (c.Width == 4) keltest::Put32(image, c.At, c.Value);
    PeHeaders h;
    EXPECT_EQ(PeReadHeaders(ViewOf(image), &h), ERROR_BAD_EXE_FORMAT) << c.What;
  }
  PeHeaders h;
  EXPECT_EQ(PeReadHeaders({nullptr, 10}, &h), ERROR_INVALID_PARAMETER);
  // A stored directory count past what the header holds is limited to it.
  Bytes many = good;
  // 92 is where a PE32 optional header stores its directory count. The standard header of 224
  // bytes has room for (224 - 96) / 8 = 16 entries, so 0x1000 comes down to 16.
  keltest::Put32(many, 0x80 + 24 + 92, 0x1000);
  ASSERT_EQ(PeReadHeaders(ViewOf(many), &h), ERROR_SUCCESS);
  EXPECT_EQ(h.DataDirectoryCount, 16u);
  Bytes few = good;
  keltest::Put32(few, 0x80 + 24 + 92, 2);
  ASSERT_EQ(PeReadHeaders(ViewOf(few), &h), ERROR_SUCCESS);
  EXPECT_EQ(h.DataDirectoryCount, 2u);
  PeResources r;
  // With two directories only indexes 0 and 1 exist. The resource directory is index 2, so it
  // counts as absent even though its bytes are still in the header.
  EXPECT_EQ(PeOpenResources(ViewOf(few), h, &r), ERROR_RESOURCE_DATA_NOT_FOUND);
}

// The sections leave a gap at 0x2000, and ".kelstub" fills the 8-byte name field completely, with
// no terminating zero.
TEST(PeSections, LookupAndAddressTranslation) {
  keltest::Image spec;
  spec.Sections = {Sec(".text", 0x1000, 0x300), Sec(".kelstub", 0x3000, 0x10)};
  Bytes image = keltest::BuildImage(spec);
  PeHeaders h;
  ASSERT_EQ(PeReadHeaders(ViewOf(image), &h), ERROR_SUCCESS);
  PeSection s;
  EXPECT_EQ(PeFindSection(ViewOf(image), h, ".kelstub", &s), ERROR_SUCCESS);
  // Section names are compared with case. A name of 9 characters can't be in the table at all,
  // which is reported as a bad argument and not as a failed search.
  EXPECT_EQ(PeFindSection(ViewOf(image), h, ".KELSTUB", &s), ERROR_NOT_FOUND);
  EXPECT_EQ(PeFindSection(ViewOf(image), h, ".kelstub9", &s), ERROR_INVALID_PARAMETER);
  DWORD offset = 0;
  // The range may reach the last byte of the section: all 0x300 bytes from its start are accepted.
  EXPECT_EQ(PeRvaToOffset(ViewOf(image), h, 0x1000, 0x300, &offset), ERROR_SUCCESS);
  EXPECT_EQ(offset, 0x400u);
  // Addresses below the first section belong to the headers, where address and file offset are the
  // same.
  EXPECT_EQ(PeRvaToOffset(ViewOf(image), h, 0x10, 4, &offset), ERROR_SUCCESS);  // headers
  EXPECT_EQ(offset, 0x10u);
  EXPECT_EQ(PeRvaToOffset(ViewOf(image), h, 0x2000, 4, &offset), ERROR_INVALID_DATA);  // gap
  // In 32 bits 0xFFFFFFF0 + 0x20 wraps round to 0x10, an address inside the headers. The range has
  // to be refused before such a sum is believed.
  EXPECT_EQ(PeRvaToOffset(ViewOf(image), h, 0xFFFFFFF0u, 0x20, &offset), ERROR_INVALID_DATA);
}

// ---- Resources and version blocks ------------------------------------------------

Bytes StandardBlock() {
  // Two strings have slots of 65 characters, room for 64 and the closing zero, whatever their
  // text; FileVersion is stored at its natural length. The translation pair 0x0000, 0x04B0 matches
  // the table name "000004b0". The sizes and offsets expected in later tests follow from this
  // block.
  return keltest::VersionBlock(
      {{u"000004b0",
        {keltest::VersionStringBytes(u"ProductName", u"KEL Setup", 65),
         keltest::VersionStringBytes(u"Arguments", u"", 65),
         keltest::VersionStringBytes(u"FileVersion", u"1.2.3.4")}}},
      keltest::TranslationBytes({{0x0000, 0x04B0}}));
}

TEST(PeResources, FindsTypeNameAndLanguage) {
  Bytes manifest = keltest::FromText("<assembly/>");
  // Each entry is type, name, language and contents. Type 24 is a manifest, 16 a version resource
  // and 14 an icon group.
  Bytes image = keltest::BuildImageWithResources({{24, 1, 0x409, manifest},
                                                  {16, 1, 0x407, keltest::FromText("de")},
                                                  {16, 1, 0x409, keltest::FromText("en")},
                                                  {14, 1, 0, keltest::FromText("grp")}});
  PeHeaders h;
  ASSERT_EQ(PeReadHeaders(ViewOf(image), &h), ERROR_SUCCESS);
  PeResourceData d;
  ASSERT_EQ(PeFindResource(ViewOf(image), h, PeRtManifest, 1, PeAnyId, &d), ERROR_SUCCESS);
  // The offset found is a position in the file, so it indexes the image directly.
  EXPECT_EQ(std::string(image.begin() + d.Offset, image.begin() + d.Offset + d.Size), "<assembly/>");
  // The three codes tell which level of the tree failed: there is no icon type, no icon group
  // named 2, and no English version of group 1, which exists only with language 0.
  EXPECT_EQ(PeFindResource(ViewOf(image), h, PeRtIcon, 1, PeAnyId, &d), ERROR_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(PeFindResource(ViewOf(image), h, PeRtGroupIcon, 2, PeAnyId, &d), ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_EQ(PeFindResource(ViewOf(image), h, PeRtGroupIcon, 1, 0x409, &d), ERROR_RESOURCE_LANG_NOT_FOUND);
  // The system's pick: English (US) over the first language in the list.
  ASSERT_EQ(PeFindVersionResource(ViewOf(image), h, &d), ERROR_SUCCESS);
  EXPECT_EQ(d.Language, 0x409u);
}

TEST(PeResources, HostileOffsetsAreRefused) {
  Bytes image = keltest::ImageWithVersion(StandardBlock());
  PeHeaders h;
  // The headers stay valid for the damaged copies below, because only bytes inside the resource
  // section are changed.
  ASSERT_EQ(PeReadHeaders(ViewOf(image), &h), ERROR_SUCCESS);
  PeResources r;
  ASSERT_EQ(PeOpenResources(ViewOf(image), h, &r), ERROR_SUCCESS);
  struct Case {
    const char* What;
    // A directory is a 16-byte header followed by 8-byte entries. With one entry on each of the
    // three levels, the data entry starts at 3 * (16 + 8) = 72. In an entry, the second half is an
    // offset whose high bit marks a subdirectory.
    size_t At;  // relative to the root
    uint32_t Value;
  } cases[] = {
      {"type subdirectory past the section", 16 + 4, 0x8FFFFFF0u},
      {"entry count past the section", 14, 0x7FFF},
      {"data entry RVA outside every section", 16 + 8 + 16 + 8 + 16 + 8, 0x00F00000},
  };
  for (const Case& c : cases) {
    Bytes bad = image;
    keltest::Put32(bad, r.Base + c.At, c.Value);
    if (c.At == 14) keltest::Put16(bad, r.Base + c.At, c.Value);
    PeResourceData d;
    DWORD result = PeFindVersionResource(ViewOf(bad), h, &d);
    // Which error comes back depends on the level that is damaged, so only success is ruled out.
    EXPECT_NE(result, ERROR_SUCCESS) << c.What;
  }
}

TEST(VersionBlocks, QueriesWalkLikeTheSystem) {
  Bytes block = StandardBlock();
  const BYTE* b = block.data();
  DWORD size = static_cast<DWORD>(block.size());
  VersionInfo info;
  ASSERT_EQ(VersionParse(b, size, &info), ERROR_SUCCESS);
  EXPECT_TRUE(info.HasFixed);
  // The high word is the major and the low word the minor version: 1.2.
  EXPECT_EQ(info.Fixed.FileVersionMS, 0x00010002u);
  // The node starts with 6 bytes of lengths and type, then "VS_VERSION_INFO" with its zero takes
  // 32. That makes 38, padded to a multiple of four: 40.
  EXPECT_EQ(info.Root.ValueOffset, 40u);

  VersionString s;
  // Table and string names are found regardless of case.
  ASSERT_EQ(VersionFindString(b, size, u"000004B0", u"productname", &s), ERROR_SUCCESS);
  // The stored length counts the whole slot with its padding, not the text "KEL Setup".
  EXPECT_EQ(s.StoredLength, 65u);
  EXPECT_EQ(LoadU16(b + s.ValueOffset), u'K');
  EXPECT_EQ(VersionFindString(b, size, u"000004b0", u"Nope", &s), ERROR_RESOURCE_TYPE_NOT_FOUND);
  ASSERT_EQ(VersionFindString(b, size, u"000004b0", u"FileVersion", &s), ERROR_SUCCESS);
  // Seven characters and the closing zero.
  EXPECT_EQ(s.StoredLength, 8u);

  DWORD offset = 0, bytes = 0;
  ASSERT_EQ(VersionGetTranslations(b, size, &offset, &bytes), ERROR_SUCCESS);
  EXPECT_EQ(bytes, 4u);
  // A translation is a language word followed by a code page word, so the code page is 2 bytes in.
  EXPECT_EQ(LoadU16(b + offset + 2), 0x04B0u);

  struct Path {
    const char16_t* Text;
    DWORD Result;
    // The length as the node stores it: bytes for binary values such as the 52-byte fixed part,
    // zero for a node that only holds children. The paths show that an empty path or a lone
    // backslash means the root, that extra backslashes are skipped, and that a name is searched
    // for only among the children of the node before it.
    WORD ValueLength;
  } paths[] = {{u"", ERROR_SUCCESS, 52},
               {u"\\", ERROR_SUCCESS, 52},
               {u"\\\\VarFileInfo\\\\Translation\\", ERROR_SUCCESS, 4},
               {u"VarFileInfo\\translation", ERROR_SUCCESS, 4},
               {u"\\StringFileInfo", ERROR_SUCCESS, 0},
               {u"\\StringFileInfo\\000004b0\\Arguments\\More", ERROR_RESOURCE_TYPE_NOT_FOUND, 0},
               {u"\\Translation", ERROR_RESOURCE_TYPE_NOT_FOUND, 0}};
  for (const Path& p : paths) {
    VersionNode n;
    DWORD r = VersionQuery(b, size, p.Text, &n);
    EXPECT_EQ(r, p.Result);
    if (r == ERROR_SUCCESS) {
      EXPECT_EQ(n.ValueLength, p.ValueLength);
    }
  }
}

TEST(VersionBlocks, MalformedNodesNeverReadOutside) {
  Bytes block = StandardBlock();
  const DWORD size = static_cast<DWORD>(block.size());
  const char16_t* path = u"\\StringFileInfo\\000004b0\\FileVersion";
  VersionNode whole;
  VersionString wholeString;
  ASSERT_EQ(VersionQuery(block.data(), size, path, &whole), ERROR_SUCCESS);
  ASSERT_EQ(VersionFindString(block.data(), size, u"000004b0", u"Arguments", &wholeString),
            ERROR_SUCCESS);
  // The root's value starts at 40 and is 52 bytes long, so its first child is at 92. That child's
  // first word is its length, which gives the end of all strings.
  const size_t stringsEnd = 92 + LoadU16(block.data() + 92);  // StringFileInfo at 92
  // Something must follow the strings, here VarFileInfo; otherwise no shortened block could still
  // contain them all.
  ASSERT_LT(stringsEnd, block.size());
  // Every prefix. With the root's length kept, the root runs past the bytes
  // and is refused. With the root cut to the prefix, the nodes inside it run
  // past instead: they are refused or end the walk, and both strings are found
  // exactly when all of StringFileInfo is inside.
  for (size_t n = 0; n < block.size(); n += 3) {
    // Lengths go up in steps of 3, so the cuts fall on every position within a four-byte unit, in
    // the middle of words as well as between nodes.
    for (bool cutRoot : {false, true}) {
      SCOPED_TRACE(testing::Message() << n << (cutRoot ? " bytes, root cut" : " bytes"));
      Bytes cut(block.begin(), block.begin() + static_cast<long>(n));
      // A node's first word is its length. With fewer than 2 bytes there is no such word to
      // rewrite.
      if (cutRoot && n >= 2) keltest::Put16(cut, 0, static_cast<uint32_t>(n));
      cut.shrink_to_fit();
      VersionNode node;
      VersionString s;
      // Keeps the pointer valid when the cut is empty, so that the size alone is at issue.
      const BYTE* p = cut.empty() ? reinterpret_cast<const BYTE*>("") : cut.data();
      DWORD query = VersionQuery(p, static_cast<DWORD>(n), path, &node);
      DWORD find = VersionFindString(p, static_cast<DWORD>(n), u"000004b0", u"Arguments", &s);
      if (!cutRoot) {
        EXPECT_EQ(query, ERROR_INVALID_DATA);
        EXPECT_EQ(find, ERROR_INVALID_DATA);
      } else if (n >= stringsEnd) {
        ASSERT_EQ(query, ERROR_SUCCESS);
        // A value found in a shortened block must be the same one as in the whole block, not
        // merely some value.
        EXPECT_EQ(node.ValueOffset, whole.ValueOffset);
        EXPECT_EQ(node.ValueBytes, whole.ValueBytes);
        ASSERT_EQ(find, ERROR_SUCCESS);
        EXPECT_EQ(s.ValueOffset, wholeString.ValueOffset);
        EXPECT_EQ(s.StoredLength, wholeString.StoredLength);
      } else {
        EXPECT_NE(query, ERROR_SUCCESS);
        EXPECT_NE(find, ERROR_SUCCESS);
      }
    }
  }
  Bytes zeroChild = block;
  // A walk that moves on by the length of each child would stand still on a zero. The query asks
  // for VarFileInfo, which lies behind the damaged child, so it has to pass or give up there, and
  // giving up is expected.
  keltest::Put16(zeroChild, 92, 0);  // StringFileInfo's length
  VersionNode node;
  EXPECT_NE(VersionQuery(zeroChild.data(), static_cast<DWORD>(zeroChild.size()),
                         u"\\VarFileInfo\\Translation", &node),
            ERROR_SUCCESS);
}

// ---- Exports --------------------------------------------------------------------

// Four functions (the last one none), four names in byte order ("Alpha" and
// "alpha" differ, two name one function).
keltest::ExportTable SortedTable() {
  return {{0x1000, 0x1004, 0x1008, 0}, {{"Alpha", 0}, {"Beta", 1}, {"_Gamma@8", 2}, {"alpha", 1}}};
}

// A DLL of `table` with its headers read and its export table opened.
struct OpenedDll {
  Bytes Image;
  PeHeaders Headers{};
  PeExports Exports{};
  DWORD Result = ERROR_INVALID_DATA;  // of the first step that failed
};
OpenedDll OpenDll(const keltest::ExportTable& table) {
  OpenedDll dll;
  dll.Image = keltest::BuildDll(table, {});
  dll.Result = PeReadHeaders(ViewOf(dll.Image), &dll.Headers);
  if (dll.Result == ERROR_SUCCESS) dll.Result = PeOpenExports(ViewOf(dll.Image), dll.Headers, &dll.Exports);
  return dll;
}

TEST(PeExports, FindsEveryNameAsTheSystemsLookupDoes) {
  keltest::ExportTable table = SortedTable();
  OpenedDll dll = OpenDll(table);
  ASSERT_EQ(dll.Result, ERROR_SUCCESS);
  const Bytes& image = dll.Image;
  const PeHeaders& h = dll.Headers;
  const PeExports& e = dll.Exports;
  EXPECT_EQ(e.FunctionCount, 4u);
  EXPECT_EQ(e.NameCount, 4u);
  EXPECT_EQ(e.OrdinalBase, 1u);
  for (size_t i = 0; i < table.Names.size(); ++i) {
    PeExport found, listed;
    const std::string& name = table.Names[i].first;
    ASSERT_EQ(PeFindExport(ViewOf(image), h, e, name.c_str(), &found), ERROR_SUCCESS) << name;
    ASSERT_EQ(PeReadExport(ViewOf(image), h, e, static_cast<DWORD>(i), &listed), ERROR_SUCCESS);
    EXPECT_EQ(found.NameOffset, listed.NameOffset) << name;
    EXPECT_EQ(std::string(image.begin() + found.NameOffset,
                          image.begin() + found.NameOffset + found.NameLength),
              name);
    EXPECT_EQ(found.FunctionIndex, table.Names[i].second);
    EXPECT_EQ(found.FunctionRva, table.Functions[table.Names[i].second]);
    EXPECT_FALSE(found.Forwarded);
  }
  // Exact names only: no prefix, no longer name, no other case, no
  // decoration taken off or put on.
  for (const char* missing : {"", "Alph", "Alphas", "ALPHA", "Gamma", "_Gamma", "_Gamma@8x", "Delta"}) {
    PeExport found;
    EXPECT_EQ(PeFindExport(ViewOf(image), h, e, missing, &found), ERROR_PROC_NOT_FOUND) << missing;
  }
}

TEST(PeExports, ForwardersAndMissingDirectoriesAreToldApart) {
  OpenedDll dll = OpenDll(SortedTable());
  ASSERT_EQ(dll.Result, ERROR_SUCCESS);
  PeHeaders h = dll.Headers;
  PeExports e = dll.Exports;
  // A function RVA inside the directory's range is a forwarder's text.
  Bytes forwarded = dll.Image;
  keltest::Put32(forwarded, e.FunctionsOffset + 4, e.DirectoryRva + e.DirectorySize - 9);
  PeExport found;
  ASSERT_EQ(PeFindExport(ViewOf(forwarded), h, e, "Beta", &found), ERROR_SUCCESS);
  EXPECT_TRUE(found.Forwarded);
  ASSERT_EQ(PeFindExport(ViewOf(forwarded), h, e, "Alpha", &found), ERROR_SUCCESS);
  EXPECT_FALSE(found.Forwarded);

  EXPECT_EQ(OpenDll({}).Result, ERROR_NOT_FOUND);
  // Ordinals only: a directory with functions and no name table.
  OpenedDll ordinals = OpenDll({{0x1000}, {}});
  ASSERT_EQ(ordinals.Result, ERROR_SUCCESS);
  EXPECT_EQ(ordinals.Exports.NameCount, 0u);
  EXPECT_EQ(PeFindExport(ViewOf(ordinals.Image), ordinals.Headers, ordinals.Exports, "Alpha", &found),
            ERROR_PROC_NOT_FOUND);
}

// The system's loader searches the name table by halves; a name a linker
// would have sorted elsewhere is not found by it, nor here.
TEST(PeExports, ANameOutOfOrderIsMissedAsTheSystemMissesIt) {
  OpenedDll dll = OpenDll({{0x1000, 0x1004, 0x1008}, {{"Alpha", 0}, {"Zulu", 1}, {"Beta", 2}}});
  ASSERT_EQ(dll.Result, ERROR_SUCCESS);
  PeView view = ViewOf(dll.Image);
  PeExport found;
  EXPECT_EQ(PeFindExport(view, dll.Headers, dll.Exports, "Zulu", &found), ERROR_SUCCESS);
  EXPECT_EQ(PeFindExport(view, dll.Headers, dll.Exports, "Beta", &found), ERROR_PROC_NOT_FOUND);
  ASSERT_EQ(PeReadExport(view, dll.Headers, dll.Exports, 2, &found), ERROR_SUCCESS);
  EXPECT_EQ(found.FunctionRva, 0x1008u);
}

TEST(PeExports, HostileTablesAreRefusedWithoutOverread) {
  OpenedDll dll = OpenDll(SortedTable());
  ASSERT_EQ(dll.Result, ERROR_SUCCESS);
  const Bytes& image = dll.Image;
  const PeHeaders& h = dll.Headers;
  const PeExports& good = dll.Exports;
  const DWORD dir = good.DirectoryOffset;
  struct Case {
    const char* What;
    DWORD At;
    uint32_t Value;
    DWORD Open;  // PeOpenExports' result
  } cases[] = {
      {"function count past the file", dir + 20, 0x00100000, ERROR_INVALID_DATA},
      {"function count whose table size overflows", dir + 20, 0x40000001, ERROR_INVALID_DATA},
      {"name count past the file", dir + 24, 0x00100000, ERROR_INVALID_DATA},
      {"function table outside every section", dir + 28, 0x00F00000, ERROR_INVALID_DATA},
      {"name table outside every section", dir + 32, 0x00F00000, ERROR_INVALID_DATA},
      {"ordinal table outside every section", dir + 36, 0x7FFFFFF0, ERROR_INVALID_DATA},
      {"a name outside every section", good.NamesOffset + 4, 0x00F00000, ERROR_SUCCESS},
      {"a function index past the function table", good.OrdinalsOffset + 2, 4, ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    Bytes bad = image;
    keltest::Put32(bad, c.At, c.Value);
    if (c.At == good.OrdinalsOffset + 2) {
      keltest::Put16(bad, c.At, c.Value);
      keltest::Put16(bad, c.At + 2, 2);  // the next entry as it was
    }
    PeExports e;
    ASSERT_EQ(PeOpenExports(ViewOf(bad), h, &e), c.Open) << c.What;
    if (c.Open != ERROR_SUCCESS) continue;
    PeExport found;
    EXPECT_EQ(PeFindExport(ViewOf(bad), h, e, "Beta", &found), ERROR_INVALID_DATA) << c.What;
  }
  // A directory entry that points outside: refused, not "no exports".
  Bytes outside = image;
  keltest::Put32(outside, h.DataDirectories[PeDirExport].EntryOffset, 0x00F00000);
  PeHeaders outsideHeaders;
  ASSERT_EQ(PeReadHeaders(ViewOf(outside), &outsideHeaders), ERROR_SUCCESS);
  PeExports e;
  EXPECT_EQ(PeOpenExports(ViewOf(outside), outsideHeaders, &e), ERROR_INVALID_DATA);
  // The last name's NUL cut off by the end of the file.
  PeExport last;
  ASSERT_EQ(PeReadExport(ViewOf(image), h, good, 3, &last), ERROR_SUCCESS);
  Bytes cut(image.begin(), image.begin() + last.NameOffset + last.NameLength);
  EXPECT_EQ(PeReadExport(ViewOf(cut), h, good, 3, &last), ERROR_INVALID_DATA);
}

// Linkers' export tables: every name of a DLL that others built is found by
// the search where its table lists it, so the search orders names as they do.
TEST(PeExports, ForeignLibrariesNamesAreEachFound) {
  int checked = 0;
  for (const char* name : {"kernel32.dll", "version.dll", "user32.dll"}) {
    std::string path = std::string(KEL_SOURCE_DIR) + "/build/wineprefix/drive_c/windows/system32/" + name;
    std::ifstream file(path, std::ios::binary);
    if (!file) continue;
    Bytes image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    PeHeaders h;
    ASSERT_EQ(PeReadHeaders(ViewOf(image), &h), ERROR_SUCCESS) << name;
    PeExports e;
    ASSERT_EQ(PeOpenExports(ViewOf(image), h, &e), ERROR_SUCCESS) << name;
    ASSERT_GT(e.NameCount, 0u) << name;
    for (DWORD i = 0; i < e.NameCount; ++i) {
      PeExport listed, found;
      ASSERT_EQ(PeReadExport(ViewOf(image), h, e, i, &listed), ERROR_SUCCESS) << name << " " << i;
      std::string text(image.begin() + listed.NameOffset,
                       image.begin() + listed.NameOffset + listed.NameLength);
      ASSERT_EQ(PeFindExport(ViewOf(image), h, e, text.c_str(), &found), ERROR_SUCCESS) << name << " " << text;
      EXPECT_EQ(found.NameOffset, listed.NameOffset) << name << " " << text;
    }
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "no Wine prefix in build/wineprefix";
}

// ---- Checksum and certificate table ------------------------------------------------

TEST(PeChecksum, OnesComplementSumPlusLength) {
  // Words 0x0201, 0x0403 with the field (bytes 4..7) counted as zero, and an
  // odd last byte: 0x0201 + 0x0403 + 0x0009 = 0x060D, plus 9 bytes.
  BYTE data[9] = {1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 9};
  EXPECT_EQ(PeComputeChecksum(data, 9, 4), 0x060Du + 9);
  // Carries fold back into the low 16 bits.
  BYTE carry[4] = {0xFF, 0xFF, 0x02, 0x00};
  // 0xFFFF + 0x0002 = 0x10001, and adding the carry to the low word gives 0x0002. The field offset
  // of 100 lies outside the data, so nothing is left out of the sum.
  EXPECT_EQ(PeComputeChecksum(carry, 4, 100), 0x0002u + 4);
  EXPECT_EQ(PeComputeChecksum(nullptr, 4, 0), 0u);
}

TEST(PeChecksum, FieldItselfNeverCounts) {
  // Storing the result and summing again gives the same value, wherever the
  // field lies (Wine's DLLs cannot serve as references: Debian strips them
  // after linking, which leaves their stored sums stale).
  Bytes image(0x401, 0);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
  // 0xD8 is where the field lies in the images built here. 0x3FD is odd, so the field straddles
  // words, and it covers the last four bytes of the 0x401, including the unpaired one.
  for (DWORD field : {0x40u, 0xD8u, 0x3FDu}) {
    DWORD sum = PeComputeChecksum(image.data(), static_cast<DWORD>(image.size()), field);
    Bytes stored = image;
    keltest::Put32(stored, field, sum);
    EXPECT_EQ(PeComputeChecksum(stored.data(), static_cast<DWORD>(stored.size()), field), sum);
  }
}

TEST(PeCertificates, EntriesAreWalkedInsideTheTable) {
  keltest::Image spec;
  spec.Sections = {Sec(".text", 0x1000, 0x10)};
  Bytes image = keltest::BuildImage(spec);
  // The table is put after everything else in the file, so its offset is the size of the image
  // before the entries are added.
  uint32_t table = static_cast<uint32_t>(image.size());
  // Two entries: 13 bytes (padded to 16), then 8 + 4.
  keltest::Append32(image, 13);
  keltest::Append16(image, PeWinCertRevision2);
  keltest::Append16(image, PeWinCertTypePkcsSignedData);
  image.insert(image.end(), {1, 2, 3, 4, 5, 0, 0, 0});
  keltest::Append32(image, 12);
  keltest::Append16(image, PeWinCertRevision2);
  keltest::Append16(image, PeWinCertTypePkcsSignedData);
  keltest::Append32(image, 0xAABBCCDD);
  // The certificate table is directory index 4, behind the 96 fixed bytes of a PE32 optional
  // header. Unlike the other directories it holds a file offset, not an address in memory.
  keltest::Put32(image, 0x80 + 24 + 96 + 8 * 4, table);
  // 16 bytes for the first entry with its padding and 12 for the second.
  keltest::Put32(image, 0x80 + 24 + 96 + 8 * 4 + 4, 28);
  PeHeaders h;
  ASSERT_EQ(PeReadHeaders(ViewOf(image), &h), ERROR_SUCCESS);
  PeCertificateTable t;
  ASSERT_EQ(PeGetCertificateTable(ViewOf(image), h, &t), ERROR_SUCCESS);
  PeCertificate c1, c2, c3;
  ASSERT_EQ(PeReadCertificate(ViewOf(image), t, t.Offset, &c1), ERROR_SUCCESS);
  EXPECT_EQ(c1.DataLength, 5u);
  EXPECT_EQ(c1.NextOffset, table + 16);
  ASSERT_EQ(PeReadCertificate(ViewOf(image), t, c1.NextOffset, &c2), ERROR_SUCCESS);
  EXPECT_EQ(c2.DataLength, 4u);
  // The second entry ends exactly at the end of the table. Running out of entries has its own
  // code, so a caller can tell the end of the walk from a damaged entry.
  EXPECT_EQ(PeReadCertificate(ViewOf(image), t, c2.NextOffset, &c3), ERROR_NOT_FOUND);

  Bytes longEntry = image;
  // Only 12 bytes of the table are left here, so a length of 100 would reach beyond it.
  keltest::Put32(longEntry, table + 16, 100);
  EXPECT_EQ(PeReadCertificate(ViewOf(longEntry), t, table + 16, &c2), ERROR_INVALID_DATA);
  Bytes pastEnd = image;
  // One byte more than the file has after the table's offset, so the table itself is refused
  // before any entry is read.
  keltest::Put32(pastEnd, 0x80 + 24 + 96 + 8 * 4 + 4, 29);
  ASSERT_EQ(PeReadHeaders(ViewOf(pastEnd), &h), ERROR_SUCCESS);
  EXPECT_EQ(PeGetCertificateTable(ViewOf(pastEnd), h, &t), ERROR_INVALID_DATA);
  Bytes none = keltest::BuildImage(spec);
  ASSERT_EQ(PeReadHeaders(ViewOf(none), &h), ERROR_SUCCESS);
  EXPECT_EQ(PeGetCertificateTable(ViewOf(none), h, &t), ERROR_NOT_FOUND);
}

// ---- The host's version-information calls ------------------------------------------

class HostVersionCalls : public ::testing::Test {
 protected:
  // Planned faults are shared state outside the fixture; one that was not used up would otherwise
  // strike in a later test.
  void TearDown() override { KelFaultReset(); }
  keltest::TempDir dir_;
};

TEST_F(HostVersionCalls, BlockAsTheSystemLaysItOut) {
  Bytes block = StandardBlock();
  std::u16string path = keltest::Wide(dir_.File("v.exe"));
  keltest::WriteFile(dir_.File("v.exe"), keltest::ImageWithVersion(block));
  // Starts at a value other than zero, so the check below shows that the call writes the handle.
  DWORD handle = 99;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  EXPECT_EQ(handle, 0u);
  // The size asked for is twice the stored block plus 4: the copy itself, the 4-byte mark right
  // behind it, and space that the read leaves untouched.
  ASSERT_EQ(size, block.size() * 2 + 4);
  Bytes got(size + 8, 0xCC);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, got.data()));
  EXPECT_TRUE(std::equal(block.begin(), block.end(), got.begin()));
  EXPECT_EQ(std::string(got.begin() + block.size(), got.begin() + block.size() + 4), "FE2X");
  EXPECT_EQ(got[block.size() + 4], 0xCC);  // the rest is the caller's

  // A short buffer takes what fits and no mark.
  Bytes part(block.size() + 8, 0xCC);
  // One byte too few for the block and its 4-byte mark, so the mark is left out entirely instead
  // of being cut.
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(block.size()) + 3, part.data()));
  EXPECT_EQ(part[block.size()], 0xCC);

  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(got.data(), u"\\StringFileInfo\\000004b0\\Arguments", &value, &length));
  // For text the length is in characters and covers the whole slot, although the Arguments text is
  // empty.
  EXPECT_EQ(length, 65u);
  // A value other than zero shows that a failed query resets the length itself.
  length = 7;
  EXPECT_FALSE(VerQueryValueW(got.data(), u"\\StringFileInfo\\000004b0\\Nope", &value, &length));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
}

// A file that can't be opened keeps its own error, while one that opens but has no version
// resource gives the same code whether it is text, empty or a real image.
TEST_F(HostVersionCalls, FailuresGiveTheSystemsCodes) {
  keltest::WriteFile(dir_.File("text.txt"), keltest::FromText("just text"));
  keltest::WriteFile(dir_.File("empty.bin"), {});
  keltest::WriteFile(dir_.File("noversion.exe"),
                     keltest::BuildImageWithResources({{24, 1, 0, keltest::FromText("<a/>")}}));
  struct Case {
    const char* Name;
    DWORD Error;
  } cases[] = {{"missing.dll", ERROR_FILE_NOT_FOUND},
               {"text.txt", ERROR_RESOURCE_DATA_NOT_FOUND},
               {"empty.bin", ERROR_RESOURCE_DATA_NOT_FOUND},
               {"noversion.exe", ERROR_RESOURCE_DATA_NOT_FOUND}};
  for (const Case& c : cases) {
    std::u16string path = keltest::Wide(dir_.File(c.Name));
    DWORD handle = 5;
    // Clears the code left by earlier calls, so the value checked comes from this one. It is done
    // again before the second call for the same reason.
    SetLastError(0);
    EXPECT_EQ(GetFileVersionInfoSizeW(path.c_str(), &handle), 0u) << c.Name;
    EXPECT_EQ(GetLastError(), c.Error) << c.Name;
    BYTE block[64];
    SetLastError(0);
    EXPECT_FALSE(GetFileVersionInfoW(path.c_str(), 0, sizeof(block), block)) << c.Name;
    EXPECT_EQ(GetLastError(), c.Error) << c.Name;
  }
  keltest::WriteFile(dir_.File("v.exe"), keltest::ImageWithVersion(StandardBlock()));
  std::u16string path = keltest::Wide(dir_.File("v.exe"));
  // Makes one mapping of the file fail. The first call must pass that code on, and the one after
  // it must succeed, which shows that the failure leaves nothing behind that blocks the file.
  KelFaultFail(KelOp::MapViewOfFile, 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(GetFileVersionInfoSizeW(path.c_str(), nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_NE(GetFileVersionInfoSizeW(path.c_str(), nullptr), 0u);
}

}  // namespace

namespace {

// The committed fixture, written by another producer than the test builder.
TEST(PeFixture, StubImageReadsWhole) {
  std::string path = std::string(KEL_TEST_DATA) + "/pe/images/stub.exe";
  // Binary mode matters on Windows, where text mode would change line ends and stop at a 0x1A
  // byte.
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr) << path;
  Bytes image;
  int c;
  while ((c = std::fgetc(f)) != EOF) image.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  PeHeaders h;
  ASSERT_EQ(PeReadHeaders(ViewOf(image), &h), ERROR_SUCCESS);
  PeSection s;
  ASSERT_EQ(PeFindSection(ViewOf(image), h, ".kelstub", &s), ERROR_SUCCESS);
  EXPECT_EQ(s.PointerToRawData, 0x600u);
  PeResourceData d;
  ASSERT_EQ(PeFindVersionResource(ViewOf(image), h, &d), ERROR_SUCCESS);
  VersionString str;
  // The version functions see the block alone, so they get a pointer to its start in the image,
  // and the offsets they return count from there.
  ASSERT_EQ(VersionFindString(image.data() + d.Offset, d.Size, u"000004b0", u"Arguments", &str),
            ERROR_SUCCESS);
  EXPECT_EQ(str.StoredLength, 65u);
  PeCertificateTable t;
  PeCertificate cert;
  ASSERT_EQ(PeGetCertificateTable(ViewOf(image), h, &t), ERROR_SUCCESS);
  ASSERT_EQ(PeReadCertificate(ViewOf(image), t, t.Offset, &cert), ERROR_SUCCESS);
  EXPECT_EQ(cert.CertificateType, PeWinCertTypePkcsSignedData);
  // The data length leaves out the 8-byte entry header, so this entry stores a length of 16.
  EXPECT_EQ(cert.DataLength, 8u);
}

}  // namespace
