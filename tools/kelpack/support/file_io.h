// Whole files for the package commands: read at once, and written all or
// nothing, so that a failure never leaves a partial file or spoils the
// target. The functions throw Failure (support/errors.h) naming the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/interrupt.h"
#include "kel/platform.h"
#include "support/text.h"

namespace kelpack {

std::vector<BYTE> ReadWholeFile(const std::string& path);
// The first `limit` bytes of a file of any size (fewer when it is shorter).
std::vector<BYTE> ReadFileStart(const std::string& path, size_t limit);

// Opens a file whose bytes go into an archive (OpenArchiveSource: no link
// followed, no blocking, a regular file only); throws Failure naming the file
// and, for a link or special file, saying so. *size receives its size.
HANDLE OpenSourceFile(const std::string& path, uint64_t* size);

// What a failure to open or read a source file (OpenArchiveSource's codes)
// means, for the message that names it; `otherwise` for any other code.
std::string SourceFailure(DWORD code, const char* otherwise);

// The name a file is written under beside `target` until it is complete:
// beside it, so that the final rename stays on one file system.
// `target.kelpack-PID.tmp`; a later attempt (the name was taken) adds
// `-ATTEMPT` after the PID.
std::string TemporaryBeside(const std::string& target, unsigned attempt = 0);

// A new file written beside `target` under a temporary name and renamed onto
// it by Commit(); destroyed uncommitted (any failure), it is deleted, and an
// interrupt (support/interrupt.h) deletes it too.
//
// The temporary file is created new, never opened over an existing one: a
// file left by a process that was killed outright, or one of another live
// kelpack whose PID is ours in another PID namespace, keeps its name and its
// bytes, and the next free name is taken instead. Such leftovers are not
// read or removed (nothing tells a dead writer's file from a live one's on a
// shared folder); their names say what they are.
class OutputFile {
 public:
  explicit OutputFile(std::string target);
  // The temporary file beside `beside` rather than the target, in a folder
  // that stands already (on the target's volume, for the rename).
  OutputFile(std::string target, const std::string& beside);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  HANDLE Handle() const { return handle_; }
  const std::string& Target() const { return target_; }
  const std::string& Temporary() const { return temporary_; }
  const WideString& TemporaryWide() const { return temporaryWide_; }
  void Write(const void* data, size_t size);
  void WriteZeros(uint64_t count);
  void Seek(uint64_t offset);
  // Reads `size` bytes at the current position (for the checksum pass).
  size_t Read(void* data, size_t size);
  // Closes the handle, so that another writer (an extraction by name, a
  // signing command) can take the temporary file; it is still deleted unless
  // committed.
  void Close();
  // Renames the temporary file onto the target. With `replaceProtected`, a
  // read-only, hidden or system target is replaced as well.
  void Commit(bool replaceProtected = false);

 private:
  std::string target_;
  std::string temporary_;
  WideString temporaryWide_;
  std::optional<InterruptCleanup> cleanup_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool committed_ = false;
};

// Writes `bytes` to `target` through an OutputFile.
void WriteWholeFile(const std::string& target, const std::vector<BYTE>& bytes);

// The folder part of `path` with its separator ("dist/" for "dist/setup.exe"),
// empty for a bare name.
std::string FolderOf(const std::string& path);

// Makes `folder` and every folder above it that is missing; throws Failure
// naming `folder` when one cannot be made (a file stands in the way, no
// permission).
void MakeFolders(const std::string& folder);

}  // namespace kelpack
