// What kelpack says, run against the program itself: one table of command
// lines over small fixtures, each with the exit status and a piece of what
// it must print. The failures a user meets first (a wrong word, a text file
// for an archive, a folder for a file, an id that is not there, a package cut
// short or tagged before it was signed) must say what happened and what to
// do; -q must print nothing. On Windows it runs against kelpack.exe under Wine.
#include <cstdint>
#include <iostream>
#include <string>

#include "kelpack_run.h"
#include "package_support.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using kelpacktest::NativePath;
using kelpacktest::Slurp;
using kelpacktest::Spill;

namespace {

uint32_t Load32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
void Store32(std::string* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<char>(v >> (8 * i));
}

// A certificate table behind what the file holds, as a signing tool appends
// it: 8-byte aligned, one WIN_CERTIFICATE, the security directory naming it.
std::string Signed(std::string bytes) {
  bytes.resize((bytes.size() + 7) / 8 * 8, '\0');
  size_t table = bytes.size();
  std::string certificate(16, '\0');
  Store32(&certificate, 0, 16);
  certificate[4] = 0x00, certificate[5] = 0x02, certificate[6] = 0x02;  // revision 2.0, PKCS#7
  bytes += certificate;
  size_t optional = Load32(bytes, 0x3C) + 24;
  size_t security = optional + 96 + 4 * 8;  // PE32: data directory 4
  Store32(&bytes, security, static_cast<uint32_t>(table));
  Store32(&bytes, security + 4, 16);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path self = fs::absolute(argv[0]);
  const std::string kelpack =
      NativePath(argc > 1 ? argv[1] : (self.parent_path() / "kelpack.exe").string());
  const keltest::TempDir folder("kelpack-messages");
  const fs::path& dir = folder.Root();
  auto at = [&](const char* name) { return NativePath((dir / name).string()); };
  auto run = [&](const std::string& arguments) {
    return kelpacktest::RunKelpack(kelpack, arguments, dir / "out.txt");
  };

  // The fixtures: an archive, a package, a text file, a folder, and the
  // package cut short and tagged before it was signed.
  Spill(dir / "notes.txt", "a short text\n");
  Spill(dir / "long.txt", std::string(200, 'x'));
  fs::create_directories(dir / "folder");
  fs::create_directories(dir / "payload" / "docs");
  Spill(dir / "payload" / "docs" / "guide.txt", "the guide\n");
  pkgtest::WriteBytes(dir / "loader.exe", pkgtest::SyntheticLoader());
  pkgtest::WriteBytes(dir / "engine.dll", pkgtest::SyntheticEngine());
  const std::string build = "build --loader " + at("loader.exe") + " --engine " + at("engine.dll");
  int made = run("archive create -q " + at("a.kla") + " --id 7=" + at("notes.txt")) |
             run(build + " -q -o " + at("setup.exe") + " " + at("payload"));
  std::string package = Slurp(dir / "setup.exe");
  if (made != 0 || package.size() < 4096) {
    std::cerr << "FAILED: the fixtures could not be made: " << Slurp(dir / "out.txt") << "\n";
    return 1;
  }
  Spill(dir / "cut.exe", package.substr(0, package.size() - 100));
  Spill(dir / "tagged.exe", package);
  run("tag " + at("tagged.exe") + " --trailer early");
  Spill(dir / "tagged-signed.exe", Signed(Slurp(dir / "tagged.exe")));
  // Project files: one without a payload, one with a key in another table's place.
  Spill(dir / "nopayload.toml", "output = 'np.exe'\n");
  Spill(dir / "misplaced.toml", "payload = 'payload'\n[version]\nexecution-level = 'asInvoker'\n");

  struct Case {
    std::string Arguments;
    int Status;
    const char* Says;  // empty: says nothing at all
  } cases[] = {
      // Words kelpack does not know, and CLI11's own errors, with kelpack's prefix.
      {"", 2, "kelpack: a command is required: archive, build"},
      {"--bogus", 2, "kelpack: unknown option --bogus\nTry 'kelpack --help'"},
      {"frob", 2, "kelpack: unknown command \"frob\" (the commands are archive, build"},
      {"archive frob", 2, "kelpack: unknown command \"frob\" (the commands are create, list"},
      {"archive list --bogus " + at("a.kla"), 2,
       "kelpack: unknown option --bogus\nTry 'kelpack archive list --help'"},
      {"inspect", 2, "kelpack: SETUP is required\nTry 'kelpack inspect --help'"},
      {build + " -q -v -o " + at("x.exe") + " " + at("payload"), 2, "kelpack: --quiet excludes --verbose"},
      // Failures: the file, what happened and what to do, the cause in words.
      {"archive extract " + at("a.kla") + " --id 0x99 -o " + at("none"), 1,
       "a.kla: no entry 0x0000000000000099 in the archive ('kelpack archive list' shows its ids) "
       "(error 1168, ERROR_NOT_FOUND)"},
      {"archive list " + at("notes.txt"), 1,
       "notes.txt: not an archive: the file ends before the 64-byte archive header at offset 0"},
      {"archive test " + at("long.txt"), 1, "long.txt: not an archive: no archive header at offset 0"},
      {"archive list " + at("setup.exe"), 1,
       "it is a Windows image: a setup package's archives are read with --section .kelstub or "
       "--section .kelarch"},
      {"archive create " + at("b.kla") + " --id 1=" + at("folder"), 1,
       "folder: is a folder; --id takes a file"},
      {"archive create " + at("b.kla") + " --id 1=" + at("missing.txt"), 1,
       "missing.txt: cannot open: No such file or directory (error 2, ERROR_FILE_NOT_FOUND)"},
      {"inspect " + at("missing.exe"), 1,
       "missing.exe: cannot open: No such file or directory (error 2, ERROR_FILE_NOT_FOUND)"},
      {build + " " + at("nopayload.toml"), 2,
       "nopayload.toml: the project file names no payload folder: give it the key \"payload\" "
       "(payload = \"DIR\") or name one with --payload DIR\nTry 'kelpack build --help'"},
      {build + " " + at("misplaced.toml"), 2,
       "misplaced.toml:3: unknown key \"execution-level\" in [version]; it belongs at the top level"},
      {build + " -o " + at("twice.exe") + " --payload " + at("payload") + " " + at("payload"), 2,
       "kelpack: the payload folder is given twice: PAYLOAD_DIR and --payload"},
      {build + " -o " + at("none.exe"), 2, "kelpack: PAYLOAD_DIR is required"},
      {build + " -o " + at("arch.exe") + " --architecture amd64 " + at("payload"), 2,
       "kelpack: --architecture: x86, x64 or arm64, not amd64"},
      {build + " -o " + at("win.exe") + " --minimum-windows 10 " + at("payload"), 2,
       "kelpack: --minimum-windows: a Windows version as major.minor or major.minor.build (\"10.0\", "
       "\"10.0.19041\"), not 10"},
      // The stand-in engine records no manifest versions: taken as 1 to 2, it
      // cannot be given the platform part.
      {build + " -o " + at("x64.exe") + " --architecture x64 " + at("payload"), 1,
       "but the package's manifest is version 3 (the package has parts"},
      {"verify " + at("cut.exe"), 1, "bytes beyond the end of the file: the package is cut short"},
      {"verify " + at("tagged-signed.exe"), 1,
       "a trailer written before the package was signed. The Loader reads the trailer only at "
       "the end of the file: sign first, then tag"},
      // -q leaves nothing but errors; --version names kelpack and liblzma.
      {"--version", 0, "kelpack 0.1.0"},
      {"archive test -q " + at("a.kla"), 0, ""},
      {"archive list -q --no-progress " + at("a.kla"), 0, ""},
      {"archive create -q " + at("c.kla") + " --id 1=" + at("notes.txt"), 0, ""},
      {"archive extract -q " + at("a.kla") + " --id 7 -o " + at("seven.txt"), 0, ""},
      {build + " -q -o " + at("q.exe") + " " + at("payload"), 0, ""},
      // The output's folders are made; --payload stands for PAYLOAD_DIR.
      {build + " -q -o " + at("new/dist/q.exe") + " " + at("payload"), 0, ""},
      {build + " -q -o " + at("p.exe") + " --payload " + at("payload"), 0, ""},
      {build + " -v --no-progress -o " + at("v.exe") + " " + at("payload"), 0,
       ".kelarch: 175 bytes in, archive "},
  };
  int failures = 0;
  for (const Case& c : cases) {
    int status = run(c.Arguments);
    std::string said = Slurp(dir / "out.txt");
    // cmd and Wine end lines with CR LF; the table is written with LF.
    std::string plain;
    for (char ch : said) {
      if (ch != '\r') plain += ch;
    }
    bool ok = status == c.Status &&
              (*c.Says == 0 ? plain.empty() : plain.find(c.Says) != std::string::npos);
    if (!ok) {
      std::cerr << "FAILED: kelpack " << c.Arguments << "\n  exits " << status << ", expected "
                << c.Status << "\n  says: " << said << "  expected: "
                << (*c.Says == 0 ? "nothing" : c.Says) << "\n";
      ++failures;
    }
  }
  if (failures == 0) std::cout << "kelpack messages: OK\n";
  return failures == 0 ? 0 : 1;
}
