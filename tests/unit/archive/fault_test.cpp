// The reader when the platform fails it: memory short at each allocation in
// turn, reads that fail or deliver a few bytes at a time, writes that fail or
// make no progress, and the calls whose results must not matter.
#include "archive_test_support.h"
#include "kel/fault.h"

using namespace kat;

namespace {

class Faults : public testing::Test {
 protected:
  void SetUp() override {
    KelFaultReset();
    first = Pattern(100000, 1);
    second = Pattern(150000, 2, true);
    Bytes stream = Entry(1, first);
    Append(stream, Entry(2, second));
    ArchiveSpec spec;
    spec.DictionarySize = 8u << 20;
    WriteAll(dir / "a.kla", MakeArchive(stream, spec));
  }
  void TearDown() override { KelFaultReset(); }

  DWORD Extract(uint64_t id, const char* out = "out") {
    return ExtractEntry(Wide(dir / "a.kla").c_str(), 0, id, Wide(dir / out).c_str());
  }

  TempDir dir;
  Bytes first, second;
};

// Each allocation of ExtractEntry fails in turn (the reader, the read block,
// the decoder state, liblzma's coder and dictionary, the scratch block of the
// skipped entry, the write block; keeping what is written, the kept block
// before the write block): every one gives 8, and leaves nothing behind
// (LeakSanitizer checks the rest at exit).
TEST_F(Faults, MemoryShortAtEachAllocationInTurnGives8) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keeping the bytes" : "not keeping them");
    EntryBytes kept = {};
    unsigned n = 1;
    for (;; ++n) {
      ASSERT_LT(n, 100u);
      std::error_code ignored;
      fs::remove(dir / "out", ignored);
      KelFaultReset();
      KelFaultFail(KelOp::HeapAlloc, n, ERROR_NOT_ENOUGH_MEMORY);
      DWORD result = keep ? ExtractEntryKeeping(Wide(dir / "a.kla").c_str(), 0, 2,
                                                Wide(dir / "out").c_str(), &kept)
                          : Extract(2);
      unsigned allocations = KelFaultCalls(KelOp::HeapAlloc);
      if (result == ERROR_SUCCESS) {
        EXPECT_LT(allocations, n) << "succeeded although allocation " << n << " was to fail";
        break;
      }
      EXPECT_EQ(result, ERROR_NOT_ENOUGH_MEMORY) << "allocation " << n;
      EXPECT_EQ(kept.Data, nullptr);
      EXPECT_EQ(kept.Size, 0u);
      // The write block is the last allocation: the destination is created
      // only after it.
      EXPECT_FALSE(fs::exists(dir / "out")) << "allocation " << n;
    }
    EXPECT_GE(n, keep ? 8u : 7u)
        << "reader, read block, decoder state, coder, dictionary, scratch, kept block, write block";
    EXPECT_EQ(ReadAll(dir / "out"), second);
    if (keep) {
      EXPECT_EQ(Bytes(kept.Data, kept.Data + kept.Size), second);
    }
    HeapRelease(kept.Data);
  }
}

// A failure after the kept block was had releases it (LeakSanitizer) and
// keeps nothing.
TEST_F(Faults, FailedExtractionKeepsNothing) {
  KelFaultFail(KelOp::WriteFile, 2, ERROR_DISK_FULL);
  EntryBytes kept = {};
  EXPECT_EQ(ExtractEntryKeeping(Wide(dir / "a.kla").c_str(), 0, 1, Wide(dir / "out").c_str(), &kept),
            ERROR_DISK_FULL);
  EXPECT_EQ(kept.Data, nullptr);
  EXPECT_EQ(kept.Size, 0u);
}

// An entry larger than the kept copy's first block: the copy grows while the
// entry decodes, so memory short then fails the extraction with 8 after the
// destination exists, keeping nothing and leaking nothing (LeakSanitizer).
TEST_F(Faults, KeptCopyThatCannotGrowGives8AndKeepsNothing) {
  const Bytes large = Pattern((4u << 20) + 100, 3, true);
  WriteAll(dir / "large.kla", MakeArchive(Entry(7, large)));
  const KelLiveResources before = KelLive();
  // The first block (4 MiB) can be had, the doubled one cannot.
  KelFaultLimitTransfer(KelOp::HeapAlloc, 6u << 20);
  EntryBytes kept = {};
  EXPECT_EQ(ExtractEntryKeeping(Wide(dir / "large.kla").c_str(), 0, 7, Wide(dir / "out").c_str(), &kept),
            ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(kept.Data, nullptr);
  EXPECT_EQ(kept.Size, 0u);
  EXPECT_TRUE(fs::exists(dir / "out"));
  EXPECT_EQ(KelLive(), before);

  KelFaultLimitTransfer(KelOp::HeapAlloc, KelNoLimit);
  ASSERT_EQ(ExtractEntryKeeping(Wide(dir / "large.kla").c_str(), 0, 7, Wide(dir / "out").c_str(), &kept),
            ERROR_SUCCESS);
  EXPECT_EQ(Bytes(kept.Data, kept.Data + kept.Size), large);
  HeapRelease(kept.Data);
}

TEST_F(Faults, MemoryShortInOpenArchiveLeavesTheReaderClosed) {
  for (unsigned n = 1; n < 20; ++n) {
    Reader reader;
    KelFaultReset();
    KelFaultFail(KelOp::HeapAlloc, n, ERROR_NOT_ENOUGH_MEMORY);
    DWORD result = reader.Open(dir / "a.kla");
    KelFaultReset();
    if (result == ERROR_SUCCESS) break;
    EXPECT_EQ(result, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(reader.r->Decoder, nullptr);
    EXPECT_EQ(reader.r->Input.Start, nullptr);
    EXPECT_EQ(reader.r->Input.Handle, INVALID_HANDLE_VALUE);
  }
}

TEST_F(Faults, NoScratchBlockMeansNothingIsDecoded) {
  Reader reader;
  ASSERT_EQ(reader.Open(dir / "a.kla"), ERROR_SUCCESS);
  EntryHeader header;
  ASSERT_EQ(ReadEntryHeader(reader.r, &header), ERROR_SUCCESS);
  KelFaultFail(KelOp::HeapAlloc, 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(SkipEntry(reader.r, &header), ERROR_NOT_ENOUGH_MEMORY);
  ArchiveStreamInfo info;
  ASSERT_EQ(QueryArchiveStream(reader.r, &info), ERROR_SUCCESS);
  EXPECT_EQ(info.DecodedBytes, 64u);
}

// The decoder is fed in odd-sized pieces as well as whole blocks.
TEST_F(Faults, ShortReadsOfAnySizeGiveTheSameBytes) {
  for (DWORD limit : {1u, 7u, 333u, 4093u, 65535u, KelNoLimit}) {
    KelFaultReset();
    KelFaultLimitTransfer(KelOp::ReadFile, limit);
    ASSERT_EQ(Extract(2), ERROR_SUCCESS) << limit;
    EXPECT_EQ(ReadAll(dir / "out"), second) << limit;
  }
}

TEST_F(Faults, FailingReadDuringTheOpeningTestsGivesItsCode) {
  for (unsigned limit : {KelNoLimit, 30u}) {
    KelFaultReset();
    KelFaultLimitTransfer(KelOp::ReadFile, limit);
    KelFaultFail(KelOp::ReadFile, limit == KelNoLimit ? 1 : 3, ERROR_LOCK_VIOLATION, 100);
    EXPECT_EQ(Extract(1), ERROR_LOCK_VIOLATION) << limit;
  }
}

// Once decoding has begun a read that brings nothing is a decoding failure.
TEST_F(Faults, FailingReadWhileDecodingGives30) {
  KelFaultFail(KelOp::ReadFile, 2, ERROR_LOCK_VIOLATION, 100);
  EXPECT_EQ(Extract(2), ERROR_READ_FAULT);
}

TEST_F(Faults, FailingSeekGivesItsCode) {
  Bytes file(300, 0);
  Append(file, ReadAll(dir / "a.kla"));
  WriteAll(dir / "b.kla", file);
  KelFaultFail(KelOp::SetFilePointer, 1, ERROR_SEEK);
  Reader reader;
  EXPECT_EQ(reader.Open(dir / "b.kla", 300), ERROR_SEEK);
  KelFaultReset();
  EXPECT_EQ(reader.Open(dir / "b.kla", 300), ERROR_SUCCESS);
  // Offset 0 makes no seek at all.
  KelFaultReset();
  KelFaultFail(KelOp::SetFilePointer, 1, ERROR_SEEK);
  Reader atZero;
  EXPECT_EQ(atZero.Open(dir / "a.kla", 0), ERROR_SUCCESS);
  EXPECT_EQ(KelFaultCalls(KelOp::SetFilePointer), 0u);
}

TEST_F(Faults, FailingArchiveOpenGivesItsCode) {
  KelFaultFail(KelOp::CreateFile, 1, ERROR_SHARING_VIOLATION);
  EXPECT_EQ(Extract(1), ERROR_SHARING_VIOLATION);
}

TEST_F(Faults, WriteOfZeroBytesGives39AndLeavesAnEmptyFile) {
  KelFaultLimitTransfer(KelOp::WriteFile, 0);
  EXPECT_EQ(Extract(1), ERROR_HANDLE_DISK_FULL);
  EXPECT_TRUE(fs::exists(dir / "out"));
  EXPECT_EQ(ReadAll(dir / "out").size(), 0u);
}

TEST_F(Faults, FailingWriteKeepsTheChunksFlushedBefore) {
  KelFaultFail(KelOp::WriteFile, 2, ERROR_DISK_FULL);
  EXPECT_EQ(Extract(1), ERROR_DISK_FULL);
  EXPECT_EQ(ReadAll(dir / "out"), Bytes(first.begin(), first.begin() + StreamBlockSize));
  // Neither the time nor the attributes were applied.
  EXPECT_EQ(KelFaultCalls(KelOp::SetFileTime), 0u);
}

TEST_F(Faults, FailingTimeAndAttributeCallsLeaveTheResult0) {
  KelFaultFail(KelOp::SetFileTime, 1, ERROR_ACCESS_DENIED);
  KelFaultFail(KelOp::SetFileAttributes, 1, ERROR_ACCESS_DENIED, 2);
  KelFaultFail(KelOp::GetFileAttributes, 1, ERROR_ACCESS_DENIED);
  KelFaultFail(KelOp::SetFileInformation, 1, ERROR_ACCESS_DENIED);
  WriteAll(dir / "out", Bytes(3, 3));
  EXPECT_EQ(Extract(1), ERROR_SUCCESS);
  EXPECT_EQ(ReadAll(dir / "out"), first);
}

// A file's time and attributes go through the handle that wrote it: its
// name is looked up by no call of its own, before the open or after it.
TEST_F(Faults, ANewFileIsNotLookedUpByItsName) {
  Reader reader;
  ASSERT_EQ(reader.Open(dir / "a.kla"), ERROR_SUCCESS);
  EntryHeader header;
  ASSERT_EQ(FindEntry(reader.r, &header, 1), ERROR_SUCCESS);
  KelFaultReset();
  EXPECT_EQ(ExtractEntryToNewFileObserved(reader.r, &header, Wide(dir / "out").c_str(), nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(ReadAll(dir / "out"), first);
  EXPECT_EQ(KelFaultCalls(KelOp::GetFileAttributes), 0u);
  EXPECT_EQ(KelFaultCalls(KelOp::SetFileAttributes), 0u);
}

// Read-only and system are cleared before the create; every other bit, hidden
// among them, stays, and nothing is restored when the create then fails.
TEST_F(Faults, ExistingDestinationLosesReadOnlyAndSystemOnlyBeforeTheCreate) {
  fs::path out = dir / "out";
  WriteAll(out, Bytes(5, 5));
  ASSERT_TRUE(SetFileAttributesW(Wide(out).c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                                        FILE_ATTRIBUTE_SYSTEM));
  Reader reader;
  ASSERT_EQ(reader.Open(dir / "a.kla"), ERROR_SUCCESS);
  EntryHeader header;
  ASSERT_EQ(FindEntry(reader.r, &header, 1), ERROR_SUCCESS);
  KelFaultFail(KelOp::CreateFile, 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(ExtractEntryToFile(reader.r, &header, Wide(out).c_str()), ERROR_ACCESS_DENIED);
  EXPECT_EQ(AttributesOf(out) & 0x7u, FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(ReadAll(out), Bytes(5, 5));
}

TEST_F(Faults, FailingDestinationCreateGivesItsCode) {
  // The archive's open is call 1.
  KelFaultFail(KelOp::CreateFile, 2, ERROR_WRITE_PROTECT);
  EXPECT_EQ(Extract(1), ERROR_WRITE_PROTECT);
  EXPECT_FALSE(fs::exists(dir / "out"));
}


// ---- Every call, failing in turn ---------------------------------------------

// One operation's calls failing one at a time: each failure gives one of
// `Results` (the planned code itself, or the code the contract maps it to),
// or, where the contract ignores the call's result, success with the same
// bytes. Nothing is kept (heap blocks, handles, views) but what a failing
// close was to release.
struct SweepRow {
  const char* Name;
  KelOp Op;
  DWORD Code;
  std::vector<DWORD> Results;
  bool MayTolerate;
  bool CleanUpCall;
};
void PrintTo(const SweepRow& row, std::ostream* os) { *os << row.Name; }

class Sweep : public Faults, public testing::WithParamInterface<SweepRow> {
 protected:
  // Runs `run` once without faults to count the calls it makes after it
  // arms the plan (its argument), then once for each of them failing;
  // `check` sees each result.
  template <typename Run, typename Check>
  void ForEachCall(Run run, Check check) {
    const SweepRow& row = GetParam();
    KelFaultReset();
    const KelLiveResources idle = KelLive();
    unsigned start = 0;
    ASSERT_EQ(run([&] { start = KelFaultCalls(row.Op); }), ERROR_SUCCESS);
    ASSERT_EQ(KelLive(), idle) << "the run without faults keeps something";
    const unsigned calls = KelFaultCalls(row.Op) - start;
    ASSERT_GT(calls, 0u) << "no such call is made";
    for (unsigned n = 1; n <= calls; ++n) {
      SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(calls));
      KelFaultReset();
      const KelLiveResources before = KelLive();
      const DWORD result = run([&] { KelFaultFail(row.Op, n, row.Code); });
      KelFaultReset();
      if (result == ERROR_SUCCESS) {
        EXPECT_TRUE(row.MayTolerate) << "the failure went unnoticed";
      } else {
        EXPECT_NE(std::find(row.Results.begin(), row.Results.end(), result), row.Results.end())
            << "result " << result;
      }
      check(result);
      if (!row.CleanUpCall) {
        EXPECT_EQ(KelLive(), before) << "something is left open";
      }
    }
  }
};

DWORD Collect(void* context, const BYTE* data, DWORD length) {
  Bytes* seen = static_cast<Bytes*>(context);
  seen->insert(seen->end(), data, data + length);
  return ERROR_SUCCESS;
}

// The reader's whole walk, at an offset (so that it seeks): open, every
// header and every entry's data, to the end marker.
class WalkSweep : public Sweep {};
class ExtractSweep : public Sweep {};

TEST_P(WalkSweep, ArchiveReaderWalk) {
  Bytes file(300, 0);
  Append(file, ReadAll(dir / "a.kla"));
  WriteAll(dir / "b.kla", file);
  const WideString path = Wide(dir / "b.kla");
  Bytes seen;
  auto walk = [&](auto arm) -> DWORD {
    seen.clear();
    arm();
    ArchiveReader* reader = CreateArchiveReader();
    if (reader == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    DWORD result = OpenArchive(reader, path.c_str(), 300);
    while (result == ERROR_SUCCESS) {
      EntryHeader header;
      result = ReadEntryHeader(reader, &header);
      ArchiveStreamInfo info;
      if (result == ERROR_READ_FAULT && QueryArchiveStream(reader, &info) == ERROR_SUCCESS &&
          info.EndMarkerReached && info.DecodedBytes == 128 + first.size() + second.size()) {
        result = ERROR_SUCCESS;
        break;
      }
      if (result == ERROR_SUCCESS) result = ReadEntryData(reader, &header, Collect, &seen);
    }
    DestroyArchiveReader(reader);
    return result;
  };
  Bytes both = first;
  Append(both, second);
  ForEachCall(walk, [&](DWORD result) {
    if (result == ERROR_SUCCESS) {
      EXPECT_EQ(seen, both);
    }
  });
}

// ExtractEntryToFile of the second, larger entry, its own calls failing: a
// failure leaves no file or the chunks flushed before it (the contract),
// never other bytes.
TEST_P(ExtractSweep, ExtractEntryToFile) {
  const fs::path out = dir / "out";
  auto extract = [&](auto arm) -> DWORD {
    std::error_code ignored;
    SetFileAttributesW(Wide(out).c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove(out, ignored);
    Reader reader;
    EntryHeader header;
    DWORD result = reader.Open(dir / "a.kla");
    if (result == ERROR_SUCCESS) result = FindEntry(reader.r, &header, 2);
    if (result != ERROR_SUCCESS) {
      ADD_FAILURE() << "the archive does not open without faults: " << result;
      return result;
    }
    arm();
    return ExtractEntryToFile(reader.r, &header, Wide(out).c_str());
  };
  ForEachCall(extract, [&](DWORD result) {
    if (result == ERROR_SUCCESS) {
      EXPECT_EQ(ReadAll(out), second);
    } else if (fs::exists(out)) {
      Bytes left = ReadAll(out);
      ASSERT_LE(left.size(), second.size());
      EXPECT_EQ(left.size() % StreamBlockSize, 0u);
      EXPECT_TRUE(std::equal(left.begin(), left.end(), second.begin()));
    }
  });
}

// Reads: before decoding the read's own code, once it has begun 30; a
// failed read after the decoder has every byte it needs (the look-ahead at
// the end of the file) changes nothing, and a failed refill of a block that
// already holds bytes is read again by the next refill.
const SweepRow kHeapRow = {"HeapAlloc", KelOp::HeapAlloc, ERROR_NOT_ENOUGH_MEMORY,
                           {ERROR_NOT_ENOUGH_MEMORY}, false, false};
const SweepRow kCreateRow = {"CreateFile", KelOp::CreateFile, ERROR_LOCK_VIOLATION,
                             {ERROR_LOCK_VIOLATION}, false, false};
const SweepRow kReadRow = {"ReadFile", KelOp::ReadFile, ERROR_LOCK_VIOLATION,
                           {ERROR_LOCK_VIOLATION, ERROR_READ_FAULT}, true, false};
const SweepRow kCloseRow = {"CloseHandle", KelOp::CloseHandle, ERROR_INVALID_HANDLE, {}, true, true};

INSTANTIATE_TEST_SUITE_P(
    Ops, WalkSweep,
    testing::Values(kHeapRow, kCreateRow, kReadRow,
                    SweepRow{"SetFilePointer", KelOp::SetFilePointer, ERROR_SEEK, {ERROR_SEEK}, false,
                             false},
                    kCloseRow),
    [](const testing::TestParamInfo<SweepRow>& p) { return std::string(p.param.Name); });

INSTANTIATE_TEST_SUITE_P(
    Ops, ExtractSweep,
    testing::Values(
        kHeapRow, kCreateRow, kReadRow,
        SweepRow{"WriteFile", KelOp::WriteFile, ERROR_DISK_FULL, {ERROR_DISK_FULL}, false, false},
        kCloseRow,
        SweepRow{"GetFileAttributes", KelOp::GetFileAttributes, ERROR_ACCESS_DENIED, {}, true, false},
        SweepRow{"SetFileInformation", KelOp::SetFileInformation, ERROR_ACCESS_DENIED, {}, true, false},
        SweepRow{"SetFileTime", KelOp::SetFileTime, ERROR_ACCESS_DENIED, {}, true, false}),
    [](const testing::TestParamInfo<SweepRow>& p) { return std::string(p.param.Name); });

}  // namespace
