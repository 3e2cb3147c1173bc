// The system's SHA-256, SHA-1 and random source as kel/crypto_api.h binds them, on
// both builds: here over libcrypto, under Wine over bcrypt.dll. The digests
// are the published known answers, so both bindings are held to the same
// figures, fed whole and in pieces that straddle SHA-256's 64-byte blocks.
#include "kel/common.h"
#include "kel/crypto_api.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Hex(const BYTE* bytes, DWORD count) {
  std::string text(2 * count, '0');
  FormatHexBytes(bytes, count, text.data());
  return text;
}

class Crypto : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CryptoApiOpen(&api_), ERROR_SUCCESS); }
  void TearDown() override { CryptoApiClose(&api_); }
  CryptoApi api_{};
};

struct KnownAnswer {
  const char* Name;
  std::string Input;
  DWORD Piece;  // bytes per Sha256Add; 0: all at once
  const char* Digest;
};

class Sha256KnownAnswer : public Crypto, public ::testing::WithParamInterface<KnownAnswer> {};

TEST_P(Sha256KnownAnswer, GivesThePublishedDigest) {
  const KnownAnswer& c = GetParam();
  Sha256Hash hash;
  ASSERT_EQ(Sha256Begin(&api_, &hash), ERROR_SUCCESS);
  const BYTE* data = reinterpret_cast<const BYTE*>(c.Input.data());
  DWORD left = static_cast<DWORD>(c.Input.size());
  DWORD piece = c.Piece == 0 ? left : c.Piece;
  while (left > 0) {
    DWORD n = left < piece ? left : piece;
    ASSERT_EQ(Sha256Add(&hash, data, n), ERROR_SUCCESS);
    data += n;
    left -= n;
  }
  BYTE digest[Sha256DigestBytes];
  ASSERT_EQ(Sha256Finish(&hash, digest), ERROR_SUCCESS);
  EXPECT_EQ(Hex(digest, Sha256DigestBytes), c.Digest);
}

const char Million[] = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
const char TwoBlocks[] = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";

INSTANTIATE_TEST_SUITE_P(
    Vectors, Sha256KnownAnswer,
    ::testing::Values(
        KnownAnswer{"empty", "", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        KnownAnswer{"abc", "abc", 0, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        KnownAnswer{"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 0, TwoBlocks},
        KnownAnswer{"two_blocks_byte_by_byte",
                    "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1, TwoBlocks},
        KnownAnswer{"million_a", std::string(1000000, 'a'), 0, Million},
        KnownAnswer{"million_a_in_odd_pieces", std::string(1000000, 'a'), 65537, Million}),
    [](const ::testing::TestParamInfo<KnownAnswer>& row) { return std::string(row.param.Name); });

// A finished hash is released: it takes no more data, and discarding it (or a
// zeroed one, or twice) is harmless, so that a clean-up block may always run.
TEST_F(Crypto, FinishedHashIsSpentAndDiscardIsHarmless) {
  Sha256Hash hash;
  ASSERT_EQ(Sha256Begin(&api_, &hash), ERROR_SUCCESS);
  BYTE digest[Sha256DigestBytes];
  ASSERT_EQ(Sha256Finish(&hash, digest), ERROR_SUCCESS);
  EXPECT_EQ(Sha256Add(&hash, "x", 1), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Sha256Finish(&hash, digest), ERROR_INVALID_PARAMETER);
  Sha256Discard(&hash);
  Sha256Discard(&hash);
  Sha256Hash zero{};
  Sha256Discard(&zero);

  // Discarded mid-way, another hash of the same api still answers right.
  ASSERT_EQ(Sha256Begin(&api_, &hash), ERROR_SUCCESS);
  ASSERT_EQ(Sha256Add(&hash, "abc", 3), ERROR_SUCCESS);
  Sha256Discard(&hash);
  ASSERT_EQ(Sha256Begin(&api_, &hash), ERROR_SUCCESS);
  ASSERT_EQ(Sha256Finish(&hash, digest), ERROR_SUCCESS);
  EXPECT_EQ(Hex(digest, 4), "e3b0c442");

  EXPECT_EQ(Sha256Begin(nullptr, &hash), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Sha256Begin(&api_, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CryptoApiOpen(nullptr), ERROR_INVALID_PARAMETER);
  CryptoApiClose(nullptr);
}

// SHA-1's published answers (FIPS 180 examples); it names things only, so
// one call takes the whole input.
TEST_F(Crypto, Sha1GivesThePublishedDigests) {
  const struct {
    std::string Input;
    const char* Digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    BYTE digest[Sha1DigestBytes];
    ASSERT_EQ(Sha1Digest(&api_, c.Input.data(), static_cast<DWORD>(c.Input.size()), digest), ERROR_SUCCESS);
    EXPECT_EQ(Hex(digest, Sha1DigestBytes), c.Digest) << c.Input.size() << " bytes";
  }
  BYTE digest[Sha1DigestBytes];
  EXPECT_EQ(Sha1Digest(nullptr, "x", 1, digest), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Sha1Digest(&api_, nullptr, 1, digest), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Sha1Digest(&api_, "x", 1, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(Crypto, RandomBytesDifferFromDrawToDraw) {
  BYTE a[32] = {}, b[32] = {};
  ASSERT_EQ(CryptoRandom(&api_, a, sizeof a), ERROR_SUCCESS);
  ASSERT_EQ(CryptoRandom(&api_, b, sizeof b), ERROR_SUCCESS);
  EXPECT_NE(Hex(a, 32), Hex(b, 32));
  EXPECT_NE(Hex(a, 32), std::string(64, '0'));
  EXPECT_EQ(CryptoRandom(&api_, nullptr, 0), ERROR_SUCCESS);
  EXPECT_EQ(CryptoRandom(&api_, nullptr, 1), ERROR_INVALID_PARAMETER);
}

#if defined(_WIN32)
// The library is the system folder's own, whatever stands beside the program.
TEST_F(Crypto, BcryptComesFromTheSystemFolder) {
  WCHAR system[MAX_PATH], loaded[MAX_PATH + 16];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(n, 0u);
  ASSERT_GT(GetModuleFileNameW(api_.Module, loaded, MAX_PATH + 16), 0u);
  std::wstring expected = std::wstring(system, n) + L"\\bcrypt.dll";
  EXPECT_EQ(lstrcmpiW(loaded, expected.c_str()), 0);
}
#endif

}  // namespace
