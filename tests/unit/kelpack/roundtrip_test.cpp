// Drives the kelpack program through an archive round trip: create, list,
// test, extract every entry and compare, then the exit statuses of a failure
// (1) and of usage errors (2); then a package's payload by path, `files
// --json` and `extract`. Standard C++, the tests' temporary folder, the
// package tests' stand-in images and the platform's attribute calls only, so
// that the same program runs on the host and, against kelpack.exe, under
// Wine.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelpack_run.h"
#include "package_support.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

int failures = 0;
std::string kelpack;

void Expect(bool ok, const std::string& what) {
  if (!ok) {
    std::cerr << "FAILED: " << what << "\n";
    ++failures;
  }
}

using kelpacktest::NativePath;
using kelpacktest::Slurp;
using kelpacktest::Spill;

int Run(const std::string& arguments, const fs::path& output) {
  return kelpacktest::RunKelpack(kelpack, arguments, output);
}

void SetSourceDateEpoch(const char* value) {
#if defined(_WIN32)
  _putenv_s("SOURCE_DATE_EPOCH", value);
#else
  if (*value == 0) unsetenv("SOURCE_DATE_EPOCH");
  else setenv("SOURCE_DATE_EPOCH", value, 1);
#endif
}

// The payload of a package by path: build one, list it as JSON, extract it
// whole, again (refused, then forced), in part, and by a path it lacks.
void PayloadByPath(const fs::path& dir, const std::string& mixed) {
  auto at = [&](const fs::path& p) { return NativePath(p.string()); };
  struct File {
    const char* Path;
    std::string Bytes;
    DWORD Attributes;
    const char* Time;  // as files --json prints it
  } files[] = {
      {"docs/guide.txt", "the guide\n", FILE_ATTRIBUTE_HIDDEN, "2020-09-13T12:26:40Z"},
      {"readme.txt", "read me\n", FILE_ATTRIBUTE_READONLY, "2020-09-13T13:26:40Z"},
      {"tools/mixed.bin", mixed, 0, "2020-09-13T14:26:40Z"},
  };
  const fs::path payload = dir / "payload";
  for (size_t i = 0; i < std::size(files); ++i) {
    fs::path path = payload / files[i].Path;
    fs::create_directories(path.parent_path());
    Spill(path, files[i].Bytes);
    auto when = std::chrono::sys_seconds(std::chrono::seconds(1600000000 + 3600 * i));
    fs::last_write_time(path, fs::file_time_type::clock::from_sys(when));
    if (files[i].Attributes != 0) pkgtest::SetAttributes(path, files[i].Attributes);
  }
  pkgtest::WriteBytes(dir / "loader.exe", pkgtest::SyntheticLoader());
  pkgtest::WriteBytes(dir / "engine.dll", pkgtest::SyntheticEngine());
  const std::string setup = at(dir / "setup.exe");
  Expect(Run("build -o " + setup + " --engine " + at(dir / "engine.dll") + " --loader " +
                 at(dir / "loader.exe") + " --no-progress " + at(payload),
             dir / "build.out") == 0,
         "build: " + Slurp(dir / "build.out"));

  Expect(Run("files " + setup, dir / "files.out") == 0, "files exits 0");
  std::string table = Slurp(dir / "files.out");
  Expect(table.find("-R---") != std::string::npos &&
             table.find("2020-09-13 13:26:40  readme.txt") != std::string::npos &&
             table.find("3 files, 2 folders, ") != std::string::npos,
         "files shows attributes, times, paths and the counts:\n" + table);

  Expect(Run("files --json " + setup, dir / "files.json") == 0, "files --json exits 0");
  std::string text = Slurp(dir / "files.json");
  Expect(text.find('\r') == std::string::npos, "files --json ends its lines in LF alone");
  nlohmann::json listed = nlohmann::json::parse(text, nullptr, false);
  Expect(listed.is_object() && listed["files"].is_array() && listed["files"].size() == 5,
         "files --json lists 3 files and 2 folders:\n" + text);
  if (listed.is_object() && listed["files"].size() == 5) {
    // In archive order: the folders, then the files by kind.
    const char* order[] = {"docs", "tools", "tools/mixed.bin", "docs/guide.txt", "readme.txt"};
    for (size_t i = 0; i < 5; ++i) {
      Expect(listed["files"][i]["path"] == order[i], std::string("files --json item ") + order[i]);
    }
    for (const auto& [index, file] : {std::pair{3, &files[0]}, {4, &files[1]}, {2, &files[2]}}) {
      const nlohmann::json& j = listed["files"][index];
      Expect(j["size"] == file->Bytes.size() && j["attributes"] == file->Attributes &&
                 j["lastWriteTime"] == file->Time && j["folder"] == false,
             std::string("files --json of ") + file->Path + ": " + j.dump());
    }
    Expect(listed["files"][0]["folder"] == true && listed["files"][0]["lastWriteTime"].is_null(),
           "files --json of a folder: " + listed["files"][0].dump());
  }

  const fs::path out = dir / "out";
  Expect(Run("extract " + setup + " -o " + at(out), dir / "x.out") == 0,
         "extract: " + Slurp(dir / "x.out"));
  for (const File& f : files) {
    fs::path got = out / f.Path;
    Expect(Slurp(got) == f.Bytes, std::string("extracted bytes of ") + f.Path);
    Expect(fs::exists(got) && fs::last_write_time(got) == fs::last_write_time(payload / f.Path),
           std::string("extracted time of ") + f.Path);
    Expect(pkgtest::KeptAttributes(got) == f.Attributes, std::string("extracted attributes of ") + f.Path);
  }
  Expect(Run("extract " + setup + " -o " + at(out), dir / "again.out") == 1,
         "a second extract without --force exits 1");
  Expect(Slurp(dir / "again.out").find("mixed.bin: exists; --force replaces it") != std::string::npos,
         "the refusal names the file and --force: " + Slurp(dir / "again.out"));
  Expect(Run("extract --force " + setup + " -o " + at(out), dir / "forced.out") == 0,
         "extract --force: " + Slurp(dir / "forced.out"));

  const fs::path part = dir / "part";
  Expect(Run("extract " + setup + " -o " + at(part) + " docs", dir / "part.out") == 0,
         "extract docs: " + Slurp(dir / "part.out"));
  Expect(Slurp(part / "docs" / "guide.txt") == files[0].Bytes && !fs::exists(part / "readme.txt") &&
             !fs::exists(part / "tools"),
         "extract docs brings docs/guide.txt alone");

  Expect(Run("extract " + setup + " -o " + at(dir / "none") + " docs nothing/here",
             dir / "none.out") == 1,
         "a path that names nothing exits 1");
  Expect(Slurp(dir / "none.out").find("\"nothing/here\" names no file or folder") != std::string::npos,
         "the failure names the path: " + Slurp(dir / "none.out"));
  Expect(!fs::exists(dir / "none"), "a path that names nothing writes nothing");

  for (const fs::path& root : {payload, out, part}) pkgtest::RemoveTree(root);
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
  Expect(line.find("(error 1168, ERROR_NOT_FOUND)") != std::string::npos &&
             line.find("a.kla") != std::string::npos,
         "the failure line names file and code: " + line);

  // A damaged archive fails the test command.
  std::string bytes = Slurp(dir / "a.kla");
  bytes[16] ^= 1;
  Spill(dir / "bad.kla", bytes);
  Expect(Run("archive test " + at("bad.kla"), dir / "bad.out") == 1, "a bad magic exits 1");
  Expect(Slurp(dir / "bad.out").find("error 13, ERROR_INVALID_DATA") != std::string::npos,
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
      {"", "--dict 2G", "--dict: the dictionary takes 4 KiB to 512 MiB; a 32-bit setup cannot reliably allocate a larger one to decode the package: 2G"},
      {"", "--dict 536870913", "--dict: the dictionary takes 4 KiB to 512 MiB; a 32-bit setup cannot reliably allocate a larger one to decode the package: 536870913"},
      {"", "--dict 1536M", "--dict: the dictionary takes 4 KiB to 512 MiB; a 32-bit setup cannot reliably allocate a larger one to decode the package: 1536M"},
      {"", "--dict 1K", "--dict: the dictionary takes 4 KiB to 512 MiB: 1K"},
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

  PayloadByPath(dir, mixed);

  if (failures == 0) std::cout << "kelpack round trip: OK\n";
  return failures == 0 ? 0 : 1;
}
