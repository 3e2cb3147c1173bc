#include "kel/item_check.h"

#include "kel/common.h"

namespace {

DWORD CompareDigest(ItemCheck* check) {
  BYTE digest[Sha256DigestBytes];
  check->Done = true;
  DWORD result = Sha256Finish(&check->Hash, digest);
  if (result == ERROR_SUCCESS && CompareBytes(digest, check->Item->Sha256, Sha256DigestBytes) != 0) {
    result = ItemHashMismatch;
  }
  return result;
}

}  // namespace

DWORD BeginItemCheck(const CryptoApi* api, const ManifestItem* item, EntryDataSink next,
                     void* nextContext, ItemCheck* check) {
  if (check == nullptr) return ERROR_INVALID_PARAMETER;
  *check = ItemCheck{};
  if (item == nullptr) return ERROR_INVALID_PARAMETER;
  check->Item = item;
  check->Next = next;
  check->NextContext = nextContext;
  check->Remaining = item->Size;
  if (!item->HasSha256) {
    check->Done = true;
    return ERROR_SUCCESS;
  }
  DWORD result = Sha256Begin(api, &check->Hash);
  if (result == ERROR_SUCCESS && item->Size == 0) result = CompareDigest(check);
  if (result != ERROR_SUCCESS) EndItemCheck(check);
  return result;
}

DWORD CheckItemChunk(void* context, const BYTE* data, DWORD length) {
  ItemCheck* check = static_cast<ItemCheck*>(context);
  DWORD result = ERROR_SUCCESS;
  if (check->Item->HasSha256) {
    // A chunk past the item's end cannot belong to the bytes that were hashed.
    if (check->Done || length > check->Remaining) result = ItemHashMismatch;
    if (result == ERROR_SUCCESS) result = Sha256Add(&check->Hash, data, length);
    if (result == ERROR_SUCCESS) {
      check->Remaining -= length;
      if (check->Remaining == 0) result = CompareDigest(check);
    }
  }
  if (result == ERROR_SUCCESS && check->Next != nullptr) {
    result = check->Next(check->NextContext, data, length);
  }
  return result;
}

DWORD EndItemCheck(ItemCheck* check) {
  if (check == nullptr) return ERROR_SUCCESS;
  DWORD result = check->Item != nullptr && !check->Done ? ItemHashMismatch : ERROR_SUCCESS;
  Sha256Discard(&check->Hash);
  check->Done = true;
  return result;
}

namespace {

using ExtractObserved = DWORD (*)(ArchiveReader*, const EntryHeader*, LPCWSTR, EntryDataSink, void*);

DWORD ExtractWithCheck(ExtractObserved extract, ArchiveReader* reader, const EntryHeader* header,
                       const ManifestItem* item, const CryptoApi* api, LPCWSTR destination, EntryDataSink sink,
                       void* context) {
  if (header == nullptr || item == nullptr || GetEntrySize(*header) != item->Size) {
    return ERROR_INVALID_PARAMETER;
  }
  ItemCheck check;
  DWORD result = BeginItemCheck(api, item, sink, context, &check);
  if (result == ERROR_SUCCESS) result = extract(reader, header, destination, CheckItemChunk, &check);
  KeepFirst(result, EndItemCheck(&check));
  return result;
}

}  // namespace

DWORD ExtractItemChecked(ArchiveReader* reader, const EntryHeader* header, const ManifestItem* item,
                         const CryptoApi* api, LPCWSTR destination, EntryDataSink sink,
                         void* context) {
  return ExtractWithCheck(ExtractEntryToFileObserved, reader, header, item, api, destination, sink, context);
}

DWORD ExtractNewItemChecked(ArchiveReader* reader, const EntryHeader* header, const ManifestItem* item,
                            const CryptoApi* api, LPCWSTR destination, EntryDataSink sink, void* context) {
  return ExtractWithCheck(ExtractEntryToNewFileObserved, reader, header, item, api, destination, sink, context);
}
