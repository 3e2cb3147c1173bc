// Helpers shared by the archive sources; not part of the interface.
#pragma once

#include <lzma.h>

#include "kel/platform.h"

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
