// RunLaunchSequence over the POSIX platform layer: a minimal PE32 file whose
// .kelstub archive holds a host engine library stands in for the running
// setup executable.
#include "archive_test_support.h"
#include "host_files.h"
#include "kel/archive_writer.h"
#include "kel/fault.h"
#include "kel/launch.h"
#include "pe_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

using keltest::Wide;

std::string Narrow(const WCHAR* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out += static_cast<char>(*text);
  return out;
}

std::vector<uint8_t> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = dir_ / "temp";
    fs::create_directory(temp_);
    record_ = dir_ / "record.txt";
    setup_ = dir_ / "setup.exe";
    tempWide_ = Wide(temp_.string() + "/");
    setupWide_ = Wide(setup_.string());
    ResetPlatform();
    setenv("KEL_TEST_ENGINE_RECORD", record_.c_str(), 1);
    setenv("KEL_TEST_ENGINE_RESULT", "0", 1);
  }

  // The process each run of the sequence starts in: no faults, counts or
  // reports, and the fixture's temporary folder, process id, command line and
  // setup file. A test that varies one of these sets it after this.
  void ResetPlatform() {
    KelFaultReset();
    KelSetTempPath(tempWide_.c_str());
    KelSetProcessId(0xF10);
    KelSetCommandLine(u"\"setup.exe\" alpha beta");
    KelSetModuleImage(setupWide_.c_str());
  }

  void TearDown() override {
    KelFaultReset();
    unsetenv("KEL_TEST_ENGINE_RECORD");
    unsetenv("KEL_TEST_ENGINE_RESULT");
  }

  // The .kelstub archive: one entry, `engine`'s bytes under EngineEntryId.
  std::vector<uint8_t> StubArchive(const char* engine, DWORD attributes) {
    std::u16string source = Wide(engine);
    ArchiveWriterEntry entry = {};
    entry.Id = EngineEntryId;
    entry.SourcePath = source.c_str();
    entry.LastWriteTime = {0xD53E8000u, 0x01D9A1B2u};
    entry.Attributes = attributes;
    ArchiveWriterOptions options;
    InitArchiveWriterOptions(&options);
    options.DictionarySize = 1u << 16;
    std::u16string archive = Wide((dir_ / "stub.kla").string());
    EXPECT_EQ(WriteArchiveFile(archive.c_str(), &entry, 1, &options, nullptr), ERROR_SUCCESS);
    return ReadAll(dir_ / "stub.kla");
  }

  void WriteSetup(const std::vector<uint8_t>& image) {
    std::ofstream out(setup_, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    out.close();
    KelSetModuleImage(setupWide_.c_str());
  }

  void WriteSetupWithEngine(const char* engine = KEL_TEST_ENGINE,
                            DWORD attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM) {
    WriteSetup(keltest::ImageWithSection(".kelstub", StubArchive(engine, attributes)));
  }

  fs::path EnginePath(const char* name = "Kel-0F10.dll") const { return temp_ / name; }

  std::vector<std::string> Record() const {
    std::ifstream in(record_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp_)) names.push_back(entry.path().filename());
    return names;
  }

  // One failure reported: the same text on the debugger output and in the
  // box, which has no owner, the caption and the error style.
  void ExpectOneReport(const std::string& text) {
    ASSERT_EQ(KelDebugStringCount(), 1u);
    EXPECT_EQ(Narrow(KelDebugString(0)), text);
    ASSERT_EQ(KelMessageBoxCount(), 1u);
    KelMessageBox box = KelMessageBoxAt(0);
    EXPECT_EQ(box.Owner, nullptr);
    EXPECT_EQ(Narrow(box.Text), text);
    EXPECT_EQ(Narrow(box.Caption), "KEL Loader");
    EXPECT_EQ(box.Style, 0x200010u);
  }

  void ExpectNoReport() {
    EXPECT_EQ(KelDebugStringCount(), 0u);
    EXPECT_EQ(KelMessageBoxCount(), 0u);
  }

  keltest::TempDir dir_{"launch"};
  fs::path temp_, record_, setup_;
  std::u16string tempWide_, setupWide_;
};

TEST_F(LaunchTest, EngineResultBecomesTheExitCodeAndItsFileIsGone) {
  WriteSetupWithEngine();
  for (const char* result : {"0", "1", "249", "0xFFFFFFFF"}) {
    SCOPED_TRACE(result);
    ResetPlatform();
    setenv("KEL_TEST_ENGINE_RESULT", result, 1);
    fs::remove(record_);

    EXPECT_EQ(RunLaunchSequence(), static_cast<DWORD>(std::strtoul(result, nullptr, 0)));
    ExpectNoReport();
    std::vector<std::string> record = Record();
    ASSERT_EQ(record.size(), 3u);
    // Empty "Arguments", empty trailer, the user's arguments, then /d:.
    EXPECT_EQ(record[0], "  alpha beta /d:\"" + setup_.string() + "\"");
    EXPECT_EQ(record[1], EnginePath().string());
    EXPECT_EQ(record[2], "0");
    EXPECT_EQ(KelFaultCalls(KelOp::FreeLibrary), 1u);
    EXPECT_EQ(KelFaultCalls(KelOp::DeleteFile), 1u);
    EXPECT_EQ(KelSleepCalls(), 0u);
    EXPECT_TRUE(TempFiles().empty());
  }
}

TEST_F(LaunchTest, TemporaryNameComesFromTheFoldedProcessId) {
  WriteSetupWithEngine();
  struct Case {
    DWORD ProcessId;
    const char* Name;
  };
  for (const Case& c : {Case{0xF10, "Kel-0F10.dll"}, Case{0x1ABCD, "Kel-ABCC.dll"},
                        Case{0x10001, "Kel-0000.dll"}, Case{0xFFFF0000, "Kel-FFFF.dll"}}) {
    SCOPED_TRACE(c.Name);
    KelSetProcessId(c.ProcessId);
    ASSERT_EQ(RunLaunchSequence(), 0u);
    std::vector<std::string> record = Record();
    ASSERT_EQ(record.size(), 3u);
    EXPECT_EQ(record[1], EnginePath(c.Name).string());
  }
}

TEST_F(LaunchTest, NoStubSectionTouchesNoFile) {
  WriteSetup(keltest::ImageWithSection(".kelarch", StubArchive(KEL_TEST_ENGINE, 5)));
  // Writing the fixture opened files; only the sequence's calls count.
  unsigned opened = KelFaultCalls(KelOp::CreateFile);
  unsigned queried = KelFaultCalls(KelOp::GetFileAttributes);
  EXPECT_EQ(RunLaunchSequence(), 254u);
  ExpectOneReport("Executable has no .kelstub section\n");
  EXPECT_EQ(KelFaultCalls(KelOp::GetTempPath), 0u);
  EXPECT_EQ(KelFaultCalls(KelOp::CreateFile), opened);
  EXPECT_EQ(KelFaultCalls(KelOp::GetFileAttributes), queried);
  EXPECT_EQ(KelFaultCalls(KelOp::DeleteFile), 0u);
  EXPECT_EQ(KelFaultCalls(KelOp::LoadLibrary), 0u);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(LaunchTest, BadSignatureIsItsOwnReport) {
  std::vector<uint8_t> image =
      keltest::ImageWithSection(".kelstub", StubArchive(KEL_TEST_ENGINE, 5));
  image[keltest::kSetupPeOffset] = 'X';
  WriteSetup(image);
  unsigned opened = KelFaultCalls(KelOp::CreateFile);
  EXPECT_EQ(RunLaunchSequence(), 254u);
  ExpectOneReport("Executable has no valid MZ signature\n");
  EXPECT_EQ(KelFaultCalls(KelOp::CreateFile), opened);
  EXPECT_EQ(KelFaultCalls(KelOp::GetTempPath), 0u);
}

// True when nothing holds the file at `path` against renaming: it moves aside
// and back (the running image's file can be renamed, a held one cannot).
bool Unheld(const std::u16string& path) {
  const std::u16string aside = path + u".aside";
  return MoveFileW(path.c_str(), aside.c_str()) && MoveFileW(aside.c_str(), path.c_str());
}

// ---- The engine is not started: one report, exit 249, no file left ----------------

// The call of Op that fails, counted from the failing run's start; 0: none.
struct PlannedFault {
  KelOp Op;
  unsigned Call;
  DWORD Code;
};
// The last allocation of a run that succeeds: the command line is the
// sequence's last allocation before the engine runs.
constexpr unsigned kLastAllocation = ~0u;

// A row breaks one step between extraction and the engine's run, by the engine
// it packs, a spoiled archive or one planned fault.
struct NotStartedCase {
  const char* Name;
  const char* Engine;
  bool SpoilMagic;
  PlannedFault Fault;
  const char* Report;  // the report's text before the engine path
  // Calls counted since the platform's last reset: the fixture's set-up or,
  // for kLastAllocation, the end of the run that found the allocation.
  std::vector<std::pair<KelOp, unsigned>> Calls;
};
void PrintTo(const NotStartedCase& c, std::ostream* os) { *os << c.Name; }

class EngineNotStarted : public LaunchTest, public ::testing::WithParamInterface<NotStartedCase> {};

TEST_P(EngineNotStarted, ReportsOnceAndLeavesNoFile) {
  const NotStartedCase& c = GetParam();
  std::vector<uint8_t> archive = StubArchive(c.Engine, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM);
  if (c.SpoilMagic) archive[16] ^= 0xFF;  // ArchiveHeader.Magic
  WriteSetup(keltest::ImageWithSection(".kelstub", archive));
  PlannedFault fault = c.Fault;
  if (fault.Call == kLastAllocation) {
    unsigned before = KelFaultCalls(KelOp::HeapAlloc);
    ASSERT_EQ(RunLaunchSequence(), 0u);
    fault.Call = KelFaultCalls(KelOp::HeapAlloc) - before;
    fs::remove(record_);
    ResetPlatform();
  }
  if (fault.Call != 0) KelFaultFail(fault.Op, fault.Call, fault.Code);

  EXPECT_EQ(RunLaunchSequence(), 249u);
  ExpectOneReport(c.Report + EnginePath().string() + "\n");
  EXPECT_FALSE(fs::exists(record_));  // the engine never ran
  for (const auto& [op, count] : c.Calls) {
    EXPECT_EQ(KelFaultCalls(op), count) << "calls of KelOp " << static_cast<unsigned>(op);
  }
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_TRUE(Unheld(setupWide_)) << "the setup is still held: " << GetLastError();
}

const NotStartedCase kNotStartedCases[] = {
    // The setup's hold is the run's first open: another process has the
    // setup open for writing. No engine file was made.
    {"SetupThatCannotBeHeldIsAnExtractionFailure", KEL_TEST_ENGINE, false,
     {KelOp::CreateFile, 1, ERROR_SHARING_VIOLATION}, "Error 32 while extracting KEL.DLL to ",
     {{KelOp::LoadLibrary, 0}, {KelOp::DeleteFile, 0}, {KelOp::NtAreMappedFilesTheSame, 0}}},
    {"SetupThatCannotBeMappedIsAnExtractionFailure", KEL_TEST_ENGINE, false,
     {KelOp::CreateFileMapping, 1, ERROR_NOT_ENOUGH_MEMORY}, "Error 8 while extracting KEL.DLL to ",
     {{KelOp::LoadLibrary, 0}, {KelOp::DeleteFile, 0}, {KelOp::NtAreMappedFilesTheSame, 0}}},
    // ntdll's check is the run's first GetProcAddress.
    {"MissingImageCheckIsAnExtractionFailure", KEL_TEST_ENGINE, false,
     {KelOp::GetProcAddress, 1, ERROR_PROC_NOT_FOUND}, "Error 1006 while extracting KEL.DLL to ",
     {{KelOp::LoadLibrary, 0}, {KelOp::DeleteFile, 0}, {KelOp::NtAreMappedFilesTheSame, 0}}},
    {"SetupThatIsNotTheImageIsAnExtractionFailure", KEL_TEST_ENGINE, false,
     {KelOp::NtAreMappedFilesTheSame, 1, static_cast<DWORD>(STATUS_NOT_SAME_DEVICE)},
     "Error 1006 while extracting KEL.DLL to ", {{KelOp::LoadLibrary, 0}, {KelOp::DeleteFile, 0}}},
    {"AnyOtherAnswerOfTheImageCheckIsAnExtractionFailure", KEL_TEST_ENGINE, false,
     {KelOp::NtAreMappedFilesTheSame, 1, static_cast<DWORD>(STATUS_INVALID_ADDRESS)},
     "Error 1006 while extracting KEL.DLL to ", {{KelOp::LoadLibrary, 0}, {KelOp::DeleteFile, 0}}},
    {"ExtractionFailingBeforeTheFileExistsDeletesNothing", KEL_TEST_ENGINE, true, {},
     "Error 13 while extracting KEL.DLL to ",
     {{KelOp::DeleteFile, 0}, {KelOp::LoadLibrary, 0}}},
    {"ExtractionFailingAfterTheFileExistsDeletesThePartialFile", KEL_TEST_ENGINE, false,
     {KelOp::WriteFile, 1, ERROR_DISK_FULL}, "Error 112 while extracting KEL.DLL to ",
     {{KelOp::LoadLibrary, 0}, {KelOp::DeleteFile, 1}}},
    // The setup's hold, the new engine file (the archive is read through the
    // hold), then the pin: another process holds the file. The extracted
    // file existed and is deleted.
    {"FailureToPinIsAnExtractionFailure", KEL_TEST_ENGINE, false,
     {KelOp::CreateFile, 3, ERROR_SHARING_VIOLATION}, "Error 32 while extracting KEL.DLL to ",
     {{KelOp::LoadLibrary, 0}, {KelOp::DeleteFile, 1}}},
    {"LoadFailureIsReportedAndTheFileDeleted", KEL_TEST_ENGINE, false,
     {KelOp::LoadLibrary, 1, ERROR_BAD_EXE_FORMAT}, "Error 193 while loading KEL.DLL ",
     {{KelOp::FreeLibrary, 0}, {KelOp::DeleteFile, 1}}},
    // Composing starts by reading the version resource.
    {"MissingEntryPointUnloadsAndDeletesWithoutComposing", KEL_TEST_ENGINE_WITHOUT_ENTRY, false,
     {}, "Error 127 while retrieving KelRunInstaller() entry point from ",
     {{KelOp::FreeLibrary, 1}, {KelOp::DeleteFile, 1}, {KelOp::GetFileVersionInfoSize, 0}}},
    {"NoMemoryForTheCommandLineIsReportedAndCleanedUp", KEL_TEST_ENGINE, false,
     {KelOp::HeapAlloc, kLastAllocation, ERROR_NOT_ENOUGH_MEMORY},
     "Error 8 while composing the command line for KEL.DLL ",
     {{KelOp::FreeLibrary, 1}, {KelOp::DeleteFile, 1}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, EngineNotStarted, ::testing::ValuesIn(kNotStartedCases),
                         ::testing::PrintToStringParamName());

// The engine entry's header claims 4 GiB or more: outside input like every
// byte of the file, so the claim takes no memory; the stream's end marker
// comes first (38), an extraction failure, the partial file deleted.
TEST_F(LaunchTest, EngineEntryClaimingFourGiBOrMoreFailsAtTheEndMarker) {
  const std::vector<uint8_t> engine = ReadAll(KEL_TEST_ENGINE);
  for (uint64_t claim : {uint64_t{1} << 32, ~uint64_t{0}}) {
    SCOPED_TRACE(claim);
    kat::EntrySpec spec;
    spec.Id = EngineEntryId;
    spec.Size = claim;
    kat::Bytes stream = kat::EntryHeaderBytes(spec);
    kat::Append(stream, engine);
    WriteSetup(keltest::ImageWithSection(".kelstub", kat::MakeArchive(stream)));
    ResetPlatform();
    EXPECT_EQ(RunLaunchSequence(), 249u);
    ExpectOneReport("Error 38 while extracting KEL.DLL to " + EnginePath().string() + "\n");
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_EQ(KelFaultCalls(KelOp::LoadLibrary), 0u);
    EXPECT_TRUE(TempFiles().empty());
  }
}

TEST_F(LaunchTest, SystemQueriesThatFailEndWith255) {
  WriteSetupWithEngine();
  KelFaultFail(KelOp::GetModuleFileName, 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(RunLaunchSequence(), 255u);
  ExpectOneReport("GetModuleFileName() failed => 5\n");
  EXPECT_EQ(KelFaultCalls(KelOp::GetTempPath), 0u);

  ResetPlatform();
  KelFaultFail(KelOp::GetTempPath, 1, ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(RunLaunchSequence(), 255u);
  ExpectOneReport("GetTempPath() failed => 3\n");
  EXPECT_EQ(KelFaultCalls(KelOp::CreateFile), 0u);
  EXPECT_EQ(KelFaultCalls(KelOp::GetFileAttributes), 0u);
  EXPECT_EQ(KelFaultCalls(KelOp::DeleteFile), 0u);
}

TEST_F(LaunchTest, SetupPathThatDoesNotFitItsBufferIsRefused) {
  // 260 characters hold 259 and the NUL; a longer path would be cut, and the
  // engine would be sent the wrong file.
  WriteSetupWithEngine();
  for (size_t length : {size_t{259}, size_t{260}, size_t{300}}) {
    SCOPED_TRACE(length);
    std::string path = dir_.Root().string();
    size_t fill = length - path.size() - std::string("/setup.exe").size();
    while (fill > 0) {  // folders of at most 100 characters, each with its '/'
      size_t take = std::min<size_t>(101, fill);
      if (fill - take == 1) --take;
      path += "/" + std::string(take - 1, 'd');
      fill -= take;
    }
    fs::create_directories(path);
    path += "/setup.exe";
    fs::copy_file(setup_, path, fs::copy_options::overwrite_existing);
    ASSERT_EQ(path.size(), length);

    ResetPlatform();
    std::u16string wide = Wide(path);
    KelSetModuleImage(wide.c_str());
    DWORD exitCode = RunLaunchSequence();
    if (length == 259) {
      EXPECT_EQ(exitCode, 0u);
      ExpectNoReport();
    } else {
      EXPECT_EQ(exitCode, 255u);
      ExpectOneReport("GetModuleFileName() failed => 122\n");
      EXPECT_EQ(KelFaultCalls(KelOp::GetTempPath), 0u);
    }
  }
}

TEST_F(LaunchTest, TemporaryFolderWithoutRoomForTheNameIsRefused) {
  WriteSetupWithEngine();
  // 1032 characters hold the folder, the 12-character name and the NUL.
  for (size_t length : {size_t{1019}, size_t{1020}}) {
    SCOPED_TRACE(length);
    ResetPlatform();
    std::u16string longPath = tempWide_;
    while (longPath.size() < length - 1) longPath += u'x';
    longPath += u'/';
    KelSetTempPath(longPath.c_str());
    DWORD exitCode = RunLaunchSequence();
    if (length == 1019) {
      // The name fits; the folder does not exist, so extraction fails, with
      // whatever code the file system gives for such a path.
      EXPECT_EQ(exitCode, 249u);
      ASSERT_EQ(KelDebugStringCount(), 1u);
      // The message is longer than the formatter writes: cut at 1,023.
      std::string text = Narrow(KelDebugString(0));
      EXPECT_EQ(text.rfind("Error ", 0), 0u);
      EXPECT_NE(text.find(" while extracting KEL.DLL to " + Narrow(tempWide_.c_str())), std::string::npos);
      EXPECT_EQ(text.size(), 1023u);
    } else {
      EXPECT_EQ(exitCode, 255u);
      ExpectOneReport("GetTempPath() failed => 122\n");
      EXPECT_EQ(KelFaultCalls(KelOp::DeleteFile), 0u);
    }
  }
}

TEST_F(LaunchTest, ReadOnlyAndSystemAreClearedAndTheOtherBitsKept) {
  // Hidden and archive besides read-only and system.
  WriteSetupWithEngine(KEL_TEST_ENGINE, 0x27);
  // The file stays so that its attributes can be read.
  KelFaultFail(KelOp::DeleteFile, 1, ERROR_SHARING_VIOLATION);
  EXPECT_EQ(RunLaunchSequence(), 0u);
  std::u16string engine = Wide(EnginePath().string());
  EXPECT_EQ(GetFileAttributesW(engine.c_str()), 0x22u);
}

TEST_F(LaunchTest, ReadOnlySystemFileIsDeletedAtTheFirstAttempt) {
  WriteSetupWithEngine(KEL_TEST_ENGINE, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM);
  EXPECT_EQ(RunLaunchSequence(), 0u);
  EXPECT_EQ(KelFaultCalls(KelOp::DeleteFile), 1u);
  EXPECT_EQ(KelSleepCalls(), 0u);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(LaunchTest, DeletionRetriesOnlyWhileAccessIsDenied) {
  struct Case {
    const char* Name;
    DWORD Code;
    unsigned Failures;
    unsigned Attempts;
    unsigned Sleeps;
    bool Stays;
  };
  WriteSetupWithEngine();
  for (const Case& c : {
           Case{"locked for good", ERROR_ACCESS_DENIED, 10, 10, 10, true},
           Case{"unlocked at the last attempt", ERROR_ACCESS_DENIED, 9, 10, 9, false},
           Case{"sharing violation", ERROR_SHARING_VIOLATION, 1, 1, 0, true},
           Case{"other failure", ERROR_WRITE_PROTECT, 1, 1, 0, true},
       }) {
    SCOPED_TRACE(c.Name);
    ResetPlatform();
    setenv("KEL_TEST_ENGINE_RESULT", "7", 1);
    KelFaultFail(KelOp::DeleteFile, 1, c.Code, c.Failures);

    EXPECT_EQ(RunLaunchSequence(), 7u);
    ExpectNoReport();
    EXPECT_EQ(KelFaultCalls(KelOp::DeleteFile), c.Attempts);
    EXPECT_EQ(KelSleepCalls(), c.Sleeps);
    EXPECT_EQ(KelSleptMilliseconds(), c.Sleeps * 500u);
    EXPECT_EQ(fs::exists(EnginePath()), c.Stays);
    std::error_code ignored;
    std::u16string engine = Wide(EnginePath().string());
    SetFileAttributesW(engine.c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove(EnginePath(), ignored);
  }
}

// The clean-up's attribute query fails although the file is there (any
// code but "not found" included): that step does nothing more. Neither the
// attributes are rewritten nor the delete tried, so the engine stays as it
// was extracted; the run still ends with the engine's result, unreported.
TEST_F(LaunchTest, FailedAttributeQueryEndsTheCleanUp) {
  // Read-only, hidden, system and archive: the bits the clean-up would clear
  // and those it would keep.
  const DWORD extracted = 0x27;
  WriteSetupWithEngine(KEL_TEST_ENGINE, extracted);
  ASSERT_EQ(RunLaunchSequence(), 0u);
  // The clean-up's query is the run's last, and its attribute clearing the
  // run's last SetFileAttributesW.
  const unsigned last = KelFaultCalls(KelOp::GetFileAttributes);
  const unsigned sets = KelFaultCalls(KelOp::SetFileAttributes);
  ASSERT_GT(last, 0u);
  ASSERT_GT(sets, 0u);
  std::u16string engine = Wide(EnginePath().string());
  for (DWORD code : {DWORD{ERROR_ACCESS_DENIED}, DWORD{ERROR_LOCK_VIOLATION},
                     DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_PATH_NOT_FOUND}}) {
    SCOPED_TRACE(code);
    ResetPlatform();
    setenv("KEL_TEST_ENGINE_RESULT", "5", 1);
    KelFaultFail(KelOp::GetFileAttributes, last, code);
    EXPECT_EQ(RunLaunchSequence(), 5u);
    ExpectNoReport();
    EXPECT_EQ(KelFaultCalls(KelOp::GetFileAttributes), last);
    EXPECT_EQ(KelFaultCalls(KelOp::SetFileAttributes), sets - 1);
    EXPECT_EQ(KelFaultCalls(KelOp::DeleteFile), 0u);
    EXPECT_EQ(KelSleepCalls(), 0u);
    EXPECT_EQ(GetFileAttributesW(engine.c_str()), extracted);
    ASSERT_TRUE(SetFileAttributesW(engine.c_str(), FILE_ATTRIBUTE_NORMAL));
    ASSERT_TRUE(DeleteFileW(engine.c_str()));
  }
}

// What the platform holds as the clean-up's delete starts.
unsigned g_librariesAtDelete = ~0u;
unsigned g_unloadsAtDelete = ~0u;
void NoteDeleteStart() {
  g_librariesAtDelete = KelLive().Libraries;
  g_unloadsAtDelete = KelFaultCalls(KelOp::FreeLibrary);
}

// A loaded library's file cannot be deleted: the engine is unloaded first, so
// the delete goes at its first attempt instead of spending its retries.
TEST_F(LaunchTest, EngineIsUnloadedBeforeItsFileIsDeleted) {
  WriteSetupWithEngine();
  g_librariesAtDelete = g_unloadsAtDelete = ~0u;
  KelFaultCallBefore(KelOp::DeleteFile, 1, NoteDeleteStart);
  EXPECT_EQ(RunLaunchSequence(), 0u);
  EXPECT_EQ(g_unloadsAtDelete, 1u);
  EXPECT_EQ(g_librariesAtDelete, 0u);
  EXPECT_EQ(KelFaultCalls(KelOp::DeleteFile), 1u);
  EXPECT_TRUE(TempFiles().empty());
}

// The engine file's size before each WriteFile of the run.
fs::path g_writtenFile;
std::vector<uintmax_t> g_sizesBeforeWrites;
void NoteWriteStart() {
  std::error_code ignored;
  g_sizesBeforeWrites.push_back(fs::file_size(g_writtenFile, ignored));
  KelFaultCallBefore(KelOp::WriteFile, 1, NoteWriteStart);
}

// The engine is written in whole decoding chunks, the last one the rest:
// three chunks of 65,536 bytes and one of 55,944, each written as it is
// decoded (no write holds more than one chunk, none is split).
TEST_F(LaunchTest, EngineIsWrittenInDecodingChunks) {
  constexpr size_t kSize = 65536 * 3 + 55944;
  std::vector<uint8_t> engine = ReadAll(KEL_TEST_ENGINE);
  ASSERT_LT(engine.size(), kSize);
  // Bytes behind its segments do not change how the library loads.
  uint32_t x = 12345;
  while (engine.size() < kSize) {
    x = x * 1103515245u + 12345u;
    engine.push_back(static_cast<uint8_t>(x >> 24));
  }
  const fs::path padded = dir_ / "padded-engine.so";
  {
    std::ofstream out(padded, std::ios::binary);
    out.write(reinterpret_cast<const char*>(engine.data()), static_cast<std::streamsize>(engine.size()));
  }
  WriteSetupWithEngine(padded.c_str(), 0);
  ResetPlatform();
  g_writtenFile = EnginePath();
  g_sizesBeforeWrites.clear();
  KelFaultCallBefore(KelOp::WriteFile, 1, NoteWriteStart);
  EXPECT_EQ(RunLaunchSequence(), 0u);
  ExpectNoReport();
  EXPECT_EQ(Record().size(), 3u) << "the engine did not run";
  EXPECT_EQ(g_sizesBeforeWrites, (std::vector<uintmax_t>{0, 65536, 131072, 196608}));
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(LaunchTest, EarlierFileOfTheSameNameIsReplaced) {
  WriteSetupWithEngine();
  {
    std::ofstream stale(EnginePath(), std::ios::binary);
    stale << "left behind by an earlier run";
  }
  std::u16string engine = Wide(EnginePath().string());
  ASSERT_TRUE(SetFileAttributesW(engine.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));
  setenv("KEL_TEST_ENGINE_RESULT", "3", 1);
  EXPECT_EQ(RunLaunchSequence(), 3u);
  ExpectNoReport();
  EXPECT_TRUE(TempFiles().empty());
}

// The stub archive starts where ImageWithSection puts the section's raw data.
constexpr DWORD kStubOffset = keltest::kSetupDataOffset;

TEST_F(LaunchTest, PinnedEngineCannotBeReplacedUntilReleased) {
  WriteSetupWithEngine(KEL_TEST_ENGINE, 0);
  std::u16string engine = Wide(EnginePath().string());
  EntryBytes kept = {};
  ASSERT_EQ(ExtractEntryKeeping(setupWide_.c_str(), kStubOffset, EngineEntryId, engine.c_str(), &kept), 0u);

  HANDLE pinned = INVALID_HANDLE_VALUE;
  ASSERT_EQ(PinEngineFile(engine.c_str(), &kept, &pinned), 0u);
  HeapRelease(kept.Data);
  ASSERT_NE(pinned, INVALID_HANDLE_VALUE);
  const DWORD anySharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  EXPECT_EQ(CreateFileW(engine.c_str(), GENERIC_WRITE, anySharing, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(DeleteFileW(engine.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // Loading only reads, which the pin shares.
  HANDLE reader = CreateFileW(engine.c_str(), GENERIC_READ, anySharing, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  CloseHandle(reader);

  CloseHandle(pinned);
  EXPECT_TRUE(DeleteFileW(engine.c_str()));
}

TEST_F(LaunchTest, PinRefusesAnEngineFileThatDiffersFromItsEntry) {
  std::u16string engine = Wide(EnginePath().string());
  std::vector<uint8_t> original = ReadAll(KEL_TEST_ENGINE);
  ASSERT_GT(original.size(), 2u);
  // What the extraction kept.
  const EntryBytes expected = {original.data(), static_cast<DWORD>(original.size())};
  struct Case {
    const char* Name;
    std::vector<uint8_t> Bytes;
  };
  std::vector<Case> cases = {{"first byte changed", original},
                             {"last byte changed", original},
                             {"one byte more", original},
                             {"one byte less", original},
                             {"empty", {}}};
  cases[0].Bytes.front() ^= 1;
  cases[1].Bytes.back() ^= 0x80;
  cases[2].Bytes.push_back(0);
  cases[3].Bytes.pop_back();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    {
      std::ofstream out(EnginePath(), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(c.Bytes.data()), static_cast<std::streamsize>(c.Bytes.size()));
    }
    HANDLE pinned = reinterpret_cast<HANDLE>(1);
    EXPECT_EQ(PinEngineFile(engine.c_str(), &expected, &pinned), ERROR_FILE_INVALID);
    EXPECT_EQ(pinned, INVALID_HANDLE_VALUE);
    // Nothing is left holding the file.
    EXPECT_TRUE(DeleteFileW(engine.c_str()));
  }
}

// ---- The setup file is the started image for the whole run ---------------------

// The file at the setup path is not the image the system mapped: a copy with
// the same bytes, or a file put there after a rename once the process had
// started (while another process holds it for writing, the hold itself
// fails). The Loader refuses with its extraction message and 249; no engine
// runs, nothing is left, the file at the path is not held.
TEST_F(LaunchTest, SetupThatIsNotTheStartedImageIsRefused) {
  struct Case {
    const char* Name;
    bool ImageIsACopy;  // else: the started file is renamed and replaced
    bool WriterHoldsTheNewFile;
    DWORD Code;
  };
  const fs::path started = dir_ / "started.exe";
  for (const Case& c : {Case{"image is an equal copy", true, false, ERROR_FILE_INVALID},
                        Case{"replaced after start", false, false, ERROR_FILE_INVALID},
                        Case{"replaced and held for writing", false, true, ERROR_SHARING_VIOLATION}}) {
    SCOPED_TRACE(c.Name);
    WriteSetupWithEngine();
    ResetPlatform();
    std::u16string startedWide = Wide(started.string());
    HANDLE writer = INVALID_HANDLE_VALUE;
    if (c.ImageIsACopy) {
      fs::copy_file(setup_, started, fs::copy_options::overwrite_existing);
      KelSetModuleImage(setupWide_.c_str(), startedWide.c_str());
    } else {
      ASSERT_NE(GetModuleHandleW(nullptr), nullptr);  // the system maps the image
      ASSERT_TRUE(MoveFileW(setupWide_.c_str(), startedWide.c_str())) << GetLastError();
      fs::copy_file(started, setup_);  // another package; the same bytes serve
      if (c.WriterHoldsTheNewFile) {
        writer = CreateFileW(setupWide_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(writer, INVALID_HANDLE_VALUE) << GetLastError();
      }
    }

    EXPECT_EQ(RunLaunchSequence(), 249u);
    ExpectOneReport("Error " + std::to_string(c.Code) + " while extracting KEL.DLL to " +
                    EnginePath().string() + "\n");
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_EQ(KelFaultCalls(KelOp::LoadLibrary), 0u);
    EXPECT_TRUE(TempFiles().empty());
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_TRUE(Unheld(setupWide_)) << GetLastError();
    KelFaultReset();
    fs::remove(setup_);
    fs::remove(started);
  }
}

// The hold pins the file, not its name: once the Loader holds the setup,
// its folder is renamed and a folder holding another package put at its
// name. The engine that runs is still the image's, extracted through the
// held file; the other package is never opened for reading.
struct FolderSwap {
  fs::path Folder, Moved, OtherPackage;
  bool Done;
};
FolderSwap g_folderSwap;

void SwapTheSetupsFolder() {
  FolderSwap& s = g_folderSwap;
  s.Done = MoveFileW(Wide(s.Folder.string()).c_str(), Wide(s.Moved.string()).c_str()) &&
           fs::create_directory(s.Folder) &&
           fs::copy_file(s.OtherPackage, s.Folder / "setup.exe");
}

TEST_F(LaunchTest, EngineComesFromTheHeldFileWhenItsFolderIsSwapped) {
  // Package B: its engine has no entry point, so running it shows (127).
  WriteSetupWithEngine(KEL_TEST_ENGINE_WITHOUT_ENTRY);
  const fs::path other = dir_ / "other.exe";
  fs::rename(setup_, other);
  WriteSetupWithEngine();
  const fs::path folder = dir_ / "package";
  fs::create_directory(folder);
  fs::rename(setup_, folder / "setup.exe");
  const std::u16string setup = Wide((folder / "setup.exe").string());
  ResetPlatform();
  KelSetModuleImage(setup.c_str());
  ASSERT_NE(GetModuleHandleW(nullptr), nullptr);  // the system maps the image
  g_folderSwap = {folder, dir_ / "package.moved", other, false};
  // The hold is the run's first open; the swap comes right after its proof.
  KelFaultCallBefore(KelOp::CreateFile, 2, &SwapTheSetupsFolder);

  EXPECT_EQ(RunLaunchSequence(), 0u);
  ExpectNoReport();
  ASSERT_TRUE(g_folderSwap.Done);
  std::vector<std::string> record = Record();
  ASSERT_EQ(record.size(), 3u);
  EXPECT_EQ(record[1], EnginePath().string());
  EXPECT_EQ(KelFileReadCalls(setup.c_str()), 0u) << "package B was read";
  const std::u16string moved = Wide((dir_ / "package.moved" / "setup.exe").string());
  EXPECT_GT(KelFileReadCalls(moved.c_str()), 0u);
  EXPECT_TRUE(TempFiles().empty());
}

// What other processes can do to the setup while the engine runs and while
// it is unloaded: read it (the engine's own open of the /d: path), but not
// write, delete or rename it; once the engine is unloaded, the Loader holds
// it no more.
struct DuringTheRun {
  std::u16string Setup, Aside;
  bool Called;
  DWORD Write, Delete, Move, MoveEx, Read;
};
DuringTheRun g_duringTheRun, g_duringTheUnload;

DWORD LastErrorUnless(bool worked) { return worked ? ERROR_SUCCESS : GetLastError(); }

void TrySetup(DuringTheRun& d) {
  d.Called = true;
  const DWORD anySharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE h = CreateFileW(d.Setup.c_str(), GENERIC_WRITE, anySharing, nullptr, OPEN_EXISTING, 0, nullptr);
  d.Write = LastErrorUnless(h != INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  d.Delete = LastErrorUnless(DeleteFileW(d.Setup.c_str()));
  d.Move = LastErrorUnless(MoveFileW(d.Setup.c_str(), d.Aside.c_str()));
  d.MoveEx = LastErrorUnless(MoveFileExW(d.Setup.c_str(), d.Aside.c_str(), MOVEFILE_REPLACE_EXISTING));
  h = CreateFileW(d.Setup.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  d.Read = LastErrorUnless(h != INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

void TrySetupDuringTheRun() { TrySetup(g_duringTheRun); }
void TrySetupDuringTheUnload() { TrySetup(g_duringTheUnload); }

void SetCallAddress(const char* variable, void (*function)()) {
  char call[32];
  std::snprintf(call, sizeof call, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(function)));
  setenv(variable, call, 1);
}

TEST_F(LaunchTest, SetupIsHeldWhileTheEngineRunsAndIsUnloaded) {
  // A trailer: its reader opens the held file too.
  std::vector<uint8_t> image = keltest::ImageWithSection(
      ".kelstub", StubArchive(KEL_TEST_ENGINE, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));
  if (image.size() < 65536) image.resize(65536);
  const std::string trailer = "<|/log:held|>";
  image.insert(image.end(), trailer.begin(), trailer.end());
  WriteSetup(image);
  g_duringTheRun = {setupWide_, setupWide_ + u".aside", false, 0, 0, 0, 0, 0};
  g_duringTheUnload = g_duringTheRun;
  SetCallAddress("KEL_TEST_ENGINE_CALL", &TrySetupDuringTheRun);
  SetCallAddress("KEL_TEST_ENGINE_UNLOAD_CALL", &TrySetupDuringTheUnload);

  EXPECT_EQ(RunLaunchSequence(), 0u);
  unsetenv("KEL_TEST_ENGINE_CALL");
  unsetenv("KEL_TEST_ENGINE_UNLOAD_CALL");
  ExpectNoReport();
  for (const DuringTheRun* d : {&g_duringTheRun, &g_duringTheUnload}) {
    SCOPED_TRACE(d == &g_duringTheRun ? "while it runs" : "while it is unloaded");
    ASSERT_TRUE(d->Called);
    EXPECT_EQ(d->Write, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(d->Delete, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(d->Move, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(d->MoveEx, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(d->Read, ERROR_SUCCESS);
  }
  std::vector<std::string> record = Record();
  ASSERT_EQ(record.size(), 3u);
  EXPECT_EQ(record[0], " /log:held alpha beta /d:\"" + setup_.string() + "\"");
  EXPECT_TRUE(Unheld(setupWide_)) << GetLastError();
}

// The engine entry is decoded once: the setup is read as much as one decode
// of it reads (nothing else in the run reads it with ReadFile; the version
// resource and the trailer are mapped).
TEST_F(LaunchTest, EngineIsDecodedOnce) {
  WriteSetupWithEngine();
  ArchiveReader* reader = CreateArchiveReader();
  ASSERT_NE(reader, nullptr);
  EntryHeader header;
  ASSERT_EQ(OpenArchive(reader, setupWide_.c_str(), kStubOffset), 0u);
  ASSERT_EQ(FindEntry(reader, &header, EngineEntryId), 0u);
  ASSERT_EQ(SkipEntry(reader, &header), 0u);
  DestroyArchiveReader(reader);
  const unsigned oneDecode = KelFileReadCalls(setupWide_.c_str());
  ASSERT_GT(oneDecode, 0u);

  ResetPlatform();
  ASSERT_EQ(RunLaunchSequence(), 0u);
  EXPECT_EQ(KelFileReadCalls(setupWide_.c_str()), oneDecode);
  // Through the held handle, which tells the system it is read front to back.
  EXPECT_EQ(KelFileSequentialReadCalls(setupWide_.c_str()), oneDecode);
}

TEST(EngineFileName, FoldsTheProcessIdToFourHexDigits) {
  struct Case {
    DWORD ProcessId;
    const char* Name;
  };
  for (const Case& c : {Case{0xF10, "Kel-0F10.dll"}, Case{0x1ABCD, "Kel-ABCC.dll"},
                        Case{0x10001, "Kel-0000.dll"}, Case{0, "Kel-0000.dll"}}) {
    WCHAR name[16] = {};
    FormatEngineFileName(name, c.ProcessId);
    EXPECT_EQ(Narrow(name), c.Name);
  }
}


// One flipped byte of .kelstub's compressed data that decodes, without an
// error, to an engine of the entry's size but other bytes: extracting the
// entry alone cannot tell. The stream does not end cleanly behind it, so the
// Loader refuses it as an extraction failure: nothing runs, nothing stays.
TEST_F(LaunchTest, FlippedByteThatDecodesToAnotherEngineIsRefused) {
  const std::vector<uint8_t> archive = StubArchive(KEL_TEST_ENGINE, 0);
  const std::vector<uint8_t> engine = ReadAll(KEL_TEST_ENGINE);
  const fs::path probe = dir_ / "probe.kla";
  const std::u16string probeWide = Wide(probe.string());
  const std::u16string outWide = Wide((dir_ / "probe.out").string());
  std::vector<uint8_t> damaged;
  // The last bytes of the stream carry the engine's last symbols and the end
  // marker: a flip there is the likeliest to decode to the same size.
  for (size_t at = archive.size() - 1; at > ArchiveStreamOffset && damaged.empty(); --at) {
    for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x10}, uint8_t{0x80}}) {
      std::vector<uint8_t> candidate = archive;
      candidate[at] ^= bit;
      {
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(candidate.data()),
                  static_cast<std::streamsize>(candidate.size()));
      }
      EntryBytes kept = {};
      DWORD result = ExtractEntryKeeping(probeWide.c_str(), 0, EngineEntryId, outWide.c_str(), &kept);
      bool other = result == ERROR_SUCCESS &&
                   std::vector<uint8_t>(kept.Data, kept.Data + kept.Size) != engine;
      HeapRelease(kept.Data);
      SetFileAttributesW(outWide.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(outWide.c_str());
      if (other) {
        damaged = candidate;
        break;
      }
    }
  }
  ASSERT_FALSE(damaged.empty()) << "no flip decodes to another engine of the same size";

  ResetPlatform();
  WriteSetup(keltest::ImageWithSection(".kelstub", damaged));
  EXPECT_EQ(RunLaunchSequence(), 249u);
  ASSERT_EQ(KelDebugStringCount(), 1u);
  const std::string report = Narrow(KelDebugString(0));
  const std::string tail = " while extracting KEL.DLL to " + EnginePath().string() + "\n";
  EXPECT_TRUE(report == "Error 13" + tail || report == "Error 30" + tail) << report;
  EXPECT_EQ(KelMessageBoxCount(), 1u);
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_EQ(KelFaultCalls(KelOp::LoadLibrary), 0u);
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_TRUE(Unheld(setupWide_)) << GetLastError();
}


// ---- Every call the sequence makes, failing in turn ------------------------

// How the sequence may answer the failure of one operation's calls: with one
// report of its own (the exit code its message stands for, one of `Reported`
// in the text when the message carries a code), or by going on as if the
// call had worked (the engine runs and its result is the exit code), as the
// readers of the trailer and of "Arguments", the clean-up and the attribute
// and time calls do. A failing clean-up call (a close, an unmap, an unload,
// the attribute query or clearing, or the delete) may leave behind what it was to
// release; nothing else may.
struct SweepRow {
  const char* Name;
  KelOp Op;
  DWORD Code;
  bool MayReport;
  bool MayTolerate;
  bool CleanUpCall;
  std::vector<DWORD> Reported;
};
void PrintTo(const SweepRow& row, std::ostream* os) { *os << row.Name; }

// The exit code that a report's text stands for.
DWORD ExitCodeOfReport(const std::string& text) {
  if (text.rfind("GetModuleFileName()", 0) == 0 || text.rfind("GetTempPath()", 0) == 0) return 255;
  if (text.rfind("Executable has no", 0) == 0) return 254;
  return 249;
}

// The code a report names ("Error N while" or "=> N"), or ~0 when none.
DWORD CodeOfReport(const std::string& text) {
  size_t at = text.rfind("Error ", 0) == 0 ? 6 : text.find("=> ");
  if (at == std::string::npos) return ~0u;
  if (at != 6) at += 3;
  return static_cast<DWORD>(std::strtoul(text.c_str() + at, nullptr, 10));
}

class LaunchSweep : public LaunchTest, public ::testing::WithParamInterface<SweepRow> {};

TEST_P(LaunchSweep, EachFailingCallReportsOnceOrIsToleratedAndLeavesNothing) {
  const SweepRow& row = GetParam();
  constexpr DWORD kEngineResult = 7;
  // A trailer, so that its reader runs too.
  std::vector<uint8_t> image = keltest::ImageWithSection(
      ".kelstub", StubArchive(KEL_TEST_ENGINE, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));
  if (image.size() < 65536) image.resize(65536);
  const std::string trailer = "<|/log:sweep|>";
  image.insert(image.end(), trailer.begin(), trailer.end());
  WriteSetup(image);
  setenv("KEL_TEST_ENGINE_RESULT", std::to_string(kEngineResult).c_str(), 1);

  ResetPlatform();
  const KelLiveResources idle = KelLive();
  ASSERT_EQ(RunLaunchSequence(), kEngineResult);
  ASSERT_EQ(KelLive(), idle) << "the run without faults keeps something";
  const unsigned calls = KelFaultCalls(row.Op);
  ASSERT_GT(calls, 0u) << "the sequence makes no such call";

  for (unsigned n = 1; n <= calls; ++n) {
    SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(calls));
    fs::remove(record_);
    ResetPlatform();
    const KelLiveResources before = KelLive();
    KelFaultFail(row.Op, n, row.Code);
    const DWORD exitCode = RunLaunchSequence();
    if (KelDebugStringCount() == 0) {
      EXPECT_TRUE(row.MayTolerate) << "the failure went unreported";
      EXPECT_EQ(exitCode, kEngineResult);
      EXPECT_EQ(KelMessageBoxCount(), 0u);
      EXPECT_TRUE(fs::exists(record_)) << "no report, yet the engine did not run";
    } else {
      const std::string text = Narrow(KelDebugString(0));
      EXPECT_TRUE(row.MayReport) << "reported: " << text;
      EXPECT_EQ(KelDebugStringCount(), 1u);
      EXPECT_EQ(KelMessageBoxCount(), 1u);
      EXPECT_EQ(exitCode, ExitCodeOfReport(text)) << text;
      EXPECT_FALSE(fs::exists(record_)) << "the engine ran after: " << text;
      const DWORD code = CodeOfReport(text);
      if (code != ~0u) {
        EXPECT_NE(std::find(row.Reported.begin(), row.Reported.end(), code), row.Reported.end())
            << text;
      }
    }
    if (!row.CleanUpCall) {
      EXPECT_EQ(KelLive(), before) << "a handle, view, library or heap block is left";
      EXPECT_TRUE(TempFiles().empty()) << "the engine file is left";
      EXPECT_TRUE(Unheld(setupWide_)) << "the setup is still held";
    }
    // What a failed clean-up left is cleared for the next run.
    KelFaultReset();
    for (const std::string& name : TempFiles()) fs::remove(temp_ / name);
  }
}

constexpr DWORD kFault = ERROR_LOCK_VIOLATION;
const SweepRow kSweepRows[] = {
    {"HeapAlloc", KelOp::HeapAlloc, ERROR_NOT_ENOUGH_MEMORY, true, true, false, {8}},
    {"CreateFile", KelOp::CreateFile, kFault, true, true, false, {kFault}},
    // A read that fails once decoding has begun is a decoding failure (30),
    // unless the block already holds bytes: those are decoded and the next
    // refill reads on from where the file stands.
    {"ReadFile", KelOp::ReadFile, kFault, true, true, false, {kFault, ERROR_READ_FAULT}},
    {"WriteFile", KelOp::WriteFile, kFault, true, false, false, {kFault}},
    {"SetFilePointer", KelOp::SetFilePointer, kFault, true, false, false, {kFault}},
    {"GetFileSize", KelOp::GetFileSize, kFault, false, true, false, {}},
    // The new engine file's close failing leaves it open without sharing:
    // the pin cannot open it (32).
    {"CloseHandle", KelOp::CloseHandle, kFault, true, true, true, {ERROR_SHARING_VIOLATION}},
    {"CreateFileMapping", KelOp::CreateFileMapping, ERROR_NOT_ENOUGH_MEMORY, true, true, false, {8}},
    {"MapViewOfFile", KelOp::MapViewOfFile, ERROR_NOT_ENOUGH_MEMORY, true, true, false, {8}},
    {"UnmapViewOfFile", KelOp::UnmapViewOfFile, ERROR_INVALID_ADDRESS, false, true, true, {}},
    // The clean-up's query failing ends its step: the engine file stays.
    {"GetFileAttributes", KelOp::GetFileAttributes, ERROR_ACCESS_DENIED, false, true, true, {}},
    {"SetFileAttributes", KelOp::SetFileAttributes, ERROR_ACCESS_DENIED, false, true, true, {}},
    {"SetFileTime", KelOp::SetFileTime, ERROR_ACCESS_DENIED, false, true, false, {}},
    {"DeleteFile", KelOp::DeleteFile, kFault, false, true, true, {}},
    {"GetTempPath", KelOp::GetTempPath, kFault, true, false, false, {kFault}},
    {"GetModuleFileName", KelOp::GetModuleFileName, kFault, true, false, false, {kFault}},
    {"LoadLibrary", KelOp::LoadLibrary, kFault, true, false, false, {kFault}},
    // ntdll's check first (its absence is 1006), then the engine's entry.
    {"GetProcAddress", KelOp::GetProcAddress, ERROR_PROC_NOT_FOUND, true, false, false,
     {ERROR_FILE_INVALID, ERROR_PROC_NOT_FOUND}},
    {"FreeLibrary", KelOp::FreeLibrary, kFault, false, true, true, {}},
    {"MultiByteToWideChar", KelOp::MultiByteToWideChar, ERROR_NO_UNICODE_TRANSLATION, false, true,
     false, {}},
    {"GetFileVersionInfoSize", KelOp::GetFileVersionInfoSize, ERROR_RESOURCE_TYPE_NOT_FOUND, false,
     true, false, {}},
    {"NtAreMappedFilesTheSame", KelOp::NtAreMappedFilesTheSame,
     static_cast<DWORD>(STATUS_NOT_SAME_DEVICE), true, false, false, {ERROR_FILE_INVALID}},
    {"GetModuleHandle", KelOp::GetModuleHandle, ERROR_MOD_NOT_FOUND, true, false, false,
     {ERROR_FILE_INVALID}},
};

INSTANTIATE_TEST_SUITE_P(Ops, LaunchSweep, ::testing::ValuesIn(kSweepRows),
                         ::testing::PrintToStringParamName());

}  // namespace
