// Read-only file mappings and their views. A mapping holds its own descriptor,
// so it outlives the file handle; a view keeps its mapping alive after the
// mapping handle closes. As under Wine, a closed file handle no longer counts
// for sharing, even while a mapping of it lives. NtAreMappedFilesTheSame
// tells which file lies behind the image's view and behind these views.
#include "internal.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

using kelposix::Fail;
using kelposix::FaultHit;
using kelposix::ObjectKind;

namespace {

constexpr uint64_t kGranularity = 65536;  // Windows' allocation granularity

struct MappingObject : kelposix::Object {
  int Descriptor = -1;  // its own, so that views need not reach the file handle
  kelposix::FileKey Key{};
  uint64_t Size = 0;
  unsigned References = 1;  // the handle, plus one per view
  bool HandleOpen = true;
};

struct View {
  size_t Length;
  MappingObject* Mapping;
};

// Never destroyed, as the handle registry: a view left mapped stays so until
// the process ends.
std::map<const void*, View>& Views() {
  static auto* views = new std::map<const void*, View>;
  return *views;
}

void DropReference(MappingObject* m) {
  if (--m->References != 0) return;
  kelposix::UnregisterObject(m);
  kelposix::RemoveMappedUse(m->Key);
  close(m->Descriptor);
  delete m;
}

}  // namespace

namespace kelposix {

unsigned LiveViews() { return static_cast<unsigned>(Views().size()); }

bool CloseMapping(Object* object) {
  auto* m = static_cast<MappingObject*>(object);
  if (!m->HandleOpen) return Fail(ERROR_INVALID_HANDLE);
  m->HandleOpen = false;
  DropReference(m);
  return true;
}

}  // namespace kelposix

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name) {
  if (FaultHit(KelOp::CreateFileMapping)) return nullptr;
  if (protect != PAGE_READONLY || name != nullptr) {
    // Only what the product asks for: unnamed read-only views of a file.
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  kelposix::FileInfo info;
  if (!kelposix::GetFileInfo(file, &info)) return nullptr;
  if (!(info.Access & GENERIC_READ)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  struct stat st;
  if (fstat(info.Descriptor, &st) != 0) {
    kelposix::FailErrno();
    return nullptr;
  }
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  uint64_t size = (static_cast<uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
  if (size == 0) {
    if (fileSize == 0) {
      SetLastError(ERROR_FILE_INVALID);
      return nullptr;
    }
    size = fileSize;
  } else if (size > fileSize) {
    // A read-only mapping cannot grow its file.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const int descriptor = dup(info.Descriptor);
  if (descriptor < 0) {
    kelposix::FailErrno();
    return nullptr;
  }
  auto* m = new MappingObject();
  m->Descriptor = descriptor;
  m->Kind = ObjectKind::Mapping;
  m->Key = info.Key;
  m->Size = size;
  kelposix::AddMappedUse(info.Key);
  kelposix::RegisterObject(m);
  SetLastError(ERROR_SUCCESS);
  return m;
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
  if (FaultHit(KelOp::MapViewOfFile)) return nullptr;
  auto* m = static_cast<MappingObject*>(kelposix::FindObject(mapping, ObjectKind::Mapping));
  if (m == nullptr || !m->HandleOpen) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (access != FILE_MAP_READ) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
  if (offset % kGranularity != 0) {
    SetLastError(ERROR_MAPPED_ALIGNMENT);
    return nullptr;
  }
  if (offset >= m->Size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (bytes != 0 && bytes > m->Size - offset) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const uint64_t length = bytes == 0 ? m->Size - offset : bytes;
  if (length > SIZE_MAX) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  void* view = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, m->Descriptor, static_cast<off_t>(offset));
  if (view == MAP_FAILED) {
    kelposix::FailErrno();
    if (GetLastError() == ERROR_INVALID_PARAMETER) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  ++m->References;
  Views()[view] = View{static_cast<size_t>(length), m};
  return view;
}

namespace {

// What lies at an address, as NtAreMappedFilesTheSame tells them apart.
enum class Holder { Image, View, OtherMemory, Nothing };

Holder HolderOf(const void* address, kelposix::FileKey* key) {
  if (kelposix::ImageFileAt(address, key)) return Holder::Image;
  auto it = Views().upper_bound(address);
  if (it != Views().begin()) {
    --it;
    const BYTE* start = static_cast<const BYTE*>(it->first);
    if (static_cast<const BYTE*>(address) < start + it->second.Length) {
      *key = it->second.Mapping->Key;
      return Holder::View;
    }
  }
  // Committed memory of any other kind (heap, stack, the program's own
  // pages) is mapped; anything else, null included, is not.
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) & ~(page - 1));
  unsigned char resident = 0;
  return mincore(start, 1, &resident) == 0 ? Holder::OtherMemory : Holder::Nothing;
}

}  // namespace

namespace kelposix {

// Wine's answers (tests/unit/platform): an address in no mapping is
// STATUS_INVALID_ADDRESS, one in memory that maps no file
// STATUS_CONFLICTING_ADDRESSES, the first address checked first; a data
// view before the image is never the same; otherwise the files decide.
NTSTATUS WINAPI AreMappedFilesTheSame(PVOID imageAddress, PVOID fileAddress) {
  // ntdll sets no last error: a planned status leaves it as it was.
  const DWORD lastError = GetLastError();
  if (FaultHit(KelOp::NtAreMappedFilesTheSame)) {
    const NTSTATUS planned = static_cast<NTSTATUS>(GetLastError());
    SetLastError(lastError);
    return planned;
  }
  FileKey first{}, second{};
  const Holder image = HolderOf(imageAddress, &first);
  const Holder file = HolderOf(fileAddress, &second);
  for (Holder h : {image, file}) {
    if (h == Holder::Nothing) return STATUS_INVALID_ADDRESS;
    if (h == Holder::OtherMemory) return STATUS_CONFLICTING_ADDRESSES;
  }
  if (image == Holder::View && file == Holder::Image) return STATUS_NOT_SAME_DEVICE;
  return first == second ? STATUS_SUCCESS : STATUS_NOT_SAME_DEVICE;
}

}  // namespace kelposix

BOOL UnmapViewOfFile(LPCVOID view) {
  if (FaultHit(KelOp::UnmapViewOfFile)) return FALSE;
  auto it = Views().find(view);
  if (it == Views().end()) return Fail(ERROR_INVALID_ADDRESS);
  munmap(const_cast<void*>(view), it->second.Length);
  MappingObject* m = it->second.Mapping;
  Views().erase(it);
  DropReference(m);
  return TRUE;
}
