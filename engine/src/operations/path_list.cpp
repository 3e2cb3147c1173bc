#include "path_list.h"

#include "kel/manifest.h"

namespace {

DWORD Length(LPCWSTR text) {
  DWORD n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// The item [begin, end) without its quotation marks and one trailing
// separator: what names the folder.
void Trim(LPCWSTR text, DWORD* begin, DWORD* end) {
  if (*end - *begin >= 2 && text[*begin] == KEL_W('"') && text[*end - 1] == KEL_W('"')) {
    ++*begin;
    --*end;
  }
  if (*end - *begin >= 2 && (text[*end - 1] == KEL_W('\\') || text[*end - 1] == KEL_W('/'))) --*end;
}

bool SameFolder(LPCWSTR a, DWORD aBegin, DWORD aEnd, LPCWSTR b, DWORD bBegin, DWORD bEnd) {
  Trim(a, &aBegin, &aEnd);
  Trim(b, &bBegin, &bEnd);
  if (aEnd - aBegin != bEnd - bBegin || aEnd == aBegin) return false;
  for (DWORD i = 0; i < aEnd - aBegin; ++i) {
    if (UpcaseNameUnit(a[aBegin + i]) != UpcaseNameUnit(b[bBegin + i])) return false;
  }
  return true;
}

// The first item of `list` that names `entry`: its bounds. False for none.
bool Find(LPCWSTR list, LPCWSTR entry, DWORD* begin, DWORD* end) {
  const DWORD entryLength = Length(entry);
  DWORD start = 0;
  for (DWORD i = 0;; ++i) {
    if (list[i] == KEL_W(';') || list[i] == 0) {
      if (SameFolder(list, start, i, entry, 0, entryLength)) {
        *begin = start;
        *end = i;
        return true;
      }
      if (list[i] == 0) return false;
      start = i + 1;
    }
  }
}

DWORD Copy(WCHAR* out, DWORD room, DWORD* at, LPCWSTR text, DWORD count) {
  if (count >= room - *at) return ERROR_FILENAME_EXCED_RANGE;
  for (DWORD i = 0; i < count; ++i) out[*at + i] = text[i];
  *at += count;
  out[*at] = 0;
  return ERROR_SUCCESS;
}

}  // namespace

bool PathListHolds(LPCWSTR list, LPCWSTR entry) {
  DWORD begin = 0, end = 0;
  return Find(list, entry, &begin, &end);
}

DWORD PathListAdd(LPCWSTR list, LPCWSTR entry, WCHAR* out, DWORD room, bool* added) {
  *added = false;
  if (room == 0) return ERROR_FILENAME_EXCED_RANGE;
  out[0] = 0;
  const DWORD entryLength = Length(entry);
  if (entryLength == 0) return ERROR_INVALID_PARAMETER;
  for (DWORD i = 0; i < entryLength; ++i) {
    if (entry[i] == KEL_W(';')) return ERROR_INVALID_PARAMETER;
  }
  const DWORD listLength = Length(list);
  DWORD at = 0;
  DWORD result = Copy(out, room, &at, list, listLength);
  if (result == ERROR_SUCCESS && PathListHolds(list, entry)) return ERROR_SUCCESS;
  // A list that ends in its separator takes the entry as it is.
  if (result == ERROR_SUCCESS && listLength > 0 && list[listLength - 1] != KEL_W(';')) {
    result = Copy(out, room, &at, KEL_W(";"), 1);
  }
  if (result == ERROR_SUCCESS) result = Copy(out, room, &at, entry, entryLength);
  if (result != ERROR_SUCCESS) {
    out[0] = 0;
    return result;
  }
  *added = true;
  return ERROR_SUCCESS;
}

DWORD PathListRemove(LPCWSTR list, LPCWSTR entry, WCHAR* out, DWORD room, bool* removed) {
  *removed = false;
  if (room == 0) return ERROR_FILENAME_EXCED_RANGE;
  out[0] = 0;
  const DWORD listLength = Length(list);
  DWORD begin = 0, end = 0;
  DWORD at = 0;
  if (!Find(list, entry, &begin, &end)) return Copy(out, room, &at, list, listLength);
  // The separator after the item goes with it; the last item takes the one
  // before it instead.
  if (end < listLength) {
    ++end;
  } else if (begin > 0) {
    --begin;
  }
  DWORD result = Copy(out, room, &at, list, begin);
  if (result == ERROR_SUCCESS) result = Copy(out, room, &at, list + end, listLength - end);
  if (result != ERROR_SUCCESS) {
    out[0] = 0;
    return result;
  }
  *removed = true;
  return ERROR_SUCCESS;
}
