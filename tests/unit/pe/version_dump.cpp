// Prints, for each file named on the command line, what the version-information
// calls answer to a fixed table of queries: sizes, the returned block byte for
// byte, and every VerQueryValueW result (return value, length, offset of the
// value in the block, the value's bytes, the error code). Built for Windows,
// where the calls are the system's version.dll, and for the host, where they
// are ours; the differential test compares the two outputs.
//
// Usage: kel-version-dump OUTPUT FILE...   (ASCII paths)
//        kel-version-dump --tag IN OUT   (writes a tagged copy of a probe)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kel/cmdline.h"
#include "kel/common.h"
#include "kel/version_api.h"
#include "version_patch.h"

namespace {

std::u16string Widen(const char* s) {
  std::u16string w;
  for (; *s != 0; ++s) w.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s)));
  return w;
}

const WCHAR* W(const std::u16string& s) { return reinterpret_cast<const WCHAR*>(s.c_str()); }

void Hex(FILE* out, const BYTE* p, size_t n) {
  for (size_t i = 0; i < n; ++i) std::fprintf(out, "%02x", p[i]);
}

void Text(FILE* out, const WCHAR* text) {
  if (text == nullptr) {
    std::fprintf(out, "none");
    return;
  }
  std::fprintf(out, "\"");
  for (const WCHAR* c = text; *c != 0; ++c) {
    unsigned u = static_cast<unsigned>(*c);
    if (u >= 0x20 && u < 0x7F && u != '"' && u != '\\') {
      std::fputc(static_cast<int>(u), out);
    } else {
      std::fprintf(out, "\\u%04x", u);
    }
  }
  std::fprintf(out, "\"");
}

const char* kKeys[] = {"Comments",        "CompanyName",     "FileDescription", "FileVersion",
                       "InternalName",    "LegalCopyright",  "LegalTrademarks", "OriginalFilename",
                       "PrivateBuild",    "ProductName",     "ProductVersion",  "SpecialBuild",
                       "ProductCode",     "PackageCode",     "Arguments",       "Email",
                       "WebSite",         "companyname",     "PRODUCTVERSION",  "Nope"};

const char* kFixedPaths[] = {"",
                             "\\",
                             "\\\\",
                             "\\VarFileInfo",
                             "\\VarFileInfo\\",
                             "\\VarFileInfo\\Translation",
                             "VarFileInfo\\Translation",
                             "\\\\varfileinfo\\\\TRANSLATION\\",
                             "\\VarFileInfo\\Translation\\Nope",
                             "\\StringFileInfo",
                             "\\StringFileInfo\\",
                             "\\StringFileInfo\\00000000\\ProductName",
                             "\\Nope",
                             "\\VS_VERSION_INFO"};

void Query(FILE* out, const VersionApi& api, const BYTE* block, DWORD size,
           const std::string& path) {
  void* value = reinterpret_cast<void*>(static_cast<uintptr_t>(1));
  UINT length = 12345;
  SetLastError(0);
  BOOL ok = api.VerQueryValue(block, W(Widen(path.c_str())), &value, &length);
  DWORD error = GetLastError();
  std::fprintf(out, "  query \"%s\": ok=%d len=%u", path.c_str(), ok ? 1 : 0, length);
  if (!ok) {
    std::fprintf(out, " err=%lu\n", static_cast<unsigned long>(error));
    return;
  }
  const BYTE* v = static_cast<const BYTE*>(value);
  if (v < block || v > block + size) {
    std::fprintf(out, " value outside the block\n");
    return;
  }
  size_t offset = static_cast<size_t>(v - block);
  std::fprintf(out, " at=%zu bytes=", offset);
  // The length is in bytes for binary values and in characters for text;
  // both readings are shown, limited to the block.
  size_t want = static_cast<size_t>(length) * 2;
  size_t room = size - offset;
  Hex(out, v, want < room ? want : room);
  std::fprintf(out, "\n");
}

void Dump(FILE* out, const VersionApi& api, const char* name) {
  std::u16string path = Widen(name);
  std::fprintf(out, "file %s\n", name);
  DWORD handle = 777;
  SetLastError(0);
  DWORD size = api.GetFileVersionInfoSize(W(path), &handle);
  DWORD error = GetLastError();
  std::fprintf(out, "  size=%lu handle=%lu", static_cast<unsigned long>(size),
               static_cast<unsigned long>(handle));
  if (size == 0) std::fprintf(out, " err=%lu", static_cast<unsigned long>(error));
  std::fprintf(out, "\n");

  WCHAR* arguments = ReadVersionArguments(W(path));
  std::fprintf(out, "  ReadVersionArguments=");
  Text(out, arguments);
  std::fprintf(out, "\n");
  HeapRelease(arguments);
  WCHAR* trailer = ReadTrailerText(W(path));
  std::fprintf(out, "  ReadTrailerText=");
  Text(out, trailer);
  std::fprintf(out, "\n");
  HeapRelease(trailer);

  // A file without version information still gets a read, for its error.
  DWORD blockSize = size != 0 ? size : 64;
  std::vector<BYTE> block(blockSize + 16, 0xCC);
  SetLastError(0);
  BOOL ok = api.GetFileVersionInfo(W(path), 0, blockSize, block.data());
  error = GetLastError();
  std::fprintf(out, "  read ok=%d", ok ? 1 : 0);
  if (!ok) {
    std::fprintf(out, " err=%lu\n", static_cast<unsigned long>(error));
    return;
  }
  std::fprintf(out, " block=");
  Hex(out, block.data(), block.size());
  std::fprintf(out, "\n");

  // A short read copies only what fits.
  for (DWORD shortSize : {6u, 40u}) {
    std::vector<BYTE> part(shortSize + 8, 0xCC);
    ok = api.GetFileVersionInfo(W(path), 0, shortSize, part.data());
    std::fprintf(out, "  read %lu ok=%d bytes=", static_cast<unsigned long>(shortSize), ok ? 1 : 0);
    Hex(out, part.data(), part.size());
    std::fprintf(out, "\n");
  }

  // Queries see the block as returned, the padding after the copy included.
  DWORD extent = LoadU16(block.data());
  if (extent > blockSize) extent = blockSize;
  for (const char* p : kFixedPaths) Query(out, api, block.data(), blockSize, p);

  void* list = nullptr;
  UINT listBytes = 0;
  std::vector<std::string> tables;
  if (api.VerQueryValue(block.data(), KEL_W("\\VarFileInfo\\Translation"), &list, &listBytes) &&
      list != nullptr) {
    const BYTE* l = static_cast<const BYTE*>(list);
    for (UINT i = 0; i + 4 <= listBytes && l + i + 4 <= block.data() + extent; i += 4) {
      char tableName[16];
      std::snprintf(tableName, sizeof(tableName), "%04x%04x", LoadU16(l + i), LoadU16(l + i + 2));
      tables.push_back(tableName);
    }
  }
  tables.push_back("040904b0");  // what many files carry whatever their list says
  for (const std::string& table : tables) {
    Query(out, api, block.data(), blockSize, "\\StringFileInfo\\" + table);
    for (const char* key : kKeys) {
      Query(out, api, block.data(), blockSize, "\\StringFileInfo\\" + table + "\\" + key);
    }
    Query(out, api, block.data(), blockSize, "\\StringFileInfo\\" + table + "\\\\ProductName\\");
    std::string upper = table;
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 32 : c);
    Query(out, api, block.data(), blockSize, "\\StringFileInfo\\" + upper + "\\FileVersion");
  }
}

// A copy of the probe as the packager would tag it: texts in several slots
// (one filling its slot to the last character) and an 8-bit trailer.
int Tag(const char* in, const char* out) {
  FILE* f = std::fopen(in, "rb");
  if (f == nullptr) return 1;
  std::vector<uint8_t> image;
  int c;
  while ((c = std::fgetc(f)) != EOF) image.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  bool ok = keltest::SetVersionString(image, u"000004b0", u"Arguments", u"/q /log:\"a b.txt\"") &&
            keltest::SetVersionString(image, u"000004b0", u"ProductName", std::u16string(64, u'P')) &&
            keltest::SetVersionString(image, u"000004b0", u"WebSite", u"https://kel.example/");
  if (!ok) return 1;
  image.resize(image.size() + 66000, 0);
  keltest::AppendBytes(image, "<|/tag:1|>");
  f = std::fopen(out, "wb");
  if (f == nullptr) return 1;
  ok = std::fwrite(image.data(), 1, image.size(), f) == image.size();
  return std::fclose(f) == 0 && ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--tag") == 0) return Tag(argv[2], argv[3]);
  if (argc < 3) {
    std::fprintf(stderr, "usage: kel-version-dump OUTPUT FILE...\n");
    return 2;
  }
  FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 2;
  }
  VersionApi api;
  DWORD result = VersionApiOpen(&api);
  if (result != ERROR_SUCCESS) {
    std::fprintf(stderr, "version API not bound: %lu\n", static_cast<unsigned long>(result));
    std::fclose(out);
    return 1;
  }
  for (int i = 2; i < argc; ++i) Dump(out, api, argv[i]);
  VersionApiClose(&api);
  std::fclose(out);
  return 0;
}
