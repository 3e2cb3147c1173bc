// Whole-file reads and the all-or-nothing output file of the package
// commands, and the GUID text form.
#include <algorithm>
#include <cstdio>

#include "errors.h"
#include "files.h"
#include "guid.h"
#include "kel/common.h"
#include "kel/pe_writer.h"

namespace kelpack {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseGuid(const std::string& text, BYTE guid[16]) {
  static const char shape[] = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  // The fixed length of 38 characters is settled first, so the loop can index both strings by the
  // same i.
  if (text.size() != sizeof(shape) - 1) return false;
  // Digits are gathered here, and guid is written only after the whole text has passed; on false
  // the caller's bytes are unchanged.
  BYTE raw[16];
  size_t nibble = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (shape[i] != 'X') {
      if (text[i] != shape[i]) return false;
      continue;
    }
    int d = HexDigit(text[i]);
    if (d < 0) return false;
    // Two digits make a byte, the high half first: 'A' gives 0xA0, then '1' gives 0xA1. The shape
    // has 32 places for digits, which fill the 16 bytes exactly.
    if (nibble % 2 == 0) raw[nibble / 2] = static_cast<BYTE>(d << 4);
    else raw[nibble / 2] = static_cast<BYTE>(raw[nibble / 2] | d);
    ++nibble;
  }
  // The text is Data1-Data2-Data3 as numbers; the layout stores those three
  // little-endian and the last 8 bytes in order.
  static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  // Text beginning "{12345678-" is read as 12 34 56 78 and stored as 78 56 34 12.
  for (int i = 0; i < 16; ++i) guid[i] = raw[order[i]];
  return true;
}

void ParseGuidOption(const char* option, const std::string& text, BYTE guid[16]) {
  if (!ParseGuid(text, guid)) {
    throw UsageError(std::string(option) +
                     ": not a GUID in braces ({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, hex "
                     "digits): " + text);
  }
}

// The inverse of ParseGuid, with the same byte order in its arguments. Digits come out in upper
// case, so text given in lower case does not return letter for letter. The 38 characters and the
// terminator fit the 40 bytes.
std::string FormatGuid(const BYTE g[16]) {
  char text[40];
  std::snprintf(text, sizeof(text),
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g[3],
                g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13],
                g[14], g[15]);
  return text;
}

std::vector<BYTE> ReadWholeFile(const std::string& path) {
  WideString wide = Widen(path);
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw Failure(path, "cannot open", FailedCallCode(ERROR_GEN_FAILURE));
  DWORD high = 0;
  DWORD low = GetFileSize(file, &high);
  // INVALID_FILE_SIZE can also be the low half of a real size, so the last error decides which of
  // the two it is.
  DWORD code = (low == INVALID_FILE_SIZE) ? GetLastError() : ERROR_SUCCESS;
  std::vector<BYTE> bytes;
  // A size that needs the high half, 4 GiB or more, is refused before any memory is taken.
  if (code == ERROR_SUCCESS && high != 0) code = ERROR_FILE_TOO_LARGE;
  if (code == ERROR_SUCCESS) {
    bytes.resize(low);
    size_t done = 0;
    while (code == ERROR_SUCCESS && done < bytes.size()) {
      // Reads at most 1 MiB at a time and accepts less. A read that succeeds with 0 bytes before
      // the expected size means the file became shorter, and it ends the loop as ERROR_HANDLE_EOF.
      DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
      DWORD got = 0;
      if (!ReadFile(file, bytes.data() + done, want, &got, nullptr)) code = FailedCallCode(ERROR_GEN_FAILURE);
      else if (got == 0) code = ERROR_HANDLE_EOF;
      done += got;
    }
  }
  // Errors inside the loop are kept in code and thrown below, so the handle is closed on that path
  // as well.
  CloseHandle(file);
  if (code != ERROR_SUCCESS) throw Failure(path, "cannot read", code);
  return bytes;
}

std::string TemporaryBeside(const std::string& target) {
  return target + ".kelpack-" + std::to_string(GetCurrentProcessId()) + ".tmp";
}

OutputFile::OutputFile(std::string target) : target_(std::move(target)) {
  temporary_ = TemporaryBeside(target_);
  temporaryWide_ = Widen(temporary_);
  handle_ = CreateFileW(temporaryWide_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                        CREATE_ALWAYS, 0, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) throw Failure(target_, "cannot create", FailedCallCode(ERROR_GEN_FAILURE));
}

OutputFile::~OutputFile() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  if (!committed_) DeleteFileW(temporaryWide_.c_str());
}

void OutputFile::Write(const void* data, size_t size) {
  const BYTE* p = static_cast<const BYTE*>(data);
  while (size > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(handle_, p, chunk, &written, nullptr)) {
      throw Failure(target_, "cannot write", FailedCallCode(ERROR_GEN_FAILURE));
    }
    // A write that succeeds with 0 bytes would otherwise repeat forever.
    if (written == 0) throw Failure(target_, "cannot write", ERROR_HANDLE_DISK_FULL);
    p += written;
    size -= written;
  }
}

// Goes through Write in blocks of up to 4096 bytes: 10000 zeros are written as 4096, 4096 and
// 1808.
void OutputFile::WriteZeros(uint64_t count) {
  static const BYTE zeros[4096] = {};
  while (count > 0) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(count, sizeof zeros));
    Write(zeros, chunk);
    count -= chunk;
  }
}

void OutputFile::Seek(uint64_t offset) {
  LONG high = static_cast<LONG>(offset >> 32);
  // INVALID_SET_FILE_POINTER is also a valid low half of an offset. Clearing the last error first
  // makes it possible to tell success from failure afterwards.
  SetLastError(ERROR_SUCCESS);
  DWORD low = SetFilePointer(handle_, static_cast<LONG>(static_cast<DWORD>(offset)), &high,
                             FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) {
    throw Failure(target_, "cannot seek", GetLastError());
  }
}

// May return less than asked for, at most 1 MiB per call, and 0 at the end of the file, so a
// caller that needs more has to loop.
size_t OutputFile::Read(void* data, size_t size) {
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 20));
  if (!ReadFile(handle_, data, want, &got, nullptr)) {
    throw Failure(target_, "cannot read back", FailedCallCode(ERROR_GEN_FAILURE));
  }
  return got;
}

void OutputFile::Commit() {
  HANDLE handle = handle_;
  handle_ = INVALID_HANDLE_VALUE;
  if (!CloseHandle(handle)) throw Failure(target_, "cannot close", FailedCallCode(ERROR_GEN_FAILURE));
  WideString target = Widen(target_);
  if (!MoveFileExW(temporaryWide_.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    throw Failure(target_, "cannot replace", FailedCallCode(ERROR_GEN_FAILURE));
  }
  committed_ = true;
}

// The bytes go to the temporary file, and the target changes only in Commit; a failed write leaves
// the old file as it was.
void WriteWholeFile(const std::string& target, const std::vector<BYTE>& bytes) {
  OutputFile out(target);
  out.Write(bytes.data(), bytes.size());
  out.Commit();
}

}  // namespace kelpack
