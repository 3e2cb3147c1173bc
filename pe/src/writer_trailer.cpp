#include "kel/common.h"
#include "kel/pe_writer.h"
#include "kel/utf.h"

#include <algorithm>
#include <memory>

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

namespace {

constexpr uint64_t HeadBytes = 64 * 1024;
constexpr uint64_t HeadLimit = 16 * 1024 * 1024;
constexpr uint64_t TableLimit = 16 * 1024 * 1024;
constexpr size_t PassChunk = 1024 * 1024;
// Covers the reader's longest search window (2 units less one byte).
constexpr uint64_t TailBytes = 2 * uint64_t{TrailerWindowUnit};

DWORD ReadVector(const PeReadAt& read, uint64_t offset, size_t size, std::vector<BYTE>* out) {
  out->assign(size, 0);
  return size == 0 ? ERROR_SUCCESS : read(offset, out->data(), size);
}

void ZeroSpan(BYTE* data, uint64_t at, size_t size, uint64_t field) {
  for (uint64_t p = field; p < field + 4; ++p) {
    if (p >= at && p < at + size) data[p - at] = 0;
  }
}

}  // namespace

DWORD PeReadTrailerBase(uint64_t size, const PeReadAt& read, PeTrailerBase* base,
                        std::string* message, const std::function<void(const BYTE*, size_t)>& observe) {
  if (base == nullptr || !read) return ERROR_INVALID_PARAMETER;
  if (size > 0xFFFFFFFFu) {
    SetMessage(message, "the file is larger than 4 GiB");
    return ERROR_FILE_TOO_LARGE;
  }
  PeTrailerBase b{};
  b.Size = size;
  // The headers from a first piece of the file, read again twice as long
  // while they do not fit it.
  std::vector<BYTE> head;
  PeHeaders headers;
  bool readable = false;
  DWORD result = ERROR_SUCCESS;
  for (uint64_t want = HeadBytes; !readable; want *= 2) {
    uint64_t n = size < want ? size : want;
    if (n > HeadLimit) break;
    result = ReadVector(read, 0, static_cast<size_t>(n), &head);
    if (result != ERROR_SUCCESS) return result;
    readable = !head.empty() &&
               PeReadHeaders(PeView{head.data(), static_cast<DWORD>(head.size())}, &headers) == ERROR_SUCCESS;
    if (n == size) break;
  }
  if (!readable) {
    SetMessage(message, "not a PE image");
    return ERROR_BAD_EXE_FORMAT;
  }
  b.CheckSumOffset = headers.CheckSumOffset;
  b.OldCheckSum = LoadU32(head.data() + headers.CheckSumOffset);
  // Only the table's bounds are checked against the file here; its bytes are
  // read below, from the file.
  PeCertificateTable table;
  result = PeGetCertificateTable(PeView{head.data(), static_cast<DWORD>(size)}, headers, &table);
  b.Signed = result == ERROR_SUCCESS;
  if (result != ERROR_SUCCESS && result != ERROR_NOT_FOUND) {
    SetMessage(message, "the certificate table lies outside the file");
    return result;
  }
  std::vector<BYTE> tail;
  uint64_t tailStart = size < TailBytes ? 0 : size - TailBytes;
  result = ReadVector(read, tailStart, static_cast<size_t>(size - tailStart), &tail);
  if (result != ERROR_SUCCESS) return result;
  TrailerLocation old = PeLocateTrailer(tail.data(), tail.size(), size);
  b.Replaced = old.Form != TrailerForm::None;
  // What stays of the file: everything before an old trailer, or, when
  // signed, the table up to the end of the signature's DER data.
  if (!b.Signed) {
    b.Keep = old.Start;
  } else {
    if (uint64_t{table.Offset} + table.Size != size || table.Offset % 8 != 0) {
      SetMessage(message,
                 "the certificate table is not 8-byte aligned at the end of the file: "
                 "something was appended after signing");
      return ERROR_INVALID_DATA;
    }
    if (table.Size > TableLimit) {
      SetMessage(message, "the certificate table is larger than 16 MiB");
      return ERROR_INVALID_DATA;
    }
    std::vector<BYTE> bytes;
    result = ReadVector(read, table.Offset, table.Size, &bytes);
    if (result != ERROR_SUCCESS) return result;
    // The table on its own, its offsets counted from its first byte.
    PeCertificate certificate{};
    result = PeReadCertificate(PeView{bytes.data(), table.Size}, PeCertificateTable{0, table.Size}, 0,
                               &certificate);
    if (result != ERROR_SUCCESS || certificate.CertificateType != PeWinCertTypePkcsSignedData ||
        certificate.NextOffset < table.Size) {
      SetMessage(message, "the certificate table does not hold exactly one PKCS#7 signature");
      return ERROR_INVALID_DATA;
    }
    uint64_t der = DerLength(bytes.data() + certificate.DataOffset, certificate.DataLength);
    if (der == 0) {
      SetMessage(message, "the signature's DER data do not fit its certificate entry");
      return ERROR_INVALID_DATA;
    }
    b.Keep = table.Offset + certificate.DataOffset + der;
    b.TableOffset = table.Offset;
    b.TableSizeOffset = headers.DataDirectories[PeDirSecurity].EntryOffset + 4;
    b.OldTableSize = table.Size;
    b.OldCertificateLength = certificate.Length;
  }
  PeChecksumInit(&b.Sum, b.CheckSumOffset);
  std::vector<BYTE> chunk(PassChunk);
  for (uint64_t at = 0; at < size;) {
    size_t n = static_cast<size_t>(size - at < PassChunk ? size - at : PassChunk);
    result = read(at, chunk.data(), n);
    if (result != ERROR_SUCCESS) return result;
    if (observe) observe(chunk.data(), n);
    if (at < b.Keep) {
      size_t kept = static_cast<size_t>(b.Keep - at < n ? b.Keep - at : n);
      if (b.Signed) {
        ZeroSpan(chunk.data(), at, kept, b.TableOffset);
        ZeroSpan(chunk.data(), at, kept, b.TableSizeOffset);
      }
      PeChecksumAdd(&b.Sum, chunk.data(), kept);
    }
    at += n;
  }
  *base = b;
  return ERROR_SUCCESS;
}

PeTrailerPlan PeUnchangedPlan(uint64_t size) {
  PeTrailerPlan plan;
  plan.SourceSize = size;
  plan.Keep = size;
  return plan;
}

DWORD PeReadPlanned(const PeTrailerPlan& plan, const PeReadAt& read, uint64_t offset, BYTE* data,
                    size_t size) {
  uint64_t total = plan.Size();
  if ((data == nullptr && size > 0) || offset > total || size > total - offset) {
    return ERROR_INVALID_PARAMETER;
  }
  while (size > 0) {
    size_t n = 0;
    if (offset < plan.Keep) {
      n = static_cast<size_t>(plan.Keep - offset < size ? plan.Keep - offset : size);
      DWORD result = read(offset, data, n);
      if (result != ERROR_SUCCESS) return result;
      for (const PeTrailerPatch& patch : plan.Patches) {
        BYTE value[4];
        StoreU32(value, patch.NewValue);
        for (DWORD i = 0; i < 4; ++i) {
          uint64_t p = uint64_t{patch.Offset} + i;
          if (p >= offset && p < offset + n) data[p - offset] = value[i];
        }
      }
    } else if (offset < plan.TrailerOffset()) {
      n = static_cast<size_t>(plan.TrailerOffset() - offset < size ? plan.TrailerOffset() - offset : size);
      std::fill_n(data, n, BYTE{0});
    } else {
      n = size;
      const BYTE* from = plan.Trailer.data() + (offset - plan.TrailerOffset());
      std::copy_n(from, n, data);
    }
    offset += n;
    data += n;
    size -= n;
  }
  return ERROR_SUCCESS;
}

DWORD PePlanTrailer(const PeTrailerBase& base, const PeReadAt& read, const std::vector<BYTE>& trailer,
                    PeTrailerPlan* plan, std::string* message) {
  if (plan == nullptr || !read || trailer.size() < 4) return ERROR_INVALID_PARAMETER;
  uint64_t keep = base.Keep;
  uint64_t step = base.Signed ? 8 : 1;
  // The table stays a multiple of 8 bytes long.
  uint64_t padding = base.Signed ? (8 - (keep - base.TableOffset + trailer.size()) % 8) % 8 : 0;
  // The reader looks only at the window at the end of a file of 64 KiB or
  // more, and the trailer may not start at the window's first byte. Zeros
  // before the trailer grow a short file to that size, or move the window's
  // start, until the trailer fits. Then the reader's own locator judges the
  // layout of the finished bytes: an 8-bit opener right after bytes EF BB BF
  // would read as UTF-8 and start earlier, and one more step of zeros parts
  // it from them.
  auto fits = [&](uint64_t size) {
    uint64_t offset = 0;
    DWORD length = 0;
    return WindowOf(size, &offset, &length) && trailer.size() < length;
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) padding += step;
    // No file shorter than one unit has a window: the steps up to that size
    // are taken at once (a server plans every download of a short package).
    uint64_t planned = keep + padding + trailer.size();
    if (planned < TrailerWindowUnit) padding += (TrailerWindowUnit - planned + step - 1) / step * step;
    while (!fits(keep + padding + trailer.size()) && padding < 2 * TrailerWindowUnit) padding += step;
    uint64_t total = keep + padding + trailer.size();
    if (!fits(total)) {
      SetMessage(message, "the trailer text is too long to be found in the last 64 KiB of the file");
      return ERROR_FILE_TOO_LARGE;
    }
    if (total > 0xFFFFFFFFu) {
      SetMessage(message, "the file would exceed 4 GiB");
      return ERROR_FILE_TOO_LARGE;
    }
    PeTrailerPlan candidate;
    candidate.SourceSize = base.Size;
    candidate.Keep = keep;
    candidate.Zeros = padding;
    candidate.Trailer = trailer;
    candidate.Signed = base.Signed;
    candidate.Replaced = base.Replaced;
    // Signatures cover neither the checksum nor the security directory nor
    // the table, so these grow and change while the signature holds.
    PeChecksum sum = base.Sum;
    if (base.Signed) {
      DWORD length = static_cast<DWORD>(total - base.TableOffset);
      candidate.Patches.push_back({"SecurityDirectory.Size", base.TableSizeOffset, base.OldTableSize, length});
      candidate.Patches.push_back(
          {"WIN_CERTIFICATE.dwLength", base.TableOffset, base.OldCertificateLength, length});
      BYTE value[4];
      StoreU32(value, length);
      PeChecksumAddAt(&sum, base.TableSizeOffset, value, 4);
      PeChecksumAddAt(&sum, base.TableOffset, value, 4);
    }
    PeChecksumAddZeros(&sum, padding);
    PeChecksumAdd(&sum, trailer.data(), trailer.size());
    candidate.Patches.push_back({"CheckSum", base.CheckSumOffset, base.OldCheckSum, PeChecksumFinish(&sum)});
    std::sort(candidate.Patches.begin(), candidate.Patches.end(),
              [](const PeTrailerPatch& a, const PeTrailerPatch& b) { return a.Offset < b.Offset; });
    // Filled whole by the read; a server plans once per download, so no zeros first.
    size_t windowSize = static_cast<size_t>(total < TailBytes ? total : TailBytes);
    std::unique_ptr<BYTE[]> window(new BYTE[windowSize]);
    DWORD result = PeReadPlanned(candidate, read, total - windowSize, window.get(), windowSize);
    if (result != ERROR_SUCCESS) return result;
    TrailerLocation located = PeLocateTrailer(window.get(), windowSize, total);
    if (located.Form != TrailerForm::None && located.Start == keep + padding) {
      *plan = std::move(candidate);
      return ERROR_SUCCESS;
    }
  }
  SetMessage(message, "the trailer bytes are not a trailer that the loader finds whole");
  return ERROR_INVALID_DATA;
}

DWORD PeWriteTrailer(std::vector<BYTE>* file, const std::vector<BYTE>& trailer, std::string* message) {
  if (file == nullptr || trailer.size() < 4) return ERROR_INVALID_PARAMETER;
  PeReadAt read = [file](uint64_t offset, BYTE* data, size_t size) -> DWORD {
    if (offset > file->size() || size > file->size() - offset) return ERROR_HANDLE_EOF;
    std::copy_n(file->data() + offset, size, data);
    return ERROR_SUCCESS;
  };
  PeTrailerBase base;
  DWORD result = PeReadTrailerBase(file->size(), read, &base, message);
  PeTrailerPlan plan;
  if (result == ERROR_SUCCESS) result = PePlanTrailer(base, read, trailer, &plan, message);
  std::vector<BYTE> out;
  if (result == ERROR_SUCCESS) {
    out.resize(static_cast<size_t>(plan.Size()));
    result = PeReadPlanned(plan, read, 0, out.data(), out.size());
  }
  if (result == ERROR_SUCCESS) *file = std::move(out);
  return result;
}
