// The extractions into a file by name, for the engines and the tools. The
// Loader's own extraction is in reader.cpp: this file's calls (the
// attributes set through the handle) stay out of its image.
#include "kel/archive.h"

#include "internal.h"

namespace {

// The attributes an entry may give a file: what SetFileAttributesW takes
// of them (a directory or reparse bit would make the call fail).
constexpr DWORD SettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                     FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY |
                                     0x1000u /* offline */ | 0x2000u /* not content indexed */;

// Through the handle that wrote the file, not by its name once more: the
// name is not looked up again, and what gets them is the file just written.
void SetAttributesThroughHandle(HANDLE file, DWORD attributes) {
  FILE_BASIC_INFO basic = {};
  basic.FileAttributes = attributes & SettableAttributes;
  // 0 would leave them as they are, where the name's call makes it normal.
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic);
}

}  // namespace

DWORD ExtractEntryToFile(ArchiveReader* reader, const EntryHeader* header, LPCWSTR destination) {
  return WriteEntryToFile(reader, header, destination, nullptr, nullptr,
                          EntryFileWrite{false, SetAttributesThroughHandle});
}

DWORD ExtractEntryToFileObserved(ArchiveReader* reader, const EntryHeader* header,
                                 LPCWSTR destination, EntryDataSink sink, void* context) {
  return WriteEntryToFile(reader, header, destination, sink, context, EntryFileWrite{false, SetAttributesThroughHandle});
}

DWORD ExtractEntryToNewFileObserved(ArchiveReader* reader, const EntryHeader* header,
                                    LPCWSTR destination, EntryDataSink sink, void* context) {
  return WriteEntryToFile(reader, header, destination, sink, context, EntryFileWrite{true, SetAttributesThroughHandle});
}
