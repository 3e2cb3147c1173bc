/*
 * Moves bytes between files and one heap block per record, with the same three pointers serving
 * both directions. An Init call builds the record and resets Handle and Borrowed, so the owner
 * stores those two afterwards. Reading drains the block through Cursor and refills it only once it
 * is empty; writing leaves filling the block to the caller, and a flush empties it. Closing
 * returns the record to the state that Init starts from.
 */
#include "kel/archive.h"

#include "internal.h"

namespace {

void ClearRecord(FileBuffer* buffer) {
  buffer->Handle = INVALID_HANDLE_VALUE;
  buffer->Start = nullptr;
  buffer->Cursor = nullptr;
  buffer->End = nullptr;
  buffer->Borrowed = FALSE;
}

// Overwrites the record without releasing anything, so it must not still own a block or handle.
// End stays null on success, because its place depends on the direction and the caller sets it.
DWORD AllocateBlock(FileBuffer* buffer, DWORD capacity) {
  ClearRecord(buffer);
  BYTE* block = static_cast<BYTE*>(HeapAllocZero(capacity));
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  buffer->Start = block;
  buffer->Cursor = block;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD InitReadBuffer(FileBuffer* buffer, DWORD capacity) {
  if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
  if (capacity < StreamBlockSize) {
    // A refill always asks for a whole StreamBlockSize; a smaller block would
    // be written past its end.
    ClearRecord(buffer);
    return ERROR_INVALID_PARAMETER;
  }
  DWORD result = AllocateBlock(buffer, capacity);
  // End at Start means no unread bytes, so the first read goes to the file.
  if (result == ERROR_SUCCESS) buffer->End = buffer->Start;
  return result;
}

DWORD RefillReadBuffer(FileBuffer* buffer) {
  if (buffer == nullptr || buffer->Start == nullptr) return ERROR_INVALID_PARAMETER;
  if (buffer->Cursor < buffer->End) return ERROR_SUCCESS;
  buffer->Cursor = buffer->Start;
  buffer->End = buffer->Start;
  DWORD remaining = StreamBlockSize;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(buffer->Handle, buffer->End, remaining, &got, nullptr)) {
      return FailedCallCode(ERROR_READ_FAULT);
    }
    if (got == 0) return buffer->Cursor < buffer->End ? ERROR_SUCCESS : ERROR_HANDLE_EOF;
    // A misbehaving read that claims more than asked must not move End past
    // the block.
    if (got > remaining) got = remaining;
    // End advances with each read, so bytes from earlier rounds stay readable if a later one
    // fails: after 40000 bytes, the next read asks for 25536.
    buffer->End += got;
    remaining -= got;
    if (remaining == 0) return ERROR_SUCCESS;
  }
}

DWORD ReadExactly(FileBuffer* buffer, void* destination, DWORD count) {
  if (buffer == nullptr || destination == nullptr) return ERROR_INVALID_PARAMETER;
  BYTE* out = static_cast<BYTE*>(destination);
  while (count > 0) {
    if (buffer->Cursor == buffer->End) {
      DWORD refill = RefillReadBuffer(buffer);
      // A failing refill that still brought bytes does not stop the copy;
      // only an empty buffer ends it.
      if (buffer->Cursor == buffer->End) return refill == ERROR_SUCCESS ? ERROR_HANDLE_EOF : refill;
    }
    // With 60 bytes unread and a count of 100, this round copies 60 and the next refills and
    // copies 40.
    DWORD available = static_cast<DWORD>(buffer->End - buffer->Cursor);
    DWORD n = count < available ? count : available;
    CopyBytes(out, buffer->Cursor, n);
    buffer->Cursor += n;
    out += n;
    count -= n;
  }
  return ERROR_SUCCESS;
}

DWORD InitWriteBuffer(FileBuffer* buffer, DWORD capacity) {
  if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
  if (capacity == 0) {
    ClearRecord(buffer);
    return ERROR_INVALID_PARAMETER;
  }
  DWORD result = AllocateBlock(buffer, capacity);
  if (result == ERROR_SUCCESS) buffer->End = buffer->Start + capacity;
  return result;
}

DWORD FlushWriteBuffer(FileBuffer* buffer) {
  if (buffer == nullptr || buffer->Start == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD pending = static_cast<DWORD>(buffer->Cursor - buffer->Start);
  // Cursor now serves as the write position, so the pending count has to be taken first.
  buffer->Cursor = buffer->Start;
  while (pending > 0) {
    DWORD written = 0;
    if (!WriteFile(buffer->Handle, buffer->Cursor, pending, &written, nullptr)) {
      return FailedCallCode(ERROR_WRITE_FAULT);
    }
    if (written == 0) return ERROR_HANDLE_DISK_FULL;
    // Without this cap the unsigned pending count would wrap around and the loop would run past
    // the block.
    if (written > pending) written = pending;
    buffer->Cursor += written;
    pending -= written;
  }
  buffer->Cursor = buffer->Start;
  return ERROR_SUCCESS;
}

DWORD CloseFileBuffer(FileBuffer* buffer) {
  if (buffer == nullptr) return ERROR_SUCCESS;
  if (buffer->Handle != INVALID_HANDLE_VALUE && !buffer->Borrowed) CloseHandle(buffer->Handle);
  HeapRelease(buffer->Start);
  ClearRecord(buffer);
  return ERROR_SUCCESS;
}
