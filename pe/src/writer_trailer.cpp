#include "kel/common.h"
#include "kel/pe_writer.h"

namespace {

constexpr uint64_t WindowUnit = 65536;

void SetMessage(std::string* message, const std::string& text) {
  if (message != nullptr) *message = text;
}

// Where the reader's search window starts in a file of `size` bytes; false
// for a file too short to have one.
bool WindowStart(uint64_t size, uint64_t* start) {
  if (size < WindowUnit) return false;
  *start = (size - WindowUnit) & ~(WindowUnit - 1);
  return true;
}

// UTF-8 to UTF-16; false on a malformed sequence.
bool Widen(const std::string& text, std::u16string* out) {
  size_t i = 0;
  while (i < text.size()) {
    uint32_t c = static_cast<BYTE>(text[i]);
    size_t n;
    if (c < 0x80) {
      n = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      c &= 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      c &= 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      c &= 0x07;
    } else {
      return false;
    }
    if (text.size() - i - 1 < n) return false;
    for (size_t k = 1; k <= n; ++k) {
      BYTE b = static_cast<BYTE>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      c = (c << 6) | (b & 0x3F);
    }
    if ((n == 2 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
        (n == 3 && (c < 0x10000 || c > 0x10FFFF))) {
      return false;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      *out += static_cast<char16_t>(0xD800 + (c >> 10));
      *out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      *out += static_cast<char16_t>(c);
    }
    i += n + 1;
  }
  return true;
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
  uint64_t w = 0;
  if (tail == nullptr || tailSize > size || !WindowStart(size, &w)) return found;
  uint64_t length = size - w;
  if (length > tailSize) return found;  // the caller did not give the whole window
  const BYTE* win = tail + (tailSize - length);
  size_t l = static_cast<size_t>(length);
  if (win[l - 2] == 0x7C && win[l - 1] == 0x3E) {
    for (size_t p = l - 2; p >= 3; --p) {
      if (win[p - 2] == 0x3C && win[p - 1] == 0x7C) {
        bool mark = p >= 6 && win[p - 5] == 0xEF && win[p - 4] == 0xBB && win[p - 3] == 0xBF;
        found.Form = mark ? TrailerForm::Utf8 : TrailerForm::Ansi;
        found.Start = w + (mark ? p - 5 : p - 2);
        found.Text.assign(win + p, win + l - 2);
        return found;
      }
    }
    return found;
  }
  if (LoadU16(win + l - 4) == 0x007C && LoadU16(win + l - 2) == 0x003E) {
    for (size_t q = l - 4; q >= 5; q -= 2) {
      if (LoadU16(win + q - 2) == 0x007C && LoadU16(win + q - 4) == 0x003C) {
        found.Form = TrailerForm::Utf16;
        found.Start = w + q - 4;
        found.Text.assign(win + q, win + l - 4);
        return found;
      }
    }
  }
  return found;
}

DWORD MakeTrailerBytes(TrailerForm form, const std::string& utf8Text, std::vector<BYTE>* bytes,
                       std::string* message) {
  if (bytes == nullptr || form == TrailerForm::None) return ERROR_INVALID_PARAMETER;
  std::vector<BYTE> out;
  if (form == TrailerForm::Utf16) {
    std::u16string wide;
    if (!Widen(utf8Text, &wide)) {
      SetMessage(message, "the trailer text is not valid UTF-8");
      return ERROR_NO_UNICODE_TRANSLATION;
    }
    if (wide.find(u"<|") != std::u16string::npos) {
      SetMessage(message, "the trailer text contains \"<|\", which a trailer cannot hold");
      return ERROR_INVALID_DATA;
    }
    for (char16_t c : u"<|") if (c != 0) { out.push_back(static_cast<BYTE>(c)); out.push_back(0); }
    for (char16_t c : wide) {
      out.push_back(static_cast<BYTE>(c));
      out.push_back(static_cast<BYTE>(c >> 8));
    }
    for (char16_t c : u"|>") if (c != 0) { out.push_back(static_cast<BYTE>(c)); out.push_back(0); }
  } else {
    if (utf8Text.find("<|") != std::string::npos) {
      SetMessage(message, "the trailer text contains \"<|\", which a trailer cannot hold");
      return ERROR_INVALID_DATA;
    }
    if (form == TrailerForm::Utf8) {
      std::u16string check;
      if (!Widen(utf8Text, &check)) {
        SetMessage(message, "the trailer text is not valid UTF-8");
        return ERROR_NO_UNICODE_TRANSLATION;
      }
      out = {0xEF, 0xBB, 0xBF};
    }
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
  // more, and the trailer (with the mark before a UTF-8 opener) may not start
  // at the window's first byte. Zeros before the trailer grow a short file to
  // that size, or move the window's start, until the trailer can be found.
  auto found = [&](uint64_t size) {
    uint64_t w = 0;
    return WindowStart(size, &w) && size - trailer.size() >= w + 1;
  };
  while (!found(keep + padding + trailer.size()) && padding < 2 * WindowUnit) padding += step;
  uint64_t total = keep + padding + trailer.size();
  if (!found(total)) {
    SetMessage(message, "the trailer text is too long to be found in the last 64 KiB of the file");
    return ERROR_FILE_TOO_LARGE;
  }
  if (total > 0xFFFFFFFFu) {
    SetMessage(message, "the file would exceed 4 GiB");
    return ERROR_FILE_TOO_LARGE;
  }
  std::vector<BYTE> out(file->begin(), file->begin() + static_cast<std::ptrdiff_t>(keep));
  out.resize(out.size() + static_cast<size_t>(padding), 0);
  out.insert(out.end(), trailer.begin(), trailer.end());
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
