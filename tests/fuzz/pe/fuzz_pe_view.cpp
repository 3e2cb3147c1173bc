// The bounded section lookup and the PE view over arbitrary bytes: headers,
// sections, address translation, the export table, the resource tree, the
// certificate table and the DER inside its entries.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kel/find_stub.h"
#include "kel/pe.h"
#include "kel/pe_authenticode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  // An exact-size copy, so that any read past the end is caught.
  std::vector<uint8_t> bytes(data, data + size);
  const BYTE* p = bytes.empty() ? nullptr : bytes.data();
  DWORD n = static_cast<DWORD>(size);
  DWORD offset = 0;
  FindStubSectionInView(p, n, &offset);

  PeView view = {p, n};
  PeHeaders headers;
  if (p == nullptr || PeReadHeaders(view, &headers) != ERROR_SUCCESS) return 0;
  for (DWORD i = 0; i < headers.NumberOfSections && i < 64; ++i) {
    PeSection s;
    if (PeGetSection(view, headers, i, &s) != ERROR_SUCCESS) break;
    PeRvaToOffset(view, headers, s.VirtualAddress, s.SizeOfRawData, &offset);
  }
  PeSection s;
  PeFindSection(view, headers, ".kelarch", &s);

  // The lookup kelpack makes of an engine, and a walk of every name, as its
  // message of what the table holds instead makes.
  PeExports exports;
  if (PeOpenExports(view, headers, &exports) == ERROR_SUCCESS) {
    PeExport e;
    PeFindExport(view, headers, exports, "_KelRunInstallerW@8", &e);
    for (DWORD i = 0; i < exports.NameCount && i < 4096; ++i) {
      if (PeReadExport(view, headers, exports, i, &e) != ERROR_SUCCESS) break;
    }
  }

  PeResourceData d;
  for (DWORD type : {DWORD(PeRtVersion), DWORD(PeRtManifest), DWORD(PeRtGroupIcon), PeAnyId}) {
    PeFindResource(view, headers, type, PeAnyId, PeAnyId, &d);
  }
  if (PeFindVersionResource(view, headers, &d) == ERROR_SUCCESS) {
    VersionString str;
    VersionFindString(p + d.Offset, d.Size, KEL_W("000004b0"), KEL_W("Arguments"), &str);
  }
  // Walk the tree's first level fully, as an inspector would.
  PeResources r;
  if (PeOpenResources(view, headers, &r) == ERROR_SUCCESS) {
    PeResourceDirectory dir;
    if (PeReadResourceDirectory(view, r, r.Base, &dir) == ERROR_SUCCESS) {
      for (DWORD i = 0; i < dir.Count && i < 256; ++i) {
        PeResourceEntry e;
        PeReadResourceEntry(view, r, dir, i, &e);
      }
    }
  }

  PeCertificateTable table;
  if (PeGetCertificateTable(view, headers, &table) == ERROR_SUCCESS) {
    DWORD at = table.Offset;
    for (int i = 0; i < 64; ++i) {
      PeCertificate c;
      if (PeReadCertificate(view, table, at, &c) != ERROR_SUCCESS) break;
      // The DER reader over whatever an entry holds, from its start and
      // from inside the element it finds.
      DWORD length = 0;
      PeIndirectDigest digest;
      PeReadIndirectDigest(p + c.DataOffset, c.DataLength, &digest);
      if (PeSignedDataLength(p + c.DataOffset, c.DataLength, &length) == ERROR_SUCCESS && length > 4) {
        PeReadIndirectDigest(p + c.DataOffset + 4, length - 4, &digest);
      }
      at = c.NextOffset;
    }
  }
  PeSignedRanges ranges;
  PeGetSignedRanges(view, headers, &ranges);
  PeComputeChecksum(p, n, headers.CheckSumOffset);
  return 0;
}
