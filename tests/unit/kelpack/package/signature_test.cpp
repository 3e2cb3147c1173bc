// kelpack's judgement of a package's Authenticode signature against
// osslsigncode's, over packages signed by osslsigncode and then changed the
// ways an attacker or a damaged download changes them.
#include <gtest/gtest.h>

// osslsigncode is the host's: the Windows build runs none of this.
#if !defined(_WIN32)
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "kel/common.h"
#include "kel/pe_authenticode.h"
#include "package/package.h"
#include "package/read.h"
#include "package_reencode.h"
#include "package_support.h"
#include "tag/tag_file.h"

namespace {

using kelpack::SignatureState;
using pkgtest::Bytes;

// A package and its signer, made once for every test here: building and
// signing are the slow part.
class Signature : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v osslsigncode >/dev/null && command -v openssl >/dev/null") != 0) {
      return;
    }
    dir_ = new pkgtest::TempDir;
    std::string loader = pkgtest::RealLoader();
    if (loader.empty()) {
      loader = dir_->File("loader.exe");
      pkgtest::WriteBytes(loader, pkgtest::SyntheticLoader());
    }
    pkgtest::WriteBytes(*dir_ / "engine.dll", pkgtest::SyntheticEngine());
    pkgtest::WriteText(*dir_ / "payload" / "a.txt", std::string(50000, 'a'));
    pkgtest::WriteText(*dir_ / "payload" / "sub" / "b.txt", "the second file\n");
    kelpack::BuildOptions o;
    o.Output = dir_->File("setup.exe");
    o.Engine = dir_->File("engine.dll");
    o.Loader = loader;
    o.PayloadDir = dir_->File("payload");
    o.Progress = false;
    kelpack::BuildPackage(o);
    ready_ = Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 "
                 "-subj '/O=Kel Tests/CN=kel-signer'") == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "osslsigncode or openssl missing";
  }

  static int Run(const std::string& command) {
    return std::system(("cd '" + dir_->File("") + "' && " + command + " >>log.txt 2>&1").c_str());
  }
  static std::string Path(const std::string& name) { return dir_->File(name); }
  // osslsigncode's own verdict, no chain asked beyond the test certificate.
  static bool OsslsigncodeAccepts(const std::string& name) {
    return Run("osslsigncode verify -CAfile cert.pem -in " + name) == 0;
  }
  static std::string Sign(const std::string& in, const std::string& out, const std::string& hash) {
    std::remove(Path(out).c_str());
    EXPECT_EQ(Run("osslsigncode sign -h " + hash + " -certs cert.pem -key key.pem -in " + in +
                  " -out " + out),
              0);
    return Path(out);
  }
  static kelpack::PackageReport Read(const std::string& name) {
    return kelpack::ReadPackage(Path(name));
  }

  static pkgtest::TempDir* dir_;
  static bool ready_;
};

pkgtest::TempDir* Signature::dir_ = nullptr;
bool Signature::ready_ = false;

// The certificate table of a signed package put behind other image bytes, as
// someone who splices a payload in keeps the signature: the security
// directory pointing at it, the checksum made right again.
Bytes WithTableOf(Bytes image, const Bytes& signedPackage) {
  PeView signedView{signedPackage.data(), static_cast<DWORD>(signedPackage.size())};
  PeHeaders h;
  PeCertificateTable table;
  EXPECT_EQ(PeReadHeaders(signedView, &h), ERROR_SUCCESS);
  EXPECT_EQ(PeGetCertificateTable(signedView, h, &table), ERROR_SUCCESS);
  image.resize((image.size() + 7) / 8 * 8, 0);
  DWORD at = static_cast<DWORD>(image.size());
  image.insert(image.end(), signedPackage.begin() + table.Offset,
               signedPackage.begin() + table.Offset + table.Size);
  PeView view{image.data(), static_cast<DWORD>(image.size())};
  EXPECT_EQ(PeReadHeaders(view, &h), ERROR_SUCCESS);
  StoreU32(image.data() + h.DataDirectories[PeDirSecurity].EntryOffset, at);
  StoreU32(image.data() + h.DataDirectories[PeDirSecurity].EntryOffset + 4, table.Size);
  StoreU32(image.data() + h.CheckSumOffset,
           PeComputeChecksum(image.data(), static_cast<DWORD>(image.size()), h.CheckSumOffset));
  return image;
}

bool HasSignatureFinding(const kelpack::PackageReport& r) {
  for (const kelpack::Finding& f : r.Findings) {
    if (f.Field == "Signature") return true;
  }
  return false;
}

TEST_F(Signature, IntactWithEitherDigestAndAfterTagging) {
  for (const char* hash : {"sha256", "sha1"}) {
    std::string name = std::string("signed-") + hash + ".exe";
    Sign("setup.exe", name, hash);
    ASSERT_TRUE(OsslsigncodeAccepts(name)) << hash;
    for (bool tagged : {false, true}) {
      if (tagged) kelpack::TagPackage(Path(name), "/campaign:7 key=value", TrailerForm::Ansi);
      kelpack::PackageReport r = Read(name);
      EXPECT_EQ(r.Signature.State, SignatureState::Intact) << hash << r.Signature.Problem;
      EXPECT_EQ(r.Signature.Algorithm, std::string(hash) == "sha1" ? "SHA-1" : "SHA-256");
      EXPECT_EQ(r.Signature.Subject, "O=Kel Tests, CN=kel-signer");
      EXPECT_EQ(r.Signature.Issuer, "O=Kel Tests, CN=kel-signer");
      EXPECT_EQ(r.Signature.ImageDigest, r.Signature.SignedDigest);
      EXPECT_TRUE(r.Findings.empty()) << hash << ": " << r.Findings[0].Problem;
      EXPECT_TRUE(r.Warnings.empty());
    }
    EXPECT_TRUE(OsslsigncodeAccepts(name)) << hash << ", tagged";
  }
}

TEST_F(Signature, UnsignedIsSaidSoAndStaysValid) {
  kelpack::PackageReport r = Read("setup.exe");
  EXPECT_EQ(r.Signature.State, SignatureState::Unsigned);
  EXPECT_TRUE(r.Signature.Subject.empty());
  EXPECT_TRUE(r.Findings.empty());
  EXPECT_TRUE(r.Warnings.empty());
}

// The image changed after signing: kelpack says altered exactly when
// osslsigncode says the digest does not match.
TEST_F(Signature, AnyChangedImageByteIsAlteredAsOsslsigncodeSees) {
  std::string signedPath = Sign("setup.exe", "base.exe", "sha256");
  Bytes base = pkgtest::ReadBytes(signedPath);
  PeView view{base.data(), static_cast<DWORD>(base.size())};
  PeHeaders h;
  ASSERT_EQ(PeReadHeaders(view, &h), ERROR_SUCCESS);
  PeSection stub, arch, first;
  ASSERT_EQ(PeFindSection(view, h, ".kelstub", &stub), ERROR_SUCCESS);
  ASSERT_EQ(PeFindSection(view, h, ".kelarch", &arch), ERROR_SUCCESS);
  ASSERT_EQ(PeGetSection(view, h, 0, &first), ERROR_SUCCESS);
  struct Case {
    const char* What;
    DWORD Offset;
  } cases[] = {{"the DOS header", 0x40},
               {"the first section", first.PointerToRawData + first.SizeOfRawData / 2},
               {"the .kelstub archive", stub.PointerToRawData + stub.SizeOfRawData - 1},
               {"the last byte before the table",
                static_cast<DWORD>(h.DataDirectories[PeDirSecurity].VirtualAddress - 1)},
               {"the time stamp of the COFF header", h.CoffOffset + 4}};
  for (const Case& c : cases) {
    Bytes changed = base;
    changed[c.Offset] ^= 0x20;
    pkgtest::WriteBytes(Path("changed.exe"), changed);
    kelpack::PackageReport r = Read("changed.exe");
    EXPECT_EQ(r.Signature.State, SignatureState::Altered) << c.What << ": " << r.Signature.Problem;
    EXPECT_NE(r.Signature.ImageDigest, r.Signature.SignedDigest) << c.What;
    EXPECT_NE(r.Signature.Problem.find(r.Signature.ImageDigest), std::string::npos) << c.What;
    EXPECT_TRUE(HasSignatureFinding(r)) << c.What;
    EXPECT_FALSE(OsslsigncodeAccepts("changed.exe")) << c.What;
  }
  // The three parts signing rewrites are outside the digest, for both.
  Bytes checksum = base;
  StoreU32(checksum.data() + h.CheckSumOffset, 0x12345678);
  pkgtest::WriteBytes(Path("changed.exe"), checksum);
  EXPECT_EQ(Read("changed.exe").Signature.State, SignatureState::Intact);
  EXPECT_TRUE(OsslsigncodeAccepts("changed.exe"));
}

// A payload spliced in with a manifest that names no hashes, around the
// original signature: the package is well-formed, only the signature tells.
TEST_F(Signature, ASplicedVersion1PayloadIsAlteredAndWarnedOf) {
  std::string signedPath = Sign("setup.exe", "splice-base.exe", "sha256");
  std::string error;
  ASSERT_TRUE(keltest::ReencodePackage(signedPath, Path("reencoded.exe"),
                                       keltest::ReencodeRequest{"a.txt", true}, &error))
      << error;
  Bytes spliced =
      WithTableOf(pkgtest::ReadBytes(Path("reencoded.exe")), pkgtest::ReadBytes(signedPath));
  pkgtest::WriteBytes(Path("spliced.exe"), spliced);
  ASSERT_FALSE(OsslsigncodeAccepts("spliced.exe"));
  kelpack::PackageReport r = Read("spliced.exe");
  EXPECT_EQ(r.Signature.State, SignatureState::Altered) << r.Signature.Problem;
  ASSERT_EQ(r.Findings.size(), 1u) << r.Findings[0].Field << ": " << r.Findings[0].Problem;
  EXPECT_EQ(r.Findings[0].Field, "Signature");
  ASSERT_EQ(r.Warnings.size(), 1u);
  EXPECT_NE(r.Warnings[0].find("version 1"), std::string::npos);
}

// Signed as version 1 by its packager: intact, valid, and warned of.
TEST_F(Signature, AnIntactVersion1PackageIsValidWithAWarning) {
  std::string error;
  ASSERT_TRUE(keltest::ReencodePackage(Path("setup.exe"), Path("v1.exe"),
                                       keltest::ReencodeRequest{"", true}, &error))
      << error;
  Sign("v1.exe", "v1-signed.exe", "sha256");
  ASSERT_TRUE(OsslsigncodeAccepts("v1-signed.exe"));
  kelpack::PackageReport r = Read("v1-signed.exe");
  EXPECT_EQ(r.Signature.State, SignatureState::Intact) << r.Signature.Problem;
  EXPECT_TRUE(r.Findings.empty()) << r.Findings[0].Problem;
  ASSERT_EQ(r.Warnings.size(), 1u);
  EXPECT_TRUE(Read("v1.exe").Warnings.empty())
      << "unsigned: nothing to weigh the missing hashes against";
}

// A signature that does not hold is invalid, never intact, and names nobody:
// in particular the image's new digest written into the signed content.
TEST_F(Signature, ASignatureThatDoesNotHoldIsInvalid) {
  std::string signedPath = Sign("setup.exe", "sig-base.exe", "sha256");
  Bytes base = pkgtest::ReadBytes(signedPath);
  PeView view{base.data(), static_cast<DWORD>(base.size())};
  PeHeaders h;
  PeCertificateTable table;
  PeCertificate entry;
  ASSERT_EQ(PeReadHeaders(view, &h), ERROR_SUCCESS);
  ASSERT_EQ(PeGetCertificateTable(view, h, &table), ERROR_SUCCESS);
  ASSERT_EQ(PeReadCertificate(view, table, table.Offset, &entry), ERROR_SUCCESS);
  DWORD derLength = 0;
  ASSERT_EQ(PeSignedDataLength(base.data() + entry.DataOffset, entry.DataLength, &derLength),
            ERROR_SUCCESS);
  kelpack::PackageReport original = kelpack::ReadPackage(signedPath);
  ASSERT_EQ(original.Signature.State, SignatureState::Intact);

  // The image changed, and the digest in the signed content rewritten to it.
  Bytes image = base;
  image[0x40] ^= 0x20;
  pkgtest::WriteBytes(Path("changed.exe"), image);
  std::string newDigest = Read("changed.exe").Signature.ImageDigest;
  auto unhex = [](const std::string& text) {
    Bytes out;
    for (size_t i = 0; i < text.size(); i += 2)
      out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
  };
  Bytes oldBytes = unhex(original.Signature.SignedDigest), newBytes = unhex(newDigest);
  auto at =
      std::search(image.begin() + entry.DataOffset, image.end(), oldBytes.begin(), oldBytes.end());
  ASSERT_NE(at, image.end());
  Bytes rewritten = image;
  std::copy(newBytes.begin(), newBytes.end(), rewritten.begin() + (at - image.begin()));

  struct Case {
    const char* What;
    Bytes File;
  } cases[] = {{"the stated digest rewritten to the changed image's", rewritten},
               {"the signature value's last byte", base},
               {"the entry's type", base},
               {"a length inside the DER", base},
               {"no DER at all", base}};
  cases[1].File[entry.DataOffset + derLength - 1] ^= 0x01;
  StoreU16(cases[2].File.data() + entry.Offset + 6, 0x0001);
  cases[3].File[entry.DataOffset + 1] ^= 0x01;
  std::fill(cases[4].File.begin() + entry.DataOffset, cases[4].File.begin() + entry.DataOffset + 16,
            0xFF);
  for (const Case& c : cases) {
    pkgtest::WriteBytes(Path("broken.exe"), c.File);
    kelpack::PackageReport r = Read("broken.exe");
    EXPECT_EQ(r.Signature.State, SignatureState::Invalid) << c.What;
    EXPECT_FALSE(r.Signature.Problem.empty()) << c.What;
    EXPECT_TRUE(r.Signature.Subject.empty()) << c.What;
    EXPECT_TRUE(HasSignatureFinding(r)) << c.What;
    EXPECT_FALSE(OsslsigncodeAccepts("broken.exe")) << c.What;
  }
}

}  // namespace
#endif
