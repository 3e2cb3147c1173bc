#include "kel/common.h"
#include "kel/pe_writer.h"
#include "kel/utf.h"

namespace {

void SetMessage(std::string* message, const std::string& text) {
  if (message != nullptr) *message = text;
}

// The reader's search window in a file of `size` bytes, as a file offset and
// a length; false for a file too short to have one.
bool WindowOf(uint64_t size, uint64_t* offset, DWORD* length) {
  SearchWindow w = ComputeSearchWindow(static_cast<DWORD>(size), static_cast<DWORD>(size >> 32));
  uint64_t start = (uint64_t{w.OffsetHigh} << 32) | w.OffsetLow;
  if (start >= size) return false;
  *offset = start;
  *length = w.Length;
  return true;
}

void PutUnit(std::vector<BYTE>* out, char16_t c) {
  out->push_back(static_cast<BYTE>(c));
  out->push_back(static_cast<BYTE>(c >> 8));
}

// Length of a DER element at p (tag, length, contents), or 0 when it does not
// parse or does not fit `available` bytes.
uint64_t DerLength(const BYTE* p, uint64_t available) {
  if (available < 2 || p[0] != 0x30) return 0;
  BYTE first = p[1];
  uint64_t header = 2, length = 0;
  if (first < 0x80) {
    length = first;
  } else {
    DWORD count = first & 0x7F;
    if (count == 0 || count > 4 || available < 2 + count) return 0;  // indefinite or huge
    for (DWORD i = 0; i < count; ++i) length = (length << 8) | p[2 + i];
    header += count;
  }
  if (header + length > available) return 0;
  return header + length;
}

}  // namespace

TrailerLocation PeLocateTrailer(const BYTE* tail, size_t tailSize, uint64_t size) {
  TrailerLocation found{TrailerForm::None, size, {}};
  uint64_t offset = 0;
  DWORD length = 0;
  if (tail == nullptr || tailSize > size || !WindowOf(size, &offset, &length)) return found;
  if (length > tailSize) return found;  // the caller did not give the whole window
  const BYTE* window = tail + (tailSize - length);
  TrailerSpan span = LocateTrailer(window, length);
  if (span.Form == TrailerForm::None) return found;
  found.Form = span.Form;
  found.Start = offset + span.Start;
  found.Text.assign(window + span.TextOffset, window + span.TextOffset + span.TextBytes);
  return found;
}

std::string PeTrailerTextUtf8(const TrailerLocation& trailer) {
  std::u16string wide;
  if (trailer.Form == TrailerForm::Utf16) {
    for (size_t i = 0; i + 1 < trailer.Text.size() && LoadU16(trailer.Text.data() + i) != 0; i += 2) {
      wide += static_cast<char16_t>(LoadU16(trailer.Text.data() + i));
    }
  } else if (trailer.Form != TrailerForm::None && trailer.Text.size() < 2 * TrailerWindowUnit) {
    // The Loader's own decoding, over a window that holds the trailer alone
    // behind a zero (a mark at a window's first byte would not count), so an
    // 8-bit text reads through the ANSI code page and a marked one as UTF-8,
    // a malformed sequence included, exactly as the engine receives it.
    std::vector<BYTE> window{0};
    if (trailer.Form == TrailerForm::Utf8) window.insert(window.end(), {0xEF, 0xBB, 0xBF});
    window.insert(window.end(), {'<', '|'});
    window.insert(window.end(), trailer.Text.begin(), trailer.Text.end());
    window.insert(window.end(), {'|', '>'});
    WCHAR* text = DecodeTrailerWindow(window.data(), static_cast<DWORD>(window.size()));
    if (text != nullptr) {
      for (const WCHAR* c = text; *c != 0; ++c) wide += static_cast<char16_t>(*c);
      HeapRelease(text);
    }
  }
  return Utf16ToUtf8(wide);
}

DWORD MakeTrailerBytes(TrailerForm form, const std::string& utf8Text, std::vector<BYTE>* bytes,
                       std::string* message) {
  if (bytes == nullptr || form == TrailerForm::None) return ERROR_INVALID_PARAMETER;
  std::u16string wide;
  if (form != TrailerForm::Ansi && !Utf8ToUtf16(utf8Text, &wide)) {
    SetMessage(message, "the trailer text is not valid UTF-8");
    return ERROR_NO_UNICODE_TRANSLATION;
  }
  // UTF-8 never puts the bytes of '<' or '|' inside a longer sequence, so the
  // text holds the opener in every form exactly when its bytes do.
  if (utf8Text.find("<|") != std::string::npos) {
    SetMessage(message, "the trailer text contains \"<|\", which a trailer cannot hold");
    return ERROR_INVALID_DATA;
  }
  std::vector<BYTE> out;
  if (form == TrailerForm::Utf16) {
    for (char16_t c : u"<|" + wide + u"|>") PutUnit(&out, c);
  } else {
    if (form == TrailerForm::Utf8) out = {0xEF, 0xBB, 0xBF};
    out.push_back('<');
    out.push_back('|');
    out.insert(out.end(), utf8Text.begin(), utf8Text.end());
    out.push_back('|');
    out.push_back('>');
  }
  *bytes = std::move(out);
  return ERROR_SUCCESS;
}

DWORD PeWriteTrailer(std::vector<BYTE>* file, const std::vector<BYTE>& trailer, std::string* message) {
  if (file == nullptr || trailer.size() < 4) return ERROR_INVALID_PARAMETER;
  if (file->size() > 0xFFFFFFFFu) {
    SetMessage(message, "the file is larger than 4 GiB");
    return ERROR_FILE_TOO_LARGE;
  }
  PeView view{file->data(), static_cast<DWORD>(file->size())};
  PeHeaders headers;
  if (PeReadHeaders(view, &headers) != ERROR_SUCCESS) {
    SetMessage(message, "not a PE image");
    return ERROR_BAD_EXE_FORMAT;
  }
  PeCertificateTable table;
  DWORD result = PeGetCertificateTable(view, headers, &table);
  bool signedFile = result == ERROR_SUCCESS;
  if (result != ERROR_SUCCESS && result != ERROR_NOT_FOUND) {
    SetMessage(message, "the certificate table lies outside the file");
    return result;
  }
  // What stays of the file: everything before an old trailer, or, when
  // signed, the table up to the end of the signature's DER data.
  uint64_t keep = 0;
  uint64_t step = 1;
  uint64_t padding = 0;
  PeCertificate certificate{};
  if (!signedFile) {
    keep = PeLocateTrailer(file->data(), file->size(), file->size()).Start;
  } else {
    if (uint64_t{table.Offset} + table.Size != file->size() || table.Offset % 8 != 0) {
      SetMessage(message,
                 "the certificate table is not 8-byte aligned at the end of the file: "
                 "something was appended after signing");
      return ERROR_INVALID_DATA;
    }
    result = PeReadCertificate(view, table, table.Offset, &certificate);
    if (result != ERROR_SUCCESS || certificate.CertificateType != PeWinCertTypePkcsSignedData ||
        certificate.NextOffset < uint64_t{table.Offset} + table.Size) {
      SetMessage(message, "the certificate table does not hold exactly one PKCS#7 signature");
      return ERROR_INVALID_DATA;
    }
    uint64_t der = DerLength(file->data() + certificate.DataOffset, certificate.DataLength);
    if (der == 0) {
      SetMessage(message, "the signature's DER data do not fit its certificate entry");
      return ERROR_INVALID_DATA;
    }
    keep = certificate.DataOffset + der;
    // The table stays a multiple of 8 bytes long.
    padding = (8 - (keep - table.Offset + trailer.size()) % 8) % 8;
    step = 8;
  }
  // The reader looks only at the window at the end of a file of 64 KiB or
  // more, and the trailer may not start at the window's first byte. Zeros
  // before the trailer grow a short file to that size, or move the window's
  // start, until the trailer fits. Then the reader's own locator judges the
  // layout: an 8-bit opener right after bytes EF BB BF would read as UTF-8
  // and start earlier, and one more step of zeros parts it from them.
  auto fits = [&](uint64_t size) {
    uint64_t offset = 0;
    DWORD length = 0;
    return WindowOf(size, &offset, &length) && trailer.size() < length;
  };
  std::vector<BYTE> out;
  uint64_t total = 0;
  for (int attempt = 0; attempt < 2 && out.empty(); ++attempt) {
    if (attempt > 0) padding += step;
    while (!fits(keep + padding + trailer.size()) && padding < 2 * TrailerWindowUnit) padding += step;
    total = keep + padding + trailer.size();
    if (!fits(total)) {
      SetMessage(message, "the trailer text is too long to be found in the last 64 KiB of the file");
      return ERROR_FILE_TOO_LARGE;
    }
    if (total > 0xFFFFFFFFu) {
      SetMessage(message, "the file would exceed 4 GiB");
      return ERROR_FILE_TOO_LARGE;
    }
    std::vector<BYTE> candidate(file->begin(), file->begin() + static_cast<std::ptrdiff_t>(keep));
    candidate.resize(candidate.size() + static_cast<size_t>(padding), 0);
    candidate.insert(candidate.end(), trailer.begin(), trailer.end());
    TrailerLocation located = PeLocateTrailer(candidate.data(), candidate.size(), candidate.size());
    if (located.Form != TrailerForm::None && located.Start == keep + padding) out = std::move(candidate);
  }
  if (out.empty()) {
    SetMessage(message, "the trailer bytes are not a trailer that the loader finds whole");
    return ERROR_INVALID_DATA;
  }
  if (signedFile) {
    uint32_t length = static_cast<uint32_t>(total - table.Offset);
    StoreU32(out.data() + certificate.Offset, length);
    StoreU32(out.data() + headers.DataDirectories[PeDirSecurity].EntryOffset + 4, length);
  }
  result = PeUpdateChecksum(&out, message);
  if (result != ERROR_SUCCESS) return result;
  *file = std::move(out);
  return ERROR_SUCCESS;
}
