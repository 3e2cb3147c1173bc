/*
 * Serves zero-filled blocks from the process heap, whose handle is fetched on first use and shared
 * by allocation and release.
 */
#include "kel/common.h"

namespace {
HANDLE g_processHeap = nullptr;
}

void HeapInit() { g_processHeap = GetProcessHeap(); }

void* HeapAllocZero(SIZE_T bytes) {
  if (g_processHeap == nullptr) HeapInit();
  return HeapAlloc(g_processHeap, HEAP_ZERO_MEMORY, bytes);
}

void HeapRelease(void* block) {
  if (block == nullptr) return;
  if (g_processHeap == nullptr) HeapInit();
  HeapFree(g_processHeap, 0, block);
}
