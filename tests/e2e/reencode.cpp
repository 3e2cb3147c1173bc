// Writes a package's .kelarch archive anew with our archive writer, one
// file's bytes changed at the same size or the manifest as version 1, or
// puts another engine into its .kelstub archive (one kelpack would refuse),
// or lays it out in the earlier form that maps the payload with the image
// (its raw data off a page, as Wine then reads it whole),
// or grows its .kelarch raw data with zeros behind the archive to a file of
// BYTES (a sparse file: a setup as large as a big package, without the
// disk and the time of compressing one):
//   kel-e2e-reencode [--damage PATH] [--version1] IN OUT
//   kel-e2e-reencode --engine DLL IN OUT
//   kel-e2e-reencode --map-payload IN OUT
//   kel-e2e-reencode --grow-payload BYTES IN OUT
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "package_reencode.h"

namespace {

// The headers of `package` for .kelarch raw data that end at `size`: only
// SizeOfRawData changes (the image maps what it mapped), the checksum
// follows when the zeros are added.
bool GrowPayload(std::vector<BYTE>* package, uint64_t size, std::string* error) {
  PeView view{package->data(), static_cast<DWORD>(package->size())};
  PeHeaders headers;
  PeSection arch;
  if (PeReadHeaders(view, &headers) != ERROR_SUCCESS ||
      PeFindSection(view, headers, ".kelarch", &arch) != ERROR_SUCCESS ||
      arch.Index + 1 != headers.NumberOfSections ||
      uint64_t{arch.PointerToRawData} + arch.SizeOfRawData != package->size()) {
    *error = "not a package that ends with its .kelarch section";
    return false;
  }
  if (size % headers.FileAlignment != 0 || size <= package->size() || size > 0xFFFFFFFFu) {
    *error = "the size must be a multiple of the file alignment, larger than the package, below 4 GiB";
    return false;
  }
  StoreU32(package->data() + arch.HeaderOffset + 16, static_cast<DWORD>(size - arch.PointerToRawData));
  // Zeros add nothing to the sum but their count.
  PeChecksum sum;
  PeChecksumInit(&sum, headers.CheckSumOffset);
  PeChecksumAdd(&sum, package->data(), package->size());
  PeChecksumAddZeros(&sum, size - package->size());
  StoreU32(package->data() + headers.CheckSumOffset, PeChecksumFinish(&sum));
  return true;
}

// Wine reads into memory an image section whose raw data starts off a page
// and maps one that starts on a page, which costs nothing until touched; the
// earlier form stands for packages laid out by file alignment alone, so its
// payload is moved off a page when it happens to start on one.
bool MovePayloadOffPage(std::vector<BYTE>* package, std::string* error) {
  PeView view{package->data(), static_cast<DWORD>(package->size())};
  PeHeaders headers;
  PeSection arch;
  if (PeReadHeaders(view, &headers) != ERROR_SUCCESS ||
      PeFindSection(view, headers, ".kelarch", &arch) != ERROR_SUCCESS) {
    *error = "not a package with a .kelarch section";
    return false;
  }
  constexpr DWORD Page = 4096;
  if (arch.PointerToRawData % Page != 0) return true;
  package->insert(package->begin() + arch.PointerToRawData, headers.FileAlignment, BYTE{0});
  StoreU32(package->data() + arch.HeaderOffset + 20, arch.PointerToRawData + headers.FileAlignment);
  std::string message;
  if (PeUpdateChecksum(package, &message) != ERROR_SUCCESS) {
    *error = message;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  keltest::ReencodeRequest request;
  std::string files[2], engine;
  int given = 0;
  bool mapPayload = false;
  uint64_t grow = 0;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--damage" && i + 1 < argc) {
      request.Damage = argv[++i];
    } else if (word == "--engine" && i + 1 < argc) {
      engine = argv[++i];
    } else if (word == "--grow-payload" && i + 1 < argc) {
      grow = std::stoull(argv[++i]);
    } else if (word == "--map-payload") {
      mapPayload = true;
    } else if (word == "--version1") {
      request.Version1 = true;
    } else if (given < 2) {
      files[given++] = word;
    } else {
      given = 3;
    }
  }
  if (given != 2 || (!engine.empty() && (request.Version1 || !request.Damage.empty())) ||
      ((mapPayload || grow != 0) && (!engine.empty() || request.Version1 || !request.Damage.empty())) ||
      (mapPayload && grow != 0)) {
    std::fprintf(stderr, "usage: kel-e2e-reencode [--damage PATH] [--version1] IN OUT\n"
                         "       kel-e2e-reencode --engine DLL IN OUT\n"
                         "       kel-e2e-reencode --map-payload IN OUT\n"
                         "       kel-e2e-reencode --grow-payload BYTES IN OUT\n");
    return 2;
  }
  std::string error;
  if (mapPayload || grow != 0) {
    std::ifstream file(files[0], std::ios::binary);
    std::vector<BYTE> package((std::istreambuf_iterator<char>(file)), {});
    std::ofstream written;
    if (mapPayload ? keltest::MapWholePayload(&package, &error) && MovePayloadOffPage(&package, &error)
                   : GrowPayload(&package, grow, &error)) {
      written.open(files[1], std::ios::binary | std::ios::trunc);
      written.write(reinterpret_cast<const char*>(package.data()), static_cast<std::streamsize>(package.size()));
      written.close();
      if (grow != 0 && written) std::filesystem::resize_file(files[1], grow);
    }
    if (!written) {
      std::fprintf(stderr, "kel-e2e-reencode: %s: %s\n", files[0].c_str(),
                   error.empty() ? "cannot be written" : error.c_str());
      return 1;
    }
    return 0;
  }
  if (!engine.empty()) {
    std::ifstream file(engine, std::ios::binary);
    std::vector<BYTE> image((std::istreambuf_iterator<char>(file)), {});
    if (!file.is_open() || image.empty()) {
      std::fprintf(stderr, "kel-e2e-reencode: %s: cannot be read\n", engine.c_str());
      return 1;
    }
    if (!keltest::ReplaceEngine(files[0], files[1], image, &error)) {
      std::fprintf(stderr, "kel-e2e-reencode: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  if (!keltest::ReencodePackage(files[0], files[1], request, &error)) {
    std::fprintf(stderr, "kel-e2e-reencode: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
