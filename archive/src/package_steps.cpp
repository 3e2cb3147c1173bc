/*
 * Parses and checks a KEL-STEPS text, one step a line with tab-separated fields, and hands the
 * steps to a visitor. ParsePackageSteps checks the header and runs Walk twice, first to check the
 * lines and then to visit them; ParseLine splits a line and picks a parser by its first word. The
 * StepText values in a step point into the caller's text, which must outlive them. Placeholders
 * are only checked while parsing; StepListItem, DecodeStepBinary and ExpandStepText later turn
 * checked fields into usable values.
 */
#include "kel/package_steps.h"

#include "kel/manifest.h"

namespace {

const char StepsHeader[] = "KEL-STEPS 1\n";
constexpr DWORD StepsHeaderBytes = sizeof(StepsHeader) - 1;
// A line holds at most this many fields: a multi-string's items and a file
// type's extensions are bounded by the field limit's share of a line.
constexpr DWORD StepFieldsLimit = 256;

// Walk keeps one of these on the heap and reuses it from line to line, so only the first Count
// items belong to the present line.
struct Fields {
  StepText Items[StepFieldsLimit];
  DWORD Count;
};

bool Is(StepText field, const char* word) {
  DWORD i = 0;
  for (; word[i] != 0; ++i) {
    if (i >= field.Bytes || field.Data[i] != word[i]) return false;
  }
  // Both must end together: the word "path" matches neither "pat" nor "paths".
  return i == field.Bytes;
}

template <typename Enum, int N>
bool Word(StepText field, const char* const (&words)[N], Enum* value) {
  // The place in the table becomes the enum value: "dword" at place 2 of TypeWords gives 2.
  // Without a match *value is left alone.
  for (int i = 0; i < N; ++i) {
    if (Is(field, words[i])) {
      *value = static_cast<Enum>(i);
      return true;
    }
  }
  return false;
}

// The order of these tables must follow their enums, since Word turns a place into a value and
// StepKindWord and its like turn the value back into a word.
const char* const KindWords[] = {"shortcut", "registry", "file-type", "path"};
const char* const LocationWords[] = {"start-menu", "desktop", "startup"};
const char* const RootWords[] = {"HKCU", "HKLM"};
const char* const TypeWords[] = {"string", "expand-string", "dword", "qword", "multi-string", "binary"};

bool IsLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool HasSeparator(StepText field) {
  for (DWORD i = 0; i < field.Bytes; ++i) {
    if (field.Data[i] == '/' || field.Data[i] == '\\') return true;
  }
  return false;
}

// A file name: one component of a safe manifest path.
bool IsSingleName(StepText field) { return !HasSeparator(field) && IsSafeManifestPath(field.Data, field.Bytes); }

bool IsText(StepText field);

// A start-menu folder: one name, or placeholders that an engine expands into
// one (and checks again then: a product name may be anything).
bool IsFolderName(StepText field) {
  for (DWORD i = 0; i < field.Bytes; ++i) {
    if (field.Data[i] == '{') return IsText(field) && !HasSeparator(field);
  }
  return IsSingleName(field);
}

bool IsPayloadPath(StepText field) { return IsSafeManifestPath(field.Data, field.Bytes); }

// Without values ExpandStepText writes nothing and only checks, so the rule for placeholders lives
// in one place. An unknown name such as {foo} fails; a lone brace is plain text.
bool IsText(StepText field) { return ExpandStepText(field, nullptr, nullptr, 0, nullptr) == ERROR_SUCCESS; }

// Names separated by '\', none empty, each free of what a key name cannot
// hold; placeholders allowed.
bool IsKeyPath(StepText field) {
  if (field.Bytes == 0 || !IsText(field)) return false;
  DWORD start = 0;
  // The loop runs one past the end so that the last name is checked like the others. A leading,
  // doubled or trailing '\' leaves an empty name, where i equals start.
  for (DWORD i = 0; i <= field.Bytes; ++i) {
    if (i == field.Bytes || field.Data[i] == '\\') {
      if (i == start) return false;
      start = i + 1;
    }
  }
  return true;
}

bool IsIconIndex(StepText field, DWORD* index) {
  uint64_t value = 0;
  if (!StepDecimal(field, StepIconIndexLimit, &value)) return false;
  *index = static_cast<DWORD>(value);
  return true;
}

// The fields from `first` to the last as one list.
StepText ListOf(const Fields& fields, DWORD first) {
  // No field is left, so the list is empty and sits just past the last field, still within the
  // text. Count must be at least 1, which ParseLine sees to.
  if (first >= fields.Count) return StepText{fields.Items[fields.Count - 1].Data + fields.Items[fields.Count - 1].Bytes, 0};
  const StepText& last = fields.Items[fields.Count - 1];
  // The fields lie side by side in the line, so one span covers them and the tabs between;
  // StepListItem splits it again.
  return StepText{fields.Items[first].Data,
                  static_cast<DWORD>(last.Data + last.Bytes - fields.Items[first].Data)};
}

bool ParseShortcut(const Fields& f, ShortcutStep* s) {
  // The count comes first, because items past it may be leftovers from an earlier line.
  if (f.Count != 11) return false;
  if (!Word(f.Items[1], LocationWords, &s->Location)) return false;
  s->Folder = f.Items[2];
  // An empty folder is accepted for each location, a filled one only together with start-menu.
  if (s->Folder.Bytes != 0 && (s->Location != ShortcutLocation::StartMenu || !IsFolderName(s->Folder))) return false;
  s->Name = f.Items[3];
  s->Target = f.Items[4];
  s->Arguments = f.Items[5];
  s->WorkingFolder = f.Items[6];
  s->Icon = f.Items[7];
  s->Description = f.Items[9];
  s->AppId = f.Items[10];
  return IsSingleName(s->Name) && IsPayloadPath(s->Target) && IsText(s->Arguments) &&
         IsText(s->WorkingFolder) && (s->Icon.Bytes == 0 || IsPayloadPath(s->Icon)) &&
         IsIconIndex(f.Items[8], &s->IconIndex) && IsText(s->Description) && IsText(s->AppId);
}

bool IsHex(StepText field) {
  if (field.Bytes % 2 != 0) return false;
  for (DWORD i = 0; i < field.Bytes; ++i) {
    char c = field.Data[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool ParseRegistry(const Fields& f, RegistryStep* r) {
  // Six fixed fields come before the values: kind, root, type, remove or keep, key and name. The
  // name may be empty, the key may not.
  if (f.Count < 6) return false;
  StepText uninstall = f.Items[3];
  if (!Word(f.Items[1], RootWords, &r->Root) || !Word(f.Items[2], TypeWords, &r->Type)) return false;
  if (!Is(uninstall, "remove") && !Is(uninstall, "keep")) return false;
  r->RemoveAtUninstall = Is(uninstall, "remove");
  r->Key = f.Items[4];
  r->Name = f.Items[5];
  if (!IsKeyPath(r->Key) || !IsText(r->Name)) return false;
  r->Value = ListOf(f, 6);
  // The count tells a multi-string without items from one with a single empty item, as Value is
  // empty in both cases.
  r->ItemCount = f.Count - 6;
  r->Number = 0;
  if (r->Type == StepValueType::MultiString) {
    for (DWORD i = 6; i < f.Count; ++i) {
      if (!IsText(f.Items[i])) return false;
    }
    return true;
  }
  // The other types take exactly one value. It may be empty for the string types and for binary,
  // but not for numbers, since StepDecimal wants a digit.
  if (r->ItemCount != 1) return false;
  switch (r->Type) {
    case StepValueType::Dword: return StepDecimal(r->Value, 0xFFFFFFFFull, &r->Number);
    case StepValueType::Qword: return StepDecimal(r->Value, UINT64_MAX, &r->Number);
    case StepValueType::Binary: return IsHex(r->Value);
    default: return IsText(r->Value);
  }
}

bool ParseFileType(const Fields& f, FileTypeStep* t) {
  // The seventh field is the first extension, so a file type needs at least one.
  if (f.Count < 7) return false;
  t->ProgId = f.Items[1];
  t->Description = f.Items[2];
  t->Icon = f.Items[3];
  t->Command = f.Items[5];
  t->Extensions = ListOf(f, 6);
  t->ExtensionCount = f.Count - 6;
  if (!IsStepProgId(t->ProgId) || !IsText(t->Description) || (t->Icon.Bytes != 0 && !IsPayloadPath(t->Icon)) ||
      !IsIconIndex(f.Items[4], &t->IconIndex) || t->Command.Bytes == 0 || !IsText(t->Command)) {
    return false;
  }
  for (DWORD i = 6; i < f.Count; ++i) {
    if (!IsStepExtension(f.Items[i])) return false;
    // One extension twice would be registered and removed twice.
    for (DWORD j = 6; j < i; ++j) {
      if (f.Items[i].Bytes == f.Items[j].Bytes &&
          ManifestPathsCollide(f.Items[i].Data, f.Items[i].Bytes, f.Items[j].Data, f.Items[j].Bytes)) {
        return false;
      }
    }
  }
  return true;
}

bool ParseLine(const char* line, DWORD bytes, Fields* fields, PackageStep* step) {
  fields->Count = 0;
  DWORD start = 0;
  // The turn at i == bytes closes the last field as a tab would. An empty line therefore gives one
  // empty field, which matches no kind word, so blank lines are refused.
  for (DWORD i = 0; i <= bytes; ++i) {
    if (i < bytes && line[i] != '\t') {
      BYTE c = static_cast<BYTE>(line[i]);
      // Tabs never get here, and bytes from 0x80 up pass; the UTF-8 check below judges those.
      if (c < 0x20 || c == 0x7F) return false;
      continue;
    }
    if (fields->Count == StepFieldsLimit || i - start > StepFieldLimit) return false;
    fields->Items[fields->Count++] = StepText{line + start, i - start};
    start = i + 1;
  }
  if (!IsWellFormedUtf8(line, bytes)) return false;
  if (!Word(fields->Items[0], KindWords, &step->Kind)) return false;
  switch (step->Kind) {
    case StepKind::Shortcut: return ParseShortcut(*fields, &step->Shortcut);
    case StepKind::Registry: return ParseRegistry(*fields, &step->Registry);
    case StepKind::FileType: return ParseFileType(*fields, &step->FileType);
    case StepKind::PathEntry:
      step->Path.Folder = fields->Items[1];
      // Items[1] may be a leftover when the line has one field; the count test then refuses the
      // line.
      return fields->Count == 2 && (step->Path.Folder.Bytes == 0 || IsPayloadPath(step->Path.Folder));
  }
  return false;
}

// One pass over the lines; visits only when `visitor` is set, so the text is
// checked whole before anything acts on it.
DWORD Walk(const BYTE* text, DWORD size, StepVisitor visitor, void* context, DWORD* badLine) {
  Fields* fields = static_cast<Fields*>(HeapAllocZero(sizeof(Fields)));
  if (fields == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD result = ERROR_SUCCESS;
  DWORD line = 1;
  DWORD steps = 0;
  const char* p = reinterpret_cast<const char*>(text);
  for (DWORD at = StepsHeaderBytes; result == ERROR_SUCCESS && at < size;) {
    ++line;
    DWORD end = at;
    while (end < size && p[end] != '\n') ++end;
    PackageStep step = {};
    step.Line = line;
    // The last line needs its line feed too; without this rule a text cut off inside a line could
    // pass as whole.
    if (end == size || !ParseLine(p + at, end - at, fields, &step)) {
      result = ERROR_INVALID_DATA;
      if (badLine != nullptr) *badLine = line;
    } else if (++steps > StepsLimit) {
      result = ERROR_INVALID_DATA;
      if (badLine != nullptr) *badLine = 0;
    } else if (visitor != nullptr) {
      // The step lives only for this call. A code other than ERROR_SUCCESS ends the walk and
      // becomes its result.
      result = visitor(context, &step);
    }
    at = end + 1;
  }
  HeapRelease(fields);
  return result;
}

bool IsPlaceholderChar(char c) { return (c >= 'a' && c <= 'z') || c == '-'; }

}  // namespace

bool IsStepProgId(StepText field) {
  if (field.Bytes == 0 || field.Bytes > StepProgIdLimit) return false;
  char first = field.Data[0];
  if ((first >= '0' && first <= '9') || first == '.') return false;
  for (DWORD i = 0; i < field.Bytes; ++i) {
    char c = field.Data[i];
    if (!IsLetterOrDigit(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

bool IsStepExtension(StepText field) {
  // The limit counts the characters after the dot, hence the + 1. A dot alone is refused.
  if (field.Bytes < 2 || field.Bytes > StepExtensionLimit + 1 || field.Data[0] != '.') return false;
  for (DWORD i = 1; i < field.Bytes; ++i) {
    char c = field.Data[i];
    if (!IsLetterOrDigit(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// The value is used as an index, so it must lie within the table, as the values set by Word do.
const char* StepKindWord(StepKind kind) { return KindWords[static_cast<DWORD>(kind)]; }
const char* ShortcutLocationWord(ShortcutLocation location) { return LocationWords[static_cast<DWORD>(location)]; }
const char* StepRootWord(StepRoot root) { return RootWords[static_cast<DWORD>(root)]; }
const char* StepValueTypeWord(StepValueType type) { return TypeWords[static_cast<DWORD>(type)]; }

DWORD ParsePackageSteps(const BYTE* text, DWORD size, StepVisitor visitor, void* context, DWORD* badLine) {
  if (badLine != nullptr) *badLine = 0;
  if ((text == nullptr && size != 0) || visitor == nullptr) return ERROR_INVALID_PARAMETER;
  if (size < StepsHeaderBytes || CompareBytes(text, StepsHeader, StepsHeaderBytes) != 0) {
    if (badLine != nullptr) *badLine = 1;
    return ERROR_INVALID_DATA;
  }
  DWORD result = Walk(text, size, nullptr, nullptr, badLine);
  // Without badLine here, a visitor's own error leaves it at 0 and is not taken for a bad line.
  if (result == ERROR_SUCCESS) result = Walk(text, size, visitor, context, nullptr);
  return result;
}

bool StepListItem(StepText list, DWORD index, StepText* item) {
  DWORD start = 0;
  DWORD n = 0;
  // An empty list reads as one empty item: the step's count says whether it
  // has that item or none.
  for (DWORD i = 0; i <= list.Bytes; ++i) {
    if (i < list.Bytes && list.Data[i] != '\t') continue;
    // For the three items "a", "" and "c", index 1 gives an empty item and index 3 falls through
    // to false.
    if (n++ == index) {
      *item = StepText{list.Data + start, i - start};
      return true;
    }
    start = i + 1;
  }
  return false;
}

DWORD DecodeStepBinary(StepText hex, BYTE* out, DWORD room, DWORD* bytes) {
  *bytes = 0;
  if (!IsHex(hex)) return ERROR_INVALID_DATA;
  // Both checks come before the first write, so on failure `out` is untouched and *bytes is 0.
  if (hex.Bytes / 2 > room) return ERROR_INSUFFICIENT_BUFFER;
  auto digit = [](char c) -> BYTE {
    if (c >= '0' && c <= '9') return static_cast<BYTE>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<BYTE>(c - 'a' + 10);
    return static_cast<BYTE>(c - 'A' + 10);
  };
  for (DWORD i = 0; i < hex.Bytes; i += 2) {
    // IsHex has made sure of an even length, so i + 1 is in range. The first digit is the high
    // half: "7F" gives 7 * 16 + 15 = 127.
    out[i / 2] = static_cast<BYTE>((digit(hex.Data[i]) << 4) | digit(hex.Data[i + 1]));
  }
  *bytes = hex.Bytes / 2;
  return ERROR_SUCCESS;
}

DWORD ExpandStepText(StepText text, const StepPlaceholders* values, char* out, DWORD room, DWORD* length) {
  struct Name {
    const char* Word;
    const char* const StepPlaceholders::*Member;
  };
  static const Name names[] = {{"app", &StepPlaceholders::App},
                               {"product-name", &StepPlaceholders::ProductName},
                               {"product-version", &StepPlaceholders::ProductVersion},
                               {"company", &StepPlaceholders::Company}};
  DWORD written = 0;
  bool fits = true;
  auto put = [&](const char* data, DWORD bytes) {
    if (values == nullptr || !fits) return;
    // The >= keeps a byte for the terminator: with room for 4, 3 bytes fit and 4 do not. After the
    // first miss nothing more is written, so a shorter piece cannot follow a gap.
    if (bytes >= room - written) {
      fits = false;
      return;
    }
    CopyBytes(out + written, data, bytes);
    written += bytes;
  };
  // The paths below write at least a terminator, and `room - written` must start above 0.
  if (values != nullptr && room == 0) return ERROR_INSUFFICIENT_BUFFER;
  for (DWORD i = 0; i < text.Bytes;) {
    DWORD close = i + 1;
    while (close < text.Bytes && IsPlaceholderChar(text.Data[close])) ++close;
    // A placeholder is '{', at least one of a-z or '-', then '}'. For "{app}" at 0, close is 4 and
    // the loop goes on at 5. "{}" and "{App}" do not fit the form and are copied as they stand.
    if (text.Data[i] != '{' || close == i + 1 || close == text.Bytes || text.Data[close] != '}') {
      put(text.Data + i, 1);
      ++i;
      continue;
    }
    const Name* found = nullptr;
    for (const Name& name : names) {
      if (Is(StepText{text.Data + i + 1, close - i - 1}, name.Word)) found = &name;
    }
    if (found == nullptr) {
      if (values != nullptr) out[0] = 0;
      return ERROR_INVALID_DATA;
    }
    if (values != nullptr) {
      // A null value expands to nothing. The value is copied as it is, so braces inside it are not
      // expanded again.
      const char* value = values->*(found->Member);
      DWORD bytes = 0;
      while (value != nullptr && value[bytes] != 0) ++bytes;
      put(value, bytes);
    }
    i = close + 1;
  }
  if (values == nullptr) return ERROR_SUCCESS;
  // Lack of room is reported only after the whole text was walked, so an unknown placeholder
  // further on is reported in its place.
  if (!fits) {
    out[0] = 0;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  out[written] = 0;
  if (length != nullptr) *length = written;
  return ERROR_SUCCESS;
}

bool StepDecimal(StepText field, uint64_t limit, uint64_t* value) {
  if (field.Bytes == 0 || field.Bytes > 20) return false;
  // Each number has one spelling: "0" passes, "00" and "07" do not.
  if (field.Data[0] == '0' && field.Bytes > 1) return false;
  uint64_t v = 0;
  for (DWORD i = 0; i < field.Bytes; ++i) {
    char c = field.Data[i];
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap or pass the limit. With limit 255 and "256", v is
    // 25 and (255 - 6) / 10 is 24, so the last digit is refused; "255" gives 25 and passes.
    if (v > (limit - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}
