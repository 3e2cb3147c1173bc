// The loader's resources as the system sees them, read from the resource
// probe (the loader's own resources in a test executable) through the system's
// own resource and version calls.
#include <gtest/gtest.h>

#include <string>

#include "kel/common.h"
#include "kel/pe.h"
#include "kel/version_api.h"

#include <cstdio>
#include <vector>

namespace {

// Opens the probe anew for each test. Resource copies the bytes out, so its strings do not depend
// on the module staying loaded.
class LoaderResources : public ::testing::Test {
 protected:
  void SetUp() override {
    // As a data file the probe is mapped without running its code or loading its imports; the
    // handle serves for reading resources.
    module_ = LoadLibraryExW(KEL_PROBE_PATH, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module_, nullptr) << GetLastError();
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there is no module to free.
    if (module_ != nullptr) FreeLibrary(module_);
  }
  // Returns an empty string when the resource does not exist, so callers check the size or
  // emptiness before reading bytes.
  std::string Resource(LPCWSTR type, WORD id) {
    HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(id), type);
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(module_, found);
    const char* bytes = static_cast<const char*>(LockResource(loaded));
    // The explicit length keeps the zero bytes that binary resources such as icons contain.
    return std::string(bytes, SizeofResource(module_, found));
  }
  HMODULE module_ = nullptr;
};

TEST_F(LoaderResources, ManifestAsksForAdministratorAndCommonControls) {
  std::string manifest = Resource(MAKEINTRESOURCEW(24), 1);
  ASSERT_FALSE(manifest.empty());
  EXPECT_NE(manifest.find("level=\"requireAdministrator\""), std::string::npos);
  EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
            std::string::npos);
  EXPECT_NE(manifest.find("processorArchitecture=\"*\" publicKeyToken=\"6595b64144ccf1df\""),
            std::string::npos);
}

TEST_F(LoaderResources, IconGroupOfSixImagesThatTheSystemCanDraw) {
  std::string group = Resource(MAKEINTRESOURCEW(14), 1);
  // The count in bytes 4 and 5 may be read only once the 6-byte group header is known to be there.
  ASSERT_GE(group.size(), 6u);
  const BYTE* g = reinterpret_cast<const BYTE*>(group.data());
  ASSERT_EQ(g[4] | (g[5] << 8), 6);
  // A header of 6 bytes and six entries of 14 make 90 bytes, so the loop below stays inside the
  // group.
  ASSERT_EQ(group.size(), 6u + 6 * 14);
  for (int i = 0; i < 6; ++i) {
    const BYTE* e = g + 6 + 14 * i;
    WORD id = static_cast<WORD>(e[12] | (e[13] << 8));
    std::string image = Resource(MAKEINTRESOURCEW(3), id);
    // The entry's stated size must equal the size of the image resource it names. Only the low 16
    // bits are read, so an image of 65,536 bytes or more would fail here.
    ASSERT_EQ(image.size(), static_cast<size_t>(e[8] | (e[9] << 8))) << i;
    // Width and height come from the entry. A byte of 0 stands for 256 pixels, and the call takes
    // 0 as the image's own size.
    HICON icon = CreateIconFromResourceEx(
        reinterpret_cast<PBYTE>(&image[0]), static_cast<DWORD>(image.size()), TRUE, 0x00030000,
        e[0], e[1], LR_DEFAULTCOLOR);
    EXPECT_NE(icon, nullptr) << "image " << i;
    if (icon != nullptr) DestroyIcon(icon);
  }
  // The system's own choice for a 32 x 32 icon finds one of them.
  int chosen = LookupIconIdFromDirectoryEx(reinterpret_cast<PBYTE>(&group[0]), TRUE, 32, 32,
                                           LR_DEFAULTCOLOR);
  // The call returns the id of the image it picked, or 0 if it found none.
  EXPECT_GE(chosen, 1);
  EXPECT_LE(chosen, 6);
}

TEST(LoaderVersionResource, SlotsAndTranslationAsBuilt) {
  VersionApi api;
  ASSERT_EQ(VersionApiOpen(&api), ERROR_SUCCESS);
  DWORD handle = 0;
  DWORD size = api.GetFileVersionInfoSize(KEL_PROBE_PATH, &handle);
  ASSERT_NE(size, 0u);
  std::string block(size, '\0');
  ASSERT_TRUE(api.GetFileVersionInfo(KEL_PROBE_PATH, handle, size, &block[0]));
  void* value = nullptr;
  UINT length = 0;
  // The returned pointer leads into block, so block must stay alive and unchanged while value is
  // used.
  ASSERT_TRUE(api.VerQueryValue(block.data(), L"\\VarFileInfo\\Translation", &value, &length));
  ASSERT_EQ(length, 4u);
  const WORD* pair = static_cast<const WORD*>(value);
  EXPECT_EQ(pair[0], 0x0000);
  // The pair is language 0 and code page 0x04B0 (1200, UTF-16). Written together as hex they form
  // the table name 000004b0 in the paths below.
  EXPECT_EQ(pair[1], 0x04B0);
  const wchar_t* slots[] = {L"ProductName",     L"ProductVersion", L"Arguments",
                            L"SpecialBuild",    L"CompanyName",    L"Email",
                            L"WebSite",         L"LegalCopyright", L"Comments",
                            L"FileDescription", L"FileVersion",    L"InternalName",
                            L"LegalTrademarks", L"OriginalFilename", L"PrivateBuild"};
  for (const wchar_t* key : slots) {
    std::wstring path = std::wstring(L"\\StringFileInfo\\000004b0\\") + key;
    ASSERT_TRUE(api.VerQueryValue(block.data(), path.c_str(), &value, &length)) << key;
    // The length counts UTF-16 units with the terminator: each slot holds up to 64 characters and
    // one zero.
    EXPECT_EQ(length, 65u) << key;
    const wchar_t* text = static_cast<const wchar_t*>(value);
    size_t used = wcslen(text);
    EXPECT_LT(used, 65u) << key;
    // The rest of the slot must be zero too, so no stray text follows the terminator.
    for (size_t i = used; i < 65; ++i) EXPECT_EQ(text[i], 0) << key << " at " << i;
  }
  ASSERT_TRUE(api.VerQueryValue(block.data(), L"\\StringFileInfo\\000004b0\\Arguments", &value, &length));
  EXPECT_EQ(static_cast<const wchar_t*>(value)[0], 0);
  for (const wchar_t* key : {L"ProductCode", L"PackageCode"}) {
    std::wstring path = std::wstring(L"\\StringFileInfo\\000004b0\\") + key;
    // These two need only exist; their length and text are not checked here.
    EXPECT_TRUE(api.VerQueryValue(block.data(), path.c_str(), &value, &length)) << key;
  }
  VersionApiClose(&api);
}

// The probe calls the version functions through the run-time binding, so
// version.dll must not appear among its imports: an import would be resolved
// from the setup's own folder first.
TEST(VersionBinding, VersionDllIsNotImported) {
  FILE* f = _wfopen(KEL_PROBE_PATH, L"rb");
  ASSERT_NE(f, nullptr);
  std::vector<BYTE> image;
  // An int, so that EOF stays distinct from a byte of 0xFF.
  int c;
  while ((c = std::fgetc(f)) != EOF) image.push_back(static_cast<BYTE>(c));
  std::fclose(f);
  PeView view = {image.data(), static_cast<DWORD>(image.size())};
  PeHeaders h;
  ASSERT_EQ(PeReadHeaders(view, &h), ERROR_SUCCESS);
  DWORD at = 0;
  // The image was read as a plain file, so addresses from its headers must be turned into file
  // offsets. The 20 asks for room for one import descriptor.
  ASSERT_EQ(PeRvaToOffset(view, h, h.DataDirectories[PeDirImport].VirtualAddress, 20, &at),
            ERROR_SUCCESS);
  std::vector<std::string> names;
  for (;; at += 20) {
    // Checked before each read, so a table without its closing entry fails the test and does not
    // run off the buffer.
    ASSERT_TRUE(PeInside(view, at, 20));
    // The address of the DLL's name is at byte 12 of a descriptor; a zero there ends the table.
    DWORD nameRva = LoadU32(image.data() + at + 12);
    if (nameRva == 0) break;
    DWORD name = 0;
    ASSERT_EQ(PeRvaToOffset(view, h, nameRva, 1, &name), ERROR_SUCCESS);
    // Collected in lower case, because Windows ignores case in DLL names: VERSION.dll must count
    // as well.
    std::string n;
    while (name < image.size() && image[name] != 0) n.push_back(static_cast<char>(tolower(image[name++])));
    names.push_back(n);
  }
  // Without this, a table read as empty would let the check below pass with nothing compared.
  EXPECT_FALSE(names.empty());
  for (const std::string& n : names) EXPECT_NE(n, "version.dll");
}

}  // namespace
