// The shared helpers every module stands on: heap, byte operations, hex
// digits and result-code names, on both builds.
#include "kel/common.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#if !defined(_WIN32)
#include "kel/fault.h"
#endif

namespace {

// One row of the comparison table. Expected is the exact return value and not just its sign, so an
// implementation that returns only -1, 0 or 1 fails the rows whose bytes lie further apart.
struct CompareCase {
  const char* Name;
  const char* A;  // null stands for a null pointer
  const char* B;
  DWORD Count;
  int32_t Expected;
};

// Found by GoogleTest through argument-dependent lookup, so it must stay in the namespace of
// CompareCase; without it a failing row is printed as raw bytes.
void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.Name; }

class CompareBytesTest : public testing::TestWithParam<CompareCase> {};

TEST_P(CompareBytesTest, GivesTheDifferenceOfTheFirstUnequalUnsignedBytes) {
  const CompareCase& c = GetParam();
  EXPECT_EQ(CompareBytes(c.A, c.B, c.Count), c.Expected);
}

// Name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. NullAWithCountZero fixes the order of the checks: a null pointer decides before a
// zero count does, giving -1 where CountZero gives 0. UnsignedHighByte expects 0xF0 - 0x10 = 224;
// read as signed chars the same bytes would give -16 - 16 = -32.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompareBytesTest,
    testing::Values(CompareCase{"Equal", "abcd", "abcd", 4, 0},
                    CompareCase{"CountZero", "a", "b", 0, 0},
                    CompareCase{"NullA", nullptr, "x", 1, -1},
                    CompareCase{"NullB", "x", nullptr, 1, 1},
                    CompareCase{"NullAWithCountZero", nullptr, "x", 0, -1},
                    CompareCase{"Lower", "abc", "abd", 3, 'c' - 'd'},
                    CompareCase{"Higher", "b", "a", 1, 1},
                    CompareCase{"UnsignedHighByte", "\xF0", "\x10", 1, 0xF0 - 0x10},
                    CompareCase{"UnsignedAgainstHigh", "\x01", "\xFF", 1, 1 - 0xFF},
                    CompareCase{"ZeroByteDoesNotStop", "a\0b", "a\0c", 3, 'b' - 'c'},
                    CompareCase{"OnlyCountBytes", "abX", "abY", 2, 0}),
    [](const testing::TestParamInfo<CompareCase>& test) { return std::string(test.param.Name); });

// The address check has to come before the null check, or two null pointers would give -1, and
// before any read, since a count of 10 has nothing behind it here.
TEST(CompareBytes, SameAddressIsEqualEvenWhenNullOrUnequalContent) {
  EXPECT_EQ(CompareBytes(nullptr, nullptr, 10), 0);
  const char text[] = "xyz";
  EXPECT_EQ(CompareBytes(text, text, 3), 0);
}

// Clearing starts at index 1 for 6 bytes, so the 0xAA at indexes 0 and 7 shows a write that strays
// to either side.
TEST(ByteOperations, ZeroBytesClearsExactlyCount) {
  unsigned char block[8];
  std::memset(block, 0xAA, sizeof block);
  ZeroBytes(block + 1, 6);
  const unsigned char expected[8] = {0xAA, 0, 0, 0, 0, 0, 0, 0xAA};
  EXPECT_EQ(std::memcmp(block, expected, sizeof block), 0);
  ZeroBytes(nullptr, 0);
}

// The source lies two bytes above the target, so going upwards reads each byte before it is
// overwritten. Copying from the back would spread the last two instead and give 7 8 7 8 7 8 7 8.
TEST(ByteOperations, CopyBytesCopiesFrontToBackSoALowerOverlapIsSafe) {
  unsigned char block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  CopyBytes(block, block + 2, 6);
  const unsigned char expected[8] = {3, 4, 5, 6, 7, 8, 7, 8};
  EXPECT_EQ(std::memcmp(block, expected, sizeof block), 0);
  unsigned char target[3] = {9, 9, 9};
  CopyBytes(target, "ab", 2);
  EXPECT_EQ(target[0], 'a');
  EXPECT_EQ(target[1], 'b');
  EXPECT_EQ(target[2], 9);
}

TEST(Heap, AllocationIsZeroFilledAndZeroBytesGiveABlock) {
  HeapInit();
  // Size 0 must still give a block, so callers can take null to mean failure alone.
  for (SIZE_T size : {SIZE_T{0}, SIZE_T{1}, SIZE_T{4096}, SIZE_T{1} << 20}) {
    auto* block = static_cast<unsigned char*>(HeapAllocZero(size));
    ASSERT_NE(block, nullptr) << size;
    for (SIZE_T i = 0; i < size; ++i) ASSERT_EQ(block[i], 0) << size << " at " << i;
    HeapRelease(block);
  }
  HeapRelease(nullptr);
}

#if !defined(_WIN32)
TEST(Heap, AllocationIsNullWhenMemoryIsShort) {
  KelFaultReset();
  // The count starts at this call: the second allocation from here fails, and the third shows that
  // the fault strikes once.
  KelFaultFail(KelOp::HeapAlloc, 2, ERROR_NOT_ENOUGH_MEMORY);
  void* first = HeapAllocZero(16);
  void* second = HeapAllocZero(16);
  void* third = HeapAllocZero(16);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  // Read after the third allocation, so a successful one must leave the last error untouched.
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_NE(third, nullptr);
  HeapRelease(first);
  HeapRelease(third);
  KelFaultReset();
}
#endif

TEST(ResultName, NamesTheCodesThisSystemProduces) {
  struct {
    DWORD Code;
    const char* Name;
  } const cases[] = {{ERROR_SUCCESS, "ERROR_SUCCESS"},
                     {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND"},
                     {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED"},
                     {ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY"},
                     {ERROR_SHARING_VIOLATION, "ERROR_SHARING_VIOLATION"},
                     {ERROR_HANDLE_EOF, "ERROR_HANDLE_EOF"},
                     {ERROR_HANDLE_DISK_FULL, "ERROR_HANDLE_DISK_FULL"},
                     {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER"},
                     {ERROR_MAPPED_ALIGNMENT, "ERROR_MAPPED_ALIGNMENT"},
                     {ERROR_CANCELLED, "ERROR_CANCELLED"},
                     {ERROR_DECRYPTION_FAILED, "ERROR_DECRYPTION_FAILED"}};
  for (const auto& c : cases) {
    ASSERT_NE(ResultName(c.Code), nullptr) << c.Code;
    EXPECT_STREQ(ResultName(c.Code), c.Name);
  }
  // An unknown code gives null and no placeholder text, so callers must check before printing.
  EXPECT_EQ(ResultName(0xDEADBEEFu), nullptr);
  EXPECT_EQ(ResultName(9999u), nullptr);
}

// Exactly the digits asked for, most significant first, and not one byte
// beyond them.
TEST(Hex, BytesAndNumbersAsLowercaseDigits) {
  const BYTE bytes[] = {0x00, 0x0F, 0xA5, 0xFF, 0x10};
  char text[24];
  // The filler shows both a write past the digits and a terminating NUL, which the formatter does
  // not add.
  for (char& c : text) c = '#';
  FormatHexBytes(bytes, 5, text);
  EXPECT_EQ(std::string(text, 11), "000fa5ff10#");
  // A count of zero writes nothing: the '0' is still the first digit of the call before.
  FormatHexBytes(bytes, 0, text);
  EXPECT_EQ(text[0], '0');

  struct Case {
    uint64_t Value;
    DWORD Digits;
    const char* Text;
  };
  // Digits sets the width exactly: 0xABC in 2 digits loses its top digit and gives "bc", while 0xF
  // in 4 is padded to "000f".
  for (const Case& c : {Case{0x1234ABCDu, 8, "1234abcd"}, Case{0xFEDCBA9876543210ull, 16, "fedcba9876543210"},
                        Case{0xABCu, 2, "bc"}, Case{0xFu, 4, "000f"}, Case{0, 1, "0"}}) {
    SCOPED_TRACE(c.Text);
    for (char& ch : text) ch = '#';
    FormatHexDigits(c.Value, c.Digits, text);
    EXPECT_EQ(std::string(text, c.Digits + 1), std::string(c.Text) + "#");
  }
}

}  // namespace
