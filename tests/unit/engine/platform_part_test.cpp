// The platform part's text and the decision whether a package runs on a
// system, as the engine checks them before it writes anything.
#include "kel/platform_part.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the small text that states a package's architecture and lowest Windows version, in both
// directions, and the verdict reached from it. Parse and Format wrap the product calls so that
// cases can be written as strings. The tests go from the text form, through the defaults of a
// package that has no such part, to CheckPlatform's table of packages against systems, and end
// with the name and version helpers.
DWORD Parse(const std::string& text, PlatformRequirements* out) {
  return ParsePlatformPart(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), out);
}

// The string is built from the reported length, so a wrong length shows up as a wrong text in the
// comparison.
std::string Format(const PlatformRequirements& r) {
  char text[PlatformPartChars];
  DWORD length = 0;
  EXPECT_EQ(FormatPlatformPart(r, text, sizeof text, &length), ERROR_SUCCESS);
  return std::string(text, length);
}

// Each row is formatted and then parsed back. x86 and a minimum of 0.0.0 are the defaults and
// produce no line, so the first row is the heading alone.
TEST(PlatformPart, ReadsWhatItWritesAndLeavesDefaultsOut) {
  const struct {
    PlatformRequirements Requirements;
    std::string Text;
  } cases[] = {
      {{MachineX86, {0, 0, 0}}, "kel-platform 1\n"},
      {{MachineX64, {0, 0, 0}}, "kel-platform 1\narchitecture = x64\n"},
      {{MachineArm64, {10, 0, 0}}, "kel-platform 1\narchitecture = arm64\nminimum-windows = 10.0\n"},
      {{MachineX86, {10, 0, 19041}}, "kel-platform 1\nminimum-windows = 10.0.19041\n"},
      {{MachineX64, {255, 255, 999999999}}, "kel-platform 1\narchitecture = x64\nminimum-windows = 255.255.999999999\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(Format(c.Requirements), c.Text);
    // Equality is allowed, since the length is reported separately. The longest row here has 70
    // characters; the same numbers with arm64 would need 72.
    EXPECT_LE(c.Text.size(), PlatformPartChars);
    PlatformRequirements back = {};
    ASSERT_EQ(Parse(c.Text, &back), ERROR_SUCCESS);
    EXPECT_EQ(back.Machine, c.Requirements.Machine);
    EXPECT_EQ(CompareWindowsVersions(back.Minimum, c.Requirements.Minimum), 0);
  }
  char small[20];
  DWORD length = 0;
  EXPECT_EQ(FormatPlatformPart({MachineX64, {0, 0, 0}}, small, sizeof small, &length), ERROR_INSUFFICIENT_BUFFER);
  // Neither of these would fit the small buffer either; the expected code shows that a bad value
  // is reported ahead of a lack of room. 256 is one above the largest major number.
  EXPECT_EQ(FormatPlatformPart({0x1C0, {0, 0, 0}}, small, sizeof small, &length), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(FormatPlatformPart({MachineX86, {256, 0, 0}}, small, sizeof small, &length), ERROR_INVALID_PARAMETER);
}

// One spelling per meaning: anything else is refused, not guessed at.
TEST(PlatformPart, RefusesEveryOtherText) {
  const std::string h = "kel-platform 1\n";
  const char* cases[] = {
      "",
      "kel-platform 2\n",
      "kel-platform 1",
      "kel-platform 1\r\n",
      "KEL-PLATFORM 1\n",
      "kel-platform 1\n\n",
      "kel-platform 1\narchitecture = x64",               // no line feed
      "kel-platform 1\narchitecture = X64\n",
      "kel-platform 1\narchitecture = amd64\n",
      "kel-platform 1\narchitecture = x86\n",                     // the default: left out
      "kel-platform 1\narchitecture =x64\n",
      "kel-platform 1\narchitecture  = x64\n",
      "kel-platform 1\narchitecture = x64 \n",
      "kel-platform 1\narchitecture = \n",
      "kel-platform 1\narchitecture = x64\narchitecture = x64\n",
      "kel-platform 1\nminimum-windows = 10.0\narchitecture = x64\n",  // out of order
      "kel-platform 1\nminimum-windows = 10\n",
      "kel-platform 1\nminimum-windows = 10.0.1.2\n",
      "kel-platform 1\nminimum-windows = 10.00\n",
      "kel-platform 1\nminimum-windows = 010.0\n",
      "kel-platform 1\nminimum-windows = 256.0\n",
      "kel-platform 1\nminimum-windows = 10.0.1234567890\n",
      "kel-platform 1\nminimum-windows = 10..0\n",
      "kel-platform 1\nminimum-windows = -10.0\n",
      "kel-platform 1\nminimum-windows = 0.0\n",                 // "any" is said by leaving it out
      "kel-platform 1\nminimum-windows = 10.0.0\n",              // spelled 10.0
      "kel-platform 1\ncolour = blue\n",
  };
  for (const char* text : cases) {
    // Filled with values that no refused text should replace: a parse that fails must leave the
    // caller's machine as it was.
    PlatformRequirements r = {MachineArm64, {1, 2, 3}};
    EXPECT_EQ(Parse(text, &r), ERROR_INVALID_DATA) << text;
    EXPECT_EQ(r.Machine, MachineArm64) << text;
  }
  std::string nul = h + "architecture = x64\n";
  // Turns the 4 of "x64" into a zero byte. It needs a std::string of its own, because the table's
  // plain C strings would end at the zero and test a shorter text.
  nul[nul.size() - 2] = 0;
  PlatformRequirements r = {};
  EXPECT_EQ(Parse(nul, &r), ERROR_INVALID_DATA);
}

TEST(PlatformPart, APackageWithoutThePartIsX86ForAnyWindows) {
  // Starts from values other than the defaults, so the test fails if the call succeeds without
  // writing its result.
  PlatformRequirements r = {MachineArm64, {1, 2, 3}};
  ASSERT_EQ(ReadPlatformRequirements(nullptr, &r), ERROR_SUCCESS);
  EXPECT_EQ(r.Machine, MachineX86);
  EXPECT_EQ(r.Minimum.Major, 0u);
  // A list with no parts must give the same answer as no list at all.
  PackageParts none = {};
  ASSERT_EQ(ReadPlatformRequirements(&none, &r), ERROR_SUCCESS);
  EXPECT_EQ(r.Machine, MachineX86);
}

TEST(PlatformPart, RunsWhereTheSystemCanRunIt) {
  // The two Windows 10.0 systems differ only in build, and that alone decides whether x64 runs on
  // arm64: 22000 does, 19045 does not. All zeros stands for a version that could not be read,
  // which no minimum turns away.
  const WindowsVersion win10 = {10, 0, 19045}, win11 = {10, 0, 22000}, unknown = {0, 0, 0}, win81 = {6, 3, 9600};
  const struct {
    const char* What;
    PlatformRequirements Package;
    SystemPlatform System;
    DWORD Result;
  } cases[] = {
      {"x86 on 32-bit Windows", {MachineX86, {}}, {MachineX86, win10}, ERROR_SUCCESS},
      {"x86 on x64", {MachineX86, {}}, {MachineX64, win10}, ERROR_SUCCESS},
      {"x86 on arm64", {MachineX86, {}}, {MachineArm64, win10}, ERROR_SUCCESS},
      {"x64 on x64", {MachineX64, {}}, {MachineX64, win10}, ERROR_SUCCESS},
      {"x64 on 32-bit Windows", {MachineX64, {}}, {MachineX86, win10}, ERROR_INSTALL_PLATFORM_UNSUPPORTED},
      {"x64 on arm64 Windows 11", {MachineX64, {}}, {MachineArm64, win11}, ERROR_SUCCESS},
      {"x64 on arm64 Windows 10", {MachineX64, {}}, {MachineArm64, win10}, ERROR_INSTALL_PLATFORM_UNSUPPORTED},
      {"arm64 on arm64", {MachineArm64, {}}, {MachineArm64, win10}, ERROR_SUCCESS},
      {"arm64 on x64", {MachineArm64, {}}, {MachineX64, win11}, ERROR_INSTALL_PLATFORM_UNSUPPORTED},
      {"arm64 on 32-bit Windows", {MachineArm64, {}}, {MachineX86, win10}, ERROR_INSTALL_PLATFORM_UNSUPPORTED},
      {"the minimum itself", {MachineX86, {10, 0, 19045}}, {MachineX86, win10}, ERROR_SUCCESS},
      {"a build short", {MachineX86, {10, 0, 19046}}, {MachineX86, win10}, ERROR_OLD_WIN_VERSION},
      {"an older major", {MachineX86, {10, 0, 0}}, {MachineX86, win81}, ERROR_OLD_WIN_VERSION},
      {"a newer minor than asked", {MachineX86, {6, 2, 0}}, {MachineX86, win81}, ERROR_SUCCESS},
      {"a version that could not be had", {MachineX86, {10, 0, 0}}, {MachineX86, unknown}, ERROR_SUCCESS},
      {"the architecture first", {MachineX64, {11, 0, 0}}, {MachineX86, win10}, ERROR_INSTALL_PLATFORM_UNSUPPORTED},
  };
  // Some rows pin the order of the checks. 6.3.9600 fails a minimum of 10.0.0 although its minor
  // number is higher, so the major number decides first. In the last row both the machine and the
  // version are unfit, and the machine's error is the one returned.
  for (const auto& c : cases) EXPECT_EQ(CheckPlatform(c.Package, c.System), c.Result) << c.What;
}

TEST(PlatformPart, NamesAndVersions) {
  WORD machine = 0;
  EXPECT_TRUE(ParseArchitecture("arm64", 5, &machine));
  EXPECT_EQ(machine, MachineArm64);
  // The length is passed along with the text, and a mere beginning of a known name is not
  // accepted.
  EXPECT_FALSE(ParseArchitecture("arm", 3, &machine));
  EXPECT_STREQ(ArchitectureName(MachineX64), "x64");
  // An unknown machine has no name: callers get a null pointer, not an empty string, and must
  // check before printing it.
  EXPECT_EQ(ArchitectureName(0), nullptr);
  EXPECT_TRUE(IsMachine64(MachineArm64));
  EXPECT_FALSE(IsMachine64(MachineX86));
  WindowsVersion v = {};
  // The 10 is the number of characters in the text, not a version number.
  EXPECT_TRUE(ParseWindowsVersion("10.0.19041", 10, &v));
  EXPECT_EQ(v.Build, 19041u);
  // Numbers are compared, not text: as strings "6.3" would sort after "10.0". The next line shows
  // that a higher minor number outweighs any difference in build.
  EXPECT_LT(CompareWindowsVersions({6, 3, 0}, {10, 0, 0}), 0);
  EXPECT_GT(CompareWindowsVersions({10, 1, 0}, {10, 0, 99999}), 0);
}

}  // namespace
