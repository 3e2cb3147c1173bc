// kelpack build --sign-with: the user's signing command run on the finished
// package before it takes the target's name.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/interrupt.h"

namespace kelpack {

// The command's words, split as a shell splits a simple command (blanks
// between words; '...' literal; "..." with \" and \\; \ before any
// character outside quotes) but expanded by nothing: no variables, globs,
// redirections or command separators. Throws UsageError on an unclosed quote
// or an empty command.
std::vector<std::string> SplitCommand(const std::string& command);

// Throws UsageError unless the command splits into words and one of them is
// `{}`: checked before anything is built.
void CheckSigningCommand(const std::string& command);

// The package as the signing command left it: the package itself (signed in
// place), or the file it wrote at {out}, which is removed unless committed,
// on an interrupt too.
class SignedPackage {
 public:
  SignedPackage(std::string package, std::string out);
  ~SignedPackage();
  SignedPackage(const SignedPackage&) = delete;
  SignedPackage& operator=(const SignedPackage&) = delete;

  const std::string& Path() const { return out_.empty() ? package_ : out_; }
  bool Separate() const { return !out_.empty(); }
  // Renames the {out} file onto `target`; a package signed in place is
  // committed by its own OutputFile.
  void Commit(const std::string& target);

 private:
  std::string package_;
  std::string out_;
  std::optional<InterruptCleanup> cleanup_;
  bool committed_ = false;
};

// Runs the signing command on `package`, a finished package under its
// temporary name beside `target`. A word `{}` stands for the package; a word
// `{out}` for a file the command writes the signed package to (it does not
// exist yet, as osslsigncode's -out wants), which then takes the package's
// place. Each path is one argument of its own and the command runs without
// a shell, so no file name can change what is run. Throws UsageError when no
// word is `{}`, Failure when the command cannot be run, fails or is ended by
// a signal (the {out} file is removed then).
std::unique_ptr<SignedPackage> RunSigningCommand(const std::string& command,
                                                 const std::string& package,
                                                 const std::string& target);

}  // namespace kelpack
