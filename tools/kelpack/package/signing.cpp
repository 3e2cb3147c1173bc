#include "package/signing.h"

#include <cerrno>
#include <cstdio>

#include "support/errors.h"
#include "support/file_io.h"
#include "support/interrupt.h"

#if !defined(_WIN32)
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace kelpack {

std::vector<std::string> SplitCommand(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\'') {
      size_t end = command.find('\'', i + 1);
      if (end == std::string::npos) throw UsageError("--sign-with: a ' is not closed: " + command);
      word += command.substr(i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= command.size()) throw UsageError("--sign-with: a \" is not closed: " + command);
        if (command[i] == '"') break;
        if (command[i] == '\\' && i + 1 < command.size() &&
            (command[i + 1] == '"' || command[i + 1] == '\\')) {
          ++i;
        }
        word += command[i];
      }
    } else if (c == '\\' && i + 1 < command.size()) {
      word += command[++i];
    } else {
      word += c;
    }
  }
  if (inWord) words.push_back(word);
  if (words.empty()) throw UsageError("--sign-with: the command is empty");
  return words;
}

void CheckSigningCommand(const std::string& command) {
  for (const std::string& w : SplitCommand(command)) {
    if (w == "{}") return;
  }
  throw UsageError("--sign-with: the command must name the package as {} (and, for a signer "
                   "that writes a new file, the signed file as {out}): " + command);
}

#if !defined(_WIN32)
SignedPackage::SignedPackage(std::string package, std::string out)
    : package_(std::move(package)), out_(std::move(out)) {
  if (!out_.empty()) cleanup_.emplace(out_);
}

SignedPackage::~SignedPackage() {
  if (!out_.empty() && !committed_) unlink(out_.c_str());
}

void SignedPackage::Commit(const std::string& target) {
  if (out_.empty()) return;
  if (rename(out_.c_str(), target.c_str()) != 0) {
    throw Failure(target, "cannot replace", CodeOfErrno(errno));
  }
  committed_ = true;
}

std::unique_ptr<SignedPackage> RunSigningCommand(const std::string& command,
                                                 const std::string& package,
                                                 const std::string& target) {
  CheckSigningCommand(command);
  std::vector<std::string> words = SplitCommand(command);
  bool writesOut = false;
  for (const std::string& w : words) writesOut = writesOut || w == "{out}";
  // A free name beside the target, which the command creates.
  std::string out;
  if (writesOut) {
    for (unsigned attempt = 0; out.empty() && attempt < 100; ++attempt) {
      std::string name = TemporaryBeside(target + ".signed", attempt);
      struct stat st;
      if (lstat(name.c_str(), &st) != 0) out = name;
    }
    if (out.empty()) throw Failure(target, "no free name for the signed file", ERROR_FILE_EXISTS);
  }
  auto result = std::make_unique<SignedPackage>(package, out);
  std::vector<std::string> argv;
  for (const std::string& w : words) argv.push_back(w == "{}" ? package : w == "{out}" ? out : w);
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);

  pid_t child = 0;
  int error = posix_spawnp(&child, pointers[0], nullptr, nullptr, pointers.data(), environ);
  if (error != 0) {
    throw Failure(words[0], "cannot run the signing command", CodeOfErrno(error));
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string how = WIFEXITED(status)
                          ? "exited with status " + std::to_string(WEXITSTATUS(status))
                          : "was ended by signal " + std::to_string(WTERMSIG(status));
    throw Failure(target, "the signing command " + words[0] + " " + how + "; nothing was written",
                  ERROR_GEN_FAILURE);
  }
  struct stat st;
  if (writesOut && (lstat(out.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
    throw Failure(target, "the signing command wrote no file at {out}", ERROR_FILE_NOT_FOUND);
  }
  return result;
}
#endif

}  // namespace kelpack
