// The running process as the product sees it: its id, image, command line,
// temporary folder, sleeping and ending. Tests may set each of these facts.
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

namespace {

constexpr char16_t kDefaultCommandLine[] = u"kel-test";
constexpr char16_t kSystemDirectory[] = u"/usr/lib";

// Each flag that a getter tests tells "not set, ask the host" from "set to an empty string": after
// KelSetTempPath(u"") the temporary path is empty and TMPDIR is not read.
struct ProcessFacts {
  bool ImageSet = false;
  std::u16string Image;
  bool ImageFileSet = false;
  std::u16string ImageFile;
  bool CommandLineSet = false;
  std::u16string CommandLine = kDefaultCommandLine;
  bool TempPathSet = false;
  std::u16string TempPath;
  // 0 means no override: GetCurrentProcessId then asks the host.
  DWORD ProcessId = 0;
  bool RealSleep = false;
  unsigned SleepCalls = 0;
  // Sum of the milliseconds asked for, slept or not; as a DWORD it wraps past 4,294,967,295.
  DWORD Slept = 0;
};

ProcessFacts& Facts() {
  static ProcessFacts facts;
  return facts;
}

// The read-only view that GetModuleHandleW(NULL) hands out, and the file it
// was mapped from, in use while mapped.
struct ImageView {
  // The image's name when it was mapped, which may differ from the file the bytes came from;
  // GetModuleHandleW compares it to decide whether the view still holds.
  std::string Path;
  // Null while nothing is mapped; otherwise also the module handle given to callers.
  void* Base = nullptr;
  size_t Length = 0;
  kelposix::FileKey Key{};
};

ImageView& Image() {
  static ImageView view;
  return view;
}

// Pairs the unmapping with the use count taken when the view was made. Handles given out earlier
// dangle afterwards. Clearing the view makes a second call harmless.
void DropImageView() {
  ImageView& v = Image();
  if (v.Base != nullptr) {
    munmap(v.Base, v.Length);
    kelposix::RemoveImageUse(v.Key);
  }
  v = ImageView();
}

std::string ImagePath() {
  if (Facts().ImageSet) return kelposix::ToUtf8(reinterpret_cast<const WCHAR*>(Facts().Image.c_str()));
  char buffer[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
  if (n <= 0) return std::string();
  // readlink writes no terminator, so the string is built from the returned length.
  return std::string(buffer, static_cast<size_t>(n));
}

// The file the image is mapped from: the one set apart from the name, if any.
std::string ImageFilePath() {
  if (Facts().ImageFileSet) {
    return kelposix::ToUtf8(reinterpret_cast<const WCHAR*>(Facts().ImageFile.c_str()));
  }
  return ImagePath();
}

// Windows' rule for the folder queries: the length without the terminator
// when it fits, otherwise the size needed with the terminator.
DWORD CopyOut(const std::u16string& text, LPWSTR buffer, DWORD size) {
  const DWORD length = static_cast<DWORD>(text.size());
  // For the 8 characters of "/usr/lib", a size of 8 returns 9 and leaves the buffer untouched,
  // while a size of 9 copies the text and returns 8.
  if (buffer == nullptr || size <= length) return length + 1;
  for (DWORD i = 0; i < length; ++i) buffer[i] = text[i];
  buffer[length] = 0;
  return length;
}

}  // namespace

namespace kelposix {

void ResetProcess() {
  DropImageView();
  Facts() = ProcessFacts();
}

bool ImageFileAt(const void* address, FileKey* key) {
  const ImageView& v = Image();
  const BYTE* base = static_cast<const BYTE*>(v.Base);
  const BYTE* at = static_cast<const BYTE*>(address);
  // The range is half open and ends at the file's own length, so the zero padding up to the page
  // end does not count as part of the image.
  if (base == nullptr || at < base || at >= base + v.Length) return false;
  *key = v.Key;
  return true;
}

}  // namespace kelposix

void KelSetModuleImage(LPCWSTR path, LPCWSTR imageFile) {
  // GetModuleHandleW compares only the name, so without this a new `imageFile` under an unchanged
  // `path` would go on showing the old bytes.
  DropImageView();
  Facts().ImageSet = path != nullptr;
  Facts().Image = path != nullptr ? std::u16string(path) : std::u16string();
  // A separate file counts only together with a name; a null `path` returns both to the host's
  // values.
  Facts().ImageFileSet = path != nullptr && imageFile != nullptr;
  Facts().ImageFile = Facts().ImageFileSet ? std::u16string(imageFile) : std::u16string();
}

void KelSetCommandLine(LPCWSTR commandLine) {
  Facts().CommandLineSet = commandLine != nullptr;
  Facts().CommandLine = commandLine != nullptr ? std::u16string(commandLine) : std::u16string(kDefaultCommandLine);
}

// The path is kept as given: GetTempPathW adds a closing slash only to a path it takes from the
// host.
void KelSetTempPath(LPCWSTR path) {
  Facts().TempPathSet = path != nullptr;
  Facts().TempPath = path != nullptr ? std::u16string(path) : std::u16string();
}

void KelSetProcessId(DWORD id) { Facts().ProcessId = id; }

void KelSetRealSleep(bool on) { Facts().RealSleep = on; }
unsigned KelSleepCalls() { return Facts().SleepCalls; }
DWORD KelSleptMilliseconds() { return Facts().Slept; }

DWORD GetCurrentProcessId() {
  if (Facts().ProcessId != 0) return Facts().ProcessId;
  return static_cast<DWORD>(getpid());
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  if (kelposix::FaultHit(KelOp::GetModuleFileName)) return 0;
  std::string path;
  // The mapped view is not in the dlopen table, so its base has to be recognized here before
  // LoadedModulePath is asked.
  if (module == nullptr || (Image().Base != nullptr && module == Image().Base)) {
    path = ImagePath();
    if (path.empty()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
  } else if (!kelposix::LoadedModulePath(module, &path)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  const std::u16string wide = kelposix::FromUtf8(path);
  const DWORD length = static_cast<DWORD>(wide.size());
  if (size == 0 || buffer == nullptr) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The terminator needs room too: a path of 10 characters fits a size of 11, while a size of 10
  // falls through to the cut copy and returns 10.
  if (length < size) {
    for (DWORD i = 0; i < length; ++i) buffer[i] = wide[i];
    buffer[length] = 0;
    SetLastError(ERROR_SUCCESS);
    return length;
  }
  // Too small: the first `size` characters and no terminator, as Wine (and
  // Windows XP) do; a caller must treat a result equal to `size` as failure.
  for (DWORD i = 0; i < size; ++i) buffer[i] = wide[i];
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

HMODULE GetModuleHandleW(LPCWSTR name) {
  if (kelposix::FaultHit(KelOp::GetModuleHandle)) return nullptr;
  if (name != nullptr) return kelposix::SystemModule(name);
  const std::string path = ImagePath();
  ImageView& v = Image();
  // Repeated calls return the same handle, and add no further use, until the image's name changes.
  if (v.Base != nullptr && v.Path == path) return static_cast<HMODULE>(v.Base);
  DropImageView();
  const std::string file = ImageFilePath();
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    kelposix::FailErrno(file.c_str());
    return nullptr;
  }
  struct stat st;
  // Asked of the open descriptor, so the size and the key belong to the very file that gets
  // mapped, even if its path is replaced meanwhile.
  if (fstat(fd, &st) != 0) {
    kelposix::FailErrno();
    close(fd);
    return nullptr;
  }
  // The bytes past the end of the file read as zero up to the page end, as
  // an image's headers do; an empty file still gives one zero page.
  const size_t length = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 1;
  void* base = st.st_size > 0 ? mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0)
                              : mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // The mapping outlives the descriptor.
  close(fd);
  if (base == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Filled in only once mapping has succeeded; after a failure the view stays empty and the next
  // call tries again.
  v.Path = path;
  v.Base = base;
  v.Length = length;
  v.Key = kelposix::FileKey{st.st_dev, st.st_ino};
  kelposix::AddImageUse(v.Key);
  return static_cast<HMODULE>(base);
}

// Points into the stored string itself, so the pointer holds only until KelSetCommandLine or
// ResetProcess replaces it, and what a caller writes through it shows in later calls.
LPWSTR GetCommandLineW() { return reinterpret_cast<LPWSTR>(Facts().CommandLine.data()); }

void Sleep(DWORD milliseconds) {
  // Counted before the RealSleep test, so tests can check waiting times without spending them.
  ++Facts().SleepCalls;
  Facts().Slept += milliseconds;
  if (!Facts().RealSleep) return;
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(milliseconds / 1000);
  // 1500 ms becomes 1 s and 500,000,000 ns; tv_nsec must stay below one billion.
  ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // When a signal interrupts it, nanosleep stores the time left in `ts`, so the loop sleeps only
  // the remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void ExitProcess(UINT code) { exit(static_cast<int>(code)); }

DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
  if (kelposix::FaultHit(KelOp::GetTempPath)) return 0;
  std::u16string path;
  if (Facts().TempPathSet) {
    path = Facts().TempPath;
  } else {
    const char* dir = getenv("TMPDIR");
    path = kelposix::FromUtf8(dir != nullptr && dir[0] != 0 ? dir : "/tmp");
    if (path.empty() || path.back() != u'/') path += u'/';
  }
  return CopyOut(path, buffer, size);
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
  return CopyOut(kSystemDirectory, buffer, size);
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  // A null name is reported like a variable that does not exist.
  const char* value = name != nullptr ? std::getenv(kelposix::ToUtf8(name).c_str()) : nullptr;
  if (value == nullptr) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  std::u16string wide = kelposix::FromUtf8(value);
  DWORD length = static_cast<DWORD>(wide.size());
  // Same length rule as CopyOut: "abc" needs a size of 4, and a size of 3 returns 4 with nothing
  // written.
  if (buffer == nullptr || size <= length) return length + 1;
  std::copy(wide.begin(), wide.end(), buffer);
  buffer[length] = 0;
  return length;
}
