// Drives the kelpack program through an archive round trip: create, list,
// test, extract every entry and compare, then the exit statuses of a failure
// (1) and of usage errors (2). Standard C++ and the tests' temporary folder
// only, so that the same program runs on the host and, against kelpack.exe,
// under Wine.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Expect counts here and lets the run go on, so one run reports more than the first failure. main
// turns the count into the exit status.
int failures = 0;
std::string kelpack;

// The text in what is built before the call whether or not ok holds, so callers can put the
// program's captured output into it.
void Expect(bool ok, const std::string& what) {
  if (!ok) {
    std::cerr << "FAILED: " << what << "\n";
    ++failures;
  }
}

std::string NativePath(std::string path) {
#if defined(_WIN32)
  // Wine hands a program its Unix path as given; cmd wants a drive path.
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
#endif
  return path;
}

int Run(const std::string& arguments, const fs::path& output) {
  std::string command = kelpack + " " + arguments + " > " + NativePath(output.string()) + " 2>&1";
  int status = std::system(command.c_str());
#if defined(_WIN32)
  return status;
#else
  return status >= 256 ? status >> 8 : status;
#endif
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Changes the environment of this process, which a program started afterwards inherits. An empty
// value removes the variable: _putenv_s does so itself on Windows, while setenv would keep it as
// an empty string, hence the unsetenv branch.
void SetSourceDateEpoch(const char* value) {
#if defined(_WIN32)
  _putenv_s("SOURCE_DATE_EPOCH", value);
#else
  if (*value == 0) unsetenv("SOURCE_DATE_EPOCH");
  else setenv("SOURCE_DATE_EPOCH", value, 1);
#endif
}

void Spill(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  fs::path self = fs::absolute(argv[0]);
  kelpack = NativePath(argc > 1 ? argv[1] : (self.parent_path() / "kelpack.exe").string());
  const keltest::TempDir folder("kelpack-roundtrip");
  const fs::path& dir = folder.Root();
  auto at = [&](const char* name) { return NativePath((dir / name).string()); };

  struct Item {
    const char* id;
    const char* name;
    std::string bytes;
  };
  std::string mixed;
  unsigned x = 12345;
  for (int i = 0; i < 200000; ++i) {
    x = x * 1103515245u + 12345u;
    mixed.push_back(i % 3 == 0 ? static_cast<char>(x >> 24) : "kelpack round trip "[i % 19]);
  }
  std::vector<Item> items = {
      {"0xFFFFFFFFFFFF000F", "engine.dll", mixed},
      {"7", "empty.txt", ""},
      {"0x0000000000000010", "odd.bin", std::string(65537, 'z')},
  };
  std::string create = "archive create " + at("a.kla");
  for (const Item& item : items) {
    Spill(dir / item.name, item.bytes);
    create += std::string(" --id ") + item.id + "=" + at(item.name);
  }
  Expect(Run(create, dir / "create.out") == 0, "create: " + Slurp(dir / "create.out"));

  Expect(Run("archive list " + at("a.kla"), dir / "list.out") == 0, "list exits 0");
  std::string listing = Slurp(dir / "list.out");
  Expect(listing.find("0xFFFFFFFFFFFF000F") != std::string::npos &&
             listing.find("0x0000000000000007") != std::string::npos &&
             listing.find("65537") != std::string::npos,
         "list names every entry:\n" + listing);

  Expect(Run("archive test " + at("a.kla"), dir / "test.out") == 0,
         "test: " + Slurp(dir / "test.out"));

  for (const Item& item : items) {
    std::string out = std::string(item.name) + ".out";
    int status = Run("archive extract " + at("a.kla") + " --id " + item.id + " -o " +
                         at(out.c_str()),
                     dir / "extract.out");
    Expect(status == 0, std::string("extract ") + item.id + ": " + Slurp(dir / "extract.out"));
    Expect(Slurp(dir / out) == item.bytes, std::string("extracted bytes of ") + item.name);
  }

  // An absent id: failure, one line naming the archive and the code.
  Expect(Run("archive extract " + at("a.kla") + " --id 0x99 -o " + at("none"),
             dir / "absent.out") == 1,
         "an absent id exits 1");
  std::string line = Slurp(dir / "absent.out");
  Expect(line.find("error 30 (ERROR_READ_FAULT)") != std::string::npos &&
             line.find("a.kla") != std::string::npos,
         "the failure line names file and code: " + line);

  // A damaged archive fails the test command.
  std::string bytes = Slurp(dir / "a.kla");
  bytes[16] ^= 1;
  Spill(dir / "bad.kla", bytes);
  Expect(Run("archive test " + at("bad.kla"), dir / "bad.out") == 1, "a bad magic exits 1");
  Expect(Slurp(dir / "bad.out").find("error 13 (ERROR_INVALID_DATA)") != std::string::npos,
         "bad magic is reported as 13: " + Slurp(dir / "bad.out"));

  Expect(Run("archive", dir / "usage1.out") == 2, "a missing subcommand exits 2");
  Expect(Run("archive extract " + at("a.kla") + " --id nonsense -o x", dir / "usage2.out") == 2,
         "a malformed id exits 2");
  Expect(Run("archive list --help", dir / "help.out") == 0, "--help exits 0");

  // Every command that writes an archive refuses the same values with the
  // same message, before it writes anything.
  struct Refusal {
    const char* SourceDateEpoch;
    const char* Options;
    const char* Says;
  } refusals[] = {
      {"12x", "", "SOURCE_DATE_EPOCH is not a count of seconds: 12x"},
      {"", "--dict 2G", "--dict: the dictionary takes 4 KiB to 1.5 GiB: 2G"},
      {"", "--dict 1K", "--dict: the dictionary takes 4 KiB to 1.5 GiB: 1K"},
      {"", "--dict 8Q", "--dict: not a size (bytes, or with K, M or G): 8Q"},
      {"", "--preset 10", "--preset: a digit 0-9, optionally followed by e: 10"},
  };
  const std::pair<std::string, std::string> writers[] = {
      {"archive create", "archive create " + at("refused.out") + " --id 1=" + at("empty.txt")},
      {"build", "build -o " + at("refused.out") + " --engine " + at("engine.dll") + " --loader " +
                    at("engine.dll") + " --no-progress " + NativePath(dir.string())},
  };
  for (const Refusal& refusal : refusals) {
    for (const auto& [name, command] : writers) {
      SetSourceDateEpoch(refusal.SourceDateEpoch);
      int status = Run(command + " " + refusal.Options, dir / "refusal.out");
      SetSourceDateEpoch("");
      std::string said = Slurp(dir / "refusal.out");
      std::string what = name + " " + refusal.Options;
      Expect(status == 2, what + " exits 2: " + said);
      Expect(said.find(refusal.Says) != std::string::npos, what + " says " + refusal.Says + ": " + said);
      Expect(!fs::exists(dir / "refused.out"), what + " leaves no output");
    }
  }

  if (failures == 0) std::cout << "kelpack round trip: OK\n";
  return failures == 0 ? 0 : 1;
}
