// What `kelpack tag` writes the Loader finds: the input gives a file, a form
// and a text; whenever MakeTrailerBytes and PeWriteTrailer accept them, the
// Loader's decoding of the file's search window must give exactly the text,
// and PeLocateTrailer must report the written form and text. Input layout
// (see corpus/README.md):
//   [0]     bits 0-1 form (0 and 3: 8-bit, 1: 8-bit with mark, 2: UTF-16LE),
//           bit 2 signed (a certificate table is appended), bit 3 tag twice
//   [1..3]  text length (little-endian, modulo 140,000)
//   [4..6]  zeros inserted before the file's last 16 bytes (modulo 262,144)
//   [7]     pattern length P
//   P bytes the pattern, repeated to the text length
//   rest    the file
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kel/cmdline.h"
#include "kel/common.h"
#include "kel/pe_writer.h"
#include "kel/utf.h"

namespace {

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "tag round trip: %s\n", what);
  std::abort();
}

uint32_t Load24(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16); }

// A certificate table of one PKCS#7 entry at the end of the file, its DER
// content the file's last bytes, so the bytes before a trailer come from
// the input there too.
void Sign(std::vector<BYTE>* file, const PeHeaders& headers) {
  size_t take = file->size() < 16 ? file->size() : 16;
  std::vector<BYTE> content(file->end() - static_cast<std::ptrdiff_t>(take), file->end());
  file->resize((file->size() + 7) & ~size_t{7}, 0);
  DWORD offset = static_cast<DWORD>(file->size());
  DWORD length = static_cast<DWORD>(8 + 4 + content.size());
  BYTE header[12];
  StoreU32(header, length);
  StoreU16(header + 4, PeWinCertRevision2);
  StoreU16(header + 6, PeWinCertTypePkcsSignedData);
  header[8] = 0x30;
  header[9] = 0x82;
  header[10] = static_cast<BYTE>(content.size() >> 8);
  header[11] = static_cast<BYTE>(content.size());
  file->insert(file->end(), header, header + sizeof(header));
  file->insert(file->end(), content.begin(), content.end());
  file->resize((file->size() + 7) & ~size_t{7}, 0);
  DWORD entry = headers.DataDirectories[PeDirSecurity].EntryOffset;
  StoreU32(file->data() + entry, offset);
  StoreU32(file->data() + entry + 4, static_cast<DWORD>(file->size()) - offset);
}

// The text as the Loader passes it on.
std::u16string Expected(TrailerForm form, const std::string& text) {
  if (form == TrailerForm::Ansi) return AnsiToUtf16(text);
  std::u16string wide;
  Require(Utf8ToUtf16(text, &wide), "an accepted text is not valid UTF-8");
  return wide;
}

std::vector<BYTE> TextBytes(TrailerForm form, const std::string& text) {
  if (form != TrailerForm::Utf16) return std::vector<BYTE>(text.begin(), text.end());
  std::vector<BYTE> bytes;
  for (char16_t c : Expected(form, text)) {
    bytes.push_back(static_cast<BYTE>(c));
    bytes.push_back(static_cast<BYTE>(c >> 8));
  }
  return bytes;
}

void CheckReadBack(const std::vector<BYTE>& file, const std::vector<BYTE>& trailer, TrailerForm form,
                   const std::string& text, bool isSigned) {
  Require(file.size() >= trailer.size() &&
              std::equal(trailer.begin(), trailer.end(), file.end() - static_cast<std::ptrdiff_t>(trailer.size())),
          "the trailer is not the file's last bytes");

  TrailerLocation found = PeLocateTrailer(file.data(), file.size(), file.size());
  Require(found.Form == form, "the locator reports another form");
  Require(found.Start == file.size() - trailer.size(), "the locator reports another start");
  Require(found.Text == TextBytes(form, text), "the locator reports another text span");
  std::u16string passed = Expected(form, text);
  passed.resize(std::min(passed.find(u'\0'), passed.size()));
  Require(PeTrailerTextUtf8(found) == Utf16ToUtf8(passed),
          "inspect shows another text than the Loader passes on");

  SearchWindow w = ComputeSearchWindow(static_cast<DWORD>(file.size()), 0);
  Require(w.OffsetHigh == 0 && w.OffsetLow < file.size(), "the file has no search window");
  std::u16string expected = Expected(form, text);
  WCHAR* decoded = DecodeTrailerWindow(file.data() + w.OffsetLow, w.Length);
  Require(decoded != nullptr, "the Loader finds no trailer");
  // The locator agreed on the span, so the Loader's text has the expected
  // length and its terminator after it.
  bool same = true;
  for (size_t i = 0; i < expected.size() && same; ++i) same = decoded[i] == expected[i];
  same = same && decoded[expected.size()] == 0;
  HeapRelease(decoded);
  Require(same, "the Loader reads another text");

  PeView view{file.data(), static_cast<DWORD>(file.size())};
  PeHeaders headers;
  Require(PeReadHeaders(view, &headers) == ERROR_SUCCESS, "the headers no longer read");
  Require(headers.CheckSum == PeComputeChecksum(file.data(), view.Size, headers.CheckSumOffset),
          "the checksum is stale");
  if (isSigned) {
    PeCertificateTable table;
    Require(PeGetCertificateTable(view, headers, &table) == ERROR_SUCCESS &&
                uint64_t{table.Offset} + table.Size == file.size() && table.Size % 8 == 0,
            "the certificate table does not end the file in whole 8-byte units");
  }
}

// Whether the writer must accept a trailer of `bytes` bytes for the image:
// any window holds one shorter than its 65,536 bytes, and what the reader
// takes for an old trailer (which the writer replaces) must leave the headers
// whole. The writer puts a signed image's trailer after the signature.
bool MustAccept(const std::vector<BYTE>& file, size_t bytes, bool isSigned) {
  if (bytes >= TrailerWindowUnit) return false;
  if (isSigned) return true;
  PeHeaders headers;
  if (PeReadHeaders(PeView{file.data(), static_cast<DWORD>(file.size())}, &headers) != ERROR_SUCCESS) {
    return false;
  }
  TrailerLocation old = PeLocateTrailer(file.data(), file.size(), file.size());
  return old.Form == TrailerForm::None || old.Start >= headers.SectionTableEnd;
}

// Tags the file; true when the writer accepted.
bool Tag(std::vector<BYTE>* file, TrailerForm form, const std::string& text, bool image,
         bool isSigned) {
  std::vector<BYTE> trailer;
  if (MakeTrailerBytes(form, text, &trailer, nullptr) != ERROR_SUCCESS) return false;
  bool mustSucceed = image && MustAccept(*file, trailer.size(), isSigned);
  std::string message;
  DWORD result = PeWriteTrailer(file, trailer, &message);
  if (mustSucceed && result != ERROR_SUCCESS) {
    std::fprintf(stderr, "tag round trip: refused: %s\n", message.c_str());
    std::abort();
  }
  if (result != ERROR_SUCCESS) return false;
  CheckReadBack(*file, trailer, form, text, isSigned);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  static const TrailerForm forms[4] = {TrailerForm::Ansi, TrailerForm::Utf8, TrailerForm::Utf16,
                                       TrailerForm::Ansi};
  TrailerForm form = forms[data[0] & 3];
  bool wantSigned = (data[0] & 4) != 0;
  bool twice = (data[0] & 8) != 0;
  size_t textLength = Load24(data + 1) % 140000;
  size_t growth = Load24(data + 4) % 262144;
  size_t patternLength = data[7];
  if (size - 8 < patternLength) return 0;
  std::string text;
  if (patternLength != 0) {
    const char* pattern = reinterpret_cast<const char*>(data + 8);
    while (text.size() < textLength) text.append(pattern, patternLength);
    text.resize(textLength);
  }

  const uint8_t* body = data + 8 + patternLength;
  size_t bodySize = size - 8 - patternLength;
  size_t split = bodySize < 16 ? 0 : bodySize - 16;
  std::vector<BYTE> file(body, body + split);
  file.resize(file.size() + growth, 0);
  file.insert(file.end(), body + split, body + bodySize);

  // A readable PE image is tagged as an unsigned or a signed package; any
  // other file goes to the writer as it is, which must refuse it or keep the
  // round trip.
  PeHeaders headers;
  bool image = PeReadHeaders(PeView{file.data(), static_cast<DWORD>(file.size())}, &headers) ==
                   ERROR_SUCCESS &&
               headers.DataDirectoryCount > PeDirSecurity;
  bool isSigned = image && wantSigned;
  if (isSigned) {
    Sign(&file, headers);
  } else if (image) {
    StoreU64(file.data() + headers.DataDirectories[PeDirSecurity].EntryOffset, 0);
  }

  if (twice) {
    TrailerForm first = forms[(static_cast<unsigned>(form) % 3)];  // another form
    if (!Tag(&file, first, "first", image, isSigned)) return 0;
  }
  Tag(&file, form, text, image, isSigned);
  return 0;
}
