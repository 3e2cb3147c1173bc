// What kelpack leaves behind when it is stopped or fails, what it opens in
// place of a payload file, and the statuses scripts read: the real kelpack
// program, signalled, limited and run on damaged input, and the opening
// function called directly on what can take a file's place. Linux only:
// signals, FIFOs and RLIMIT_FSIZE.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive_test_support.h"
#include "support/errors.h"
#include "support/file_io.h"
#include "kel/archive_writer.h"
#include "package_support.h"

namespace {

namespace fs = std::filesystem;
using pkgtest::Bytes;

struct Outcome {
  int Status = -1;  // exit status, or -1 when killed
  int Signal = 0;   // the signal that ended it
  std::string Output;
};

// Runs kelpack with `arguments`, its output in `log`; `whileRunning` (if
// given) is called with the child's PID as soon as it runs, `inChild` in the
// child before exec.
Outcome Kelpack(const std::vector<std::string>& arguments, const fs::path& log,
                const std::function<void(pid_t)>& whileRunning = nullptr,
                const std::function<void()>& inChild = nullptr) {
  pid_t child = fork();
  if (child == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    if (inChild) inChild();
    std::vector<char*> argv{const_cast<char*>(KELPACK)};
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(KELPACK, argv.data());
    _exit(127);
  }
  if (whileRunning) whileRunning(child);
  int status = 0;
  waitpid(child, &status, 0);
  Outcome outcome;
  if (WIFEXITED(status)) outcome.Status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.Signal = WTERMSIG(status);
  std::ifstream in(log);
  outcome.Output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return outcome;
}

Bytes Noise(size_t size) {
  std::mt19937 random(7);
  Bytes bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// Waits until `path` exists (the child has reached the write) or the child
// has ended; true when it exists.
bool AwaitFile(const fs::path& path, pid_t child) {
  for (int i = 0; i < 60000; ++i) {
    std::error_code error;
    if (fs::exists(path, error)) return true;
    int status;
    if (waitpid(child, &status, WNOHANG) == child) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class Leftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    pkgtest::WriteBytes(dir_ / "loader.exe", pkgtest::SyntheticLoader());
    pkgtest::WriteBytes(dir_ / "engine.dll", pkgtest::SyntheticEngine());
  }
  pkgtest::TempDir dir_;
};

// Interrupted while it writes, kelpack removes its temporary file and dies by
// the signal, leaving an existing target as it was. Incompressible data at
// the slowest preset keep the writer busy long after the file appears.
TEST_F(Leftovers, AnInterruptRemovesTheTemporaryFileAndEndsByTheSignal) {
  pkgtest::WriteBytes(dir_ / "payload" / "big.bin", Noise(24u << 20));
  const std::string target = dir_.File("out.bin");
  struct Case {
    const char* Command;
    int Signal;
  } cases[] = {{"build", SIGINT}, {"build", SIGTERM}, {"build", SIGHUP},
               {"archive create", SIGINT}, {"archive create", SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Command) + " " + strsignal(c.Signal));
    pkgtest::WriteText(target, "old");
    std::vector<std::string> arguments;
    if (std::string(c.Command) == "build") {
      arguments = {"build", "-o", target, "--engine", dir_.File("engine.dll"), "--loader",
                   dir_.File("loader.exe"), "--preset", "9e", "--no-progress", dir_.File("payload")};
    } else {
      arguments = {"archive", "create", target, "--id", "1=" + dir_.File("payload/big.bin"),
                   "--preset", "9e"};
    }
    bool seen = false;
    Outcome o = Kelpack(arguments, dir_ / "log.txt", [&](pid_t child) {
      // The child's own temporary name, as TemporaryBeside gives it there.
      seen = AwaitFile(target + ".kelpack-" + std::to_string(child) + ".tmp", child);
      if (seen) kill(child, c.Signal);
    });
    ASSERT_TRUE(seen) << "the temporary file never appeared: " << o.Output;
    EXPECT_EQ(o.Signal, c.Signal) << "status " << o.Status << ": " << o.Output;
    EXPECT_EQ(pkgtest::Leftovers(dir_ / ""), std::vector<std::string>{});
    EXPECT_EQ(pkgtest::ReadBytes(target), Bytes({'o', 'l', 'd'}));
  }
}

// A temporary file of a process that was killed outright, under the name the
// next one would take, is neither written into nor mistaken for the output.
TEST_F(Leftovers, AStaleTemporaryFileIsLeftAloneAndAnotherNameTaken) {
  const std::string target = dir_.File("setup.exe");
  const std::string stale = kelpack::TemporaryBeside(target);
  pkgtest::WriteText(stale, "stale");
  pkgtest::SetAttributes(stale, FILE_ATTRIBUTE_READONLY);
  {
    kelpack::OutputFile out(target);
    EXPECT_EQ(out.Temporary(), kelpack::TemporaryBeside(target, 1));
    out.Write("new", 3);
    out.Commit();
  }
  EXPECT_EQ(pkgtest::ReadBytes(target), Bytes({'n', 'e', 'w'}));
  EXPECT_EQ(pkgtest::ReadBytes(stale), Bytes({'s', 't', 'a', 'l', 'e'}));
  { kelpack::OutputFile abandoned(target); }
  EXPECT_EQ(pkgtest::Leftovers(dir_ / ""), std::vector<std::string>{fs::path(stale).filename().string()});
  pkgtest::SetAttributes(stale, FILE_ATTRIBUTE_NORMAL);
}

// What may stand at a payload file's path by the time it is opened: only a
// regular file is taken, a link is not followed and nothing blocks.
TEST_F(Leftovers, OnlyARegularFileOpensAsASource) {
  pkgtest::WriteText(dir_ / "file.txt", "bytes");
  ASSERT_EQ(mkfifo(dir_.File("fifo").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "file.txt", dir_ / "link");
  fs::create_symlink(dir_ / "missing", dir_ / "dangling");
  fs::create_directory(dir_ / "folder");
  struct Case {
    std::string Path;
    DWORD Code;
    const char* Says;
  } cases[] = {
      {dir_.File("file.txt"), ERROR_SUCCESS, ""},
      {dir_.File("fifo"), ERROR_NOT_SUPPORTED, "not a regular file"},
      {"/dev/null", ERROR_NOT_SUPPORTED, "not a regular file"},
      {dir_.File("link"), ERROR_CANT_RESOLVE_FILENAME, "symbolic link"},
      {dir_.File("dangling"), ERROR_CANT_RESOLVE_FILENAME, "symbolic link"},
      {dir_.File("folder"), ERROR_ACCESS_DENIED, "cannot open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    uint64_t size = 0;
    try {
      HANDLE file = kelpack::OpenSourceFile(c.Path, &size);
      CloseHandle(file);
      EXPECT_EQ(c.Code, ERROR_SUCCESS);
      EXPECT_EQ(size, 5u);
    } catch (const kelpack::Failure& f) {
      EXPECT_EQ(f.Code, c.Code) << f.What;
      EXPECT_EQ(f.File, c.Path);
      EXPECT_NE(f.What.find(c.Says), std::string::npos) << f.What;
    }
  }
  // The writer opens its sources the same way and names the one it refused.
  ArchiveWriterOptions options;
  InitArchiveWriterOptions(&options);
  DWORD failed = ArchiveNoFailedSource;
  options.FailedSource = &failed;
  std::u16string good = pkgtest::Wide(dir_.File("file.txt")), fifo = pkgtest::Wide(dir_.File("fifo"));
  ArchiveWriterEntry entries[2] = {};
  entries[0].Id = 1;
  entries[0].SourcePath = reinterpret_cast<LPCWSTR>(good.c_str());
  entries[1].Id = 2;
  entries[1].SourcePath = reinterpret_cast<LPCWSTR>(fifo.c_str());
  std::u16string out = pkgtest::Wide(dir_.File("out.kla"));
  EXPECT_EQ(WriteArchiveFile(reinterpret_cast<LPCWSTR>(out.c_str()), entries, 2, &options, nullptr),
            ERROR_NOT_SUPPORTED);
  EXPECT_EQ(failed, 1u);
}

// archive extract writes beside its output: a bad entry or a full disk
// leaves an existing output as it was and no temporary file.
TEST_F(Leftovers, AFailedArchiveExtractLeavesTheOutputAsItWas) {
  Bytes data = Noise(1u << 20);
  Bytes whole = kat::MakeArchive(kat::Entry(1, data));
  Bytes cut = whole;
  cut.resize(whole.size() / 2);
  // An entry whose stream ends, at its end marker, before the size its
  // header states.
  kat::EntrySpec longer;
  longer.Id = 1;
  longer.Size = 2 * data.size();
  Bytes stream = kat::EntryHeaderBytes(longer);
  kat::Append(stream, data);
  pkgtest::WriteBytes(dir_ / "whole.kla", whole);
  pkgtest::WriteBytes(dir_ / "cut.kla", cut);
  pkgtest::WriteBytes(dir_ / "short.kla", kat::MakeArchive(stream));
  const std::string output = dir_.File("out.bin");
  auto extract = [&](const char* archive) {
    return std::vector<std::string>{"archive", "extract", "--id", "1", "-o", output,
                                    dir_.File(archive)};
  };
  // A limit on the size of any file the process writes: its writes fail
  // with EFBIG (SIGXFSZ ignored), which the platform reports as a full disk.
  auto limited = [] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {64u << 10, 64u << 10};
    setrlimit(RLIMIT_FSIZE, &limit);
  };
  struct Case {
    const char* Name;
    const char* Archive;
    std::function<void()> InChild;
    const char* Says;
  } cases[] = {{"a cut archive", "cut.kla", nullptr, "ERROR_READ_FAULT"},
               {"an entry shorter than its size", "short.kla", nullptr, "ERROR_HANDLE_EOF"},
               {"a full disk", "whole.kla", limited, "ERROR_DISK_FULL"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    pkgtest::WriteText(output, "old");
    Outcome o = Kelpack(extract(c.Archive), dir_ / "log.txt", nullptr, c.InChild);
    EXPECT_EQ(o.Status, 1) << o.Output;
    EXPECT_NE(o.Output.find(c.Says), std::string::npos) << o.Output;
    EXPECT_EQ(pkgtest::ReadBytes(output), Bytes({'o', 'l', 'd'}));
    EXPECT_EQ(pkgtest::Leftovers(dir_ / ""), std::vector<std::string>{});
  }
  Outcome o = Kelpack(extract("whole.kla"), dir_ / "log.txt");
  EXPECT_EQ(o.Status, 0) << o.Output;
  EXPECT_EQ(pkgtest::ReadBytes(output), data);
}

// inspect's status follows its verdict and archive list's the end of its
// walk; the report is printed either way.
TEST_F(Leftovers, InspectAndArchiveListFailOnWhatIsNotWhole) {
  pkgtest::WriteText(dir_ / "payload" / "a.txt", "a");
  Outcome built = Kelpack({"build", "-o", dir_.File("setup.exe"), "--engine", dir_.File("engine.dll"),
                           "--loader", dir_.File("loader.exe"), "--no-progress",
                           dir_.File("payload")},
                          dir_ / "log.txt");
  ASSERT_EQ(built.Status, 0) << built.Output;
  Bytes package = pkgtest::ReadBytes(dir_ / "setup.exe");
  Bytes bad = package;
  bad[bad.size() - 1] ^= 0x55;  // behind .kelarch: the checksum no longer holds
  pkgtest::WriteBytes(dir_ / "bad.exe", bad);

  Bytes entry = kat::Entry(1, {'x', 'y'});
  Bytes partial = entry;
  partial.insert(partial.end(), entry.begin(), entry.begin() + 10);  // a header cut short
  pkgtest::WriteBytes(dir_ / "good.kla", kat::MakeArchive(entry));
  pkgtest::WriteBytes(dir_ / "partial.kla", kat::MakeArchive(partial));

  struct Case {
    std::vector<std::string> Arguments;
    int Status;
    const char* Prints;
  } cases[] = {
      {{"inspect", dir_.File("setup.exe")}, 0, "verdict: valid package"},
      {{"inspect", dir_.File("bad.exe")}, 1, "verdict: "},
      {{"inspect", "--json", dir_.File("bad.exe")}, 1, "\"verdict\": \"invalid\""},
      {{"archive", "list", dir_.File("good.kla")}, 0, "0x0000000000000001"},
      {{"archive", "list", dir_.File("partial.kla")}, 1, "inside an entry header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Arguments[0] + " " + c.Arguments.back());
    Outcome o = Kelpack(c.Arguments, dir_ / "log.txt");
    EXPECT_EQ(o.Status, c.Status) << o.Output;
    EXPECT_NE(o.Output.find(c.Prints), std::string::npos) << o.Output;
  }
}

}  // namespace

namespace {

// build --sign-with runs the signer on the finished package before the
// rename: a package that reaches the target is signed and valid, and a
// failing, missing or non-signing command leaves the old target and nothing
// else. The target's name holds a space, a ';' and a "$(...)": it reaches
// the command as one argument and no shell ever sees it.
TEST_F(Leftovers, BuildSignsBeforeTheRenameWithoutAShell) {
  if (std::system("command -v osslsigncode >/dev/null && command -v openssl >/dev/null") != 0) {
    GTEST_SKIP() << "osslsigncode or openssl missing";
  }
  const std::string d = dir_.File("");
  ASSERT_EQ(std::system(("cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout "
                         "key.pem -out cert.pem -days 2 -subj /CN=kel-test >/dev/null 2>&1")
                            .c_str()),
            0);
  pkgtest::WriteText(dir_ / "payload" / "a.txt", "a");
  const std::string target = dir_.File("my setup;$(touch pwned).exe");
  const std::string sign = "osslsigncode sign -certs " + dir_.File("cert.pem") + " -key " +
                           dir_.File("key.pem") + " -n \"Example Setup\"";
  struct Case {
    std::string Command;
    int Status;
    const char* Says;
  } cases[] = {
      {sign + " -in {} -out {out}", 0, "package"},
      {"sh -c '" + sign + " -in \"$1\" -out \"$1.s\" && mv \"$1.s\" \"$1\"' sh {}", 0, "package"},
      {"false {}", 1, "the signing command false exited with status 1; nothing was written"},
      {"true {}", 1, "without a signature"},
      {"no-such-signer-here {}", 1, "cannot run the signing command"},
      {sign + " -in {} -out {out} -h sha1024", 1, "exited with status"},
      {sign + " -in setup.exe", 2, "must name the package as {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Command);
    pkgtest::WriteText(target, "old");
    Outcome o = Kelpack({"build", "-o", target, "--engine", dir_.File("engine.dll"), "--loader",
                         dir_.File("loader.exe"), "--no-progress", "--sign-with", c.Command,
                         dir_.File("payload")},
                        dir_ / "log.txt");
    EXPECT_EQ(o.Status, c.Status) << o.Output;
    EXPECT_NE(o.Output.find(c.Says), std::string::npos) << o.Output;
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));
    EXPECT_EQ(pkgtest::Leftovers(dir_ / ""), std::vector<std::string>{});
    if (c.Status != 0) {
      EXPECT_EQ(pkgtest::ReadBytes(target), Bytes({'o', 'l', 'd'}));
      continue;
    }
    Outcome verified = Kelpack({"verify", target}, dir_ / "verify.txt");
    EXPECT_EQ(verified.Status, 0) << verified.Output;
    std::string check = "osslsigncode verify -CAfile '" + dir_.File("cert.pem") + "' '" + target +
                        "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0);
  }
}

}  // namespace
