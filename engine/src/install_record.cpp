#include "install_record.h"

#include "kel/common.h"
#include "kel/setup_files.h"

#include "operation.h"

namespace {

constexpr char kHeader[] = "KEL-INSTALLED 1\n";
constexpr char kProduct[] = "product\t";
constexpr char kFile[] = "file\t";
constexpr char kFolder[] = "folder\t";
constexpr DWORD CodeChars = 38;

DWORD Append(RecordText* text, const char* bytes, DWORD count) {
  if (count > RecordSizeLimit || text->Size > RecordSizeLimit - count) return ERROR_NOT_ENOUGH_MEMORY;
  if (text->Size + count > text->Capacity) {
    DWORD capacity = text->Capacity < 4096 ? 4096 : text->Capacity;
    while (capacity < text->Size + count) capacity *= 2;
    BYTE* grown = static_cast<BYTE*>(HeapAllocZero(capacity));
    if (grown == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    if (text->Size != 0) CopyBytes(grown, text->Data, text->Size);
    HeapRelease(text->Data);
    text->Data = grown;
    text->Capacity = capacity;
  }
  CopyBytes(text->Data + text->Size, bytes, count);
  text->Size += count;
  return ERROR_SUCCESS;
}

DWORD AppendText(RecordText* text, const char* zero) {
  DWORD count = 0;
  while (zero[count] != 0) ++count;
  return Append(text, zero, count);
}

DWORD AppendDecimal(RecordText* text, uint64_t value) {
  char digits[24];
  int count = 0;
  do {
    digits[23 - count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return Append(text, digits + 24 - count, static_cast<DWORD>(count));
}

DWORD AppendHex64(RecordText* text, uint64_t value) {
  char hex[18] = {'0', 'x'};
  FormatHexDigits(value, 16, hex + 2);
  return Append(text, hex, 18);
}

DWORD AppendPath(RecordText* text, const char* path, DWORD pathBytes) {
  if (!IsSafeManifestPath(path, pathBytes)) return ERROR_INVALID_DATA;
  DWORD result = Append(text, path, pathBytes);
  if (result == ERROR_SUCCESS) result = Append(text, "\n", 1);
  return result;
}

bool StartsWith(const BYTE* at, const BYTE* end, const char* prefix, DWORD length) {
  return static_cast<DWORD>(end - at) >= length && CompareBytes(at, prefix, length) == 0;
}

bool ParseDecimal(const BYTE* start, const BYTE* end, uint64_t* value) {
  if (start == end || end - start > 20) return false;
  uint64_t number = 0;
  for (const BYTE* c = start; c != end; ++c) {
    if (*c < '0' || *c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(*c - '0');
    if (number > (~uint64_t{0} - digit) / 10) return false;
    number = number * 10 + digit;
  }
  *value = number;
  return true;
}

bool ParseHex64(const BYTE* start, const BYTE* end, uint64_t* value) {
  if (end - start != 18 || start[0] != '0' || start[1] != 'x') return false;
  uint64_t number = 0;
  for (const BYTE* c = start + 2; c != end; ++c) {
    int digit = *c >= '0' && *c <= '9' ? *c - '0'
                : *c >= 'a' && *c <= 'f' ? *c - 'a' + 10
                : *c >= 'A' && *c <= 'F' ? *c - 'A' + 10
                                         : -1;
    if (digit < 0) return false;
    number = (number << 4) | static_cast<uint64_t>(digit);
  }
  *value = number;
  return true;
}

const BYTE* FindByte(const BYTE* start, const BYTE* end, BYTE wanted) {
  while (start != end && *start != wanted) ++start;
  return start;
}

// One entry line without its line feed.
// A line of an operation that the uninstaller removes, checked as one.
bool ParseOperationEntry(const BYTE* line, const BYTE* end, RecordEntry* entry) {
  DWORD bytes = static_cast<DWORD>(end - line);
  BYTE* scratch = static_cast<BYTE*>(HeapAllocZero(SIZE_T{bytes} + 1));
  if (scratch == nullptr) return false;
  Operation op;
  bool read = ParseOperationLine(line, bytes, scratch, &op) == ERROR_SUCCESS && op.Kind->Remove != nullptr;
  HeapRelease(scratch);
  entry->Kind = RecordKind::Operation;
  entry->Size = 0;
  entry->Time = 0;
  entry->Item = ManifestItem{};
  entry->Line = line;
  entry->LineBytes = bytes;
  return read;
}

bool ParseEntry(const BYTE* line, const BYTE* end, RecordEntry* entry) {
  entry->Line = nullptr;
  entry->LineBytes = 0;
  const BYTE* path = nullptr;
  if (StartsWith(line, end, kFile, sizeof kFile - 1)) {
    const BYTE* sizeStart = line + sizeof kFile - 1;
    const BYTE* sizeEnd = FindByte(sizeStart, end, '\t');
    if (sizeEnd == end) return false;
    const BYTE* timeEnd = FindByte(sizeEnd + 1, end, '\t');
    if (timeEnd == end || !ParseDecimal(sizeStart, sizeEnd, &entry->Size) ||
        !ParseHex64(sizeEnd + 1, timeEnd, &entry->Time)) {
      return false;
    }
    entry->Kind = RecordKind::File;
    entry->Item.Attributes = FILE_ATTRIBUTE_NORMAL;
    path = timeEnd + 1;
  } else if (StartsWith(line, end, kFolder, sizeof kFolder - 1)) {
    entry->Kind = RecordKind::Folder;
    entry->Size = 0;
    entry->Time = 0;
    entry->Item.Attributes = FILE_ATTRIBUTE_DIRECTORY;
    path = line + sizeof kFolder - 1;
  } else {
    return ParseOperationEntry(line, end, entry);
  }
  entry->Item.Id = 0;
  entry->Item.Size = entry->Size;
  entry->Item.Path = reinterpret_cast<const char*>(path);
  entry->Item.PathBytes = static_cast<DWORD>(end - path);
  return IsSafeManifestPath(entry->Item.Path, entry->Item.PathBytes);
}

// Walks the entry lines; with a null visitor it only checks them.
DWORD WalkEntries(const BYTE* start, const BYTE* end, RecordVisitor visitor, void* context) {
  while (start != end) {
    const BYTE* lineEnd = FindByte(start, end, '\n');
    if (lineEnd == end) return ERROR_INVALID_DATA;  // every line ends in a line feed
    RecordEntry entry;
    if (!ParseEntry(start, lineEnd, &entry)) return ERROR_INVALID_DATA;
    if (visitor != nullptr) {
      DWORD result = visitor(context, &entry);
      if (result != ERROR_SUCCESS) return result;
    }
    start = lineEnd + 1;
  }
  return ERROR_SUCCESS;
}

}  // namespace

DWORD RecordBegin(RecordText* text, const WCHAR* productCode) {
  text->Data = nullptr;
  text->Size = 0;
  text->Capacity = 0;
  char code[CodeChars + 1];
  for (DWORD i = 0; i < CodeChars; ++i) {
    // A ProductCode is ASCII by the time it gets here (product.cpp).
    if (productCode[i] == 0 || productCode[i] > 0x7F) return ERROR_INVALID_DATA;
    code[i] = static_cast<char>(productCode[i]);
  }
  code[CodeChars] = '\n';
  DWORD result = AppendText(text, kHeader);
  if (result == ERROR_SUCCESS) result = AppendText(text, kProduct);
  if (result == ERROR_SUCCESS) result = Append(text, code, CodeChars + 1);
  if (result != ERROR_SUCCESS) RecordRelease(text);
  return result;
}

DWORD RecordAddFile(RecordText* text, const char* path, DWORD pathBytes, uint64_t size, uint64_t time) {
  DWORD result = IsSafeManifestPath(path, pathBytes) ? AppendText(text, kFile) : ERROR_INVALID_DATA;
  if (result == ERROR_SUCCESS) result = AppendDecimal(text, size);
  if (result == ERROR_SUCCESS) result = Append(text, "\t", 1);
  if (result == ERROR_SUCCESS) result = AppendHex64(text, time);
  if (result == ERROR_SUCCESS) result = Append(text, "\t", 1);
  if (result == ERROR_SUCCESS) result = AppendPath(text, path, pathBytes);
  return result;
}

DWORD RecordAddFolder(RecordText* text, const char* path, DWORD pathBytes) {
  DWORD result = IsSafeManifestPath(path, pathBytes) ? AppendText(text, kFolder) : ERROR_INVALID_DATA;
  if (result == ERROR_SUCCESS) result = AppendPath(text, path, pathBytes);
  return result;
}

void RecordRelease(RecordText* text) {
  HeapRelease(text->Data);
  text->Data = nullptr;
  text->Size = 0;
  text->Capacity = 0;
}

DWORD ParseRecord(const BYTE* text, DWORD size, WCHAR* productCode, RecordVisitor visitor, void* context) {
  productCode[0] = 0;
  if (text == nullptr) return ERROR_INVALID_DATA;
  const BYTE* end = text + size;
  const BYTE* at = text;
  if (!StartsWith(at, end, kHeader, sizeof kHeader - 1)) return ERROR_INVALID_DATA;
  at += sizeof kHeader - 1;
  if (!StartsWith(at, end, kProduct, sizeof kProduct - 1)) return ERROR_INVALID_DATA;
  at += sizeof kProduct - 1;
  if (end - at < static_cast<ptrdiff_t>(CodeChars + 1) || at[CodeChars] != '\n') return ERROR_INVALID_DATA;
  WCHAR code[CodeChars + 1];
  for (DWORD i = 0; i < CodeChars; ++i) {
    if (at[i] < 0x21 || at[i] > 0x7E) return ERROR_INVALID_DATA;
    code[i] = static_cast<WCHAR>(at[i]);
  }
  code[CodeChars] = 0;
  at += CodeChars + 1;
  DWORD result = WalkEntries(at, end, nullptr, nullptr);
  if (result != ERROR_SUCCESS) return result;
  lstrcpynW(productCode, code, CodeChars + 1);
  return visitor == nullptr ? ERROR_SUCCESS : WalkEntries(at, end, visitor, context);
}

DWORD ReadRecordFile(LPCWSTR path, RecordText* text) {
  text->Size = 0;
  text->Capacity = 0;
  DWORD result = ReadWholeFile(path, RecordSizeLimit, &text->Data, &text->Size);
  if (result == ERROR_SUCCESS) text->Capacity = text->Size + 1;
  return result;
}

DWORD AppendOperationLine(RecordText* text, const Operation& op) {
  if (op.Kind == nullptr) return ERROR_INVALID_DATA;
  DWORD result = AppendText(text, op.Kind->Tag);
  DWORD number = 0, field = 0;
  for (const char* letter = op.Kind->Layout; result == ERROR_SUCCESS && *letter != 0; ++letter) {
    result = Append(text, "\t", 1);
    if (result != ERROR_SUCCESS) break;
    if (*letter == 'd' || *letter == 'x') {
      if (number == OperationNumberLimit) return ERROR_INVALID_DATA;
      uint64_t value = op.Numbers[number++];
      result = *letter == 'd' ? AppendDecimal(text, value) : AppendHex64(text, value);
      continue;
    }
    if (field == OperationTextLimit) return ERROR_INVALID_DATA;
    const char* bytes = op.Texts[field];
    DWORD count = op.TextBytes[field++];
    if (*letter == 'p') {
      result = IsSafeManifestPath(bytes, count) ? Append(text, bytes, count) : ERROR_INVALID_DATA;
    } else if (*letter == 't') {
      for (DWORD i = 0; result == ERROR_SUCCESS && i < count; ++i) {
        char c = bytes[i];
        if (c == 0) return ERROR_INVALID_DATA;
        const char* escaped = c == '\\' ? "\\\\" : c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : nullptr;
        result = escaped != nullptr ? Append(text, escaped, 2) : Append(text, &c, 1);
      }
    } else {
      return ERROR_INVALID_DATA;
    }
  }
  if (result == ERROR_SUCCESS) result = Append(text, "\n", 1);
  return result;
}

DWORD ParseOperationLine(const BYTE* line, DWORD bytes, BYTE* scratch, Operation* op) {
  const BYTE* end = line + bytes;
  const BYTE* tagEnd = FindByte(line, end, '\t');
  *op = Operation{};
  op->State = OperationState::Unknown;
  op->Kind = FindOperationKind(reinterpret_cast<const char*>(line), static_cast<DWORD>(tagEnd - line));
  if (op->Kind == nullptr) return ERROR_INVALID_DATA;
  const BYTE* at = tagEnd;
  DWORD number = 0, field = 0;
  for (const char* letter = op->Kind->Layout; *letter != 0; ++letter) {
    if (at == end) return ERROR_INVALID_DATA;  // a field is missing
    const BYTE* start = at + 1;
    // The last field of a line takes the rest of it: a path may hold a tab
    // no more than a manifest path may, and a text has its tabs escaped.
    const BYTE* stop = letter[1] == 0 ? end : FindByte(start, end, '\t');
    if (*letter == 'd' || *letter == 'x') {
      if (number == OperationNumberLimit) return ERROR_INVALID_DATA;
      bool read = *letter == 'd' ? ParseDecimal(start, stop, &op->Numbers[number])
                                 : ParseHex64(start, stop, &op->Numbers[number]);
      if (!read) return ERROR_INVALID_DATA;
      ++number;
    } else if (*letter == 'p') {
      if (field == OperationTextLimit) return ERROR_INVALID_DATA;
      op->Texts[field] = reinterpret_cast<const char*>(start);
      op->TextBytes[field] = static_cast<DWORD>(stop - start);
      if (!IsSafeManifestPath(op->Texts[field], op->TextBytes[field])) return ERROR_INVALID_DATA;
      ++field;
    } else if (*letter == 't') {
      if (field == OperationTextLimit) return ERROR_INVALID_DATA;
      BYTE* out = scratch + (start - line);
      DWORD count = 0;
      for (const BYTE* c = start; c != stop; ++c) {
        BYTE value = *c;
        if (value == '\t' || value == '\n' || value == 0) return ERROR_INVALID_DATA;
        if (value == '\\') {
          if (++c == stop) return ERROR_INVALID_DATA;
          value = *c == '\\' ? '\\' : *c == 't' ? '\t' : *c == 'n' ? '\n' : *c == 'r' ? '\r' : 0;
          if (value == 0) return ERROR_INVALID_DATA;
        }
        out[count++] = value;
      }
      op->Texts[field] = reinterpret_cast<const char*>(out);
      op->TextBytes[field] = count;
      ++field;
    } else {
      return ERROR_INVALID_DATA;
    }
    at = stop;
  }
  return at == end ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

DWORD WriteRecordFile(LPCWSTR path, const RecordText& text) { return WriteWholeFile(path, text.Data, text.Size); }
