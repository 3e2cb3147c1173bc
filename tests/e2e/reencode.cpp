// Writes a package's .kelarch archive anew with our archive writer, one
// file's bytes changed at the same size or the manifest as version 1, or
// puts another engine into its .kelstub archive (one kelpack would refuse):
//   kel-e2e-reencode [--damage PATH] [--version1] IN OUT
//   kel-e2e-reencode --engine DLL IN OUT
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "package_reencode.h"

int main(int argc, char** argv) {
  keltest::ReencodeRequest request;
  std::string files[2], engine;
  int given = 0;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--damage" && i + 1 < argc) {
      request.Damage = argv[++i];
    } else if (word == "--engine" && i + 1 < argc) {
      engine = argv[++i];
    } else if (word == "--version1") {
      request.Version1 = true;
    } else if (given < 2) {
      files[given++] = word;
    } else {
      given = 3;
    }
  }
  if (given != 2 || (!engine.empty() && (request.Version1 || !request.Damage.empty()))) {
    std::fprintf(stderr, "usage: kel-e2e-reencode [--damage PATH] [--version1] IN OUT\n"
                         "       kel-e2e-reencode --engine DLL IN OUT\n");
    return 2;
  }
  std::string error;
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
