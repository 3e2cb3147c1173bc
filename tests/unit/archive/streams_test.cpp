// The buffered file streams over the POSIX layer, with short, failing and
// empty transfers injected.
#include "archive_test_support.h"
#include "kel/fault.h"

using namespace kat;

namespace {

// Each test drives one FileBuffer over a file in its own temporary directory. OpenRead or
// OpenWrite must come first; faults are armed after that, so their call numbers count from the
// first transfer of the test. The tests work on the cursors directly: the bytes from Cursor to End
// are unread in a read buffer, and those from Start to Cursor are pending in a write buffer.
class Streams : public testing::Test {
 protected:
  void SetUp() override { KelFaultReset(); }
  // Closes the buffer before the member `dir` is destroyed, so no handle is still open on a file
  // in it. A test that has closed the buffer itself is fine, as a second close does nothing.
  void TearDown() override {
    CloseFileBuffer(&buffer);
    KelFaultReset();
  }

  // A ReadBuffer over a file holding `bytes`.
  void OpenRead(const Bytes& bytes) {
    WriteAll(dir / "in", bytes);
    ASSERT_EQ(InitReadBuffer(&buffer, StreamBlockSize), ERROR_SUCCESS);
    // Init provides only the memory block. The handle is stored by the caller, and CloseFileBuffer
    // closes it from then on.
    buffer.Handle = CreateFileW(Wide(dir / "in").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(buffer.Handle, INVALID_HANDLE_VALUE);
  }

  void OpenWrite() {
    ASSERT_EQ(InitWriteBuffer(&buffer, StreamBlockSize), ERROR_SUCCESS);
    buffer.Handle = CreateFileW(Wide(dir / "out").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(buffer.Handle, INVALID_HANDLE_VALUE);
  }

  // Stands in for a producer: copies to Cursor and moves it on, which is what makes the bytes
  // pending for FlushWriteBuffer. The check keeps the copy inside the block.
  void Put(const Bytes& bytes) {
    ASSERT_LE(bytes.size(), static_cast<size_t>(buffer.End - buffer.Cursor));
    std::memcpy(buffer.Cursor, bytes.data(), bytes.size());
    buffer.Cursor += bytes.size();
  }

  DWORD Unread() const { return static_cast<DWORD>(buffer.End - buffer.Cursor); }

  TempDir dir;
  // Starts in the closed state, so TearDown can close it even when a test never opened anything.
  FileBuffer buffer{INVALID_HANDLE_VALUE, nullptr, nullptr, nullptr, FALSE};
};

TEST_F(Streams, RefillDeliversFullBlocksThenTheRestThenEof) {
  // One and a half blocks: the first refill fills the block, the second finds half a block and the
  // third finds nothing.
  Bytes data = Pattern(StreamBlockSize + StreamBlockSize / 2, 1, true);
  OpenRead(data);
  ASSERT_EQ(RefillReadBuffer(&buffer), ERROR_SUCCESS);
  EXPECT_EQ(Unread(), StreamBlockSize);
  EXPECT_EQ(0, std::memcmp(buffer.Start, data.data(), StreamBlockSize));
  unsigned reads = KelFaultCalls(KelOp::ReadFile);
  // Unread bytes remain: nothing is read.
  ASSERT_EQ(RefillReadBuffer(&buffer), ERROR_SUCCESS);
  EXPECT_EQ(KelFaultCalls(KelOp::ReadFile), reads);
  // Moving Cursor to End marks the block as consumed; only then does a refill read again.
  buffer.Cursor = buffer.End;
  ASSERT_EQ(RefillReadBuffer(&buffer), ERROR_SUCCESS);
  EXPECT_EQ(Unread(), StreamBlockSize / 2);
  EXPECT_EQ(buffer.Cursor, buffer.Start);
  EXPECT_EQ(0, std::memcmp(buffer.Start, data.data() + StreamBlockSize, StreamBlockSize / 2));
  buffer.Cursor = buffer.End;
  EXPECT_EQ(RefillReadBuffer(&buffer), ERROR_HANDLE_EOF);
  EXPECT_EQ(Unread(), 0u);
}

TEST_F(Streams, ShortReadsAreFollowedByMoreUntilEndOfFile) {
  Bytes data = Pattern(1000, 2);
  OpenRead(data);
  // The limit holds for each call. A short read does not prove the end of the file, so the refill
  // goes on until a read returns 0 bytes.
  KelFaultLimitTransfer(KelOp::ReadFile, 600);
  ASSERT_EQ(RefillReadBuffer(&buffer), ERROR_SUCCESS);
  EXPECT_EQ(Unread(), 1000u);
  EXPECT_EQ(KelFaultCalls(KelOp::ReadFile), 3u);  // 600, 400, 0
  EXPECT_EQ(Bytes(buffer.Start, buffer.End), data);
}

TEST_F(Streams, FailingReadKeepsTheBytesReadBeforeItInTheBlock) {
  Bytes data = Pattern(3000, 3);
  OpenRead(data);
  KelFaultLimitTransfer(KelOp::ReadFile, 1000);
  // The first read brings 1000 bytes and the second fails, so the caller gets an error and usable
  // bytes together and has to look at both.
  KelFaultFail(KelOp::ReadFile, 2, ERROR_LOCK_VIOLATION);
  EXPECT_EQ(RefillReadBuffer(&buffer), ERROR_LOCK_VIOLATION);
  EXPECT_EQ(Unread(), 1000u);
}

TEST_F(Streams, ReadExactlyGoesOnAfterAFailedRefillThatBroughtBytes) {
  Bytes data = Pattern(3000, 3);
  OpenRead(data);
  KelFaultLimitTransfer(KelOp::ReadFile, 1000);
  KelFaultFail(KelOp::ReadFile, 2, ERROR_LOCK_VIOLATION);
  Bytes got(2500);
  // The first refill returns the error but leaves 1000 bytes, so ReadExactly uses those and
  // refills again. The fault hits one call only, and the later reads bring the rest of the 2500.
  ASSERT_EQ(ReadExactly(&buffer, got.data(), 2500), ERROR_SUCCESS);
  EXPECT_EQ(got, Bytes(data.begin(), data.begin() + 2500));
}

TEST_F(Streams, ReadExactlyPassesOnAReadFailureThatLeftTheBufferEmpty) {
  OpenRead(Pattern(100, 4));
  // With the very first read failing there are no bytes to go on with, so the error reaches the
  // caller.
  KelFaultFail(KelOp::ReadFile, 1, ERROR_LOCK_VIOLATION);
  Bytes got(10);
  EXPECT_EQ(ReadExactly(&buffer, got.data(), 10), ERROR_LOCK_VIOLATION);
}

TEST_F(Streams, ReadExactlyNullDestinationAndZeroCount) {
  OpenRead(Pattern(100, 4));
  // The null check comes before the count: null is refused even when nothing is to be copied.
  EXPECT_EQ(ReadExactly(&buffer, nullptr, 0), ERROR_INVALID_PARAMETER);
  BYTE one = 0;
  EXPECT_EQ(ReadExactly(&buffer, &one, 0), ERROR_SUCCESS);
  EXPECT_EQ(KelFaultCalls(KelOp::ReadFile), 0u);
}

TEST_F(Streams, ReadExactlyAtEndOfFileGives38WithTheBytesThatWereThere) {
  Bytes data = Pattern(74, 5);
  OpenRead(data);
  Bytes got(64, 0xEE);
  ASSERT_EQ(ReadExactly(&buffer, got.data(), 64), ERROR_SUCCESS);
  // Fills the block afresh, so bytes left from the first call cannot pass for bytes of the second.
  got.assign(64, 0xEE);
  // 74 - 64 leaves 10 bytes. They are delivered and consumed although the call fails, and the
  // destination is untouched from index 10 on.
  EXPECT_EQ(ReadExactly(&buffer, got.data(), 64), ERROR_HANDLE_EOF);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 10), Bytes(data.begin() + 64, data.end()));
  EXPECT_EQ(got[10], 0xEE);
  EXPECT_EQ(Unread(), 0u);
}

TEST_F(Streams, FlushWithNothingPendingMakesNoWrite) {
  OpenWrite();
  EXPECT_EQ(FlushWriteBuffer(&buffer), ERROR_SUCCESS);
  EXPECT_EQ(KelFaultCalls(KelOp::WriteFile), 0u);
}

TEST_F(Streams, FlushWritesEverythingThroughShortWrites) {
  OpenWrite();
  Bytes data = Pattern(40000, 6);
  Put(data);
  KelFaultLimitTransfer(KelOp::WriteFile, 7);
  ASSERT_EQ(FlushWriteBuffer(&buffer), ERROR_SUCCESS);
  EXPECT_EQ(buffer.Cursor, buffer.Start);
  // Rounded up: 5714 writes of 7 bytes make 39998, and one more carries the last 2.
  EXPECT_EQ(KelFaultCalls(KelOp::WriteFile), (40000u + 6) / 7);
  // The file was opened without sharing, so it is closed before it is read back.
  CloseFileBuffer(&buffer);
  EXPECT_EQ(ReadAll(dir / "out"), data);
}

TEST_F(Streams, WriteOfZeroBytesGives39) {
  OpenWrite();
  Put(Pattern(100, 7));
  // A write that succeeds with 0 bytes makes no progress. The flush reports it as an error, where
  // repeating it would never end.
  KelFaultLimitTransfer(KelOp::WriteFile, 0);
  EXPECT_EQ(FlushWriteBuffer(&buffer), ERROR_HANDLE_DISK_FULL);
}

TEST_F(Streams, FailingWriteGivesItsCode) {
  OpenWrite();
  Put(Pattern(100, 7));
  KelFaultFail(KelOp::WriteFile, 1, ERROR_DISK_FULL);
  EXPECT_EQ(FlushWriteBuffer(&buffer), ERROR_DISK_FULL);
}

TEST_F(Streams, CloseDropsPendingBytesAndTwiceIsHarmless) {
  OpenWrite();
  Put(Pattern(100, 7));
  // Close does not flush: the 100 bytes are lost and the file stays empty. Whoever wants them must
  // call FlushWriteBuffer first.
  EXPECT_EQ(CloseFileBuffer(&buffer), ERROR_SUCCESS);
  EXPECT_EQ(buffer.Handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(buffer.Start, nullptr);
  EXPECT_EQ(buffer.Cursor, nullptr);
  EXPECT_EQ(buffer.End, nullptr);
  unsigned closes = KelFaultCalls(KelOp::CloseHandle);
  EXPECT_EQ(CloseFileBuffer(&buffer), ERROR_SUCCESS);
  EXPECT_EQ(KelFaultCalls(KelOp::CloseHandle), closes);
  EXPECT_EQ(ReadAll(dir / "out").size(), 0u);
}

TEST_F(Streams, InitFailuresLeaveTheRecordClosed) {
  KelFaultFail(KelOp::HeapAlloc, 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(InitReadBuffer(&buffer, StreamBlockSize), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(buffer.Start, nullptr);
  EXPECT_EQ(buffer.Handle, INVALID_HANDLE_VALUE);
  // An armed failure is used up by the call it hits, so it is armed again for the second init.
  KelFaultFail(KelOp::HeapAlloc, 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(InitWriteBuffer(&buffer, StreamBlockSize), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(buffer.Start, nullptr);
  // A read block smaller than a refill would be overrun.
  EXPECT_EQ(InitReadBuffer(&buffer, StreamBlockSize - 1), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(buffer.Start, nullptr);
  EXPECT_EQ(InitReadBuffer(nullptr, StreamBlockSize), ERROR_INVALID_PARAMETER);
}

TEST_F(Streams, WriteBufferSpansItsCapacity) {
  ASSERT_EQ(InitWriteBuffer(&buffer, 1000), ERROR_SUCCESS);
  EXPECT_EQ(buffer.Cursor, buffer.Start);
  EXPECT_EQ(buffer.End, buffer.Start + 1000);
}

}  // namespace
