// The pieces of a tag plan that serve sends from the file unread: every byte
// of the planned file in exactly one piece, and a piece marked as the file's
// own only where the planned bytes are the untagged file's.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "tag/plan.h"

namespace {

struct PieceCase {
  const char* Name;
  uint64_t Keep;
  uint64_t Zeros;
  size_t TrailerSize;
  std::vector<DWORD> PatchOffsets;
  std::vector<std::pair<uint64_t, uint64_t>> FilePieces;  // first byte and length of each
};

class PlannedPieces : public ::testing::TestWithParam<PieceCase> {};

TEST_P(PlannedPieces, CoverThePlanAndSendOnlyUnchangedBytesFromTheFile) {
  const PieceCase& c = GetParam();
  std::vector<BYTE> untagged(c.Keep + 64);
  for (size_t i = 0; i < untagged.size(); ++i) untagged[i] = static_cast<BYTE>(i * 7 + 1);
  PeTrailerPlan plan;
  plan.SourceSize = untagged.size();
  plan.Keep = c.Keep;
  plan.Zeros = c.Zeros;
  plan.Trailer.assign(c.TrailerSize, BYTE{0xEE});
  for (DWORD offset : c.PatchOffsets) plan.Patches.push_back({"CheckSum", offset, 0, 0xA5A5A5A5u});

  std::vector<BYTE> planned(plan.Size());
  ASSERT_EQ(PeReadPlanned(plan, kelpack::MemoryReader(untagged), 0, planned.data(), planned.size()),
            static_cast<DWORD>(ERROR_SUCCESS));
  std::vector<std::pair<uint64_t, uint64_t>> fromFile;
  uint64_t offset = 0;
  while (offset < plan.Size()) {
    kelpack::PlannedPiece piece = kelpack::PlannedPieceAt(plan, offset);
    ASSERT_GT(piece.Length, 0u) << "at " << offset;
    ASSERT_LE(piece.Length, plan.Size() - offset) << "at " << offset;
    if (piece.FromFile) {
      fromFile.emplace_back(offset, piece.Length);
      for (uint64_t i = offset; i < offset + piece.Length; ++i) {
        ASSERT_EQ(planned[i], untagged[i]) << "byte " << i << " is not the file's own";
      }
    }
    offset += piece.Length;
  }
  EXPECT_EQ(fromFile, c.FilePieces);
  EXPECT_EQ(kelpack::PlannedPieceAt(plan, plan.Size()).Length, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Tag, PlannedPieces,
    ::testing::Values(PieceCase{"untagged", 1000, 0, 0, {}, {{0, 1000}}},
                      PieceCase{"one_field", 1000, 0, 40, {200}, {{0, 200}, {204, 796}}},
                      PieceCase{"signed", 1000, 8, 40, {0, 200, 204, 996}, {{4, 196}, {208, 788}}},
                      PieceCase{"field_across_the_end", 1000, 3, 40, {998}, {{0, 998}}}),
    [](const ::testing::TestParamInfo<PieceCase>& param) { return param.param.Name; });

}  // namespace
