// The version-information parser over arbitrary blocks: the node walk, the
// queries the system's VerQueryValueW answers (ours on the host), and the
// string and translation lookups the loader and the packager make.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kel/pe.h"

namespace {

const WCHAR* const kPaths[] = {
    KEL_W("\\"),
    KEL_W("\\VarFileInfo\\Translation"),
    KEL_W("\\StringFileInfo"),
    KEL_W("\\StringFileInfo\\000004b0\\Arguments"),
    KEL_W("\\\\StringFileInfo\\\\040904B0\\productname\\"),
};

void Walk(const BYTE* block, DWORD size, const VersionNode& node, int depth) {
  if (depth > 8) return;
  VersionNode child;
  if (VersionFirstChild(block, size, node, &child) != ERROR_SUCCESS) return;
  for (int i = 0; i < 512; ++i) {
    Walk(block, size, child, depth + 1);
    VersionNode next;
    if (VersionNextChild(block, size, node, child, &next) != ERROR_SUCCESS) return;
    child = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x20000) return 0;
  std::vector<uint8_t> exact(data, data + size);
  const BYTE* b = exact.empty() ? nullptr : exact.data();
  DWORD n = static_cast<DWORD>(size);
  if (b == nullptr) return 0;

  VersionInfo info;
  if (VersionParse(b, n, &info) == ERROR_SUCCESS) Walk(b, n, info.Root, 0);
  for (const WCHAR* path : kPaths) {
    VersionNode node;
    VersionQuery(b, n, path, &node);
  }
  VersionString s;
  VersionFindString(b, n, KEL_W("000004b0"), KEL_W("Arguments"), &s);
  DWORD offset = 0, bytes = 0;
  VersionGetTranslations(b, n, &offset, &bytes);

#if !defined(_WIN32)
  // VerQueryValueW trusts the block to be as long as its root says (as the
  // system does: the block comes from GetFileVersionInfoW); give it that.
  std::vector<uint8_t> padded(exact);
  padded.resize(0x10000 + 8, 0);
  for (const WCHAR* path : kPaths) {
    void* value = nullptr;
    UINT length = 0;
    VerQueryValueW(padded.data(), path, &value, &length);
  }
#endif
  return 0;
}
