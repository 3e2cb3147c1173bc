// The whole composition under the real system: a copy of the resource probe
// whose "Arguments" slot holds text and whose file ends in a trailer is started
// with a given command line, and the engine command line it composes from its
// own version resource (read through version.dll bound from the system
// folder), its trailer and GetCommandLineW is compared character for character.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kel/cmdline.h"
#include "version_patch.h"

namespace {

std::wstring Temp(const wchar_t* name) {
  wchar_t folder[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  return std::wstring(folder) + name;
}

std::vector<uint8_t> ReadAll(const std::wstring& path) {
  std::vector<uint8_t> bytes;
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (f == nullptr) return bytes;
  int c;
  while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return bytes;
}

bool WriteAll(const std::wstring& path, const std::vector<uint8_t>& bytes) {
  FILE* f = _wfopen(path.c_str(), L"wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// Starts `exe` with `commandLine` and returns what it wrote, or "<exit N>".
std::wstring RunProbe(const std::wstring& exe, std::wstring commandLine) {
  std::wstring out = Temp(L"kel-probe-out.bin");
  DeleteFileW(out.c_str());
  std::string narrowOut(out.begin(), out.end());
  SetEnvironmentVariableA("KEL_PROBE_OUT", narrowOut.c_str());
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &si, &pi)) {
    return L"<not started " + std::to_wstring(GetLastError()) + L">";
  }
  WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  SetEnvironmentVariableA("KEL_PROBE_OUT", nullptr);
  if (code != 0) return L"<exit " + std::to_wstring(code) + L">";
  std::vector<uint8_t> bytes = ReadAll(out);
  std::wstring text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text.push_back(static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  DeleteFileW(out.c_str());
  return text;
}

class ComposeUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    probe_ = ReadAll(KEL_PROBE_PATH);
    ASSERT_FALSE(probe_.empty()) << "no probe at " << KEL_PROBE_PATH;
  }
  std::wstring Install(const std::vector<uint8_t>& image, const wchar_t* name) {
    std::wstring path = Temp(name);
    EXPECT_TRUE(WriteAll(path, image));
    return path;
  }
  std::vector<uint8_t> probe_;
};

TEST_F(ComposeUnderWine, WorkedExampleAsBuilt) {
  std::wstring exe = Install(probe_, L"kel-probe-plain.exe");
  std::wstring got = RunProbe(exe, L"  \"" + exe + L"\"   alpha  beta");
  EXPECT_EQ(got, L"  alpha  beta /d:\"" + exe + L"\"");
  // The specified 41 characters when the path reads C:\Downloads\setup.exe.
  EXPECT_EQ(got.size() - exe.size(), 41u - 22u);
  DeleteFileW(exe.c_str());
}

TEST_F(ComposeUnderWine, ArgumentsTrailerAndLongUserArgumentsArriveWhole) {
  std::vector<uint8_t> image = probe_;
  ASSERT_TRUE(keltest::SetVersionString(image, u"000004b0", u"Arguments", u"/q /log:x.txt"));
  // Pad so that the trailer lies well inside a window of its own.
  image.resize(image.size() + 70000, 0);
  // A UTF-8 mark makes the text UTF-8 whatever the ANSI code page.
  keltest::AppendBytes(image, "\xEF\xBB\xBF<|/tag:\xC3\xA9t\xC3\xA9|>");
  std::wstring exe = Install(image, L"kel-probe-tagged.exe");

  std::wstring user;
  for (int i = 0; user.size() < 1500; ++i) user += L"arg" + std::to_wstring(i) + L" ";
  user += L"/d:C:\\elsewhere";
  std::wstring got = RunProbe(exe, L"\"" + exe + L"\" " + user);
  std::wstring expected = L"/q /log:x.txt /tag:\u00e9t\u00e9 " + user + L" /d:\"" + exe + L"\"";
  EXPECT_GT(user.size(), 1024u);
  EXPECT_EQ(got, expected);
  DeleteFileW(exe.c_str());
}

TEST_F(ComposeUnderWine, UnquotedProgramNameAndNoUserArguments) {
  std::vector<uint8_t> image = probe_;
  std::u16string slot(64, u'x');
  ASSERT_TRUE(keltest::SetVersionString(image, u"000004b0", u"Arguments", slot));
  std::wstring exe = Install(image, L"kel-probe-full.exe");
  std::wstring got = RunProbe(exe, L"setup.exe");
  EXPECT_EQ(got, std::wstring(64, L'x') + L"   /d:\"" + exe + L"\"");
  DeleteFileW(exe.c_str());
}

// The worked example word for word, with the system's own string calls.
TEST(ComposeFromGivenLine, WorkedExample) {
  WCHAR* line = ComposeEngineCommandLineFrom(L"C:\\Downloads\\setup.exe",
                                             L"  \"C:\\Downloads\\setup.exe\"   alpha  beta");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(std::wstring(line), L"  alpha  beta /d:\"C:\\Downloads\\setup.exe\"");
  EXPECT_EQ(lstrlenW(line), 41);
  HeapRelease(line);
}

TEST(VersionArgumentsUnderWine, SlotAsBuiltIsEmptyNotNone) {
  std::wstring path = KEL_PROBE_PATH;
  WCHAR* arguments = ReadVersionArguments(path.c_str());
  ASSERT_NE(arguments, nullptr);
  EXPECT_EQ(arguments[0], 0);
  HeapRelease(arguments);
}

}  // namespace
