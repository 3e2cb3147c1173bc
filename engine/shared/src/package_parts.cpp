#include "kel/package_parts.h"

#include "kel/common.h"
#include "kel/item_check.h"
#include "kel/setup_files.h"

namespace {

struct PartRead {
  ArchiveReader* Reader;
  PackageParts* Parts;
  CryptoApi* Crypto;
  DWORD Capacity;
};

DWORD CountFile(void* context, const ManifestItem* item) {
  if (!item->IsPart && (item->Attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) ++*static_cast<uint64_t*>(context);
  return ERROR_SUCCESS;
}

DWORD CountPart(void* context, const ManifestItem* item) {
  if (item->IsPart) ++*static_cast<DWORD*>(context);
  return ERROR_SUCCESS;
}

void NameFailed(PackageParts* parts, const ManifestItem* item) {
  DWORD bytes = item->PathBytes <= ManifestPartNameChars ? item->PathBytes : ManifestPartNameChars;
  CopyBytes(parts->Failed, item->Path, bytes);
  parts->Failed[bytes] = 0;
}

DWORD ReadPart(void* context, const ManifestItem* item) {
  if (!item->IsPart) return ERROR_SUCCESS;
  PartRead* read = static_cast<PartRead*>(context);
  PackageParts* parts = read->Parts;
  if (parts->Count == read->Capacity) return ERROR_INVALID_DATA;
  NameFailed(parts, item);
  EntryHeader header;
  DWORD result = ReadEntryHeader(read->Reader, &header);
  if (result == ERROR_READ_FAULT) result = ERROR_INVALID_DATA;
  if (result == ERROR_SUCCESS && (GetEntryId(header) != item->Id || GetEntrySize(header) != item->Size)) {
    result = ERROR_INVALID_DATA;
  }
  PackagePart* part = &parts->Items[parts->Count];
  ManifestBuffer buffer = {nullptr, 0, static_cast<DWORD>(item->Size)};
  if (result == ERROR_SUCCESS) {
    buffer.Data = static_cast<BYTE*>(HeapAllocZero(SIZE_T{buffer.Capacity} + 1));
    if (buffer.Data == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  ItemCheck check;
  if (result == ERROR_SUCCESS) result = BeginItemCheck(read->Crypto, item, AppendChunk, &buffer, &check);
  if (result == ERROR_SUCCESS) {
    result = ReadEntryData(read->Reader, &header, CheckItemChunk, &check);
    KeepFirst(result, EndItemCheck(&check));
  }
  if (result == ERROR_SUCCESS && buffer.Size != buffer.Capacity) result = ERROR_INVALID_DATA;
  if (result != ERROR_SUCCESS) {
    HeapRelease(buffer.Data);
    return result;
  }
  CopyBytes(part->Name, parts->Failed, ManifestPartNameChars + 1);
  part->Data = buffer.Data;
  part->Size = buffer.Size;
  ++parts->Count;
  parts->Failed[0] = 0;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD ReadPackageParts(ArchiveReader* reader, const BYTE* manifest, DWORD manifestSize, PackageParts* parts) {
  if (reader == nullptr || parts == nullptr) return ERROR_INVALID_PARAMETER;
  ReleasePackageParts(parts);
  DWORD count = 0;
  DWORD result = ParseManifest(manifest, manifestSize, CountPart, &count);
  if (result != ERROR_SUCCESS || count == 0) return result;
  parts->Items = static_cast<PackagePart*>(HeapAllocZero(SIZE_T{count} * sizeof(PackagePart)));
  if (parts->Items == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  // Every part of a version-3 manifest carries its hash.
  CryptoApi crypto = {};
  result = CryptoApiOpen(&crypto);
  PartRead read = {reader, parts, &crypto, count};
  if (result == ERROR_SUCCESS) result = ParseManifest(manifest, manifestSize, ReadPart, &read);
  CryptoApiClose(&crypto);
  if (result != ERROR_SUCCESS) {
    char failed[ManifestPartNameChars + 1];
    CopyBytes(failed, parts->Failed, sizeof failed);
    ReleasePackageParts(parts);
    CopyBytes(parts->Failed, failed, sizeof failed);
  }
  return result;
}

void ReleasePackageParts(PackageParts* parts) {
  if (parts == nullptr) return;
  for (DWORD i = 0; parts->Items != nullptr && i < parts->Count; ++i) HeapRelease(parts->Items[i].Data);
  HeapRelease(parts->Items);
  parts->Items = nullptr;
  parts->Count = 0;
  parts->Failed[0] = 0;
}

DWORD FindPackagePart(const PackageParts* parts, const char* name, const BYTE** data, DWORD* size) {
  if (name == nullptr || data == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
  *data = nullptr;
  *size = 0;
  if (parts == nullptr) return ERROR_FILE_NOT_FOUND;
  for (DWORD i = 0; i < parts->Count; ++i) {
    const char* have = parts->Items[i].Name;
    DWORD k = 0;
    while (have[k] != 0 && have[k] == name[k]) ++k;
    if (have[k] == 0 && name[k] == 0) {
      *data = parts->Items[i].Data;
      *size = parts->Items[i].Size;
      return ERROR_SUCCESS;
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

DWORD BeginPayloadWalk(const PackageParts* parts, const BYTE* manifest, DWORD manifestSize, ArchiveReader* reader,
                       HANDLE file, DWORD offset, PayloadBlockIndex* index, PayloadBlockCursor* cursor) {
  if (reader == nullptr || index == nullptr || cursor == nullptr) return ERROR_INVALID_PARAMETER;
  uint64_t files = 0;
  DWORD result = ParseManifest(manifest, manifestSize, CountFile, &files);
  const BYTE* text = nullptr;
  DWORD size = 0;
  if (result == ERROR_SUCCESS && FindPackagePart(parts, PayloadBlocksPartName, &text, &size) != ERROR_SUCCESS) {
    text = nullptr;
    size = 0;
  }
  uint64_t first = 0;
  if (result == ERROR_SUCCESS) result = ReadPayloadBlockIndex(text, size, files, index, &first);
  if (result == ERROR_SUCCESS) BeginPayloadBlocks(cursor, reader, file, offset, index, first);
  return result;
}
