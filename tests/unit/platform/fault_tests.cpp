// The host platform's test controls: the fault plan, transfer limits, the
// records of messages and sleeps, and the process facts a test can set.
#include "kel/common.h"
#include "kel/fault.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using WString = std::basic_string<WCHAR>;

// Widens each byte to one WCHAR without decoding, so the result matches the text only for ASCII: a
// two-byte UTF-8 character comes out as two units. The unsigned loop variable matters, since a
// signed byte of 0xC3 would widen to 0xFFC3.
WString W(const std::string& utf8) {
  WString s;
  for (unsigned char c : utf8) s += static_cast<WCHAR>(c);
  return s;
}

// Fixture for controls that are process-wide and so outlive a test. Helpers and members are public
// because the per-operation lambdas below reach them through a plain Fault pointer.
class Fault : public testing::Test {
 public:
  void SetUp() override {
    KelFaultReset();
  }
  // Runs even after a failed ASSERT, so a plan left half used cannot reach the next test. It also
  // comes before folder_ is destroyed, so the folder's destructor meets no planned failure.
  void TearDown() override {
    KelFaultReset();
  }

  WString Path(const char* name) const { return W(folder_.File(name)); }

  // Goes through the same CreateFileW, WriteFile and CloseHandle that the plans act on, so its
  // calls are counted and can use up a plan for those operations. A failed ASSERT here returns
  // from this helper only; the calling test goes on.
  static void WriteAll(const WString& path, const std::string& bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
    CloseHandle(h);
  }

  keltest::TempDir folder_{"fault"};
};

TEST_F(Fault, PlannedCallsFailWithTheCodeAndDoNothing) {
  const WString path = Path("made.bin");
  // The failures start at the second call from now and last for two: call 1 works, 2 and 3 fail, 4
  // works again.
  KelFaultFail(KelOp::CreateFile, 2, ERROR_DISK_FULL, 2);
  HANDLE first = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  CloseHandle(first);
  // With the file gone, CREATE_NEW has no reason of its own to fail, and the attribute check in
  // the loop can show that the failed calls made nothing.
  ASSERT_TRUE(DeleteFileW(path.c_str()));
  for (int i = 0; i < 2; ++i) {
    // Cleared on each round, so the code read afterwards must have been set by this very call and
    // not left from the round before.
    SetLastError(0);
    EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES) << "a failed call creates nothing";
  }
  HANDLE fourth = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  EXPECT_NE(fourth, INVALID_HANDLE_VALUE);
  CloseHandle(fourth);
  // Failed calls count too: one success, two planned failures and one more success.
  EXPECT_EQ(KelFaultCalls(KelOp::CreateFile), 4u);
}

// The first allocation precedes both plans. The second plan drops the first, which would have
// failed b at once, and starts its own count: b is call 1 and passes, c is call 2 and fails, d
// passes.
TEST_F(Fault, ANewPlanReplacesTheOldOneAndCountsFromNow) {
  void* a = HeapAllocZero(8);
  KelFaultFail(KelOp::HeapAlloc, 1, ERROR_NOT_ENOUGH_MEMORY, 100);
  // With the last argument left out, a single call fails, which is why d is had.
  KelFaultFail(KelOp::HeapAlloc, 2, ERROR_OUTOFMEMORY);
  void* b = HeapAllocZero(8);
  void* c = HeapAllocZero(8);
  void* d = HeapAllocZero(8);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  // Read after d was allocated, so this also holds a successful allocation to leaving the last
  // error alone.
  EXPECT_EQ(GetLastError(), ERROR_OUTOFMEMORY);
  EXPECT_NE(d, nullptr);
  // The total covers a as well: setting a plan restarts the plan's own count, not this counter.
  EXPECT_EQ(KelFaultCalls(KelOp::HeapAlloc), 4u);
  HeapRelease(a);
  HeapRelease(b);
  HeapRelease(d);
}

// One case per operation: a call that would succeed, failing as planned with
// the operation's failure value.
struct OpCase {
  // Becomes the test's name suffix, so it must be unique among the rows and made of characters
  // GoogleTest accepts there.
  const char* Name;
  KelOp Op;
  // Must call the operation under test exactly once and return with that call's error still the
  // last one, since the test checks both afterwards. It takes the base class because FaultPerOp is
  // not yet declared here.
  std::function<bool(Fault*)> CallFails;  // true when the call returned its failure value
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const OpCase& c, std::ostream* os) { *os << c.Name; }

class FaultPerOp : public Fault, public testing::WithParamInterface<OpCase> {
 public:
  WString file_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  HANDLE mapping_ = nullptr;
  HMODULE module_ = nullptr;
  // Set only by the UnmapViewOfFile case, whose planned failure leaves a view for the test body to
  // unmap.
  const void* view_ = nullptr;
};

// Opens everything the cases may need before the plan is set, so that the set-up cannot use up the
// one planned failure.
TEST_P(FaultPerOp, FailsWithThePlannedCode) {
  FaultPerOp* self = this;
  file_ = Path("target.bin");
  // The CloseHandle case compares the size with 70000 and the UnmapViewOfFile case expects the
  // first byte to be 'x'; change them together.
  WriteAll(file_, std::string(70000, 'x'));
  handle_ = CreateFileW(file_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                        nullptr);
  ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
  mapping_ = CreateFileMappingW(handle_, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(mapping_, nullptr);
  module_ = LoadLibraryW(W(KEL_LIBRARY_PATH).c_str());
  ASSERT_NE(module_, nullptr);

  const DWORD code = 0xE0001234u;
  KelFaultFail(GetParam().Op, 1, code);
  // Taken as a baseline because the set-up has already counted calls: CreateFile, for one, was
  // called by WriteAll and again for handle_.
  const unsigned before = KelFaultCalls(GetParam().Op);
  SetLastError(0);
  EXPECT_TRUE(GetParam().CallFails(self));
  EXPECT_EQ(GetLastError(), code);
  EXPECT_EQ(KelFaultCalls(GetParam().Op), before + 1);

  // The plan covered one call, so these releases are real. In the CloseHandle, FreeLibrary and
  // UnmapViewOfFile cases the resource is still held at this point, because the planned failure
  // did not release it.
  FreeLibrary(module_);
  if (view_ != nullptr) UnmapViewOfFile(view_);
  CloseHandle(mapping_);
  CloseHandle(handle_);
}

// The cast is unchecked; it holds because the OpCase rows are run by FaultPerOp tests alone.
FaultPerOp* Self(Fault* f) { return static_cast<FaultPerOp*>(f); }

INSTANTIATE_TEST_SUITE_P(
    Ops, FaultPerOp,
    testing::Values(
        OpCase{"HeapAlloc", KelOp::HeapAlloc, [](Fault*) { return HeapAlloc(GetProcessHeap(), 0, 4) == nullptr; }},
        OpCase{"CreateFile", KelOp::CreateFile,
               [](Fault* f) {
                 // Sharing must allow writing since handle_ is open for it; otherwise a sharing
                 // conflict could fail the call in place of the plan.
                 return CreateFileW(Self(f)->file_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr) == INVALID_HANDLE_VALUE;
               }},
        OpCase{"ReadFile", KelOp::ReadFile,
               [](Fault* f) {
                 char b[4];
                 // Starts at a value no four-byte read can give, so a 0 afterwards shows that the
                 // failing call itself cleared the count.
                 DWORD n = 99;
                 return !ReadFile(Self(f)->handle_, b, 4, &n, nullptr) && n == 0;
               }},
        OpCase{"WriteFile", KelOp::WriteFile,
               [](Fault* f) {
                 DWORD n = 99;
                 return !WriteFile(Self(f)->handle_, "ab", 2, &n, nullptr) && n == 0;
               }},
        OpCase{"SetFilePointer", KelOp::SetFilePointer,
               [](Fault* f) { return SetFilePointer(Self(f)->handle_, 5, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER; }},
        OpCase{"GetFileSize", KelOp::GetFileSize,
               [](Fault* f) { return GetFileSize(Self(f)->handle_, nullptr) == INVALID_FILE_SIZE; }},
        OpCase{"CloseHandle", KelOp::CloseHandle,
               [](Fault* f) {
                 // A failed close leaves the handle open and usable.
                 return !CloseHandle(Self(f)->handle_) && GetFileSize(Self(f)->handle_, nullptr) == 70000u;
               }},
        OpCase{"CreateFileMapping", KelOp::CreateFileMapping,
               [](Fault* f) {
                 return CreateFileMappingW(Self(f)->handle_, nullptr, PAGE_READONLY, 0, 0, nullptr) == nullptr;
               }},
        OpCase{"MapViewOfFile", KelOp::MapViewOfFile,
               [](Fault* f) { return MapViewOfFile(Self(f)->mapping_, FILE_MAP_READ, 0, 0, 0) == nullptr; }},
        OpCase{"GetFileAttributes", KelOp::GetFileAttributes,
               [](Fault* f) { return GetFileAttributesW(Self(f)->file_.c_str()) == INVALID_FILE_ATTRIBUTES; }},
        OpCase{"SetFileAttributes", KelOp::SetFileAttributes,
               [](Fault* f) {
                 // A freshly written file carries ARCHIVE alone, so reading exactly that back
                 // shows the HIDDEN bit was not applied.
                 return !SetFileAttributesW(Self(f)->file_.c_str(), FILE_ATTRIBUTE_HIDDEN) &&
                        GetFileAttributesW(Self(f)->file_.c_str()) == FILE_ATTRIBUTE_ARCHIVE;
               }},
        OpCase{"SetFileTime", KelOp::SetFileTime,
               [](Fault* f) {
                 const FILETIME stamp = {1, 0x01D00000u};
                 return !SetFileTime(Self(f)->handle_, nullptr, nullptr, &stamp);
               }},
        OpCase{"DeleteFile", KelOp::DeleteFile,
               [](Fault* f) {
                 // A second file is used because handle_ holds target.bin open without
                 // FILE_SHARE_DELETE, which could stop the deletion for a reason other than the
                 // plan.
                 const WString other = Self(f)->Path("other.bin");
                 Fault::WriteAll(other, "o");
                 return !DeleteFileW(other.c_str()) && GetFileAttributesW(other.c_str()) != INVALID_FILE_ATTRIBUTES;
               }},
        OpCase{"GetTempPath", KelOp::GetTempPath,
               [](Fault*) {
                 WCHAR b[300];
                 // Zero can only mean failure here: a buffer that is too short gives the needed
                 // size instead.
                 return GetTempPathW(300, b) == 0;
               }},
        OpCase{"GetModuleFileName", KelOp::GetModuleFileName,
               [](Fault*) {
                 WCHAR b[300];
                 return GetModuleFileNameW(nullptr, b, 300) == 0;
               }},
        OpCase{"LoadLibrary", KelOp::LoadLibrary,
               [](Fault*) { return LoadLibraryW(W(KEL_LIBRARY_PATH).c_str()) == nullptr; }},
        OpCase{"GetProcAddress", KelOp::GetProcAddress,
               [](Fault* f) { return GetProcAddress(Self(f)->module_, "KelTestAnswer") == nullptr; }},
        OpCase{"FreeLibrary", KelOp::FreeLibrary,
               [](Fault* f) {
                 // A failed unload leaves the library loaded.
                 return !FreeLibrary(Self(f)->module_) && GetProcAddress(Self(f)->module_, "KelTestAnswer") != nullptr;
               }},
        OpCase{"MultiByteToWideChar", KelOp::MultiByteToWideChar,
               [](Fault*) {
                 WCHAR b[4];
                 return MultiByteToWideChar(CP_UTF8, 0, "abc", 3, b, 4) == 0;
               }},
        OpCase{"UnmapViewOfFile", KelOp::UnmapViewOfFile,
               [](Fault* f) {
                 // A failed unmap leaves the view mapped and readable.
                 const void*& view = Self(f)->view_;
                 // The reference writes through to view_, so the mapping outlasts this lambda.
                 // Mapping is a separate operation and does not use up the planned unmap failure.
                 view = MapViewOfFile(Self(f)->mapping_, FILE_MAP_READ, 0, 0, 0);
                 return view != nullptr && !UnmapViewOfFile(view) &&
                        *static_cast<const char*>(view) == 'x';
               }},
        OpCase{"GetModuleHandle", KelOp::GetModuleHandle,
               [](Fault*) { return GetModuleHandleW(KEL_W("ntdll.dll")) == nullptr; }},
        OpCase{"SetFileInformation", KelOp::SetFileInformation,
               [](Fault* f) {
                 // A failed rename through a handle leaves the file at its name.
                 const WString other = Self(f)->Path("other.bin");
                 const WString moved = Self(f)->Path("moved.bin");
                 Fault::WriteAll(other, "o");
                 // Renaming through a handle needs DELETE access on it.
                 HANDLE h = CreateFileW(other.c_str(), DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
                 // The name follows the structure's fixed part in the same block. The vector
                 // starts zeroed, so the fields not set below ask for no replacement and name no
                 // root directory.
                 std::vector<BYTE> block(sizeof(FILE_RENAME_INFO) + (moved.size() + 1) * sizeof(WCHAR));
                 auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(block.data());
                 // A length in bytes without the terminator, though the terminator is copied too:
                 // a 10-unit name gives 20 here and 22 bytes copied.
                 rename->FileNameLength = static_cast<DWORD>(moved.size() * sizeof(WCHAR));
                 std::memcpy(rename->FileName, moved.c_str(), (moved.size() + 1) * sizeof(WCHAR));
                 bool failed = h != INVALID_HANDLE_VALUE &&
                               !SetFileInformationByHandle(h, FileRenameInfo, rename, static_cast<DWORD>(block.size()));
                 // Saved at once and put back before returning, because the close and the
                 // attribute query may change the last error that the test reads afterwards.
                 DWORD code = GetLastError();
                 CloseHandle(h);
                 failed = failed && GetFileAttributesW(other.c_str()) != INVALID_FILE_ATTRIBUTES;
                 SetLastError(code);
                 return failed;
               }}),
    [](const testing::TestParamInfo<OpCase>& test) { return std::string(test.param.Name); });

// A limited transfer still succeeds and moves the file position only by what was transferred, so
// callers must go by the count. Ten bytes are read as 3, 3 and, with the limit lifted, the
// remaining 4.
TEST_F(Fault, TransferLimitsShortenReadsAndWrites) {
  const WString path = Path("limited.bin");
  WriteAll(path, "0123456789");
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  KelFaultLimitTransfer(KelOp::ReadFile, 3);
  char b[16];
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(h, b, sizeof b, &n, nullptr));
  EXPECT_EQ(std::string(b, n), "012");
  ASSERT_TRUE(ReadFile(h, b, sizeof b, &n, nullptr));
  EXPECT_EQ(std::string(b, n), "345");
  KelFaultLimitTransfer(KelOp::ReadFile, KelNoLimit);
  ASSERT_TRUE(ReadFile(h, b, sizeof b, &n, nullptr));
  EXPECT_EQ(std::string(b, n), "6789");

  KelFaultLimitTransfer(KelOp::WriteFile, 0);
  n = 99;
  EXPECT_TRUE(WriteFile(h, "abc", 3, &n, nullptr)) << "a limit of 0 writes nothing and still succeeds";
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(GetFileSize(h, nullptr), 10u);
  // The reads left the position at the end, byte 10, so two of the three bytes are appended and
  // the size becomes 12.
  KelFaultLimitTransfer(KelOp::WriteFile, 2);
  EXPECT_TRUE(WriteFile(h, "abc", 3, &n, nullptr));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(GetFileSize(h, nullptr), 12u);
  CloseHandle(h);
}

// A block above the limit fails as a process without the room would; one
// at the limit is had. What is live is counted as it is taken and given back.
TEST_F(Fault, AllocationLimitAndLiveResources) {
  // Later counts are compared with this snapshot, since the process may already hold resources of
  // its own.
  const KelLiveResources before = KelLive();
  // For allocations the limit is a ceiling on one block's size and shortens nothing: 4097 bytes
  // fail and 4096 succeed.
  KelFaultLimitTransfer(KelOp::HeapAlloc, 4096);
  SetLastError(0);
  EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, 4097), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  void* block = HeapAlloc(GetProcessHeap(), 0, 4096);
  ASSERT_NE(block, nullptr);
  KelFaultLimitTransfer(KelOp::HeapAlloc, KelNoLimit);

  const WString path = Path("live.bin");
  WriteAll(path, std::string(100, 'x'));
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  ASSERT_NE(view, nullptr);
  HMODULE module = LoadLibraryW(W(KEL_LIBRARY_PATH).c_str());
  ASSERT_NE(module, nullptr);
  CloseHandle(mapping);  // the view keeps the mapping alive
  KelLiveResources held = KelLive();
  EXPECT_EQ(held.HeapBlocks, before.HeapBlocks + 1);
  // The two are the file and the mapping. The mapping's own handle is closed already, but it stays
  // counted until its view is unmapped.
  EXPECT_EQ(held.Handles, before.Handles + 2);
  EXPECT_EQ(held.Views, before.Views + 1);
  EXPECT_EQ(held.Libraries, before.Libraries + 1);

  FreeLibrary(module);
  UnmapViewOfFile(view);
  CloseHandle(file);
  HeapFree(GetProcessHeap(), 0, block);
  EXPECT_EQ(KelLive(), before);
}

// Moves the controls off their defaults, then checks that a single reset brings them back. The
// GetTempPath plan would fail the next ten calls, so the first call after the reset succeeding
// shows that it is gone.
TEST_F(Fault, ResetLiftsPlansLimitsCountersAndRecords) {
  KelFaultFail(KelOp::GetTempPath, 1, ERROR_ACCESS_DENIED, 10);
  KelFaultLimitTransfer(KelOp::ReadFile, 1);
  PostMessageW(nullptr, 1, 2, 3);
  OutputDebugStringW(u"x");
  MessageBoxW(nullptr, u"t", u"c", 0);
  Sleep(5);
  KelSetTempPath(u"/elsewhere/");
  KelSetProcessId(77);
  KelSetCommandLine(u"set");
  KelFaultReset();
  WCHAR b[300];
  EXPECT_NE(GetTempPathW(300, b), 0u);
  EXPECT_NE(std::u16string(b), u"/elsewhere/");
  // Just the call made above, counted from zero after the reset.
  EXPECT_EQ(KelFaultCalls(KelOp::GetTempPath), 1u);
  EXPECT_EQ(KelFaultCalls(KelOp::HeapAlloc), 0u);
  EXPECT_EQ(KelPostedCount(), 0u);
  EXPECT_EQ(KelDebugStringCount(), 0u);
  EXPECT_EQ(KelMessageBoxCount(), 0u);
  EXPECT_EQ(KelSleepCalls(), 0u);
  EXPECT_EQ(KelSleptMilliseconds(), 0u);
  EXPECT_NE(GetCurrentProcessId(), 77u);
  EXPECT_EQ(std::u16string(GetCommandLineW()), u"kel-test");
}

TEST_F(Fault, MessagesAndDebugOutputAreKeptAsCopies) {
  WCHAR text[] = u"first";
  OutputDebugStringW(text);
  EXPECT_EQ(MessageBoxW(reinterpret_cast<HWND>(0x10), text, u"KEL Loader", 0x200010u), IDOK);
  // Changes the caller's buffer after both calls; a record that kept the pointer would now read
  // "Xirst".
  text[0] = u'X';
  OutputDebugStringW(u"second");
  ASSERT_EQ(KelDebugStringCount(), 2u);
  EXPECT_EQ(std::u16string(KelDebugString(0)), u"first");
  EXPECT_EQ(std::u16string(KelDebugString(1)), u"second");
  EXPECT_EQ(KelDebugString(2), nullptr);
  ASSERT_EQ(KelMessageBoxCount(), 1u);
  const KelMessageBox box = KelMessageBoxAt(0);
  EXPECT_EQ(box.Owner, reinterpret_cast<HWND>(0x10));
  EXPECT_EQ(std::u16string(box.Text), u"first");
  EXPECT_EQ(std::u16string(box.Caption), u"KEL Loader");
  EXPECT_EQ(box.Style, 0x200010u);

  EXPECT_TRUE(PostMessageW(reinterpret_cast<HWND>(0x20), 0x1401, 0, 65536));
  EXPECT_TRUE(PostMessageW(reinterpret_cast<HWND>(0x20), 0x1403, 0, 0));
  ASSERT_EQ(KelPostedCount(), 2u);
  EXPECT_EQ(KelPosted(0).Message, 0x1401u);
  // 65536 does not fit in 16 bits, so this also catches a parameter cut short on its way into the
  // record.
  EXPECT_EQ(KelPosted(0).LParam, 65536);
  EXPECT_EQ(KelPosted(1).Message, 0x1403u);
  EXPECT_EQ(KelPosted(1).Window, reinterpret_cast<HWND>(0x20));
}

TEST_F(Fault, SleepIsRecordedWithoutPausing) {
  // An hour: the test would time out if it really slept.
  Sleep(3600000);
  Sleep(500);
  EXPECT_EQ(KelSleepCalls(), 2u);
  EXPECT_EQ(KelSleptMilliseconds(), 3600500u);
  // A real sleep is recorded as well, so the count goes on to 3; one millisecond keeps the test
  // quick.
  KelSetRealSleep(true);
  Sleep(1);
  EXPECT_EQ(KelSleepCalls(), 3u);
}

TEST_F(Fault, ProcessFactsCanBeSet) {
  KelSetProcessId(0xF10);
  EXPECT_EQ(GetCurrentProcessId(), 0xF10u);
  // Zero withdraws the set id instead of becoming the id.
  KelSetProcessId(0);
  EXPECT_NE(GetCurrentProcessId(), 0xF10u);

  KelSetCommandLine(u"\"setup.exe\" alpha beta");
  EXPECT_EQ(std::u16string(GetCommandLineW()), u"\"setup.exe\" alpha beta");
  KelSetCommandLine(nullptr);
  EXPECT_EQ(std::u16string(GetCommandLineW()), u"kel-test");

  WCHAR b[300];
  KelSetTempPath(u"/var/kel/");
  EXPECT_EQ(GetTempPathW(300, b), 9u);
  EXPECT_EQ(std::u16string(b), u"/var/kel/");
  // The path has 9 units and needs a tenth for the terminator. With room for 9 the call returns
  // the size required, 10, while the success above returned the length without the terminator, 9.
  EXPECT_EQ(GetTempPathW(9, b), 10u);
  // Null hands the choice back to the environment: TMPDIR if it is set, otherwise /tmp/.
  KelSetTempPath(nullptr);
  const char* saved = std::getenv("TMPDIR");
  // Copied because the pointer from getenv may not survive the setenv and unsetenv calls below.
  const std::string keep = saved != nullptr ? saved : "";
  setenv("TMPDIR", "/some/dir", 1);
  GetTempPathW(300, b);
  EXPECT_EQ(std::u16string(b), u"/some/dir/") << "a separator is added";
  unsetenv("TMPDIR");
  GetTempPathW(300, b);
  EXPECT_EQ(std::u16string(b), u"/tmp/");
  // If the variable was not set at first, the unsetenv above has already restored that state.
  if (saved != nullptr) setenv("TMPDIR", keep.c_str(), 1);
}

TEST_F(Fault, ModuleImageNamesAndMapsTheGivenFile) {
  const WString image = Path("setup.exe");
  // The length is no multiple of a page: with 4096-byte pages the file ends inside the second one,
  // so index 4999 is the last file byte and 5000 the first of the zero tail.
  std::string bytes(5000, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  bytes[4999] = '!';
  WriteAll(image, bytes);
  // Steers both the module file name and the module handle asked for with null.
  KelSetModuleImage(image.c_str());
  WCHAR b[300];
  EXPECT_EQ(GetModuleFileNameW(nullptr, b, 300), image.size());
  EXPECT_EQ(WString(b), image);
  const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base[0], 'M');
  EXPECT_EQ(base[1], 'Z');
  EXPECT_EQ(base[4999], '!');
  EXPECT_EQ(base[5000], 0) << "the rest of the page reads as zero";

  const WString empty = Path("empty.exe");
  WriteAll(empty, "");
  // Even an image without a single byte must give a base that can be read.
  KelSetModuleImage(empty.c_str());
  base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base[0], 0);

  // Setting a missing image reports nothing; the error comes when the handle is asked for.
  KelSetModuleImage(Path("missing.exe").c_str());
  EXPECT_EQ(GetModuleHandleW(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  KelSetModuleImage(nullptr);
  EXPECT_GT(GetModuleFileNameW(nullptr, b, 300), 0u);
  base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
  ASSERT_NE(base, nullptr);
  // The literal is split because E is a hex digit and would otherwise be taken into the \x7F
  // escape.
  EXPECT_EQ(std::memcmp(base, "\x7F" "ELF", 4), 0) << "the default image is the test program itself";
}

// Where a file system refuses extended attributes the bits live in a table
// keyed by the file's identity: they still round-trip, follow a rename and
// stop writing and deletion.
TEST_F(Fault, AttributeBitsWithoutExtendedAttributes) {
  KelForceAttributeFallback(true);
  const WString path = Path("plain.bin");
  const WString moved = Path("moved.bin");
  WriteAll(path, "x");
  EXPECT_EQ(GetFileAttributesW(path.c_str()), FILE_ATTRIBUTE_ARCHIVE);
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));
  ASSERT_TRUE(MoveFileExW(path.c_str(), moved.c_str(), 0));
  // READONLY 0x01 and SYSTEM 0x04 were set, and ARCHIVE 0x20 is reported with them after the move:
  // 0x25 in all.
  EXPECT_EQ(GetFileAttributesW(moved.c_str()), 0x25u);
  EXPECT_EQ(CreateFileW(moved.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFileW(moved.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Clearing READONLY is what lets the deletion below succeed.
  ASSERT_TRUE(SetFileAttributesW(moved.c_str(), 0));
  EXPECT_TRUE(DeleteFileW(moved.c_str()));
  // The bits were never written beside the file.
  KelForceAttributeFallback(false);
  // The first file was moved away and deleted, so this makes a new one. HIDDEN is then set with
  // the fallback on and read with it off, and its absence shows that the bit stayed in the table.
  WriteAll(path, "y");
  KelForceAttributeFallback(true);
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN));
  KelForceAttributeFallback(false);
  EXPECT_EQ(GetFileAttributesW(path.c_str()), FILE_ATTRIBUTE_ARCHIVE);
}

// In 32-bit stdcall decoration the @8 counts argument bytes, 4 for the pointer and 4 for the
// DWORD. The lookup is by that literal name, so the export must be spelled the same way.
TEST_F(Fault, AHostEngineExportsTheDecoratedEntryName) {
  HMODULE module = LoadLibraryW(W(KEL_LIBRARY_PATH).c_str());
  ASSERT_NE(module, nullptr);
  using Entry = DWORD (*)(LPCWSTR, DWORD);
  // The step through void (*)() keeps compilers from warning about a cast between unlike function
  // types.
  auto entry = reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(GetProcAddress(module, "_KelRunInstallerW@8")));
  ASSERT_NE(entry, nullptr) << GetLastError();
  EXPECT_EQ(entry(u"x", 1), 8u);
  FreeLibrary(module);
}

// The call runs in a child process, so the test program survives it. The code must stay within
// 255, as a POSIX exit status keeps only the low 8 bits; the empty pattern accepts whatever is on
// stderr.
TEST_F(Fault, ExitProcessEndsWithTheCode) {
  EXPECT_EXIT(ExitProcess(249), testing::ExitedWithCode(249), "");
}

}  // namespace
