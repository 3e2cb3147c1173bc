// The process heap over calloc/free, so that AddressSanitizer sees every leak
// and every use after release.
#include "internal.h"

#include <atomic>
#include <cstdlib>

namespace {
// Only its address matters: a non-null value that no allocation can equal.
char g_heapSentinel;

// Blocks handed out and not yet released (KelLive); kelpack allocates on
// several threads at once.
std::atomic<unsigned> g_liveBlocks{0};

// The product runs as a 32-bit process, whose 2 GiB of address space can
// never hold a block this large; refusing it here keeps a host test from
// succeeding where Windows would run out of memory.
constexpr SIZE_T kLargestBlock = 0x7FFE0000u;
}  // namespace

HANDLE GetProcessHeap() { return &g_heapSentinel; }

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (kelposix::FaultHit(KelOp::HeapAlloc)) return nullptr;
  if (heap != &g_heapSentinel) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (bytes > kLargestBlock || bytes > kelposix::TransferLimit(KelOp::HeapAlloc)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // A request of 0 bytes still gives a block of its own, as on Windows.
  void* block = (flags & HEAP_ZERO_MEMORY) != 0 ? calloc(1, bytes == 0 ? 1 : bytes)
                                                : malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } else {
    ++g_liveBlocks;
  }
  return block;
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID block) {
  if (heap != &g_heapSentinel) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (block != nullptr) --g_liveBlocks;
  free(block);
  return TRUE;
}

// LocalAlloc's blocks, which the advapi32 calls hand out, count as heap
// blocks: one not given back to LocalFree is a leak KelLive shows.
HLOCAL LocalFree(HLOCAL block) {
  if (block != nullptr) --g_liveBlocks;
  free(block);
  return nullptr;
}

namespace kelposix {
unsigned LiveHeapBlocks() { return g_liveBlocks; }

void* LocalBlock(SIZE_T bytes) {
  void* block = calloc(1, bytes == 0 ? 1 : bytes);
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } else {
    ++g_liveBlocks;
  }
  return block;
}
}  // namespace kelposix
