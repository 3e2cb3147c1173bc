// A payload file's bytes checked against its manifest line's SHA-256 while
// they are decoded, so that a reader never trusts an entry the packager did
// not write and never reads a file twice to find out.
#pragma once

#include "kel/archive.h"
#include "kel/crypto_api.h"
#include "kel/manifest.h"

// The result of a file whose bytes differ from its manifest hash: Windows'
// "data error (cyclic redundancy check)", the code of data that fails its own
// check, kept apart from ERROR_INVALID_DATA (a package whose structure
// disagrees with itself).
constexpr DWORD ItemHashMismatch = ERROR_CRC;

// A running check of one item. Zero-filled it is "no check".
struct ItemCheck {
  Sha256Hash Hash;
  const ManifestItem* Item;
  uint64_t Remaining;  // bytes still to come
  bool Done;           // the digest was compared
  EntryDataSink Next;  // the caller's own observer, after the hash (null: none)
  void* NextContext;
};

// Starts the check of `item` (whose entry must hold item->Size bytes) with
// `next` as the caller's observer. An item without a hash (a version-1
// manifest, a folder) is not checked: the chunks go to `next` alone. An empty
// file is compared at once. 0; ItemHashMismatch for an empty file whose hash
// differs; Sha256Begin's codes (`api` may be null only for an item without a
// hash). On failure the check holds nothing.
DWORD BeginItemCheck(const CryptoApi* api, const ManifestItem* item, EntryDataSink next,
                     void* nextContext, ItemCheck* check);

// The EntryDataSink of a check (context: the ItemCheck). It hashes each
// chunk, and with the item's last byte compares the digest, before that
// chunk is handed on or written: ItemHashMismatch when it differs, more bytes
// than the item holds included. Then `next`'s code.
DWORD CheckItemChunk(void* context, const BYTE* data, DWORD length);

// 0 when the whole item went through the check (or it has none); else
// ItemHashMismatch (its data ended before the last byte). Releases the hash
// either way; harmless on a zero-filled or ended check.
DWORD EndItemCheck(ItemCheck* check);

// ExtractEntryToFileObserved for a manifest item: the bytes are checked as
// they are decoded and the last chunk of a file that fails is never written,
// so the destination never stands complete with bytes the manifest does not
// name (it stays as a failed extraction leaves it: the caller removes it).
// `sink` sees each chunk after the check. The codes of
// ExtractEntryToFileObserved and BeginItemCheck, and ItemHashMismatch.
DWORD ExtractItemChecked(ArchiveReader* reader, const EntryHeader* header, const ManifestItem* item,
                         const CryptoApi* api, LPCWSTR destination, EntryDataSink sink,
                         void* context);

// ExtractItemChecked into a file that must not stand
// (ExtractEntryToNewFileObserved: 80 when anything does).
DWORD ExtractNewItemChecked(ArchiveReader* reader, const EntryHeader* header, const ManifestItem* item,
                            const CryptoApi* api, LPCWSTR destination, EntryDataSink sink, void* context);
