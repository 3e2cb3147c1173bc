// Helpers shared by the archive sources; not part of the interface.
#pragma once

#include <lzma.h>

#include "kel/archive.h"
#include "kel/platform.h"

// How WriteEntryToFile treats its destination.
struct EntryFileWrite {
  // The destination must not stand (a new file in a folder of the caller's
  // own): nothing is looked up by its name before the open, which fails on
  // any name that stands. Otherwise one that stands loses its read-only and
  // system bits and is replaced.
  bool Fresh;
  // Gives the written file the entry's attributes through its handle,
  // before the close; null: by its name after the close (the Loader's way,
  // which keeps its image free of one more import).
  void (*SetAttributes)(HANDLE file, DWORD attributes);
};

// ExtractEntryToFile with an observer: `sink` (null: none) sees each chunk as
// it is written, before its flush; its non-zero code ends the extraction.
// The extractions of reader.cpp and extract_file.cpp are this one function;
// they live apart so that the Loader links only the one it calls.
DWORD WriteEntryToFile(ArchiveReader* reader, const EntryHeader* header, LPCWSTR destination, EntryDataSink sink,
                       void* context, const EntryFileWrite& how);

// The one place where liblzma's results become our codes, for the reader's
// decoder and the writer's encoder alike.
inline DWORD LzmaResultCode(lzma_ret r) {
  switch (r) {
    case LZMA_OK:
    case LZMA_STREAM_END:
      return ERROR_SUCCESS;
    case LZMA_MEM_ERROR:
    case LZMA_MEMLIMIT_ERROR:
      return ERROR_NOT_ENOUGH_MEMORY;
    case LZMA_OPTIONS_ERROR:
      // Properties the library cannot set up are refused like a properties
      // byte that fails the range test.
      return ERROR_DLL_INIT_FAILED;
    default:
      // A corrupt or truncated stream (or a library that refuses to go on).
      return ERROR_READ_FAULT;
  }
}
