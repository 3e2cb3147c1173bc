// What the product relies on from the platform, checked on both builds: here
// against our POSIX layer, under Wine against real Win32. The expectations are
// Win32's; a case that fails only on the host is a fault of the POSIX layer.
#include "kel/common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include "kel/fault.h"

#include <unistd.h>
#endif

namespace {

using WString = std::basic_string<WCHAR>;

// The argument must be a non-null, zero-terminated string. Going through unsigned char keeps a
// byte of 0x80 or more from being sign-extended: where char is signed, a direct cast would turn
// 0xE9 into 0xFFE9 instead of 0x00E9.
WString W(const char* ascii) {
  WString s;
  while (*ascii != 0) s += static_cast<WCHAR>(static_cast<unsigned char>(*ascii++));
  return s;
}

// Gives one char for each unit of the text, so positions and lengths still match the wide
// original. Units of 0x80 and more become '?', and a null pointer gives an empty string, which
// lets failure messages print whatever a call left behind.
std::string Narrow(const WCHAR* text) {
  std::string s;
  for (; text != nullptr && *text != 0; ++text) s += *text < 0x80 ? static_cast<char>(*text) : '?';
  return s;
}

WString TempPath() {
  WCHAR buffer[1032];
  // The returned count leaves out the terminator, so it can serve directly as the length of the
  // string built below.
  DWORD n = GetTempPathW(1032, buffer);
  return WString(buffer, n);
}

// The temporary path ends in a separator, so its last character is the right one for the platform
// the test runs on: tests that join paths through this need no #if. An empty temporary path would
// make back() undefined.
WCHAR Separator() { return TempPath().back(); }

// Wine, not Windows itself: where Wine running as root cannot do what Windows
// does, the case says so and checks only the rest.
bool UnderWine() {
#if defined(_WIN32)
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this extra function and Windows' own does not, so finding it is enough to
  // tell the two apart.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Sharing that puts no limit on what other handles may do. Tests pass it where a refusal must come
// from something other than the sharing of the new handle.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A marker stored in the last error or in an output variable before a call. If it is still there
// afterwards the call wrote nothing; if 0 is there, the call really stored 0. A plain 0 beforehand
// could not tell these two apart.
constexpr DWORD kUntouched = 0xDEADBEEFu;

// Each test gets a folder of its own under the temporary folder, removed with
// everything in it afterwards.
class Platform : public testing::Test {
 protected:
  void SetUp() override {
    // Process ids repeat from run to run under Wine, and a crashed run may
    // leave its folder behind: take the next free name.
    static unsigned counter = 0;
    // The loop ends with the first name that CreateDirectoryW accepts. Since the counter is static
    // it runs on through all tests of the process: for process 1234 the first test tries
    // kel-contract-1234-1, the next one kel-contract-1234-2, and a name left over from an earlier
    // run just costs one more turn.
    for (;;) {
      // The longest name is 13 characters of prefix, two numbers of up to 10 digits and a hyphen,
      // 34 in all, so 64 units leave ample room for the terminator.
      WCHAR name[64];
      wsprintfW(name, KEL_W("kel-contract-%u-%u"), GetCurrentProcessId(), ++counter);
      folder_ = TempPath() + name;
      if (CreateDirectoryW(folder_.c_str(), nullptr)) break;
      // Only a name already taken is a reason to try the next one. Any other error, such as a
      // temporary folder that cannot be written, would come back for every name and keep the loop
      // going forever, so it ends the set-up as a fatal failure.
      ASSERT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    }
  }

  // The order matters, because RemoveDirectoryW takes only empty folders: first the files, then
  // the subfolders, then the test's own folder. Results for single files and subfolders are
  // ignored, since many registered names were never created or were already deleted or renamed by
  // the test.
  void TearDown() override {
    for (const WString& file : made_) {
      // DeleteFileW refuses a read-only file, so the attributes are reset before each deletion.
      SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(file.c_str());
    }
    // Going backwards removes a folder registered later, which may lie inside an earlier one,
    // before the folder that holds it.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) RemoveDirectoryW(it->c_str());
    // The one removal that is checked. It fails when something is left in the folder, such as an
    // unregistered file or one that a forgotten handle still keeps, so a test that does not clean
    // up after itself shows here.
    EXPECT_TRUE(RemoveDirectoryW(folder_.c_str())) << GetLastError();
  }

  // A path inside the test's folder; files there are removed at the end.
  WString Path(const char* name) {
    WString path = folder_ + Separator() + W(name);
    // The name is recorded before any file exists, so the file is removed even when the test stops
    // halfway. Registering a name that stays unused, or the target of a rename, does no harm.
    made_.push_back(path);
    return path;
  }

  // Only builds and registers the name. The test itself calls CreateDirectoryW, and any files it
  // puts inside must be in made_ for TearDown to be able to remove the folder.
  WString Folder(const char* name) {
    WString path = folder_ + Separator() + W(name);
    folders_.push_back(path);
    return path;
  }

  // Replaces whatever the file held. The handle shares nothing, so this fails while another handle
  // to the file has read or write access; call it before opening the file for the test proper. An
  // ASSERT in here leaves only this function, not the test that called it.
  static void WriteAll(const WString& path, const std::string& bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    ASSERT_EQ(written, bytes.size());
    ASSERT_TRUE(CloseHandle(h));
  }

  // Returns the whole content, or the error code in angle brackets when the file cannot be opened:
  // a missing file gives "<2>". Comparing the result with the expected bytes then shows the cause
  // in the failure message. As only reading is shared, the open is also refused while another
  // handle holds write access.
  static std::string ReadAll(const WString& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<" + std::to_string(GetLastError()) + ">";
    std::string bytes;
    char block[4096];
    // The loop below ends at the first read that succeeds with 0 bytes, which is how the end of a
    // file shows, or at a read that fails; either way the bytes gathered so far are returned.
    DWORD n = 0;
    while (ReadFile(h, block, sizeof block, &n, nullptr) && n != 0) bytes.append(block, n);
    CloseHandle(h);
    return bytes;
  }

  // Checks nothing, so that tests can expect a failure and read the last error straight
  // afterwards. The last parameter takes FILE_ATTRIBUTE_ and FILE_FLAG_ bits alike, as in
  // CreateFileW. The caller closes the handle.
  static HANDLE Open(const WString& path, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING,
                     DWORD attributes = 0) {
    return CreateFileW(path.c_str(), access, share, nullptr, disposition, attributes, nullptr);
  }

  // Full path of the test's folder, without a separator at the end; code that adds a name puts
  // Separator() in between.
  WString folder_;
  std::vector<WString> made_;
  std::vector<WString> folders_;
};

// ---- heap and last error -------------------------------------------------

TEST(PlatformHeap, ZeroFilledBlocksAndEmptyRequests) {
  HANDLE heap = GetProcessHeap();
  ASSERT_NE(heap, nullptr);
  // A request for 0 bytes still yields a pointer that is not null and has to be freed like any
  // other, so callers can treat null as failure whatever the size.
  void* empty = HeapAlloc(heap, HEAP_ZERO_MEMORY, 0);
  ASSERT_NE(empty, nullptr);
  auto* block = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 65536));
  ASSERT_NE(block, nullptr);
  // ASSERT rather than EXPECT: the first byte that is not zero ends the test, instead of up to
  // 65,536 failures being reported.
  for (int i = 0; i < 65536; ++i) ASSERT_EQ(block[i], 0);
  EXPECT_TRUE(HeapFree(heap, 0, block));
  EXPECT_TRUE(HeapFree(heap, 0, empty));
  // More than a 32-bit process can ever hold.
  SetLastError(0);
  EXPECT_EQ(HeapAlloc(heap, HEAP_ZERO_MEMORY, 0x80000000u), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

TEST(PlatformLastError, IsKeptPerThread) {
  // Both threads hold their value across the other's SetLastError; the waits
  // spin on atomics so that no platform call touches the values in between.
  std::atomic<int> step{0};
  DWORD other = 0;
  std::thread t([&] {
    // The atomic moves 0, 1, 2, 3: this thread stores 77, the main thread then stores 1234, and
    // only after that does each side read back its own value. With one last error shared by both
    // threads, this thread would read 1234.
    SetLastError(77);
    step = 1;
    while (step != 2) {
    }
    other = GetLastError();
    step = 3;
  });
  while (step != 1) {
  }
  SetLastError(1234);
  step = 2;
  while (step != 3) {
  }
  // Read before join(), because joining may go through platform calls that change the last error
  // of this thread.
  const DWORD mine = GetLastError();
  t.join();
  EXPECT_EQ(other, 77u);
  EXPECT_EQ(mine, 1234u);
}

// ---- CreateFileW dispositions --------------------------------------------

struct DispositionCase {
  const char* Name;
  // Whether a 5-byte file is put there before the call.
  bool Exists;
  DWORD Disposition;
  bool Opens;
  DWORD LastError;  // after the call, success or not
  DWORD SizeAfter;  // of a 5-byte file, when it opens
};

// googletest finds this overload through the argument's type and uses it to show the parameter in
// its messages. Without it the struct would be printed as raw bytes.
void PrintTo(const DispositionCase& c, std::ostream* os) { *os << c.Name; }

// Takes both the folder handling of Platform and the parameter. SetUp and TearDown run for each
// case, so every row starts in an empty folder and the fixed file name cannot clash between rows.
class CreateDisposition : public Platform, public testing::WithParamInterface<DispositionCase> {};

TEST_P(CreateDisposition, GivesWin32ResultAndLastError) {
  const DispositionCase& c = GetParam();
  WString path = Path("file.bin");
  if (c.Exists) WriteAll(path, "12345");
  // Set after WriteAll, whose calls change the last error as well. A row that expects 0 thus
  // proves that a successful CreateFileW clears the value and does not merely leave it alone.
  SetLastError(kUntouched);
  HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, 0, c.Disposition, FILE_ATTRIBUTE_NORMAL);
  // Saved at once: the checks and calls that follow could change the last error.
  DWORD error = GetLastError();
  EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.Opens);
  EXPECT_EQ(error, c.LastError);
  if (h != INVALID_HANDLE_VALUE) {
    // Starts with the marker so that the 0 expected below must have been written by GetFileSize.
    DWORD high = kUntouched;
    EXPECT_EQ(GetFileSize(h, &high), c.SizeAfter);
    EXPECT_EQ(high, 0u);
    CloseHandle(h);
  }
}

// The two dispositions that may either create or open, CREATE_ALWAYS and OPEN_ALWAYS, succeed over
// an existing file and still set ERROR_ALREADY_EXISTS; that is how a caller learns which of the
// two happened. TRUNCATE_EXISTING empties the file but reports 0. In rows that do not open,
// SizeAfter is not looked at.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateDisposition,
    testing::Values(DispositionCase{"NewOverNothing", false, CREATE_NEW, true, 0, 0},
                    DispositionCase{"NewOverFile", true, CREATE_NEW, false, ERROR_FILE_EXISTS, 0},
                    DispositionCase{"AlwaysOverNothing", false, CREATE_ALWAYS, true, 0, 0},
                    DispositionCase{"AlwaysOverFile", true, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, 0},
                    DispositionCase{"ExistingOverNothing", false, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, 0},
                    DispositionCase{"ExistingOverFile", true, OPEN_EXISTING, true, 0, 5},
                    DispositionCase{"OpenAlwaysOverNothing", false, OPEN_ALWAYS, true, 0, 0},
                    DispositionCase{"OpenAlwaysOverFile", true, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, 5},
                    DispositionCase{"TruncateOverNothing", false, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, 0},
                    DispositionCase{"TruncateOverFile", true, TRUNCATE_EXISTING, true, 0, 0}),
    [](const testing::TestParamInfo<DispositionCase>& test) { return std::string(test.param.Name); });

// A folder's names: a pattern's prefix picks them, a folder tells itself by
// its bit, a file by its size; the end, a folder that is missing and a
// prefix that nothing has each have their own code.
TEST_F(Platform, FindFileListsAFoldersNames) {
  WriteAll(Path("ab1.txt"), "one");
  WriteAll(Path("ab2"), "");
  WriteAll(Path("other.txt"), "x");
  WString sub = Folder("abdir");
  ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
  struct Found {
    std::string Name;
    bool Folder;
    DWORD Size;
    bool operator<(const Found& other) const { return Name < other.Name; }
    bool operator==(const Found& other) const = default;
  };
  auto list = [&](const char* pattern, std::vector<Found>* found) {
    WIN32_FIND_DATAW data;
    WString text = folder_ + Separator() + W(pattern);
    HANDLE find = FindFirstFileW(text.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return GetLastError();
    do {
      std::string name;
      for (const WCHAR* c = data.cFileName; *c != 0; ++c) name += static_cast<char>(*c);
      found->push_back({name, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, data.nFileSizeLow});
    } while (FindNextFileW(find, &data));
    DWORD end = GetLastError();
    EXPECT_TRUE(FindClose(find));
    std::sort(found->begin(), found->end());
    return end;
  };
  std::vector<Found> found;
  EXPECT_EQ(list("ab*", &found), ERROR_NO_MORE_FILES);
  EXPECT_EQ(found, (std::vector<Found>{{"ab1.txt", false, 3}, {"ab2", false, 0}, {"abdir", true, 0}}));
  found.clear();
  EXPECT_EQ(list("*", &found), ERROR_NO_MORE_FILES);
  std::vector<std::string> names;
  for (const Found& f : found) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "ab1.txt", "ab2", "abdir", "other.txt"}));
  found.clear();
  EXPECT_EQ(list("zz*", &found), ERROR_FILE_NOT_FOUND);
  WString inMissing = folder_ + Separator() + W("missing") + Separator() + W("*");
  WIN32_FIND_DATAW data;
  EXPECT_EQ(FindFirstFileW(inMissing.c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(Platform, CreateFileTellsMissingFolderAndRefusesFolders) {
  // Not registered through Path, since no call here can create the file: its folder does not
  // exist. A missing folder must be told apart from a missing file, so the expected error is
  // ERROR_PATH_NOT_FOUND and not ERROR_FILE_NOT_FOUND, both for opening and for creating.
  WString inMissing = folder_ + Separator() + W("missing") + Separator() + W("file.bin");
  SetLastError(0);
  EXPECT_EQ(Open(inMissing, GENERIC_READ, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(Open(inMissing, GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // CreateFileW opens a folder only when FILE_FLAG_BACKUP_SEMANTICS is given. Without it the
  // answer is ERROR_ACCESS_DENIED, even with full sharing and for reading alone.
  EXPECT_EQ(Open(folder_, GENERIC_READ, kShareAll), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Open(folder_, GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// A name component longer than the host file system allows (255 bytes):
// Wine reports it as not found.
TEST_F(Platform, OverlongNameIsNotFound) {
  // 300 characters in a single component, well over the limit of 255. Creating and querying must
  // agree on the error, so that a caller sees the name as simply absent.
  WString path = folder_ + Separator() + WString(300, 'n');
  EXPECT_EQ(Open(path, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Platform, SequentialScanIsAccepted) {
  WString path = Path("seq.bin");
  WriteAll(path, "abc");
  // The flag travels in the same argument as the attributes and is only a hint about the access
  // pattern. What counts is that the open does not fail because of an unfamiliar bit.
  HANDLE h = Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(h);
}

// ---- attributes ------------------------------------------------------------

TEST_F(Platform, AttributesOfFreshFilesFoldersAndMissingNames) {
  WString normal = Path("normal.bin");
  WriteAll(normal, "x");
  // Asked for as FILE_ATTRIBUTE_NORMAL, reported as the archive bit alone: NORMAL stands for the
  // absence of other attributes and is not kept as a bit beside them.
  EXPECT_EQ(GetFileAttributesW(normal.c_str()), FILE_ATTRIBUTE_ARCHIVE);
  WString hidden = Path("hidden.bin");
  HANDLE h = Open(hidden, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesW(hidden.c_str()), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  // A file created read-only is still written through the handle that made it.
  WString readOnly = Path("created-read-only.bin");
  h = Open(readOnly, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  // The access of a handle is settled when it is opened. The read-only attribute set by the same
  // call affects later opens, not this handle.
  EXPECT_TRUE(WriteFile(h, "abc", 3, &written, nullptr));
  EXPECT_EQ(written, 3u);
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesW(readOnly.c_str()), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
  // Read-only refuses writing, not reading, so ReadAll still gets the bytes.
  EXPECT_EQ(ReadAll(readOnly), "abc");
  EXPECT_EQ(GetFileAttributesW(folder_.c_str()), FILE_ATTRIBUTE_DIRECTORY);
  WString sub = Folder("hidden-folder");
  ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
  // For a folder the directory bit is not part of what is set, but it shows in what is read back,
  // as the next check expects.
  ASSERT_TRUE(SetFileAttributesW(sub.c_str(), FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(GetFileAttributesW(sub.c_str()), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);
  // Drops the hidden bit again. TearDown resets the attributes of files only, and removes folders
  // as they are.
  ASSERT_TRUE(SetFileAttributesW(sub.c_str(), 0));
  SetLastError(0);
  // Here the folder exists and only the name is missing, which gives ERROR_FILE_NOT_FOUND. In the
  // check further down the folder is missing too, which gives ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(GetFileAttributesW(Path("missing.bin").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  WString inMissing = folder_ + Separator() + W("missing") + Separator() + W("file.bin");
  EXPECT_EQ(GetFileAttributesW(inMissing.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// Set goes to SetFileAttributesW, and Reported is the exact value GetFileAttributesW must return
// afterwards, archive bit included.
struct AttributeCase {
  const char* Name;
  DWORD Set;
  DWORD Reported;
};

void PrintTo(const AttributeCase& c, std::ostream* os) { *os << c.Name; }

// As under Wine, a file always reports the archive bit, and so never
// FILE_ATTRIBUTE_NORMAL (Windows itself would report the bits as set).
class AttributeRoundTrip : public Platform, public testing::WithParamInterface<AttributeCase> {};

TEST_P(AttributeRoundTrip, SetBitsReadBack) {
  const AttributeCase& c = GetParam();
  WString path = Path("attr.bin");
  WriteAll(path, "x");
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), c.Set)) << GetLastError();
  EXPECT_EQ(GetFileAttributesW(path.c_str()), c.Reported);
}

// Each expected value is the read-only (0x1), hidden (0x2) and system (0x4) bits that were set,
// plus the archive bit 0x20. READONLY thus reads back as 0x21, while NORMAL and 0 both leave 0x20.
// The directory bit 0x10 cannot be given to a file: it is dropped without an error, and DIRECTORY
// with HIDDEN becomes 0x22.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttributeRoundTrip,
    testing::Values(AttributeCase{"ReadOnly", FILE_ATTRIBUTE_READONLY, 0x21},
                    AttributeCase{"Hidden", FILE_ATTRIBUTE_HIDDEN, 0x22},
                    AttributeCase{"System", FILE_ATTRIBUTE_SYSTEM, 0x24},
                    AttributeCase{"Archive", FILE_ATTRIBUTE_ARCHIVE, 0x20},
                    AttributeCase{"ReadOnlySystem", 0x5, 0x25},
                    AttributeCase{"AllFour", 0x27, 0x27},
                    AttributeCase{"Normal", FILE_ATTRIBUTE_NORMAL, 0x20},
                    AttributeCase{"None", 0, 0x20},
                    AttributeCase{"DirectoryBitIgnored", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN, 0x22}),
    [](const testing::TestParamInfo<AttributeCase>& test) { return std::string(test.param.Name); });

TEST_F(Platform, ReadOnlyFileRefusesWritingAndDeletion) {
  WString path = Path("ro.bin");
  WriteAll(path, "keep");
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
  // Wine keeps the read-only bit as the file's Unix mode, which root ignores
  // when opening; Windows and our layer refuse.
  if (!UnderWine()) {
    // Covers the dispositions that can meet an existing file and succeed. Each must fail on the
    // attribute alone, also those that would have emptied the file; the content is checked further
    // down.
    for (DWORD disposition : {OPEN_EXISTING, OPEN_ALWAYS, TRUNCATE_EXISTING, CREATE_ALWAYS}) {
      HANDLE h = Open(path, GENERIC_WRITE, 0, disposition);
      EXPECT_EQ(h, INVALID_HANDLE_VALUE) << disposition;
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << disposition;
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
  }
  HANDLE reader = Open(path, GENERIC_READ, FILE_SHARE_READ);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(reader);
  // No handle is open at this point, so the refusal comes from the read-only bit and reads
  // ERROR_ACCESS_DENIED.
  EXPECT_FALSE(DeleteFileW(path.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadAll(path), "keep");
  // This handle does not share deletion. Now two reasons speak against deleting, and the error
  // shows which of them is looked at first.
  HANDLE holder = Open(path, GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteFileW(path.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << "sharing is checked before the read-only bit";
  CloseHandle(holder);
  // With the holder closed and the bit cleared both reasons are gone and the same call succeeds.
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileW(path.c_str())) << GetLastError();
}

// Windows refuses to replace a hidden or system file unless the new
// attributes carry the same bits; Wine replaces it and keeps its bits, and so
// does our layer.
TEST_F(Platform, CreateAlwaysOverAnExistingFileKeepsItsAttributes) {
  WString path = Path("guarded.bin");
  WriteAll(path, "old");
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  // Cleared first so that ERROR_ALREADY_EXISTS must stem from the open that follows, which sets it
  // even though it succeeds.
  SetLastError(0);
  HANDLE h = Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(GetFileSize(h, nullptr), 0u);
  CloseHandle(h);
  // The open asked for FILE_ATTRIBUTE_NORMAL, yet the old bits are still there: the content was
  // emptied, the attributes were not replaced.
  EXPECT_EQ(GetFileAttributesW(path.c_str()),
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
}

// ---- sharing ---------------------------------------------------------------

struct ShareCase {
  const char* Name;
  // Access and sharing of the two opens in the order they are made. An access of 0 asks for
  // attributes only.
  DWORD FirstAccess, FirstShare, SecondAccess, SecondShare;
  bool SecondOpens;
};

void PrintTo(const ShareCase& c, std::ostream* os) { *os << c.Name; }

class Sharing : public Platform, public testing::WithParamInterface<ShareCase> {};

// Two opens go together only if each one's sharing allows the other's access; the check runs both
// ways. After both are closed the file is opened once more without any sharing, which works only
// if no trace of the earlier handles remains.
TEST_P(Sharing, SecondOpenFollowsWindowsShareRules) {
  const ShareCase& c = GetParam();
  WString path = Path("shared.bin");
  WriteAll(path, "data");
  HANDLE first = Open(path, c.FirstAccess, c.FirstShare);
  ASSERT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
  SetLastError(0);
  HANDLE second = Open(path, c.SecondAccess, c.SecondShare);
  // The result is compared with the row first; the error is looked at only for a refusal, and each
  // refusal in this table must be ERROR_SHARING_VIOLATION.
  EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.SecondOpens);
  if (second == INVALID_HANDLE_VALUE) {
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  } else {
    CloseHandle(second);
  }
  CloseHandle(first);
  HANDLE again = Open(path, GENERIC_READ | GENERIC_WRITE, 0);
  EXPECT_NE(again, INVALID_HANDLE_VALUE) << "the share entry outlived its handle";
  CloseHandle(again);
}

// Short names that keep each row of the table below on one line.
constexpr DWORD R = GENERIC_READ, Wr = GENERIC_WRITE, SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE;

// ReaderNotSharingTheFirstsWrite shows the less obvious direction: the first handle shares
// everything needed, but the second shares only reading while the first holds write access, so the
// second is refused. In AttributesOnlyIgnoresSharing the second open asks for access 0 and passes
// even a first handle that shares nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, Sharing,
    testing::Values(ShareCase{"ReadersSharingRead", R, SR, R, SR, true},
                    ShareCase{"WriterAgainstReadSharing", R, SR, Wr, SR | SW, false},
                    ShareCase{"WriterAgainstReadWriteSharing", R, SR | SW, Wr, SR | SW, true},
                    ShareCase{"ReaderNotSharingTheFirstsWrite", R | Wr, SR | SW, R, SR, false},
                    ShareCase{"ReaderAfterWriterSharingRead", Wr, SR, R, SR | SW, true},
                    ShareCase{"AnythingAfterExclusive", R, 0, R, SR | SW, false},
                    ShareCase{"ExclusiveAfterReader", R, SR, R, 0, false},
                    ShareCase{"AttributesOnlyIgnoresSharing", R, 0, 0, 0, true}),
    [](const testing::TestParamInfo<ShareCase>& test) { return std::string(test.param.Name); });

// What others can do to a file while one handle holds it for reading,
// sharing only reading (the Loader's hold of its own file), and once that
// handle is closed. The file keeps its name and bytes while held.
struct HeldCase {
  const char* Name;
  // Tries one thing on `held`; `other` is a second file, `aside` a free name.
  bool (*Try)(const WString& held, const WString& other, const WString& aside);
  DWORD WhileHeld;  // 0: it works
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.Name; }

class HeldForReading : public Platform, public testing::WithParamInterface<HeldCase> {};

// A free function, because the table's entries are plain function pointers outside the fixture and
// cannot reach its protected Open. On failure it returns without a further call, so the last error
// of CreateFileW is still there for the test to read.
bool OpenAndClose(const WString& path, DWORD access, DWORD share, DWORD disposition) {
  HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

TEST_P(HeldForReading, OthersMayOnlyReadUntilItCloses) {
  const HeldCase& c = GetParam();
  // All three names are registered, so TearDown finds the file whether or not the case has moved
  // it to aside.
  WString held = Path("held.bin"), other = Path("other.bin"), aside = Path("aside.bin");
  WriteAll(held, "data");
  WriteAll(other, "else");
  HANDLE h = Open(held, GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  SetLastError(0);
  // The attempt is judged by its result and by the last error saved right after it. WhileHeld
  // serves for both: 0 means that it must work, anything else is the error it must leave.
  const bool worked = c.Try(held, other, aside);
  const DWORD error = GetLastError();
  EXPECT_EQ(worked, c.WhileHeld == 0);
  if (!worked) {
    EXPECT_EQ(error, c.WhileHeld);
    EXPECT_EQ(ReadAll(held), "data");
  }
  CloseHandle(h);
  // A case that works while the file is held ends here. A refused one is tried again after the
  // close, and its success then shows that the open handle was the only obstacle.
  if (worked) return;
  EXPECT_TRUE(c.Try(held, other, aside)) << "once closed: " << GetLastError();
}

// The error depends on which side of a move is held. Moving the held file itself gives
// ERROR_SHARING_VIOLATION, but moving another file onto it gives ERROR_ACCESS_DENIED, so code that
// retries after a failed replacement has to expect both. Opening for reading works as long as the
// new handle shares reading, since that is the access already held.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeldForReading,
    testing::Values(
        HeldCase{"Delete", [](const WString& held, const WString&, const WString&) {
                   return DeleteFileW(held.c_str()) != FALSE;
                 }, ERROR_SHARING_VIOLATION},
        HeldCase{"MoveFileAway", [](const WString& held, const WString&, const WString& aside) {
                   return MoveFileW(held.c_str(), aside.c_str()) != FALSE;
                 }, ERROR_SHARING_VIOLATION},
        HeldCase{"MoveFileExAway", [](const WString& held, const WString&, const WString& aside) {
                   return MoveFileExW(held.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
                 }, ERROR_SHARING_VIOLATION},
        HeldCase{"MoveAnotherFileOntoIt", [](const WString& held, const WString& other, const WString&) {
                   return MoveFileExW(other.c_str(), held.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
                 }, ERROR_ACCESS_DENIED},
        HeldCase{"OpenForWriting", [](const WString& held, const WString&, const WString&) {
                   return OpenAndClose(held, GENERIC_WRITE, kShareAll, OPEN_EXISTING);
                 }, ERROR_SHARING_VIOLATION},
        HeldCase{"Replace", [](const WString& held, const WString&, const WString&) {
                   return OpenAndClose(held, GENERIC_WRITE, kShareAll, CREATE_ALWAYS);
                 }, ERROR_SHARING_VIOLATION},
        HeldCase{"ReadSharingReadAndWrite", [](const WString& held, const WString&, const WString&) {
                   return OpenAndClose(held, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
                 }, 0},
        HeldCase{"ReadSharingRead", [](const WString& held, const WString&, const WString&) {
                   return OpenAndClose(held, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
                 }, 0}),
    [](const testing::TestParamInfo<HeldCase>& test) { return std::string(test.param.Name); });

// A reopened handle reads the same file from its own position, and keeps
// reading it after the name goes to another file: the engine's workers read
// the setup it holds, each at its own block.
TEST_F(Platform, ReopenedFileHasItsOwnPositionAndIsTheSameFile) {
  WString path = Path("reopen.bin");
  WriteAll(path, "0123456789");
  HANDLE held = Open(path, GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ASSERT_EQ(SetFilePointer(held, 6, nullptr, FILE_BEGIN), 6u);
  HANDLE again = ReOpenFile(held, GENERIC_READ, FILE_SHARE_READ, FILE_FLAG_SEQUENTIAL_SCAN);
  ASSERT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
  char block[4] = {};
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(again, block, 3, &n, nullptr));
  EXPECT_EQ(std::string(block, n), "012");
  ASSERT_TRUE(ReadFile(held, block, 3, &n, nullptr));
  EXPECT_EQ(std::string(block, n), "678");
  // Holding the file for reading only, neither handle lets a writer in.
  HANDLE writer = Open(path, GENERIC_WRITE, kShareAll);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(CloseHandle(held));
  ASSERT_TRUE(ReadFile(again, block, 3, &n, nullptr));
  EXPECT_EQ(std::string(block, n), "345");
  EXPECT_TRUE(CloseHandle(again));
}

DWORD WINAPI CountTo(LPVOID parameter) {
  auto* count = static_cast<std::atomic<DWORD>*>(parameter);
  for (int i = 0; i < 1000; ++i) ++*count;
  return 42;
}

DWORD WINAPI WaitForRelease(LPVOID parameter) {
  auto* release = static_cast<std::atomic<bool>*>(parameter);
  while (!*release) Sleep(1);
  return 7;
}

TEST(PlatformThreads, RunWaitAndCloseWhileRunning) {
  std::atomic<DWORD> count{0};
  HANDLE threads[3];
  for (HANDLE& t : threads) {
    t = CreateThread(nullptr, 0, CountTo, &count, 0, nullptr);
    ASSERT_NE(t, nullptr) << GetLastError();
  }
  for (HANDLE t : threads) {
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(CloseHandle(t));
  }
  EXPECT_EQ(count, 3000u);
  // A wait with a limit returns while the thread runs; its handle may be
  // closed then, and the thread still ends.
  // Static: the thread may read it after the test has returned.
  static std::atomic<bool> release{false};
  HANDLE running = CreateThread(nullptr, 0, WaitForRelease, &release, 0, nullptr);
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(WaitForSingleObject(running, 10), WAIT_TIMEOUT);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(running, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_TRUE(CloseHandle(running));
  release = true;
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  EXPECT_GE(info.dwNumberOfProcessors, 1u);
}

TEST_F(Platform, DeleteAndRenameOfAnOpenFileNeedDeleteSharing) {
  WString path = Path("open.bin");
  WString moved = Path("moved.bin");
  WriteAll(path, "data");
  // kShareAll includes FILE_SHARE_DELETE, which covers renaming as well as deleting. This is the
  // permitted side; the refused side, with a handle that shares only reading, is covered by
  // HeldForReading.
  HANDLE h = Open(path, GENERIC_READ, kShareAll);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(MoveFileExW(path.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING)) << GetLastError();
  CloseHandle(h);
  EXPECT_EQ(ReadAll(moved), "data");
  EXPECT_TRUE(DeleteFileW(moved.c_str())) << GetLastError();
}

// As under Wine, a file deleted while open keeps its name until its last
// handle closes; the handles go on working meanwhile.
TEST_F(Platform, DeletingAnOpenFileTakesEffectAtTheLastClose) {
  WString path = Path("pending.bin");
  HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, kShareAll, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Success here only marks the file for deletion. The checks that follow pin down the time until
  // the last close: the name is still reported, still blocks CREATE_NEW and can even be opened
  // again.
  EXPECT_TRUE(DeleteFileW(path.c_str())) << GetLastError();
  EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(Open(path, GENERIC_READ, kShareAll, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  HANDLE second = Open(path, GENERIC_READ, kShareAll);
  ASSERT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD n = 0;
  // Writing through a handle that was open before the deletion still works.
  EXPECT_TRUE(WriteFile(h, "abc", 3, &n, nullptr));
  CloseHandle(h);
  EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES) << "a handle is still open";
  CloseHandle(second);
  // Closing the second handle was the last close, and only now does the name disappear.
  EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// ---- reading, writing, position and size -----------------------------------

TEST_F(Platform, ReadWriteAndEndOfFile) {
  WString path = Path("rw.bin");
  HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = kUntouched;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  // Offset 6 skips "hello " and leaves the 5 bytes of "world". The read below asks for 16 and gets
  // those 5: fewer bytes than asked for is no error.
  EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
  char buffer[16] = {};
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(std::string(buffer, n), "world");
  n = kUntouched;
  EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(n, 0u) << "end of file reads as success with 0 bytes";
  // The marker makes sure that a write of 0 bytes really stores 0 in the count and does not just
  // return.
  n = kUntouched;
  EXPECT_TRUE(WriteFile(h, "x", 0, &n, nullptr));
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(FlushFileBuffers(h));
  // SetEndOfFile cuts at the current position, so the position has to be moved first: from 11
  // bytes to the 5 of "hello".
  EXPECT_EQ(SetFilePointer(h, 5, nullptr, FILE_BEGIN), 5u);
  EXPECT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(GetFileSize(h, nullptr), 5u);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(ReadAll(path), "hello");
}

TEST_F(Platform, TransfersNeedTheRightAccessAndAValidHandle) {
  WString path = Path("access.bin");
  WriteAll(path, "abc");
  char buffer[4];
  DWORD n = kUntouched;
  // Two handles with one kind of access each, open together; this works because both share
  // everything.
  HANDLE reader = Open(path, GENERIC_READ, kShareAll);
  HANDLE writer = Open(path, GENERIC_WRITE, kShareAll);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(WriteFile(reader, "z", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The count was the marker before the call, so it must be set to 0 even when the write is
  // refused.
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(ReadFile(writer, buffer, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Flushing counts as writing: a handle opened only for reading is refused.
  EXPECT_FALSE(FlushFileBuffers(reader));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // INVALID_HANDLE_VALUE and null are two different values, and both must be turned down as
  // ERROR_INVALID_HANDLE instead of being looked up.
  EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, buffer, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(WriteFile(nullptr, "z", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A null buffer with a length of 1 is reported in different ways: ERROR_NOACCESS for reading,
  // ERROR_INVALID_USER_BUFFER for writing. It must come back as an error and not as a crash.
  EXPECT_FALSE(ReadFile(reader, nullptr, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
  EXPECT_FALSE(WriteFile(writer, nullptr, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  CloseHandle(reader);
  CloseHandle(writer);
}

struct SeekCase {
  const char* Name;
  LONG Low;
  // When false, a null pointer is passed for the high half and Low alone is the signed 32-bit
  // distance. When true, High and Low together form one signed 64-bit distance.
  bool UseHigh;
  LONG High;
  DWORD Method;
  DWORD Result;
  // What the call leaves in the high half; compared only when UseHigh is set.
  LONG HighAfter;
  DWORD LastError;
};

void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.Name; }

class Seek : public Platform, public testing::WithParamInterface<SeekCase> {};

// Every case starts at position 10 of a 100-byte file. Success leaves the last
// error alone, except when the low half reads as the failure value.
TEST_P(Seek, MovesLikeWin32) {
  const SeekCase& c = GetParam();
  WString path = Path("seek.bin");
  WriteAll(path, std::string(100, 's'));
  HANDLE h = Open(path, GENERIC_READ, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The known starting point for the cases relative to FILE_CURRENT, and the value a failed move
  // must leave in place.
  ASSERT_EQ(SetFilePointer(h, 10, nullptr, FILE_BEGIN), 10u);
  LONG high = c.High;
  SetLastError(kUntouched);
  EXPECT_EQ(SetFilePointer(h, c.Low, c.UseHigh ? &high : nullptr, c.Method), c.Result);
  EXPECT_EQ(GetLastError(), c.LastError);
  if (c.UseHigh) {
    EXPECT_EQ(high, c.HighAfter);
  }
  // A failed move leaves the position where it was.
  if (c.LastError != 0 && c.LastError != kUntouched) {
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 10u);
  }
  CloseHandle(h);
}

// Some rows worked out: End is 100 - 1 = 99. HighPartNegative joins -1 and -1 into the 64-bit
// distance -1, so 10 becomes 9 and the high half 0. BeyondTwoGigabytesWithoutHighPart is 100 +
// 0x7FFFFFFF = 0x80000063. LowReadsAsFailureValue moves to 4,294,967,295, whose low half equals
// INVALID_SET_FILE_POINTER; only the last error of 0 tells it from a failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, Seek,
    testing::Values(SeekCase{"Begin", 42, false, 0, FILE_BEGIN, 42, 0, kUntouched},
                    SeekCase{"Current", 5, false, 0, FILE_CURRENT, 15, 0, kUntouched},
                    SeekCase{"CurrentBack", -10, false, 0, FILE_CURRENT, 0, 0, kUntouched},
                    SeekCase{"End", -1, false, 0, FILE_END, 99, 0, kUntouched},
                    SeekCase{"PastEnd", 1000, false, 0, FILE_BEGIN, 1000, 0, kUntouched},
                    SeekCase{"NegativeFromBegin", -1, false, 0, FILE_BEGIN, INVALID_SET_FILE_POINTER, 0,
                             ERROR_NEGATIVE_SEEK},
                    SeekCase{"NegativeFromCurrent", -11, false, 0, FILE_CURRENT, INVALID_SET_FILE_POINTER, 0,
                             ERROR_NEGATIVE_SEEK},
                    SeekCase{"HighPart", 16, true, 1, FILE_BEGIN, 16, 1, kUntouched},
                    SeekCase{"HighPartNegative", -1, true, -1, FILE_CURRENT, 9, 0, kUntouched},
                    SeekCase{"BeyondTwoGigabytesWithoutHighPart", 0x7FFFFFFF, false, 0, FILE_END, 0x80000063u, 0,
                             kUntouched},
                    SeekCase{"HighPartNegativeResult", 0, true, -1, FILE_BEGIN, INVALID_SET_FILE_POINTER, -1,
                             ERROR_NEGATIVE_SEEK},
                    SeekCase{"LowReadsAsFailureValue", -1, true, 0, FILE_BEGIN, 0xFFFFFFFFu, 0, 0}),
    [](const testing::TestParamInfo<SeekCase>& test) { return std::string(test.param.Name); });

TEST_F(Platform, SizesBeyondFourGigabytesComeInTwoHalves) {
  WString path = Path("sparse.bin");
  HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The high half 1 stands for 4 GiB, so the position is 0x1_00020000 and, after 5 more bytes, the
  // size 0x1_00020005. The gap before it is never written and has to read as zeros.
  LONG high = 1;
  ASSERT_EQ(SetFilePointer(h, 0x20000, &high, FILE_BEGIN), 0x20000u);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "tail!", 5, &n, nullptr));
  DWORD sizeHigh = kUntouched;
  SetLastError(kUntouched);
  EXPECT_EQ(GetFileSize(h, &sizeHigh), 0x20005u);
  EXPECT_EQ(sizeHigh, 1u);
  // GetFileSize succeeded, so the last error must still hold the marker.
  EXPECT_EQ(GetLastError(), kUntouched);

  // A view near the end of the large file, at a 65,536-multiple offset.
  HANDLE mapping = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr) << GetLastError();
  // The window starts at 0x1_00010000 and is 0x10005 bytes long, which ends exactly at the end of
  // the file. The text written at 0x1_00020000 therefore lies 0x10000 bytes into the view, and the
  // first byte of the view falls into the unwritten gap.
  const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 1, 0x10000, 0x10005);
  ASSERT_NE(view, nullptr) << GetLastError();
  EXPECT_EQ(std::memcmp(static_cast<const char*>(view) + 0x10000, "tail!", 5), 0);
  EXPECT_EQ(static_cast<const unsigned char*>(view)[0], 0);
  EXPECT_TRUE(UnmapViewOfFile(view));
  CloseHandle(mapping);
  CloseHandle(h);
}

// ---- times -----------------------------------------------------------------

TEST_F(Platform, FileTimesRoundTripAndNullLeavesATime) {
  WString path = Path("time.bin");
  HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // 2021-03-04 05:06:07.1234567 UTC and 2001-01-01 00:00:00 UTC.
  const FILETIME write = {0x7D6C4A27u, 0x01D710B2u};
  const FILETIME access = {0x2AA0C000u, 0x01C07385u};
  // The creation time is passed as null, both here and when reading, and so takes no part in the
  // test.
  ASSERT_TRUE(SetFileTime(h, nullptr, &access, &write)) << GetLastError();
  FILETIME gotAccess{}, gotWrite{};
  ASSERT_TRUE(GetFileTime(h, nullptr, &gotAccess, &gotWrite));
  EXPECT_EQ(gotWrite.dwLowDateTime, write.dwLowDateTime);
  EXPECT_EQ(gotWrite.dwHighDateTime, write.dwHighDateTime);
  EXPECT_EQ(gotAccess.dwLowDateTime, access.dwLowDateTime);
  EXPECT_EQ(gotAccess.dwHighDateTime, access.dwHighDateTime);
  // Differs from the first write time only in the high half, so comparing that half is enough to
  // see the change.
  const FILETIME later = {0x7D6C4A27u, 0x01D810B2u};
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &later));
  ASSERT_TRUE(GetFileTime(h, nullptr, &gotAccess, &gotWrite));
  EXPECT_EQ(gotWrite.dwHighDateTime, later.dwHighDateTime);
  EXPECT_EQ(gotAccess.dwHighDateTime, access.dwHighDateTime) << "a null time is left unchanged";
  EXPECT_EQ(gotAccess.dwLowDateTime, access.dwLowDateTime);
  CloseHandle(h);
}

// Times that come from a file may be anything: the all-ones value leaves the
// time alone, a negative one is refused, and the rest is held as far as the
// file system's range allows.
TEST_F(Platform, FileTimeEdgeValues) {
  WString path = Path("edge-time.bin");
  HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // An ordinary time that is set again before each case. Afterwards it shows whether the case
  // changed the time or left it alone.
  const FILETIME base = {0x7D6C4A27u, 0x01D710B2u};
  struct {
    FILETIME Time;
    // Accepted is the result of the call and Unchanged whether the base time is still there. The
    // two are separate because the all-ones value is accepted and yet changes nothing.
    bool Accepted;
    bool Unchanged;
  } const cases[] = {{{0xFFFFFFFFu, 0xFFFFFFFFu}, true, true},
                     {{0x00000000u, 0x80000000u}, false, true},
                     {{0xFFFFFFFEu, 0xFFFFFFFFu}, false, true},
                     {{0xFFFFFFFFu, 0x7FFFFFFFu}, true, false},
                     {{0x00000001u, 0x00000000u}, true, false}};
  // All ones is -1 as a signed 64-bit number and means "leave alone", while its neighbour -2 and
  // the lowest negative value are refused with ERROR_INVALID_PARAMETER. The largest positive value
  // and the value 1 are accepted; for these only the change is checked, not the exact time,
  // because the file system may not be able to hold it.
  for (const auto& c : cases) {
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &base));
    SetLastError(0);
    EXPECT_EQ(SetFileTime(h, nullptr, nullptr, &c.Time) != FALSE, c.Accepted) << c.Time.dwHighDateTime;
    if (!c.Accepted) {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    FILETIME got{};
    ASSERT_TRUE(GetFileTime(h, nullptr, nullptr, &got));
    const bool same = got.dwLowDateTime == base.dwLowDateTime && got.dwHighDateTime == base.dwHighDateTime;
    EXPECT_EQ(same, c.Unchanged) << c.Time.dwHighDateTime;
  }
  CloseHandle(h);
}

// ---- mapping ---------------------------------------------------------------

TEST_F(Platform, EmptyFileCannotBeMapped) {
  WString path = Path("empty.bin");
  WriteAll(path, "");
  HANDLE h = Open(path, GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  SetLastError(0);
  // A maximum size of 0 stands for the size of the file. Here that is 0 too, and a mapping of
  // nothing is refused with an error of its own, ERROR_FILE_INVALID, which callers can take as
  // "the file is empty".
  EXPECT_EQ(CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
  CloseHandle(h);
}

struct ViewCase {
  const char* Name;
  DWORD OffsetLow;
  // 0 asks for everything from the offset to the end of the mapping.
  SIZE_T Length;
  bool Maps;
  DWORD LastError;
};

void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.Name; }

class MapView : public Platform, public testing::WithParamInterface<ViewCase> {};

// The file is 3 x 65,536 + 100 bytes; byte i holds i mod 251.
TEST_P(MapView, WindowRules) {
  const ViewCase& c = GetParam();
  // 196,708 bytes. Since 65,536 is no multiple of 251, the windows differ from their first byte
  // on: offset 65,536 starts with 25, offset 131,072 with 50 and offset 196,608 with 75. A view
  // placed at the wrong multiple cannot pass the comparison.
  constexpr DWORD kSize = 3 * 65536 + 100;
  std::string bytes(kSize, '\0');
  for (DWORD i = 0; i < kSize; ++i) bytes[i] = static_cast<char>(i % 251);
  WString path = Path("mapped.bin");
  WriteAll(path, bytes);
  HANDLE h = Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE mapping = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr) << GetLastError();
  // The mapping keeps the file; the view keeps the mapping.
  CloseHandle(h);
  SetLastError(0);
  const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, c.OffsetLow, c.Length);
  // Taken before the mapping is closed, as CloseHandle could change it.
  DWORD error = GetLastError();
  CloseHandle(mapping);
  EXPECT_EQ(view != nullptr, c.Maps);
  if (view == nullptr) {
    EXPECT_EQ(error, c.LastError);
    return;
  }
  // Turns a length of 0 into the number of bytes it stands for: for TailToEnd that is 196,708 -
  // 196,608 = 100.
  const SIZE_T length = c.Length != 0 ? c.Length : kSize - c.OffsetLow;
  EXPECT_EQ(std::memcmp(view, bytes.data() + c.OffsetLow, length), 0);
  EXPECT_TRUE(UnmapViewOfFile(view));
}

// Offsets must be multiples of 65,536, the allocation granularity; 4096 is refused although it is
// a whole page. A window that starts inside the file but runs one byte past its end, 196,608 +
// 101, gives ERROR_ACCESS_DENIED, whereas an offset beyond the end gives ERROR_INVALID_PARAMETER
// whatever the length.
INSTANTIATE_TEST_SUITE_P(
    Cases, MapView,
    testing::Values(ViewCase{"Whole", 0, 0, true, 0},
                    ViewCase{"TailToEnd", 3 * 65536, 0, true, 0},
                    ViewCase{"TailExact", 3 * 65536, 100, true, 0},
                    ViewCase{"MiddleWindow", 65536, 65536 + 5, true, 0},
                    ViewCase{"Misaligned", 4096, 0, false, ERROR_MAPPED_ALIGNMENT},
                    ViewCase{"MisalignedByOne", 65537, 10, false, ERROR_MAPPED_ALIGNMENT},
                    ViewCase{"LengthPastEnd", 3 * 65536, 101, false, ERROR_ACCESS_DENIED},
                    ViewCase{"OffsetPastEnd", 4 * 65536, 0, false, ERROR_INVALID_PARAMETER},
                    ViewCase{"OffsetPastEndWithLength", 4 * 65536, 1, false, ERROR_INVALID_PARAMETER}),
    [](const testing::TestParamInfo<ViewCase>& test) { return std::string(test.param.Name); });

// A data mapping keeps the file from being truncated but, unlike a loaded
// library, not from being deleted; the view stays readable.
TEST_F(Platform, MappedFileCannotBeTruncatedButCanBeDeleted) {
  WString path = Path("inuse.bin");
  WriteAll(path, std::string(70000, 'm'));
  HANDLE h = Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE mapping = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  ASSERT_NE(view, nullptr);
  // Closed before the attempts below, so that no refusal can come from the sharing of this handle;
  // only the mapping and its view still use the file.
  CloseHandle(h);
  EXPECT_EQ(Open(path, GENERIC_WRITE, kShareAll, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_USER_MAPPED_FILE);
  // From here on the view alone keeps the content, and it must outlast both the mapping handle and
  // the file's name.
  CloseHandle(mapping);
  EXPECT_TRUE(DeleteFileW(path.c_str())) << "a closed file handle no longer counts for sharing";
  // The last of the 70,000 bytes, beyond the first 65,536, so the whole view has to stay valid
  // after the deletion.
  EXPECT_EQ(static_cast<const char*>(view)[69999], 'm');
  EXPECT_TRUE(UnmapViewOfFile(view));
  // The address is no longer a view, so a second release is reported as an error.
  EXPECT_FALSE(UnmapViewOfFile(view));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

TEST_F(Platform, MappingNeedsReadAccessAndTheFileSize) {
  WString path = Path("small.bin");
  WriteAll(path, "0123456789");
  HANDLE writer = Open(path, GENERIC_WRITE, kShareAll);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  // Even a PAGE_READONLY mapping needs read access, which a handle opened only for writing does
  // not have.
  EXPECT_EQ(CreateFileMappingW(writer, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(writer);
  HANDLE h = Open(path, GENERIC_READ, kShareAll);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // One byte more than the file holds. A read-only mapping cannot make the file longer, so the
  // request fails with ERROR_NOT_ENOUGH_MEMORY.
  EXPECT_EQ(CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 11, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  // A mapping of only the first 4 of the 10 bytes. Later views are measured against this size and
  // not against the file: a view of 5 bytes would fit the file but is refused.
  HANDLE part = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 4, nullptr);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(MapViewOfFile(part, FILE_MAP_READ, 0, 0, 5), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The trailer window of a file shorter than 65,536 bytes starts "before"
  // the file: its offset wraps to the top of the 64-bit range.
  EXPECT_EQ(MapViewOfFile(part, FILE_MAP_READ, 0xFFFFFFFFu, 0xFFFF0000u, 0x10004), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  const void* view = MapViewOfFile(part, FILE_MAP_READ, 0, 0, 0);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::memcmp(view, "0123", 4), 0);
  UnmapViewOfFile(view);
  CloseHandle(part);
  CloseHandle(h);
}

// ---- which file a mapping shows ---------------------------------------------

NtAreMappedFilesTheSameFn NtSame() {
  return BindProc<NtAreMappedFilesTheSameFn>(GetModuleHandleW(KEL_W("ntdll.dll")),
                                             "NtAreMappedFilesTheSame");
}

TEST(PlatformSystemModules, NtdllIsFoundByNameAndOffersItsCall) {
  HMODULE ntdll = GetModuleHandleW(KEL_W("ntdll.dll"));
  ASSERT_NE(ntdll, nullptr) << GetLastError();
  // The same module must be found without the extension and in other letter case: a missing ".dll"
  // is added and case is ignored.
  EXPECT_EQ(GetModuleHandleW(KEL_W("NTDLL")), ntdll);
  EXPECT_NE(NtSame(), nullptr);
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(ntdll, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  SetLastError(0);
  EXPECT_EQ(GetModuleHandleW(KEL_W("kel-no-such-module.dll")), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

// The running image against views of its own file, of a copy with the same
// bytes, and against addresses that are no view. The order matters: the
// image comes first.
TEST_F(Platform, MappedFilesAreTheSameByIdentityNotByBytes) {
  NtAreMappedFilesTheSameFn same = NtSame();
  ASSERT_NE(same, nullptr);
  WCHAR self[1024];
  const DWORD n = GetModuleFileNameW(nullptr, self, 1024);
  ASSERT_GT(n, 0u);
  // Holds the same bytes as the running program but is a file of its own, which is what separates
  // identity from equality below.
  const WString copy = Path("copy.exe");
  WriteAll(copy, ReadAll(WString(self, n)));

  struct Mapped {
    HANDLE File = INVALID_HANDLE_VALUE;
    HANDLE Mapping = nullptr;
    BYTE* View = nullptr;
  };
  // Stores each handle in the struct as soon as it is made, so the release at the end finds them.
  // An ASSERT in here leaves only the lambda; members not reached keep their initial values.
  auto map = [](const WString& path, Mapped* m) {
    m->File = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(m->File, INVALID_HANDLE_VALUE) << GetLastError();
    m->Mapping = CreateFileMappingW(m->File, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(m->Mapping, nullptr) << GetLastError();
    // Maps a fixed 65,536 bytes, so the test program itself must be at least that large: a longer
    // window than the file would be refused.
    m->View = static_cast<BYTE*>(MapViewOfFile(m->Mapping, FILE_MAP_READ, 0, 0, 65536));
    ASSERT_NE(m->View, nullptr) << GetLastError();
  };
  Mapped own, other;
  map(WString(self, n), &own);
  map(copy, &other);
  BYTE* image = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
  void* heap = HeapAllocZero(64);

  struct Case {
    const char* Name;
    void* First;
    void* Second;
    NTSTATUS Status;
  };
  // Any address inside the image or the view will do, as "inside both" shows. An equal copy is not
  // the same file, and swapping image and view gives the same STATUS_NOT_SAME_DEVICE, so that
  // status alone does not prove two different files. Null has a status of its own, apart from that
  // of an address that belongs to no mapped file.
  const Case cases[] = {
      {"image, view of its file", image, own.View, STATUS_SUCCESS},
      {"inside both", image + 100, own.View + 4000, STATUS_SUCCESS},
      {"image, view of an equal copy", image, other.View, STATUS_NOT_SAME_DEVICE},
      {"view first, image second", own.View, image, STATUS_NOT_SAME_DEVICE},
      {"image, heap block", image, heap, STATUS_CONFLICTING_ADDRESSES},
      {"heap block, view", heap, own.View, STATUS_CONFLICTING_ADDRESSES},
      {"image, null", image, nullptr, STATUS_INVALID_ADDRESS},
      {"null, view", nullptr, own.View, STATUS_INVALID_ADDRESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SetLastError(kUntouched);
    const NTSTATUS status = same(c.First, c.Second);
    // Saved before any check runs. The call reports through its return value alone and must leave
    // the marker in place.
    const DWORD error = GetLastError();
    EXPECT_EQ(static_cast<DWORD>(status), static_cast<DWORD>(c.Status));
    EXPECT_EQ(error, kUntouched) << "ntdll sets no last error";
  }

  HeapRelease(heap);
  // The copy has to be let go before TearDown, which could not remove it, or the folder around it,
  // while it is mapped and open.
  for (Mapped* m : {&own, &other}) {
    UnmapViewOfFile(m->View);
    CloseHandle(m->Mapping);
    CloseHandle(m->File);
  }
}

// ---- folders, deletion, renaming -------------------------------------------

TEST_F(Platform, FolderAndRenameResults) {
  WString sub = Folder("sub");
  ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryW(sub.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  WString inside = sub + Separator() + W("f.bin");
  // Path builds names directly in the test's folder, so this one is registered by hand. TearDown
  // deletes all files before it removes any folder, which leaves sub empty in time.
  made_.insert(made_.begin(), inside);
  WriteAll(inside, "1");
  EXPECT_FALSE(RemoveDirectoryW(sub.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  // DeleteFileW does not remove folders. The refusal is ERROR_ACCESS_DENIED, the same error as for
  // a read-only file.
  EXPECT_FALSE(DeleteFileW(sub.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  WString a = Path("a.bin"), b = Path("b.bin");
  WriteAll(a, "A");
  WriteAll(b, "B");
  // Without MOVEFILE_REPLACE_EXISTING an existing target stops the move, and both files stay as
  // they were for the next call.
  EXPECT_FALSE(MoveFileExW(a.c_str(), b.c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING)) << GetLastError();
  EXPECT_EQ(ReadAll(b), "A");
  EXPECT_EQ(GetFileAttributesW(a.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(DeleteFileW(a.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The source is gone by now. That must be reported although the target exists and could be
  // replaced, and b must not be lost over it.
  EXPECT_FALSE(MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// What cannot be deleted now (a library in use) is left to the system's next
// start: scheduling does nothing to the file yet.
TEST_F(Platform, DeletionAtTheNextStartLeavesTheFileForNow) {
  WString path = Path("later.bin");
  WriteAll(path, "later");
#if !defined(_WIN32)
  unsigned before = KelScheduledDeletionCount();
#endif
  ASSERT_TRUE(MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) << GetLastError();
  EXPECT_EQ(ReadAll(path), "later");
#if !defined(_WIN32)
  ASSERT_EQ(KelScheduledDeletionCount(), before + 1);
  EXPECT_EQ(WString(KelScheduledDeletion(before)), path);
#endif
}

#if !defined(_WIN32)
// A symbolic link stands for a Windows junction or link: its name reports
// the reparse point, with the bits of what it leads to, and an open that is
// not to follow it fails, as under Wine (Windows opens the link itself, its
// handle then reporting the reparse point): either way, work through such a
// handle never reaches what the link leads to. (Wine 8 makes no junctions,
// so this case is the host's alone.)
TEST_F(Platform, LinkReportsAReparsePoint) {
  WString sub = Folder("real");
  ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
  WString file = Path("real.bin");
  WriteAll(file, "x");
  struct Case {
    const char* Name;
    WString To;
    DWORD Reported;
  } cases[] = {
      {"folder link", sub, FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY},
      {"file link", file, FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE},
      {"link to nothing", Path("none"), FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WString link = Path("link");
    std::string to(c.To.begin(), c.To.end()), at(link.begin(), link.end());
    ASSERT_EQ(symlink(to.c_str(), at.c_str()), 0);
    EXPECT_EQ(GetFileAttributesW(link.c_str()), c.Reported);
    HANDLE h = Open(link, DELETE, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_CANT_RESOLVE_FILENAME);
    unlink(at.c_str());
  }
}
#endif

// ---- work through a handle ----------------------------------------------------

// What the engine does to a file or folder it has checked: it holds the
// handle it checked and acts through it, so that the name cannot lead
// elsewhere in between.
constexpr DWORD kThroughHandle = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

bool MarkDeleted(HANDLE h) {
  FILE_DISPOSITION_INFO gone = {TRUE};
  return SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone) != FALSE;
}

bool RenameTo(HANDLE h, const WString& to, bool replace) {
  std::vector<BYTE> block(sizeof(FILE_RENAME_INFO) + (to.size() + 1) * sizeof(WCHAR));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(block.data());
  info->ReplaceIfExists = replace;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(WCHAR));
  std::memcpy(info->FileName, to.c_str(), (to.size() + 1) * sizeof(WCHAR));
  return SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(block.size())) != FALSE;
}

TEST_F(Platform, AFolderOpensOnlyWithBackupSemanticsAndReportsItself) {
  WString sub = Folder("held");
  ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
  HANDLE plain = Open(sub, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  EXPECT_EQ(plain, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE h = Open(sub, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, kThroughHandle);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(h, &info)) << GetLastError();
  EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  FILE_ATTRIBUTE_TAG_INFO tag = {kUntouched, kUntouched};
  ASSERT_TRUE(GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) << GetLastError();
  EXPECT_EQ(tag.FileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(tag.ReparseTag, 0u);
  EXPECT_FALSE(GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag - 1));
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
  CloseHandle(h);

  WString file = Path("held.bin");
  WriteAll(file, "abc");
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_HIDDEN));
  h = Open(file, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, kThroughHandle);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(GetFileInformationByHandle(h, &info)) << GetLastError();
  EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(info.nFileSizeLow, 3u);
  EXPECT_EQ(info.nFileSizeHigh, 0u);
  EXPECT_EQ(info.nNumberOfLinks, 1u);
  ASSERT_TRUE(GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) << GetLastError();
  EXPECT_EQ(tag.FileAttributes, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  CloseHandle(h);
}

TEST_F(Platform, DeletionThroughAHandle) {
  WString file = Path("gone.bin");
  WriteAll(file, "x");
  HANDLE h = Open(file, DELETE, FILE_SHARE_READ, OPEN_EXISTING, kThroughHandle);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(MarkDeleted(h)) << GetLastError();
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);

  // Without DELETE access the mark is refused.
  WriteAll(file, "x");
  h = Open(file, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, kThroughHandle);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(MarkDeleted(h));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);

  // A read-only file opens for delete, but refuses the mark until its
  // attributes are cleared through the same handle.
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  h = Open(file, DELETE | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, OPEN_EXISTING, kThroughHandle);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_FALSE(MarkDeleted(h));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  FILE_BASIC_INFO basic = {};
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  ASSERT_TRUE(SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) << GetLastError();
  EXPECT_TRUE(MarkDeleted(h)) << GetLastError();
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);

  // A folder: only when it is empty.
  WString sub = Folder("sub");
  ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
  WString inside = sub + Separator() + W("in.bin");
  made_.push_back(inside);
  WriteAll(inside, "x");
  h = Open(sub, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, kThroughHandle);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_FALSE(MarkDeleted(h));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  ASSERT_TRUE(DeleteFileW(inside.c_str()));
  EXPECT_TRUE(MarkDeleted(h)) << GetLastError();
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesW(sub.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(Platform, RenameThroughAHandle) {
  WString sub = Folder("to");
  ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
  WString from = Path("from.bin");
  WString to = sub + Separator() + W("moved.bin");
  made_.push_back(to);
  WriteAll(from, "moved");
  HANDLE h = Open(from, DELETE, FILE_SHARE_READ, OPEN_EXISTING, kThroughHandle);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(RenameTo(h, to, false)) << GetLastError();
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesW(from.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(ReadAll(to), "moved");

  WriteAll(from, "other");
  h = Open(from, DELETE, FILE_SHARE_READ, OPEN_EXISTING, kThroughHandle);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(RenameTo(h, to, false));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(RenameTo(h, sub + Separator() + W("none") + Separator() + W("x.bin"), false));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // After a rename the handle's mark deletes the file at its new name.
  WString again = Path("again.bin");
  ASSERT_TRUE(RenameTo(h, again, false)) << GetLastError();
  EXPECT_TRUE(MarkDeleted(h));
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesW(again.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(ReadAll(to), "moved");
}

// A folder held for reading without delete sharing cannot be renamed or
// removed, so its name keeps leading to it, while files come and go in it.
// (Wine refuses the rename with no last error; the code is not compared.)
TEST_F(Platform, AHeldFolderKeepsItsName) {
  WString sub = Folder("held");
  ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
  HANDLE h = Open(sub, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, kThroughHandle);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  WString moved = folder_ + Separator() + W("moved");
  EXPECT_FALSE(MoveFileExW(sub.c_str(), moved.c_str(), 0));
  EXPECT_FALSE(RemoveDirectoryW(sub.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(Open(sub, DELETE, kShareAll, OPEN_EXISTING, kThroughHandle), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  WString inside = sub + Separator() + W("in.bin");
  made_.push_back(inside);
  WriteAll(inside, "x");
  EXPECT_TRUE(DeleteFileW(inside.c_str())) << GetLastError();
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesW(moved.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesW(sub.c_str()), FILE_ATTRIBUTE_DIRECTORY);
}

// A folder made with a descriptor: administrators and SYSTEM in full, users
// reading, nothing inherited. Windows keeps it as given; Wine 8 keeps no
// descriptor and answers from the Unix mode (SYSTEM and the owner in full,
// and everyone reading only where others may read), so under Wine only the
// call and the absence of a write for everyone are checked.
TEST_F(Platform, AFolderKeepsTheDescriptorItWasMadeWith) {
  const WCHAR* text = KEL_W("D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)");
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &descriptor, nullptr))
      << GetLastError();
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
  WString sub = Folder("protected");
  ASSERT_TRUE(CreateDirectoryW(sub.c_str(), &attributes)) << GetLastError();
  LocalFree(descriptor);

  HANDLE h = Open(sub, READ_CONTROL, kShareAll, OPEN_EXISTING, kThroughHandle);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR read = nullptr;
  ASSERT_EQ(GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &read),
            ERROR_SUCCESS);
  CloseHandle(h);
  EXPECT_NE(dacl, nullptr);
  LPWSTR back = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(read, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                   &back, nullptr))
      << GetLastError();
  std::string got = Narrow(back);
  LocalFree(back);
  LocalFree(read);
  if (!UnderWine()) {
    EXPECT_EQ(got, Narrow(text));
  } else {
    EXPECT_EQ(got.find(";;;WD)"), std::string::npos) << got;
  }

  PSECURITY_DESCRIPTOR bad = &attributes;
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(text, 2, &bad, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_REVISION);
}


// ---- process facts ---------------------------------------------------------

TEST(PlatformProcess, TempPathEndsInASeparatorAndFollowsTheSizeRule) {
  WCHAR buffer[1032];
  const DWORD n = GetTempPathW(1032, buffer);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(static_cast<DWORD>(lstrlenW(buffer)), n);
  EXPECT_TRUE(buffer[n - 1] == '/' || buffer[n - 1] == '\\') << Narrow(buffer);
  WCHAR small[1032];
  // The rule callers depend on: a result larger than the size passed in means that the buffer was
  // too small. With n units the answer is n + 1, the size needed with terminator; with n + 1 units
  // it fits and the answer is n, the length without it.
  EXPECT_EQ(GetTempPathW(n, small), n + 1) << "too small: the size needed, terminator included";
  EXPECT_EQ(GetTempPathW(n + 1, small), n);
  // A size of 0 with a null buffer only asks for the size needed.
  EXPECT_EQ(GetTempPathW(0, nullptr), n + 1);
}

TEST(PlatformProcess, ModuleFileNameAndItsTruncation) {
  WCHAR full[1024];
  SetLastError(kUntouched);
  const DWORD n = GetModuleFileNameW(nullptr, full, 1024);
  // More than 5 characters are needed because the name is cut to 5 further down.
  ASSERT_GT(n, 5u);
  EXPECT_EQ(static_cast<DWORD>(lstrlenW(full)), n);
  WCHAR exact[1024];
  SetLastError(kUntouched);
  // Exactly enough room for the name and its terminator. The last error held the marker before, so
  // success has to set it to ERROR_SUCCESS.
  EXPECT_EQ(GetModuleFileNameW(nullptr, exact, n + 1), n);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Too small: Wine (like Windows XP) fills the buffer without a terminator,
  // returns its size and sets ERROR_INSUFFICIENT_BUFFER.
  WCHAR small[8];
  for (auto& c : small) c = 'Z';
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::memcmp(small, full, 5 * sizeof(WCHAR)), 0);
  // The unit after the five copied ones still holds its filling, which shows that no terminator
  // was written. A caller must not treat such a buffer as a string.
  EXPECT_EQ(small[5], 'Z');
  SetLastError(0);
  // One unit short returns n, the same number as the successful call above. Only the last error
  // tells the cut name from the whole one, so callers have to look at it.
  EXPECT_EQ(GetModuleFileNameW(nullptr, exact, n), n);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(GetModuleFileNameW(nullptr, exact, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(PlatformProcess, ModuleHandleShowsTheImageHeaders) {
  // The handle of a module is the address at which its image lies in memory, so the headers can be
  // read straight through it.
  const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
  ASSERT_NE(base, nullptr);
  WCHAR path[1024];
  GetModuleFileNameW(nullptr, path, 1024);
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  unsigned char head[64];
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(h, head, sizeof head, &n, nullptr));
  CloseHandle(h);
  // Compares as many bytes as were read, 64 at most, of the file with the start of the image: the
  // header must show in memory just as it is stored.
  EXPECT_EQ(std::memcmp(base, head, n), 0);
}

TEST(PlatformProcess, ModuleOfAnAddress) {
  // With FROM_ADDRESS the name argument is taken as an address and not as text, hence the casts
  // below. UNCHANGED_REFCOUNT means that the handle found is not counted and must not be freed.
  constexpr DWORD kFromAddress =
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  HMODULE self = nullptr;
  // Any function of the test program would do; its address lies within the program's own image.
  ASSERT_TRUE(GetModuleHandleExW(kFromAddress, reinterpret_cast<LPCWSTR>(&TempPath), &self))
      << GetLastError();
  EXPECT_EQ(self, GetModuleHandleW(nullptr));
  WCHAR byHandle[1024];
  WCHAR byNull[1024];
  ASSERT_NE(GetModuleFileNameW(self, byHandle, 1024), 0u) << GetLastError();
  ASSERT_NE(GetModuleFileNameW(nullptr, byNull, 1024), 0u);
  EXPECT_EQ(WString(byHandle), WString(byNull));

  // A heap block lies in no module.
  void* block = HeapAllocZero(64);
  ASSERT_NE(block, nullptr);
  // Starts with a valid handle, so the null checked below must have been written by the failed
  // call.
  HMODULE none = self;
  SetLastError(0);
  EXPECT_FALSE(GetModuleHandleExW(kFromAddress, static_cast<LPCWSTR>(block), &none));
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(none, nullptr);
  HeapRelease(block);

  SetLastError(0);
  // Without a place for the result the call has to fail with ERROR_INVALID_PARAMETER instead of
  // writing through null.
  EXPECT_FALSE(GetModuleHandleExW(kFromAddress, reinterpret_cast<LPCWSTR>(&TempPath), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(PlatformProcess, CommandLineAndProcessId) {
  ASSERT_NE(GetCommandLineW(), nullptr);
  EXPECT_GT(lstrlenW(GetCommandLineW()), 0);
  EXPECT_NE(GetCurrentProcessId(), 0u);
}

// ---- libraries -------------------------------------------------------------

WString BesideTheTest(const char* name) {
  WCHAR self[1024];
  DWORD n = GetModuleFileNameW(nullptr, self, 1024);
  WString path(self, n);
  // Looks for either kind of separator, and keeps it in the result through cut + 1. If there were
  // none, npos + 1 would be 0 and the name would stand alone.
  size_t cut = path.find_last_of(KEL_W("/\\"));
  return path.substr(0, cut + 1) + W(name);
}

TEST_F(Platform, LoadedLibraryCannotBeDeletedUntilFreed) {
  WString copy = Path("kel-copy.dll");
  {
    std::string bytes = ReadAll(BesideTheTest(KEL_TEST_LIBRARY));
    // When the library cannot be read, ReadAll returns a short text such as "<2>". The length
    // check catches that before the text is written out as a library, and prints it as the reason.
    ASSERT_GT(bytes.size(), 64u) << bytes;
    WriteAll(copy, bytes);
  }
  HMODULE module = LoadLibraryW(copy.c_str());
  ASSERT_NE(module, nullptr) << GetLastError();
  WCHAR name[1024];
  ASSERT_EQ(GetModuleFileNameW(module, name, 1024), copy.size());
  EXPECT_EQ(WString(name), copy);
  // GetProcAddress returns a pointer to a function of a general type. The step through void (*)()
  // is the form GCC accepts for a cast between unlike function types without a warning.
  auto answer = reinterpret_cast<int (*)()>(reinterpret_cast<void (*)()>(GetProcAddress(module, "KelTestAnswer")));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(module, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  // No file handle is open here, so this refusal comes from the loaded library itself. Deleting
  // gives ERROR_ACCESS_DENIED, while opening the file for writing gives ERROR_SHARING_VIOLATION.
  EXPECT_FALSE(DeleteFileW(copy.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Open(copy, GENERIC_WRITE, kShareAll), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // Shares reading but not deletion, so the next attempt to delete has two reasons to fail, and
  // the sharing error must win.
  HANDLE reader = Open(copy, GENERIC_READ, FILE_SHARE_READ);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_FALSE(DeleteFileW(copy.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << "sharing is checked before the library's use";
  CloseHandle(reader);
  // A second load counts; the file stays in use until both are freed.
  HMODULE again = LoadLibraryW(copy.c_str());
  // Loading the same file twice gives the same handle and a count of 2. The first FreeLibrary
  // brings it to 1 and the file stays locked; the second brings it to 0 and the deletion goes
  // through.
  EXPECT_EQ(again, module);
  EXPECT_TRUE(FreeLibrary(again));
  EXPECT_FALSE(DeleteFileW(copy.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_TRUE(DeleteFileW(copy.c_str())) << GetLastError();
}

// The engine finds its own file this way; a lookup that counts holds the
// library like a second LoadLibraryW.
TEST_F(Platform, ModuleOfAnAddressInALoadedLibrary) {
  WString copy = Path("kel-copy.dll");
  WriteAll(copy, ReadAll(BesideTheTest(KEL_TEST_LIBRARY)));
  HMODULE module = LoadLibraryW(copy.c_str());
  ASSERT_NE(module, nullptr) << GetLastError();
  // Serves only as an address inside the library, passed in the place of a name; it is not called.
  auto answer = reinterpret_cast<LPCWSTR>(GetProcAddress(module, "KelTestAnswer"));
  ASSERT_NE(answer, nullptr);
  HMODULE found = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, answer,
      &found)) << GetLastError();
  EXPECT_EQ(found, module);
  WCHAR name[1024];
  ASSERT_EQ(GetModuleFileNameW(found, name, 1024), copy.size());
  EXPECT_EQ(WString(name), copy);

  found = nullptr;
  // Without the UNCHANGED_REFCOUNT flag the lookup adds to the count, which is now 2. Freeing
  // module leaves 1, so the file still cannot be deleted until found is freed as well.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, answer, &found));
  EXPECT_EQ(found, module);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_FALSE(DeleteFileW(copy.c_str())) << "the counted lookup still holds the library";
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(FreeLibrary(found));
  EXPECT_TRUE(DeleteFileW(copy.c_str())) << GetLastError();
}

TEST_F(Platform, LibraryLoadFailures) {
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(Path("missing.dll").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  WString text = Path("text.dll");
  // 4,096 letters are a readable file but no library. That must give ERROR_BAD_EXE_FORMAT, apart
  // from the ERROR_MOD_NOT_FOUND of a name that is missing; an empty file counts as a bad format
  // too.
  WriteAll(text, std::string(4096, 't'));
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(text.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
  WString empty = Path("empty.dll");
  WriteAll(empty, "");
  EXPECT_EQ(LoadLibraryW(empty.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
  // A folder is treated like a missing library, not like a file of the wrong format.
  EXPECT_EQ(LoadLibraryW(folder_.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

// ---- text ------------------------------------------------------------------

TEST(PlatformText, LengthAndBoundedCopy) {
  EXPECT_EQ(lstrlenW(nullptr), 0);
  EXPECT_EQ(lstrlenW(KEL_W("")), 0);
  EXPECT_EQ(lstrlenW(KEL_W("abc")), 3);
  struct {
    // The size of the destination with the terminator included: 3 leaves room for "ab", and 1 for
    // nothing but the terminator. With 0 not even that is written.
    int Count;
    const char* Expected;  // null: destination untouched
  } const cases[] = {{0, nullptr}, {1, ""}, {2, "a"}, {3, "ab"}, {4, "abc"}, {10, "abc"}};
  // More text follows the first NUL, so a copy that went by the count alone would show in the
  // destination.
  const WCHAR source[] = {'a', 'b', 'c', 0, 'd', 'e', 0};
  for (const auto& c : cases) {
    WCHAR buffer[12];
    for (auto& ch : buffer) ch = '#';
    EXPECT_EQ(lstrcpynW(buffer, source, c.Count), buffer);
    if (c.Expected == nullptr) {
      EXPECT_EQ(buffer[0], '#');
      continue;
    }
    EXPECT_EQ(Narrow(buffer), c.Expected) << c.Count;
    // Nothing after the first NUL is copied.
    EXPECT_EQ(buffer[std::strlen(c.Expected) + 1], '#') << c.Count;
  }
  // A null source gives null and leaves the destination alone.
  WCHAR untouched[2] = {'#', '#'};
  EXPECT_EQ(lstrcpynW(untouched, nullptr, 2), nullptr);
  EXPECT_EQ(untouched[0], '#');
}

struct MultiByteCase {
  const char* Name;
  UINT CodePage;  // 0 = the ANSI code page (1252 on the host, asked for explicitly on Windows)
  DWORD Flags;
  // A std::string and not a plain pointer, because one case has a NUL in the middle and needs its
  // length given.
  std::string Bytes;
  std::vector<unsigned> Expected;  // empty: the conversion fails
  DWORD LastError;
};

void PrintTo(const MultiByteCase& c, std::ostream* os) { *os << c.Name; }

// CP_ACP means whatever ANSI code page the system is set to. On Windows the test asks for 1252 by
// number, so the expected values do not depend on the machine's settings.
UINT CodePageOf(const MultiByteCase& c) {
#if defined(_WIN32)
  return c.CodePage == CP_ACP ? 1252 : c.CodePage;
#else
  return c.CodePage;
#endif
}

class MultiByte : public testing::TestWithParam<MultiByteCase> {};

TEST_P(MultiByte, ConvertsLikeWindows) {
  const MultiByteCase& c = GetParam();
  const int size = static_cast<int>(c.Bytes.size());
  SetLastError(0);
  // A null buffer of size 0 only asks for the length, which must be the same as the number of
  // units written by the real conversion below.
  const int needed = MultiByteToWideChar(CodePageOf(c), c.Flags, c.Bytes.data(), size, nullptr, 0);
  WCHAR out[64];
  for (auto& ch : out) ch = 0x2323;
  const int n = MultiByteToWideChar(CodePageOf(c), c.Flags, c.Bytes.data(), size, out, 64);
  // An empty list marks a case that must fail. Both calls then return 0, the query included, and
  // the last error gives the reason.
  if (c.Expected.empty()) {
    EXPECT_EQ(n, 0);
    EXPECT_EQ(needed, 0);
    EXPECT_EQ(GetLastError(), c.LastError);
    return;
  }
  EXPECT_EQ(needed, static_cast<int>(c.Expected.size()));
  ASSERT_EQ(n, static_cast<int>(c.Expected.size()));
  std::vector<unsigned> got(out, out + n);
  EXPECT_EQ(got, c.Expected);
}

// Broken UTF-8 is replaced, not dropped, and the number of U+FFFD is part of the contract because
// it decides the length. A sequence cut short gives one for the whole valid prefix, as in E2 82
// followed by 'z'. In E1 80 80 80 the first three bytes make U+1000 and the fourth stands alone.
// With MB_ERR_INVALID_CHARS the same kind of input fails instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, MultiByte,
    testing::Values(
        MultiByteCase{"Ascii", CP_UTF8, 0, "Ab1", {'A', 'b', '1'}, 0},
        MultiByteCase{"TwoThreeFourBytes", CP_UTF8, 0, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                      {0xE9, 0x20AC, 0xD83D, 0xDE00}, 0},
        MultiByteCase{"EmbeddedNul", CP_UTF8, 0, std::string("a\0b", 3), {'a', 0, 'b'}, 0},
        MultiByteCase{"LoneContinuation", CP_UTF8, 0, "a\x80z", {'a', 0xFFFD, 'z'}, 0},
        MultiByteCase{"TwoContinuations", CP_UTF8, 0, "\x80\xBF", {0xFFFD, 0xFFFD}, 0},
        MultiByteCase{"TruncatedTwoAtEnd", CP_UTF8, 0, "a\xC3", {'a', 0xFFFD}, 0},
        MultiByteCase{"TruncatedThreeThenAscii", CP_UTF8, 0, "\xE2\x82z", {0xFFFD, 'z'}, 0},
        MultiByteCase{"TruncatedFourAtEnd", CP_UTF8, 0, "\xF0\x9F\x98", {0xFFFD}, 0},
        MultiByteCase{"Overlong", CP_UTF8, 0, "\xC0\xAF", {0xFFFD, 0xFFFD}, 0},
        // An out-of-range second byte joins its lead in one U+FFFD.
        MultiByteCase{"OverlongThree", CP_UTF8, 0, "\xE0\x80\xAF", {0xFFFD, 0xFFFD}, 0},
        MultiByteCase{"OverlongFour", CP_UTF8, 0, "\xF0\x80\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD}, 0},
        MultiByteCase{"OverlongThreeHigh", CP_UTF8, 0, "\xE0\x9F\x80", {0xFFFD, 0xFFFD}, 0},
        MultiByteCase{"Surrogate", CP_UTF8, 0, "\xED\xA0\x80", {0xFFFD, 0xFFFD}, 0},
        MultiByteCase{"BeyondUnicode", CP_UTF8, 0, "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD}, 0},
        MultiByteCase{"FiveByteForm", CP_UTF8, 0, "\xF8\x88\x80\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}, 0},
        MultiByteCase{"CutThreeByLead", CP_UTF8, 0, "\xE1\x80\x80\x80", {0x1000, 0xFFFD}, 0},
        MultiByteCase{"CutTwoByLead", CP_UTF8, 0, "\xC2\xC3\xA9", {0xFFFD, 0xE9}, 0},
        MultiByteCase{"CutFourByAscii", CP_UTF8, 0, "\xF0\x9F\x98z", {0xFFFD, 'z'}, 0},
        MultiByteCase{"ValidPrefixAtEnd", CP_UTF8, 0, "\xE0\xA0", {0xFFFD}, 0},
        MultiByteCase{"Edges", CP_UTF8, 0, "\xED\x9F\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
                      {0xD7FF, 0xFFFF, 0xDBFF, 0xDFFF}, 0},
        MultiByteCase{"StrictRejectsCut", CP_UTF8, MB_ERR_INVALID_CHARS, "a\xE2\x82", {},
                      ERROR_NO_UNICODE_TRANSLATION},
        MultiByteCase{"AnsiStrictKeepsUndefinedBytes", CP_ACP, MB_ERR_INVALID_CHARS, "\x81\x8D", {0x81, 0x8D}, 0},
        MultiByteCase{"InvalidLeadBytes", CP_UTF8, 0, "\xF5\xFF\xFE", {0xFFFD, 0xFFFD, 0xFFFD}, 0},
        MultiByteCase{"StrictRejects", CP_UTF8, MB_ERR_INVALID_CHARS, "a\x80", {}, ERROR_NO_UNICODE_TRANSLATION},
        MultiByteCase{"StrictAcceptsValid", CP_UTF8, MB_ERR_INVALID_CHARS, "\xC3\xA9", {0xE9}, 0},
        MultiByteCase{"AnsiLow", CP_ACP, 0, "a\x7F\xA0\xE9\xFF", {'a', 0x7F, 0xA0, 0xE9, 0xFF}, 0},
        MultiByteCase{"Ansi80To8F", CP_ACP, 0,
                      "\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8A\x8B\x8C\x8D\x8E\x8F",
                      {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                       0x2039, 0x0152, 0x008D, 0x017D, 0x008F},
                      0},
        MultiByteCase{"Ansi90To9F", CP_ACP, 0,
                      "\x90\x91\x92\x93\x94\x95\x96\x97\x98\x99\x9A\x9B\x9C\x9D\x9E\x9F",
                      {0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161,
                       0x203A, 0x0153, 0x009D, 0x017E, 0x0178},
                      0}),
    [](const testing::TestParamInfo<MultiByteCase>& test) { return std::string(test.param.Name); });

TEST(PlatformText, MultiByteLengthAndBufferRules) {
  WCHAR out[8];
  SetLastError(0);
  // With -1 the input runs up to its NUL, and the NUL is converted and counted: 3 + 1 = 4. With an
  // explicit length, as further down, no terminator is added.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0), 4) << "-1 counts the terminator";
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, out, 8), 4);
  EXPECT_EQ(out[3], 0);
  // Three units do not fit into two. The result is 0 and not the part that fitted, so a caller has
  // to ask for the size first or treat 0 as failure.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, out, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // An input length of 0 is an error, not an empty conversion; callers must handle empty text
  // themselves.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 0, out, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, nullptr, 3, out, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MultiByteToWideChar(12345, 0, "abc", 3, out, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A successful conversion leaves the last error alone, unlike calls such as CreateFileW that set
  // it on success as well.
  SetLastError(kUntouched);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, out, 8), 3);
  EXPECT_EQ(GetLastError(), kUntouched);
}

TEST(PlatformText, WideToUtf8) {
  // One character for each UTF-8 length: 1 + 2 + 3 + 4 bytes and the terminator make the 11
  // expected below. The last two units before the NUL are a surrogate pair and must become one
  // 4-byte sequence, not two of 3 bytes.
  const WCHAR text[] = {'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, 0};
  char out[16];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr), 11);
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, out, 16, nullptr, nullptr), 11);
  EXPECT_STREQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // Has no terminator, so its length is passed as 3. The unpaired surrogate becomes U+FFFD, which
  // takes 3 bytes in UTF-8: 1 + 3 + 1 = 5.
  const WCHAR lone[] = {'x', 0xD800, 'y'};
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, 3, out, 16, nullptr, nullptr), 5);
  EXPECT_EQ(std::string(out, 5), "x\xEF\xBF\xBDy");
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, out, 4, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

// ---- wsprintfW ---------------------------------------------------------------

struct FormatCase {
  const char* Name;
  // The whole call is stored, since wsprintfW takes variable arguments whose number and types
  // differ from row to row.
  std::function<int(LPWSTR)> Format;
  const char* Expected;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.Name; }

class Format : public testing::TestWithParam<FormatCase> {};

TEST_P(Format, DirectivesAsUser32FormatsThem) {
  // Larger than the 1,024 units that wsprintfW writes at most, terminator included.
  WCHAR buffer[1100];
  const int n = GetParam().Format(buffer);
  EXPECT_EQ(Narrow(buffer), GetParam().Expected);
  // The return value counts the characters without the terminator.
  EXPECT_EQ(n, static_cast<int>(std::strlen(GetParam().Expected)));
}

const WCHAR* const kAbc = KEL_W("abc");

// Several rows differ from C's printf, so these directives cannot simply be handed on to it.
// "%5.0u" of 0 still prints the 0, "%08.3u" of 42 goes on filling with zeros up to the width,
// "%.0s" prints the whole string, "%hx" keeps all 32 bits, and the zero flag has no effect on
// text. An unknown letter stands for itself, and a lone percent sign at the end vanishes.
INSTANTIATE_TEST_SUITE_P(
    Cases, Format,
    testing::Values(
        FormatCase{"TempName", [](LPWSTR b) { return wsprintfW(b, KEL_W("Kel-%04X.dll"), 0x0F10u); }, "Kel-0F10.dll"},
        FormatCase{"TempNameWide", [](LPWSTR b) { return wsprintfW(b, KEL_W("Kel-%04X.dll"), 0xBEEFu); },
                   "Kel-BEEF.dll"},
        FormatCase{"VersionKey",
                   [](LPWSTR b) {
                     // Each number is filled up to four digits in lower case, so 0x409 and 0x4B0
                     // give 040904b0.
                     return wsprintfW(b, KEL_W("\\StringFileInfo\\%04x%04x\\Arguments"), 0x409u, 0x4B0u);
                   },
                   "\\StringFileInfo\\040904b0\\Arguments"},
        FormatCase{"ThreeStrings", [](LPWSTR b) { return wsprintfW(b, KEL_W("%s %s %s"), kAbc, KEL_W(""), kAbc); },
                   "abc  abc"},
        FormatCase{"Option", [](LPWSTR b) { return wsprintfW(b, KEL_W(" /d:\"%s\""), kAbc); }, " /d:\"abc\""},
        FormatCase{"Unsigned", [](LPWSTR b) { return wsprintfW(b, KEL_W("%u"), 4294967295u); }, "4294967295"},
        FormatCase{"Signed", [](LPWSTR b) { return wsprintfW(b, KEL_W("%d %i"), -42, 7); }, "-42 7"},
        FormatCase{"Hex", [](LPWSTR b) { return wsprintfW(b, KEL_W("%x %X"), 0xabcdu, 0xabcdu); }, "abcd ABCD"},
        FormatCase{"Char", [](LPWSTR b) { return wsprintfW(b, KEL_W("[%c]"), 'q'); }, "[q]"},
        FormatCase{"Percent", [](LPWSTR b) { return wsprintfW(b, KEL_W("100%%")); }, "100%"},
        FormatCase{"Width", [](LPWSTR b) { return wsprintfW(b, KEL_W("[%5u][%-5u][%05u]"), 42u, 42u, 42u); },
                   "[   42][42   ][00042]"},
        FormatCase{"ZeroPadNegative", [](LPWSTR b) { return wsprintfW(b, KEL_W("[%05d]"), -42); }, "[-0042]"},
        FormatCase{"StringWidthPrecision",
                   [](LPWSTR b) { return wsprintfW(b, KEL_W("[%5s][%-5s][%.2s]"), kAbc, kAbc, kAbc); },
                   "[  abc][abc  ][ab]"},
        FormatCase{"LongPrefix", [](LPWSTR b) { return wsprintfW(b, KEL_W("%lu %lx %ld"), 7u, 255u, -1); },
                   "7 ff -1"},
        FormatCase{"Alternate", [](LPWSTR b) { return wsprintfW(b, KEL_W("%#x %#X"), 255u, 255u); }, "0xff 0XFF"},
        FormatCase{"NullString", [](LPWSTR b) { return wsprintfW(b, KEL_W("[%s]"), static_cast<LPCWSTR>(nullptr)); },
                   "[(null)]"},
        FormatCase{"NarrowString", [](LPWSTR b) { return wsprintfW(b, KEL_W("%hs"), "narrow"); }, "narrow"},
        FormatCase{"Zero", [](LPWSTR b) { return wsprintfW(b, KEL_W("%u %x %d"), 0u, 0u, 0); }, "0 0 0"},
        FormatCase{"Precision", [](LPWSTR b) { return wsprintfW(b, KEL_W("[%.5u][%.5x][%08.3u][%5.0u]"), 42u, 42u, 42u, 0u); },
                   "[00042][0002a][00000042][    0]"},
        // The sign counts towards the precision: "%.3d" of -7 is "-07".
        FormatCase{"PrecisionWithSign", [](LPWSTR b) { return wsprintfW(b, KEL_W("[%.3d][%10.4d]"), -7, -12); },
                   "[-07][      -012]"},
        // The "0x" of '#' counts towards neither width nor precision.
        FormatCase{"AlternateWidth",
                   [](LPWSTR b) { return wsprintfW(b, KEL_W("[%#5x][%#05x][%-#6x][%#.4x][%#x]"), 255u, 255u, 31u, 31u, 0u); },
                   "[   0xff][0x000ff][0x1f    ][0x001f][0x0]"},
        FormatCase{"ShortPrefixKeeps32Bits",
                   [](LPWSTR b) { return wsprintfW(b, KEL_W("%hx|%hu|%hd"), 0x12345u, 0x12345u, 0x18000); },
                   "12345|74565|98304"},
        FormatCase{"SixtyFourBits",
                   [](LPWSTR b) { return wsprintfW(b, KEL_W("[%I64u][%I64x][%I32u]"), 8589934593ull, 0x100000000ull, 5u); },
                   "[8589934593][100000000][5]"},
        FormatCase{"PrecisionZeroMeansWhole", [](LPWSTR b) { return wsprintfW(b, KEL_W("[%.0s][%.1s]"), kAbc, kAbc); },
                   "[abc][a]"},
        FormatCase{"StringAndCharSizes",
                   [](LPWSTR b) {
                     // In this wide function %S, %hS, %hc and %C take narrow text, while %ls, %ws
                     // and %lc take wide text. The value 0x141 under %hc is cut to its low byte
                     // 0x41, which prints as A.
                     return wsprintfW(b, KEL_W("[%S][%ls][%hS][%ws][%hc][%C][%lc][%5c][%-3c]"), "n", KEL_W("w"), "h",
                                      KEL_W("x"), 0x141, 'C', 'l', 'r', 'q');
                   },
                   "[n][w][h][x][A][C][l][    r][q  ]"},
        FormatCase{"ZeroFlagIgnoredForText", [](LPWSTR b) { return wsprintfW(b, KEL_W("[%05s][%03c]"), kAbc, 'z'); },
                   "[  abc][  z]"},
        FormatCase{"UnknownDirectiveStandsForItself", [](LPWSTR b) { return wsprintfW(b, KEL_W("[%q][%o]"), 5u); },
                   "[q][o]"},
        FormatCase{"LonePercentAtEnd", [](LPWSTR b) { return wsprintfW(b, KEL_W("abc%")); }, "abc"}),
    [](const testing::TestParamInfo<FormatCase>& test) { return std::string(test.param.Name); });

TEST(PlatformFormat, OutputIsCutAfter1023Characters) {
  WString longText(2000, 'L');
  WCHAR buffer[1100];
  // Filling the buffer first makes it visible where the output ends: the unit after the
  // terminator, at index 1024, must still be '#'.
  for (auto& c : buffer) c = '#';
  const int n = wsprintfW(buffer, KEL_W("%s"), longText.c_str());
  EXPECT_EQ(lstrlenW(buffer), 1023);
  EXPECT_EQ(buffer[1023], 0);
  EXPECT_EQ(buffer[1024], '#');
  // user32 reports a text that reached the limit as 1,024 characters.
  EXPECT_EQ(n, 1024);
  for (auto& c : buffer) c = '#';
  // 1,020 letters leave room for three of the five digits. "123" fits, so index 1022, the last
  // before the terminator, holds '3': the cut falls in the middle of a number just as it does in a
  // string.
  const int m = wsprintfW(buffer, KEL_W("%s%u"), WString(1020, 'a').c_str(), 12345u);
  EXPECT_EQ(lstrlenW(buffer), 1023);
  EXPECT_EQ(m, 1024);
  EXPECT_EQ(buffer[1022], '3');
  // 1,023 characters fit with nothing lost and are still reported as 1,024, so the result cannot
  // tell an exact fit from a cut text. The longest output with an ordinary result is 1,022
  // characters, checked last.
  EXPECT_EQ(wsprintfW(buffer, KEL_W("%s"), WString(1023, 'b').c_str()), 1024) << "exactly 1,023 counts as cut";
  EXPECT_EQ(lstrlenW(buffer), 1023);
  EXPECT_EQ(wsprintfW(buffer, KEL_W("%s"), WString(1022, 'b').c_str()), 1022);
}

}  // namespace
